#pragma once
// The analyses of a session's stream: an expression evaluated over every
// packet as a series, and the byte-position solver fitted to the notes.
// Both read the session's lines from a snapshot, so the studio is locked
// only while the snapshot is taken, never while they compute; neither
// changes the session, writes a file or emits an event.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "registry/registry.hpp"
#include "studio/line_log.hpp"
#include "studio/requests.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// The most points a series reply carries.
inline constexpr std::size_t kMaxSeriesPoints = 2000;

// {"stream", "count", "min", "max", "points"} of `request.expr` over the
// stream `request.stream` (used as given, even ""; when absent the
// default stream) of `lines`: the samples on which the expression has a
// value, as [t, value] (non-finite values null), thinned to
// kMaxSeriesPoints; `min` and `max` null without a point. Refuses, in
// this order, with the default stream's refusal and with the parser's text.
std::expected<nlohmann::json, std::string> series_of(const LineSnapshot& lines, const SeriesReq& request);

// {"stream", "packets", "fields"} of the solver (solve_fields) over stream
// `stream` of `lines` (as given, or the default stream) and their notes;
// `registry` may be null. Refuses with the default stream's refusal, then
// when no note holds a value.
std::expected<nlohmann::json, std::string> solve_of(const LineSnapshot& lines, const std::optional<std::string>& stream,
                                                    const registry::Registry* registry);

// series_of on the current session; refuses "Choose a device or open a
// capture first." without one.
std::expected<nlohmann::json, std::string> series(Studio& studio, const SeriesReq& request);

// solve_of on the current session with the registry loaded afresh before
// the lock is taken (none when it does not load, without a word); refuses
// "Choose a device or open a capture first." without a session.
std::expected<nlohmann::json, std::string> solve(Studio& studio, const std::optional<std::string>& stream);

}  // namespace ivra::studio
