/*
 * Answers two questions about a snapshot of a session's lines: what an expression yields over a
 * stream, and which fields the solver fits to the noted values. The functions that take a Studio
 * fetch the snapshot, refuse when there is no session, and pass it to the functions that compute
 * on the snapshot alone. Those settle the stream first, then gather its samples; a refusal travels
 * back as the error text.
 */
#include "studio/analysis.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/program.hpp"
#include "registry/exprparse.hpp"
#include "studio/solver.hpp"

namespace ivra::studio {

namespace {

using nlohmann::json;

constexpr std::string_view kNoSession = "Choose a device or open a capture first.";
constexpr std::string_view kNoNotes =
    "There are no notes with values yet. While recording, type what the device's display shows, for example "
    "power=150 cadence=82.";

// The stream a request names, used as given, or the default one.
std::expected<std::string, std::string> chosen_stream(const LineSnapshot& lines,
                                                      const std::optional<std::string>& named) {
  if (named) return *named;
  return Studio::default_stream(lines);
}

// JSON has no text for NaN or the infinities, so null takes their place.
json number_or_null(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

}  // namespace

std::expected<json, std::string> series_of(const LineSnapshot& lines, const SeriesReq& request) {
  auto stream = chosen_stream(lines, request.stream);
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::vector<Sample> samples = Session::samples(lines, *stream);
  auto expr = registry::parse_with(request.expr, {});
  if (!expr) return std::unexpected(std::move(expr.error()));

  // Laid out once: the series runs it on every sample of the stream.
  const core::Program program(*expr);
  std::vector<json> points;
  // The first finite value beats both infinities: a single point of 5 sets both to 5. When every
  // point is NaN they stay infinite, and number_or_null turns them into null.
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  for (const Sample& sample : samples) {
    const std::optional<double> value = program.run(sample.payload, core::EvalContext{});
    if (!value) continue;
    // A NaN never replaces the running minimum or maximum.
    if (*value < min) min = *value;
    if (*value > max) max = *value;
    points.push_back(json::array({sample.t, number_or_null(*value)}));
  }
  // Both are taken before the points are moved into thin, so the count tells the points before
  // thinning, just as min and max also cover points that thinning drops.
  const bool any = !points.empty();
  const std::size_t count = points.size();
  return json{{"stream", std::move(*stream)},
              {"count", count},
              {"min", any ? number_or_null(min) : json(nullptr)},
              {"max", any ? number_or_null(max) : json(nullptr)},
              {"points", thin(std::move(points), kMaxSeriesPoints)}};
}

std::expected<json, std::string> solve_of(const LineSnapshot& lines, const std::optional<std::string>& stream,
                                          const registry::Registry* registry) {
  auto key = chosen_stream(lines, stream);
  if (!key) return std::unexpected(std::move(key.error()));
  const std::vector<Sample> samples = Session::samples(lines, *key);
  const NotedValues notes = noted_values(lines);
  if (notes.empty()) return std::unexpected(std::string(kNoNotes));
  return json{{"stream", std::move(*key)},
              {"packets", samples.size()},
              {"fields", solve_fields(samples, notes, registry)}};
}

std::expected<json, std::string> series(Studio& studio, const SeriesReq& request) {
  const std::optional<LineSnapshot> lines = studio.session_lines();
  if (!lines) return std::unexpected(std::string(kNoSession));
  return series_of(*lines, request);
}

std::expected<json, std::string> solve(Studio& studio, const std::optional<std::string>& stream) {
  // This local owns the registry that solve_of reads through a plain pointer, so it has to live
  // until that call returns.
  const auto loaded = studio.registry();
  const std::optional<LineSnapshot> lines = studio.session_lines();
  if (!lines) return std::unexpected(std::string(kNoSession));
  return solve_of(*lines, stream, loaded ? &*loaded : nullptr);
}

}  // namespace ivra::studio
