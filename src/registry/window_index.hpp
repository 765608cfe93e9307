#pragma once
// Nearest values in time windows: many questions "which fresh value of this
// key, decoded within [t - before, t + after] ms, lies nearest to v?"
// answered together over the samples of a replay, in any time order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "registry/replay.hpp"

namespace ivra::registry {

// How far a window reaches around its time, in ms; `before + after` must be
// below the largest u64. A window is cut short at both ends of time.
struct Window {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

// Which fresh value of `key` decoded in the window around `t` is nearest to
// `value`?
struct WindowQuery {
  std::string_view key;
  std::uint64_t t = 0;
  double value = 0;
};

// The candidate of a window nearest to a query's value.
struct Nearest {
  double distance;     // fabs(candidate - value), rounded as the tolerance test sees it
  std::size_t sample;  // index of the sample that holds the candidate
};

// For each query, in order, the nearest candidate: a value of its key in a
// sample that is not stale, whose time lies in the query's window. Among
// equally near candidates (after rounding) the earliest sample wins; a NaN
// query value makes every distance NaN, so the earliest candidate wins.
// NaN sample values are never candidates. None when the window holds no
// candidate. O((samples + queries) log) time, linear memory.
std::vector<std::optional<Nearest>> nearest_in_windows(const std::vector<DecodedSample>& samples,
                                                       std::span<const WindowQuery> queries, Window window);

}  // namespace ivra::registry
