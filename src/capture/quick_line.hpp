#pragma once
// The fast way through a capture's common lines: packets, notes and
// confirmations as writers make them, read straight into their records with
// simdjson's on-demand parser, without the positioned reader's tree.
//
// It only takes a line when it is sure the positioned reader (read_line)
// would give the very same line: an object whose first key is "type", every
// key known and given once, every value of its member's own JSON type, texts
// without escapes or control characters, numbers the way the positioned
// reader sees them (a whole number read as one, then converted). Anything
// else, the header included, is left to read_line, which alone says why a
// line is refused. So no line is accepted here that read_line refuses, and
// every line taken reads as read_line reads it.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "capture/format.hpp"

namespace ivra::capture {

class QuickLineReader {
 public:
  QuickLineReader();
  ~QuickLineReader();
  QuickLineReader(QuickLineReader&&) noexcept;
  QuickLineReader& operator=(QuickLineReader&&) noexcept;

  // How many readable bytes after a line let it be read where it lies;
  // what those bytes hold does not matter.
  static constexpr std::size_t kPadding = 64;

  // `text` is one line without its end. True, with the line appended to
  // `lines`, when this reader can take it; else false, `lines` unchanged
  // (which says nothing about whether the line is valid). A line taken is
  // valid UTF-8, as the parser checks. `readable_after` says how many bytes
  // after `text` belong to the same buffer: with at least kPadding, the line
  // is read in place, else from a copy. Memory kept between calls grows with
  // the longest line copied, never with the number of lines.
  bool read(std::string_view text, std::vector<Line>& lines, std::size_t readable_after = 0);

 private:
  struct State;  // the parser and its padded copy of the line
  std::unique_ptr<State> state_;
};

}  // namespace ivra::capture
