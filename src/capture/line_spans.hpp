#pragma once
// Lines held in several runs, read as one range in order: a session's
// capture lives in blocks that snapshots share, and readers walk it
// without ever copying it into one piece.
#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "capture/format.hpp"

namespace ivra::capture {

class LineSpans {
 public:
  class iterator {
   public:
    using value_type = Line;
    using difference_type = std::ptrdiff_t;
    using reference = const Line&;
    using pointer = const Line*;
    using iterator_category = std::forward_iterator_tag;

    iterator() = default;
    // At the first line of run `run`, or at the end when no line follows.
    iterator(std::span<const std::span<const Line>> runs, std::size_t run) : runs_(runs), run_(run) { settle(); }

    reference operator*() const { return runs_[run_][index_]; }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      ++index_;
      settle();
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return run_ == other.run_ && index_ == other.index_; }

   private:
    // Moves past empty runs and past the end of the current one.
    void settle() {
      while (run_ < runs_.size() && index_ >= runs_[run_].size()) {
        ++run_;
        index_ = 0;
      }
    }

    std::span<const std::span<const Line>> runs_{};
    std::size_t run_ = 0;
    std::size_t index_ = 0;
  };

  LineSpans() = default;
  // One run. Implicit, so that a vector or a span of lines is taken as is.
  LineSpans(std::span<const Line> lines) : runs_{lines}, size_(lines.size()) {}  // NOLINT(google-explicit-constructor)
  LineSpans(const std::vector<Line>& lines) : LineSpans(std::span<const Line>(lines)) {}  // NOLINT
  explicit LineSpans(std::vector<std::span<const Line>> runs) : runs_(std::move(runs)) {
    for (const auto& run : runs_) size_ += run.size();
  }
  LineSpans(const LineSpans&) = default;
  LineSpans& operator=(const LineSpans&) = default;
  // A moved-from value holds no lines: its size goes with its runs.
  LineSpans(LineSpans&& other) noexcept
      : runs_(std::exchange(other.runs_, {})), size_(std::exchange(other.size_, 0)) {}
  LineSpans& operator=(LineSpans&& other) noexcept {
    runs_ = std::exchange(other.runs_, {});
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  iterator begin() const { return {runs_, 0}; }
  iterator end() const { return {runs_, runs_.size()}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The first line; needs lines.
  const Line& front() const { return *begin(); }
  // The runs themselves, in order.
  std::span<const std::span<const Line>> runs() const { return runs_; }

  // Adds `run` after the last one.
  void add_run(std::span<const Line> run) {
    runs_.push_back(run);
    size_ += run.size();
  }
  // The last run, now `count` lines long from where it starts (its lines
  // never move). Needs a run.
  void resize_last(std::size_t count) {
    size_ = size_ - runs_.back().size() + count;
    runs_.back() = {runs_.back().data(), count};
  }

 private:
  std::vector<std::span<const Line>> runs_;
  std::size_t size_ = 0;
};

}  // namespace ivra::capture
