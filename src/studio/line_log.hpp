#pragma once
// The lines of a session's capture, kept so that a reader can take them
// out of the studio's lock cheaply and without copying a line.
//
// Lines live in blocks of `kBlockLines`, each given its whole room when
// it is made, so a line never moves once added. The log adds lines only
// at the end of its last block; a snapshot shares every block and sees
// the lines each held when it was taken, so taking one under the lock
// costs O(blocks) whatever the length of the capture, and the analyses
// then walk the snapshot after the lock is released while the radio task
// goes on appending. The only change to a line already added, the header
// completed later, copies its block first, so no snapshot sees it change.
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <ranges>
#include <vector>

#include "capture/format.hpp"
#include "capture/line_spans.hpp"

namespace ivra::studio {

// What the readers of capture lines take: a vector, a span, a log or a
// snapshot of one.
template <class R>
concept LineRange = std::ranges::forward_range<const R> &&
                    std::same_as<std::ranges::range_value_t<const R>, capture::Line>;

using LineBlock = std::vector<capture::Line>;
using SharedBlock = std::shared_ptr<LineBlock>;
using LineIterator = capture::LineSpans::iterator;

// The lines of a capture as they stood when the snapshot was taken; later
// changes of the log do not reach it. Cheap to copy (shared blocks).
class LineSnapshot {
 public:
  LineSnapshot() = default;
  LineSnapshot(std::vector<SharedBlock> blocks, capture::LineSpans lines)
      : blocks_(std::move(blocks)), lines_(std::move(lines)) {}

  LineIterator begin() const { return lines_.begin(); }
  LineIterator end() const { return lines_.end(); }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  // The first line; needs a snapshot that is not empty.
  const capture::Line& front() const { return lines_.front(); }
  // The lines where they lie, for readers that take runs of lines.
  const capture::LineSpans& lines() const { return lines_; }

 private:
  std::vector<SharedBlock> blocks_;  // keeps the lines alive
  capture::LineSpans lines_;
};

class LineLog {
 public:
  static constexpr std::size_t kBlockLines = 512;

  LineLog() = default;
  // Implicit, so that a log is assigned from lines like a vector.
  LineLog(std::vector<capture::Line> lines);  // NOLINT(google-explicit-constructor)
  LineLog(std::initializer_list<capture::Line> lines) : LineLog(std::vector<capture::Line>(lines)) {}
  // Not copied: a log's last block is its own to add to.
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;
  LineLog(LineLog&&) noexcept = default;
  LineLog& operator=(LineLog&&) noexcept = default;

  LineIterator begin() const { return lines_.begin(); }
  LineIterator end() const { return lines_.end(); }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  // The first and the last line; both need a log that is not empty.
  const capture::Line& front() const { return lines_.front(); }
  const capture::Line& back() const { return blocks_.back()->back(); }

  // The first line to change in place (a header completed later). Its
  // block is copied first, so snapshots keep the old line and no reader of
  // one is written under. Needs a log that is not empty.
  capture::Line& front_for_update();

  // Appends `line` at the end of the last block, or of a new one.
  void push_back(capture::Line line);
  // Keeps only the first `count` lines (all of them when there are fewer).
  void truncate(std::size_t count);

  // The lines as they stand now. O(blocks); call it under the lock that
  // guards the log, then read the snapshot without it.
  LineSnapshot snapshot() const;
  std::vector<capture::Line> to_vector() const;

  friend bool operator==(const LineLog& log, const std::vector<capture::Line>& lines);
  friend bool operator==(const LineLog& a, const LineLog& b);

 private:
  // Makes `lines_` anew from the blocks.
  void respan();

  std::vector<SharedBlock> blocks_;
  capture::LineSpans lines_;  // a run per block
};

}  // namespace ivra::studio
