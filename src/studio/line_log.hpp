#pragma once
// The lines of a session's capture, kept so that a reader can take them
// out of the studio's lock cheaply.
//
// Lines live in blocks of at most `kBlockLines`. Full blocks are sealed:
// shared and never changed again. Only the last, open block takes new
// lines. A snapshot shares the sealed blocks and copies the open one, so
// taking it under the lock costs O(blocks + kBlockLines) whatever the
// length of the capture, and the analyses then walk the snapshot after
// the lock is released while the radio task goes on appending.
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <ranges>
#include <span>
#include <vector>

#include "capture/format.hpp"

namespace ivra::studio {

// What the readers of capture lines take: a vector, a span, a log or a
// snapshot of one.
template <class R>
concept LineRange = std::ranges::forward_range<const R> &&
                    std::same_as<std::ranges::range_value_t<const R>, capture::Line>;

using LineBlock = std::vector<capture::Line>;
using SealedBlock = std::shared_ptr<const LineBlock>;

// Walks the lines of a row of blocks, then of an optional last block.
class LineIterator {
 public:
  using value_type = capture::Line;
  using difference_type = std::ptrdiff_t;
  using reference = const capture::Line&;
  using pointer = const capture::Line*;
  using iterator_category = std::forward_iterator_tag;

  LineIterator() = default;
  // At the first line of block `block` (the last block counted after the
  // sealed ones), or at the end when nothing follows.
  LineIterator(std::span<const SealedBlock> sealed, const LineBlock* last, std::size_t block)
      : sealed_(sealed), last_(last), block_(block) {
    settle();
  }

  reference operator*() const { return block_at(block_)[index_]; }
  pointer operator->() const { return &**this; }
  LineIterator& operator++() {
    ++index_;
    settle();
    return *this;
  }
  LineIterator operator++(int) {
    LineIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const LineIterator& other) const { return block_ == other.block_ && index_ == other.index_; }

 private:
  std::size_t blocks() const { return sealed_.size() + (last_ ? 1 : 0); }
  const LineBlock& block_at(std::size_t b) const { return b < sealed_.size() ? *sealed_[b] : *last_; }
  // Moves past empty blocks and past the end of the current one.
  void settle() {
    while (block_ < blocks() && index_ >= block_at(block_).size()) {
      ++block_;
      index_ = 0;
    }
  }

  std::span<const SealedBlock> sealed_{};
  const LineBlock* last_ = nullptr;
  std::size_t block_ = 0;
  std::size_t index_ = 0;
};

// The lines of a capture as they stood when the snapshot was taken; later
// changes of the log do not reach it. Cheap to copy (shared blocks).
class LineSnapshot {
 public:
  LineSnapshot() = default;
  explicit LineSnapshot(std::vector<SealedBlock> blocks);

  LineIterator begin() const { return {blocks_, nullptr, 0}; }
  LineIterator end() const { return {blocks_, nullptr, blocks_.size()}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The first line; needs a snapshot that is not empty.
  const capture::Line& front() const { return *begin(); }
  // The lines copied into one vector, for readers that need them in one piece.
  std::vector<capture::Line> to_vector() const;

 private:
  std::vector<SealedBlock> blocks_;
  std::size_t size_ = 0;
};

class LineLog {
 public:
  static constexpr std::size_t kBlockLines = 512;

  LineLog() = default;
  // Implicit, so that a log is assigned from lines like a vector.
  LineLog(std::vector<capture::Line> lines);  // NOLINT(google-explicit-constructor)
  LineLog(std::initializer_list<capture::Line> lines) : LineLog(std::vector<capture::Line>(lines)) {}

  LineIterator begin() const { return {sealed_, &open_, 0}; }
  LineIterator end() const { return {sealed_, &open_, sealed_.size() + 1}; }
  std::size_t size() const { return sealed_size_ + open_.size(); }
  bool empty() const { return size() == 0; }
  // The first and the last line; both need a log that is not empty.
  const capture::Line& front() const { return *begin(); }
  const capture::Line& back() const { return open_.empty() ? sealed_.back()->back() : open_.back(); }

  // The first line to change in place (a header completed later). A sealed
  // block holding it is copied first, so snapshots keep the old line.
  // Needs a log that is not empty.
  capture::Line& front_for_update();

  // Appends `line` to the open block, sealing it once full.
  void push_back(capture::Line line);
  // Keeps only the first `count` lines (all of them when there are fewer).
  void truncate(std::size_t count);

  // The lines as they stand now. O(blocks + kBlockLines); call it under the
  // lock that guards the log, then read the snapshot without it.
  LineSnapshot snapshot() const;
  std::vector<capture::Line> to_vector() const;

  friend bool operator==(const LineLog& log, const std::vector<capture::Line>& lines);
  friend bool operator==(const LineLog& a, const LineLog& b);

 private:
  std::vector<SealedBlock> sealed_;
  std::size_t sealed_size_ = 0;
  LineBlock open_;
};

}  // namespace ivra::studio
