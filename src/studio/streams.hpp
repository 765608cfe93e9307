#pragma once
// The streams of a capture: the advertisements of its device ("adv") and the
// notifications of each characteristic (keyed by the UUID text as the packet
// line holds it), their payloads with their times, the thinning of long
// series and the time stamp of capture file names.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/format.hpp"

namespace ivra::studio {

// One packet of a stream: its key, its time on the session clock and its
// payload (for "adv" the whole manufacturer data, company id first), as
// views into the line it comes from, valid while that lives.
struct StreamPacket {
  std::string_view key;
  std::uint64_t t = 0;
  std::span<const std::uint8_t> payload;

  bool operator==(const StreamPacket& other) const;
};

// A payload of one stream with its time.
struct Sample {
  std::uint64_t t = 0;
  std::vector<std::uint8_t> payload;

  bool operator==(const Sample&) const = default;
};

// Streams with their packet counts, in order of preference.
using StreamList = std::vector<std::pair<std::string, std::uint64_t>>;

// The stream packet a line is: an advertisement with manufacturer data, or
// a notification with characteristic and data. None for every other line,
// and for hex that does not read.
std::optional<StreamPacket> packet_of(const capture::Line& line);

// At most `max` (at least 1) of `points`, evenly spread: all of them when
// there are not more, else every ceil(n / max)-th point from the first.
template <class Point>
std::vector<Point> thin(std::vector<Point> points, std::size_t max) {
  const std::size_t n = points.size();
  if (n <= max) return points;
  const std::size_t step = (n + max - 1) / max;
  std::vector<Point> kept;
  kept.reserve((n + step - 1) / step);
  for (std::size_t i = 0; i < n; i += step) kept.push_back(std::move(points[i]));
  return kept;
}

// `now` in UTC as "YYYYMMDD-HHMMSS" (more year digits after 9999), for
// capture file names.
std::string stamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace ivra::studio
