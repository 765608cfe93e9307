/*
 * Takes the noted keys one at a time: gathers the key's notes, gives each note the samples near it
 * in time, and tries a fixed set of byte readings at each position, each with five scales. A
 * reading becomes a candidate once it comes within tolerance of at least one note; the candidates
 * are sorted and the first five go into the reply. Samples, windows and evaluated values are tied
 * together by index, so none may be filtered or reordered between steps. The order in which
 * readings are generated also matters, because it settles ties.
 */
#pragma once
// The byte-position solver written the plain way, one loop per step:
// every reading text parsed and evaluated as an expression on every
// sample, distinct values counted by sorting, windows found by scanning
// all samples for each note. Slow; the fast solver must give the same
// reply byte for byte.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/format.hpp"
#include "core/expr.hpp"
#include "registry/exprparse.hpp"
#include "registry/registry.hpp"
#include "studio/session.hpp"

namespace ivra::studio::testing {

// One reading text with one scale, scored for one key. `in_range` and `rank_class` serve the sort
// alone and do not appear in the reply.
struct ReferenceCandidate {
  std::string expr;
  std::uint64_t fits = 0;
  std::uint64_t notes = 0;
  double mean_error = 0;
  bool varies = false;
  bool in_range = false;
  std::uint8_t rank_class = 0;
};

// {"stream", "packets", "fields"} of the solver over `stream` of `lines`,
// or the refusal for a capture without noted values.
inline std::expected<nlohmann::json, std::string> reference_solve(const std::vector<capture::Line>& lines,
                                                                   const std::string& stream,
                                                                   const registry::Registry* registry) {
  using nlohmann::json;
  const std::vector<Sample> samples = Session::samples(lines, stream);

  std::map<std::string, std::vector<std::pair<std::uint64_t, double>>> noted;
  for (const capture::Line& line : lines) {
    if (const auto* note = line.note()) {
      for (const auto& [key, value] : note->values) noted[key].push_back({note->t, value});
    }
  }
  if (lines.empty() || noted.empty()) {
    return std::unexpected(
        "There are no notes with values yet. While recording, type what the device's display shows, for example "
        "power=150 cadence=82.");
  }

  json fields = json::object();
  for (const auto& [key, notes] : noted) {
    // A. Field facts.
    const core::Field* field = registry ? registry->bundle.field(key) : nullptr;
    const bool known_field = field != nullptr;
    double abs = 0, pct = 0;
    if (registry) {
      abs = registry->tolerance(key).abs;
      pct = registry->tolerance(key).pct;
    }
    // The defaults apply when both numbers are zero. With {0, 1} the zero is kept, so there is no
    // absolute slack.
    if (abs == 0 && pct == 0) {
      abs = 0.5;
      pct = 2.0;
    }
    // B. No samples.
    if (samples.empty()) {
      fields[key] = {{"known_field", known_field}, {"notes", notes.size()}, {"candidates", json::array()}};
      continue;
    }
    // C. Windows, worked out in signed arithmetic so nothing wraps.
    std::vector<std::vector<std::size_t>> windows;
    for (const auto& [t, value] : notes) {
      std::vector<std::size_t> window;
      for (std::size_t s = 0; s < samples.size(); ++s) {
        // A note at 500 has its lower bound at -7500, which an unsigned time could not hold; a
        // sample at 100 is then inside. Both ends are inclusive.
        const auto st = static_cast<__int128>(samples[s].t), nt = static_cast<__int128>(t);
        if (st >= nt - 8000 && st <= nt + 2000) window.push_back(s);
      }
      windows.push_back(window);
    }
    // D. Reading texts.
    std::size_t longest = 0;
    for (const Sample& s : samples) longest = std::max(longest, s.payload.size());
    const std::size_t cap = std::min<std::size_t>(64, longest);
    std::vector<std::pair<std::string, int>> texts;  // text, kind row
    for (std::size_t i = 0; i < cap; ++i) {
      const std::string p = std::to_string(i), j = std::to_string(i + 1);
      texts.push_back({"u8[" + p + "]", 0});
      // A two-byte reading needs the next position below the cap too: with 70-byte payloads u8
      // stops at 63 and u16 at 62.
      if (i + 1 < cap) {
        texts.push_back({"u16le[" + p + "]", 1});
        texts.push_back({"u16be[" + p + "]", 2});
        texts.push_back({"u16le[" + p + "] & 0x7fff", 3});
        texts.push_back({"u8[" + p + "] * 60 + u8[" + j + "]", 4});
        texts.push_back({"u8[" + j + "] * 60 + u8[" + p + "]", 5});
      }
    }
    // E. Each text.
    std::vector<ReferenceCandidate> candidates;
    for (const auto& [text, kind] : texts) {
      auto expr = registry::parse_with(text, {});
      if (!expr) continue;
      std::vector<std::optional<double>> unscaled;
      // One entry per sample, empty where the reading gives no value, so that the indexes in the
      // windows fit this vector as well.
      for (const Sample& s : samples) unscaled.push_back(expr->eval_in(s.payload, core::EvalContext{}));
      if (std::none_of(unscaled.begin(), unscaled.end(), [](const auto& v) { return v.has_value(); })) continue;
      std::vector<std::uint64_t> patterns;
      for (const auto& v : unscaled) {
        // Bit patterns sort consistently even with NaN among them, which `<` on doubles would not.
        if (v) patterns.push_back(std::bit_cast<std::uint64_t>(*v));
      }
      std::sort(patterns.begin(), patterns.end());
      const auto distinct = std::unique(patterns.begin(), patterns.end()) - patterns.begin();
      const bool varies = distinct != 1;
      std::uint8_t rank_class = 0;
      switch (kind) {
        case 0: rank_class = 1; break;
        // A u16le that exceeds 255 somewhere uses its high byte and goes ahead of u8. Otherwise it
        // only repeats the u8 value and goes behind it.
        case 1:
          rank_class = std::any_of(unscaled.begin(), unscaled.end(), [](const auto& v) { return v && *v > 255; })
                           ? 0
                           : 2;
          break;
        case 2: rank_class = 3; break;
        case 3: rank_class = 4; break;
        default: rank_class = 5; break;
      }
      // The factor is multiplied although the text shows a division. 3 * 0.1 is
      // 0.30000000000000004 while 3 / 10 is 0.3, so dividing here could change the errors in the
      // reply.
      const std::pair<const char*, double> scales[] = {
          {"", 1.0}, {" / 10", 0.1}, {" / 100", 0.01}, {" / 1000", 0.001}, {" * 10", 10.0}};
      for (const auto& [suffix, factor] : scales) {
        // F. Scoring.
        std::uint64_t counted = 0, fits = 0;
        double error_sum = 0;
        for (std::size_t n = 0; n < notes.size(); ++n) {
          const double value = notes[n].second;
          std::optional<double> nearest;
          for (const std::size_t s : windows[n]) {
            if (!unscaled[s]) continue;
            const double distance = std::fabs(*unscaled[s] * factor - value);
            // Without the NaN test a NaN distance that came first would stay, since `distance <
            // NaN` is false.
            const bool closer = !nearest || (std::isnan(*nearest) ? !std::isnan(distance) : distance < *nearest);
            if (closer) nearest = distance;
          }
          // A note without a reading in its window stays out of the mean error but still counts in
          // the candidate's `notes`.
          if (!nearest) continue;
          ++counted;
          error_sum += *nearest;
          // With 0.5 and 2 %, a value of 150 allows 3 and a value of 10 allows 0.5. The tiny
          // addition lets a distance at the very edge pass despite rounding.
          const double tolerance = std::fmax(std::fabs(value) * pct / 100, abs) + 0.000000001;
          if (*nearest <= tolerance) ++fits;
        }
        if (counted == 0 || fits == 0) continue;
        bool in_range = true;
        if (known_field) {
          std::uint64_t p = 0, r = 0;
          for (const auto& v : unscaled) {
            if (!v) continue;
            ++p;
            const double scaled = *v * factor;
            if (scaled >= field->min && scaled <= field->max) ++r;
          }
          // Whole-number form of "at least 98 %", taken over all samples and not just the windows:
          // 98 of 100 gives 9800 >= 9800, 97 gives 9700 and fails.
          in_range = r * 100 >= std::max<std::uint64_t>(p, 1) * 98;
        }
        std::string shown = text;
        // A text with an operator needs parentheses so that the scale covers all of it: "(u8[0] *
        // 60 + u8[1]) / 10", but plain "u8[0] / 10".
        if (*suffix) shown = text.find(' ') != std::string::npos ? "(" + text + ")" + suffix : text + suffix;
        candidates.push_back({shown, fits, notes.size(), error_sum / static_cast<double>(counted), varies, in_range,
                              rank_class});
      }
    }
    // G. Ordering.
    const auto error_rank = [](double mean_error) { return core::whole_number(std::round(mean_error * 100)); };
    // The sort must be stable: candidates equal under every rule keep the order of generation,
    // lower position first, then kind, then scale.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
      if (a.fits != b.fits) return a.fits > b.fits;
      if (a.varies != b.varies) return a.varies;
      if (a.in_range != b.in_range) return a.in_range;
      if (error_rank(a.mean_error) != error_rank(b.mean_error)) return error_rank(a.mean_error) < error_rank(b.mean_error);
      if (a.rank_class != b.rank_class) return a.rank_class < b.rank_class;
      return a.expr.size() < b.expr.size();
    });
    // H. The first five.
    json kept = json::array();
    for (std::size_t c = 0; c < candidates.size() && c < 5; ++c) {
      kept.push_back({{"expr", candidates[c].expr},
                      {"fits", candidates[c].fits},
                      {"notes", candidates[c].notes},
                      {"mean_error", candidates[c].mean_error},
                      {"varies", candidates[c].varies}});
    }
    fields[key] = {{"known_field", known_field}, {"notes", notes.size()}, {"candidates", std::move(kept)}};
  }
  return json{{"stream", stream}, {"packets", samples.size()}, {"fields", std::move(fields)}};
}

}  // namespace ivra::studio::testing
