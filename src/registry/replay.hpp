#pragma once
// The capture replay check: does this registry decode this recording the way
// the rider saw it? The lines of one capture are fed, in recorded time, to a
// fresh engine of the registry with clock ticks in between; the decoded
// values are then compared with the rider's notes and confirmations.
#include <boost/container/flat_map.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/format.hpp"
#include "capture/line_spans.hpp"
#include "registry/registry.hpp"

namespace ivra::registry {

// One values message of a replay.
struct DecodedSample {
  std::string source_id;
  std::uint64_t t = 0;  // ms of the capture clock
  // The message's fields whose value is a number; null and lists left out.
  // One sorted array: a long replay makes hundreds of thousands of these.
  boost::container::flat_map<std::string, double, std::less<>> values;
  bool stale = false;

  bool operator==(const DecodedSample&) const = default;
};

struct CaptureResult {
  std::string summary;                // empty in a result made by `failed`
  std::vector<std::string> failures;  // empty when the capture agrees with the tables
  std::vector<DecodedSample> samples;  // every values message, in order
  // Values messages that are not stale and carry at least one field.
  std::uint64_t decoded = 0;
  std::uint64_t packets = 0;  // advertisement and notification lines replayed

  bool operator==(const CaptureResult&) const = default;
};

// A result holding only `message` as its failure: no summary, no samples,
// zero counts.
CaptureResult failed(std::string message);

// Replays `lines` (usually header first) through a fresh engine of
// `registry`, ticking it every 1000 ms of capture time, and checks the
// decoded values against the notes and confirmations. With `table`, sources
// of other tables are reported as failures (the engine still runs every
// table). Every line of the result begins with `label`. Never fails as a
// call; does no I/O; the same inputs give the same result. Takes
// O(n log n) time in the lines and the decoded samples, in any time order.
CaptureResult check_lines(const Registry& registry, std::optional<std::string_view> table, std::string_view label,
                          const capture::LineSpans& lines);

}  // namespace ivra::registry
