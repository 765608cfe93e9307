// The session's line log: lines in order across blocks, snapshots that
// later changes do not reach, and changes to the first line that leave
// snapshots with the old one.
#include "studio/line_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ivra::studio {
namespace {

using capture::Line;

Line note(std::uint64_t t) { return Line{Line::Note{.t = t, .text = std::to_string(t)}}; }

std::vector<Line> notes(std::uint64_t n) {
  std::vector<Line> out;
  for (std::uint64_t t = 0; t < n; ++t) out.push_back(note(t));
  return out;
}

std::vector<Line> all(const LineSnapshot& snapshot) { return {snapshot.begin(), snapshot.end()}; }

TEST(LineLog, KeepsOrderAcrossBlocks) {
  constexpr std::uint64_t block = LineLog::kBlockLines;
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, block - 1, block, 3 * block + 7}) {
    LineLog log;
    for (const Line& line : notes(n)) log.push_back(line);
    EXPECT_EQ(log, notes(n)) << n;
    EXPECT_EQ(log.size(), n);
    EXPECT_EQ(all(log.snapshot()), notes(n)) << n;
    EXPECT_EQ(LineLog(notes(n)), notes(n)) << n;
    if (n > 0) {
      EXPECT_EQ(log.back(), note(n - 1)) << n;
    }
  }
}

TEST(LineLog, SnapshotsStayAsTaken) {
  const std::uint64_t n = 2 * LineLog::kBlockLines + 3;
  LineLog log(notes(n));
  const LineSnapshot before = log.snapshot();
  for (std::uint64_t t = n; t < n + LineLog::kBlockLines; ++t) log.push_back(note(t));
  Line::Note changed = *log.front().note();
  changed.text = "changed";
  log.front_for_update() = Line{changed};
  EXPECT_EQ(all(before), notes(n));
  EXPECT_EQ(log.front().note()->text, "changed");
  EXPECT_EQ(log.size(), n + LineLog::kBlockLines);

  log.truncate(1);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(before.size(), n);
  EXPECT_EQ(before.front(), note(0));
}

// A snapshot holds the log's own lines, not copies of them, also in the
// block still being filled, and sees none of the lines added after it.
TEST(LineLog, SnapshotsShareTheLines) {
  LineLog log(notes(LineLog::kBlockLines + 5));
  const LineSnapshot snapshot = log.snapshot();
  for (std::uint64_t t = 0; t < 2 * LineLog::kBlockLines; ++t) log.push_back(note(1000 + t));
  ASSERT_EQ(snapshot.size(), LineLog::kBlockLines + 5);
  auto in_log = log.begin();
  for (const Line& line : snapshot) EXPECT_EQ(&line, &*in_log++);
  EXPECT_EQ(all(snapshot), notes(LineLog::kBlockLines + 5));
}

// What a log or snapshot was moved out of holds nothing: no size left
// behind that would walk lines it no longer has.
TEST(LineLog, MovedFromLogsAndSnapshotsAreEmpty) {
  const std::vector<Line> lines = notes(LineLog::kBlockLines + 1);
  const auto expect_empty = [](const auto& emptied, const char* how) {
    EXPECT_EQ(emptied.size(), 0u) << how;
    EXPECT_TRUE(emptied.empty()) << how;
    EXPECT_TRUE(emptied.begin() == emptied.end()) << how;
  };

  LineLog log(lines);
  LineSnapshot snapshot = log.snapshot();
  LineLog constructed = std::move(log);
  LineSnapshot constructed_snapshot = std::move(snapshot);
  expect_empty(log, "log, moved into a new one");
  expect_empty(snapshot, "snapshot, moved into a new one");

  LineLog assigned;
  assigned = std::move(constructed);
  LineSnapshot assigned_snapshot;
  assigned_snapshot = std::move(constructed_snapshot);
  expect_empty(constructed, "log, moved by assignment");
  expect_empty(constructed_snapshot, "snapshot, moved by assignment");

  EXPECT_EQ(assigned, lines);
  EXPECT_EQ(all(assigned_snapshot), lines);
}

}  // namespace
}  // namespace ivra::studio
