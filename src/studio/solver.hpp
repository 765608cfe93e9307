#pragma once
// The byte-position solver: which bytes of a stream carry the values the
// person noted from the device's display? At every byte position a fixed
// family of readings (a byte, 16-bit little- and big-endian, 15-bit,
// minutes and seconds both ways) is tried with five scales, each scored
// against the notes' time windows, and the five best of each noted key are
// kept.
//
// Every reading is evaluated once for all keys, straight from one flat
// buffer of the payloads; the ranking equals that of parsing each reading's
// text and evaluating it as an expression.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/format.hpp"
#include "registry/registry.hpp"
#include "studio/line_log.hpp"
#include "studio/streams.hpp"

namespace ivra::studio {

// One value noted from the display: when, and what it read.
struct NotedValue {
  std::uint64_t t = 0;
  double value = 0;
};

// The noted values of a capture by field key (keys in byte order), each
// key's values in line order: one per entry of every note line's values.
using NotedValues = std::map<std::string, std::vector<NotedValue>>;

template <LineRange R>
NotedValues noted_values(const R& lines) {
  NotedValues out;
  for (const capture::Line& line : lines) {
    const auto* note = line.note();
    if (!note) continue;
    for (const auto& [key, value] : note->values) out[key].push_back({note->t, value});
  }
  return out;
}

// The solver's `fields` object: per noted key {"known_field", "notes",
// "candidates"}, the candidates being at most five {"expr", "fits",
// "mean_error", "notes", "varies"}, best first. `registry` may be null
// (then no key is a known field and every tolerance is the default);
// samples may come in any time order. Never fails.
nlohmann::json solve_fields(std::span<const Sample> samples, const NotedValues& notes,
                            const registry::Registry* registry);

}  // namespace ivra::studio
