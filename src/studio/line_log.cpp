#include "studio/line_log.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ivra::studio {

using capture::Line;

namespace {

SharedBlock new_block() {
  auto block = std::make_shared<LineBlock>();
  block->reserve(LineLog::kBlockLines);
  return block;
}

}  // namespace

LineLog::LineLog(std::vector<Line> lines) {
  for (Line& line : lines) push_back(std::move(line));
}

Line& LineLog::front_for_update() {
  // Always a fresh block, never one chosen by its reference count: a count
  // of one says nothing about when the snapshot that held the block last
  // finished reading it, so writing into it could race with that read.
  // The header changes once per recording or connect; copying its block
  // (at most kBlockLines lines) then costs next to nothing.
  SharedBlock& first = blocks_.front();
  auto copy = new_block();
  copy->insert(copy->end(), first->begin(), first->end());
  first = std::move(copy);
  respan();
  return first->front();
}

void LineLog::push_back(Line line) {
  if (blocks_.empty() || blocks_.back()->size() == kBlockLines) {
    blocks_.push_back(new_block());
    lines_.add_run({blocks_.back()->data(), 0});
  }
  LineBlock& last = *blocks_.back();
  // The block has its whole room: the lines already in it stay where
  // snapshots see them.
  last.push_back(std::move(line));
  lines_.resize_last(last.size());
}

void LineLog::respan() {
  std::vector<std::span<const Line>> runs;
  runs.reserve(blocks_.size());
  for (const SharedBlock& block : blocks_) runs.emplace_back(*block);
  lines_ = capture::LineSpans(std::move(runs));
}

void LineLog::truncate(std::size_t count) {
  if (count >= size()) return;
  std::vector<Line> kept;
  kept.reserve(count);
  std::copy_n(begin(), count, std::back_inserter(kept));
  *this = LineLog(std::move(kept));
}

LineSnapshot LineLog::snapshot() const { return LineSnapshot(blocks_, lines_); }

std::vector<Line> LineLog::to_vector() const { return {begin(), end()}; }

bool operator==(const LineLog& log, const std::vector<Line>& lines) {
  return log.size() == lines.size() && std::equal(lines.begin(), lines.end(), log.begin());
}

bool operator==(const LineLog& a, const LineLog& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace ivra::studio
