/*
 * Holds nearest_in_windows to a slow, direct search over the same data. For each query that search
 * goes through all samples and keeps the nearest value under the query's key inside its time
 * window, the lowest index winning ties. Both results become text before they are compared, so
 * that NaN distances can match. One test feeds random sets to both; the other adds hand-written
 * answers, which the direct search must meet as well.
 */
#include "registry/window_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ivra::registry {
namespace {

constexpr std::uint64_t kEndOfTime = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first member is the same for all samples, since nothing here compares it.
DecodedSample sample(std::uint64_t t, decltype(DecodedSample::values) values, bool stale = false) {
  return DecodedSample{"s", t, std::move(values), stale};
}

// The plain reading of the contract: every sample against every query.
std::vector<std::optional<Nearest>> reference(const std::vector<DecodedSample>& samples,
                                              const std::vector<WindowQuery>& queries, Window window) {
  std::vector<std::optional<Nearest>> answers;
  for (const WindowQuery& q : queries) {
    // The bounds are clamped because unsigned times wrap. With 8000 before and 2000 after, a query
    // at 1 gets [0, 2001]; plain 1 - 8000 would be a huge lower bound that no sample in reach
    // could meet.
    const std::uint64_t lo = q.t > window.before ? q.t - window.before : 0;
    // The comparison subtracts from the end of time, as q.t + window.after could itself wrap.
    const std::uint64_t hi = q.t > kEndOfTime - window.after ? kEndOfTime : q.t + window.after;
    std::optional<Nearest> best;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const DecodedSample& s = samples[i];
      const auto found = s.values.find(q.key);
      // Both ends of the window count as inside. NaN values are dropped here, but a NaN query is
      // not: its distances are all NaN, the first candidate fills the empty best, and no later one
      // compares as less.
      if (s.stale || found == s.values.end() || std::isnan(found->second) || s.t < lo || s.t > hi) continue;
      const double distance = std::fabs(found->second - q.value);
      // Samples in order: a later one wins only when strictly nearer.
      if (!best || distance < best->distance) best = Nearest{distance, i};
    }
    answers.push_back(best);
  }
  return answers;
}

// Each answer as "none" or "sample i at distance d" (NaN distances compare equal).
std::vector<std::string> shown(const std::vector<std::optional<Nearest>>& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers) {
    // to_string keeps six decimals, so distances that differ only beyond them read the same; the
    // index is exact.
    out.push_back(a ? "sample " + std::to_string(a->sample) + " at distance " + std::to_string(a->distance) : "none");
  }
  return out;
}

// Small random sets with times out of order, values that tie and repeat,
// NaN values and queries, stale samples and keys without samples; windows
// of the replay's size and tiny ones, so that windows cross blocks often;
// times near both ends of time.
TEST(WindowIndex, AgreesWithThePlainReadingOnRandomData) {
  // The fixed seed repeats the same draws on each run of a build, so a failing round can be run
  // again.
  std::mt19937_64 random(20240611);
  const auto pick = [&random](const auto& choices) { return choices[random() % std::size(choices)]; };
  const double values[] = {0, 1, 1.5, 2, 2.5, 3, -1, 100, 1e20, -1e20, kNaN};
  const std::string_view keys[] = {"a", "a", "b", "c"};  // queries keep views of them
  const Window windows[] = {{8000, 2000}, {3, 2}, {0, 0}, {0, 4}, {5, 0}, {1, 1}};
  const std::uint64_t spans[] = {30, 100, 40000};

  for (int round = 0; round < 4000; ++round) {
    const Window window = pick(windows);
    const std::uint64_t span = pick(spans);
    // About one round in three lies against the end of time. time() adds at most span, so its
    // largest result is exactly kEndOfTime and the sum does not wrap.
    const std::uint64_t base = random() % 3 == 0 ? kEndOfTime - span : 0;
    const auto time = [&] { return base + random() % (span + 1); };
    std::vector<DecodedSample> samples;
    const std::size_t sample_count = random() % 40;
    for (std::size_t i = 0; i < sample_count; ++i) {
      decltype(DecodedSample::values) held{{std::string(pick(keys)), pick(values)}};
      if (random() % 3 == 0) held[std::string(pick(keys))] = pick(values);
      samples.push_back(sample(time(), held, random() % 6 == 0));
    }
    std::vector<WindowQuery> queries;
    const std::size_t query_count = random() % 20;
    for (std::size_t i = 0; i < query_count; ++i) queries.push_back({pick(keys), time(), pick(values)});

    SCOPED_TRACE(round);
    EXPECT_EQ(shown(nearest_in_windows(samples, queries, window)), shown(reference(samples, queries, window)));
    if (HasFailure()) return;  // one case tells the story
  }
}

TEST(WindowIndex, Edges) {
  struct Case {
    std::string name;
    Window window;
    std::vector<DecodedSample> samples;
    std::vector<WindowQuery> queries;
    std::vector<std::string> answers;
  };
  // 1 - 2^-53 and 1 lie on the same side of -2^-54, both at distance 1 once rounded.
  const double below_one = std::nextafter(1.0, 0.0);
  // The exact distances from here are 1 + 2^-54 to 1 and 1 - 2^-54 to below_one. Both fall halfway
  // between neighbouring doubles or closer to 1, and rounding to nearest, ties to even, makes each
  // of them 1.
  const double tiny = -std::ldexp(1.0, -54);
  // Answers name positions in the samples list, not places in time order. In the start-of-time
  // case the query at 0 covers [0, 2000] and takes sample 2, at distance 3 against 4 for sample 0;
  // the query at 1 reaches 2001 and so finds sample 1 at distance 0.
  const Case cases[] = {
      {"no samples", {8000, 2000}, {}, {{"a", 10, 1}}, {"none"}},
      {"no queries", {8000, 2000}, {sample(10, {{"a", 1}})}, {}, {}},
      {"the start of time cuts the window short",
       {8000, 2000},
       {sample(0, {{"a", 5}}), sample(2001, {{"a", 1}}), sample(2000, {{"a", 4}})},
       {{"a", 0, 1}, {"a", 1, 1}},
       {"sample 2 at distance 3.000000", "sample 1 at distance 0.000000"}},
      {"the end of time cuts the window short",
       {8000, 2000},
       {sample(kEndOfTime, {{"a", 5}}), sample(kEndOfTime - 8001, {{"a", 1}}), sample(kEndOfTime - 8000, {{"a", 3}})},
       {{"a", kEndOfTime, 1}, {"a", kEndOfTime - 1, 1}},
       {"sample 2 at distance 2.000000", "sample 1 at distance 0.000000"}},
      // Blocks of 6 ms: [6, 11] is block 1 whole, [7, 12] its suffix and the
      // prefix of block 2.
      {"windows at and across block boundaries",
       {3, 2},
       {sample(5, {{"a", 0}}), sample(6, {{"a", 2}}), sample(11, {{"a", 3}}), sample(12, {{"a", 1}})},
       {{"a", 9, 0}, {"a", 10, 0}, {"a", 8, 0}},
       {"sample 1 at distance 2.000000", "sample 3 at distance 1.000000", "sample 0 at distance 0.000000"}},
      {"window of a single ms",
       {0, 0},
       {sample(7, {{"a", 9}}), sample(8, {{"a", 1}}), sample(6, {{"a", 1}})},
       {{"a", 7, 1}},
       {"sample 0 at distance 8.000000"}},
      {"equally near on both sides: the earlier sample",
       {8000, 2000},
       {sample(500, {{"a", 3}}), sample(100, {{"a", 1}}), sample(900, {{"a", 3}})},
       {{"a", 600, 2}},
       {"sample 0 at distance 1.000000"}},
      {"equally near once rounded: the earlier sample, though the later is nearer",
       {8000, 2000},
       {sample(500, {{"a", 1}}), sample(400, {{"a", below_one}})},
       {{"a", 500, tiny}},
       {"sample 0 at distance 1.000000"}},
      {"the same, values the other way round",
       {8000, 2000},
       {sample(500, {{"a", below_one}}), sample(400, {{"a", 1}})},
       {{"a", 500, tiny}},
       {"sample 0 at distance 1.000000"}},
      {"a NaN query takes the earliest candidate",
       {8000, 2000},
       {sample(500, {{"a", kNaN}}), sample(400, {{"a", 7}, {"b", 1}}), sample(300, {{"a", 7}}, true),
        sample(200, {{"a", 2}})},
       {{"a", 500, kNaN}},
       {"sample 1 at distance nan"}},
      {"stale samples, NaN values and other keys are no candidates",
       {8000, 2000},
       {sample(500, {{"a", 1}}, true), sample(500, {{"a", kNaN}}), sample(500, {{"b", 1}})},
       {{"a", 500, 1}, {"b", 500, 1}, {"c", 500, 1}},
       {"none", "sample 2 at distance 0.000000", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers = nearest_in_windows(c.samples, c.queries, c.window);
    EXPECT_EQ(shown(answers), c.answers);
    // Checking the direct search on the same cases shows that the yardstick of the random test
    // agrees with the hand-written answers.
    EXPECT_EQ(shown(answers), shown(reference(c.samples, c.queries, c.window)));
  }
}

}  // namespace
}  // namespace ivra::registry
