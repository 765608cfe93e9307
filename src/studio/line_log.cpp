#include "studio/line_log.hpp"

#include <algorithm>
#include <utility>

namespace ivra::studio {

using capture::Line;

LineSnapshot::LineSnapshot(std::vector<SealedBlock> blocks) : blocks_(std::move(blocks)) {
  for (const SealedBlock& block : blocks_) size_ += block->size();
}

std::vector<Line> LineSnapshot::to_vector() const {
  std::vector<Line> out;
  out.reserve(size_);
  out.insert(out.end(), begin(), end());
  return out;
}

LineLog::LineLog(std::vector<Line> lines) {
  for (Line& line : lines) push_back(std::move(line));
}

Line& LineLog::front_for_update() {
  if (sealed_.empty()) return open_.front();
  auto copy = std::make_shared<LineBlock>(*sealed_.front());
  Line& first = copy->front();
  sealed_.front() = std::move(copy);
  return first;
}

void LineLog::push_back(Line line) {
  open_.push_back(std::move(line));
  if (open_.size() < kBlockLines) return;
  sealed_size_ += open_.size();
  sealed_.push_back(std::make_shared<const LineBlock>(std::exchange(open_, {})));
}

void LineLog::truncate(std::size_t count) {
  if (count >= size()) return;
  std::vector<Line> kept;
  kept.reserve(count);
  std::copy_n(begin(), count, std::back_inserter(kept));
  *this = LineLog(std::move(kept));
}

LineSnapshot LineLog::snapshot() const {
  std::vector<SealedBlock> blocks;
  blocks.reserve(sealed_.size() + 1);
  blocks = sealed_;
  if (!open_.empty()) blocks.push_back(std::make_shared<const LineBlock>(open_));
  return LineSnapshot(std::move(blocks));
}

std::vector<Line> LineLog::to_vector() const { return snapshot().to_vector(); }

bool operator==(const LineLog& log, const std::vector<Line>& lines) {
  return log.size() == lines.size() && std::equal(lines.begin(), lines.end(), log.begin());
}

bool operator==(const LineLog& a, const LineLog& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace ivra::studio
