/*
 * Searches for expressions over payload bytes that reproduce noted values. Note times first become
 * windows of sample indices, and the payloads are packed into one buffer. Each reading is then
 * evaluated into a column of numbers, one per sample, from which the values inside each window are
 * gathered. Every key and scale is scored against those gathered values, and a combination that
 * fits at least one note becomes a candidate. Candidates hold indices rather than text, so
 * expressions are only written out for the few that survive the ranking.
 */
#include "studio/solver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <string_view>

#include "core/expr.hpp"

namespace ivra::studio {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxPositions = 64;
constexpr std::uint64_t kWindowBefore = 8000;  // ms a note's window reaches back
constexpr std::uint64_t kWindowAfter = 2000;   // ms it reaches forward
constexpr double kDefaultAbsolute = 0.5;
constexpr double kDefaultPercent = 2.0;
// Added to every tolerance so that a distance equal to the tolerance still fits when multiplying
// by a factor such as 0.1 leaves a tiny rounding error.
constexpr double kSlack = 0.000000001;
constexpr std::uint64_t kInRangePercent = 98;
constexpr std::size_t kKept = 5;

struct Scale {
  std::string_view suffix;
  double factor;
};
// The suffix is what the expression shows and the factor is what the scoring multiplies by, so the
// two must stay in step. All factors are positive, which in_range_count relies on.
constexpr std::array<Scale, 5> kScales{{{"", 1.0}, {" / 10", 0.1}, {" / 100", 0.01}, {" / 1000", 0.001}, {" * 10", 10.0}}};

// The reader kinds in the order they are made at each position.
enum class Kind : std::uint8_t { byte, le16, be16, le15, minutes_seconds, seconds_minutes };

struct Reading {
  Kind kind;
  std::size_t position;
  std::string text;
};

// Makes the readings for positions below `cap`. The last position has no following byte and gets
// only the single-byte reading, so a cap of 3 gives 6 + 6 + 1 = 13 readings. Their order matters,
// because it is the final tie-break in the ranking.
std::vector<Reading> readings(std::size_t cap) {
  std::vector<Reading> out;
  for (std::size_t i = 0; i < cap; ++i) {
    const std::string p = std::to_string(i);
    out.push_back({Kind::byte, i, "u8[" + p + "]"});
    if (i + 1 >= cap) continue;
    const std::string j = std::to_string(i + 1);
    out.push_back({Kind::le16, i, "u16le[" + p + "]"});
    out.push_back({Kind::be16, i, "u16be[" + p + "]"});
    out.push_back({Kind::le15, i, "u16le[" + p + "] & 0x7fff"});
    out.push_back({Kind::minutes_seconds, i, "u8[" + p + "] * 60 + u8[" + j + "]"});
    out.push_back({Kind::seconds_minutes, i, "u8[" + j + "] * 60 + u8[" + p + "]"});
  }
  return out;
}

// The payloads of all samples in one buffer.
struct Payloads {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> offset;
  std::vector<std::size_t> length;
};

// Sample s occupies length[s] bytes from offset[s]. An empty payload still gets an entry, which
// keeps these indices equal to the sample indices used by the windows.
Payloads flatten(std::span<const Sample> samples) {
  Payloads p;
  std::size_t total = 0;
  for (const Sample& s : samples) total += s.payload.size();
  p.bytes.reserve(total);
  p.offset.reserve(samples.size());
  p.length.reserve(samples.size());
  for (const Sample& s : samples) {
    p.offset.push_back(p.bytes.size());
    p.length.push_back(s.payload.size());
    p.bytes.insert(p.bytes.end(), s.payload.begin(), s.payload.end());
  }
  return p;
}

constexpr double kNoValue = -1;  // readings are never negative

// The unscaled value of `kind` at `position` on every sample, kNoValue
// where the payload is too short.
void evaluate(const Payloads& p, Kind kind, std::size_t position, std::vector<double>& out) {
  const std::size_t n = p.offset.size();
  out.resize(n);
  const std::size_t width = kind == Kind::byte ? 1 : 2;
  const std::uint8_t* bytes = p.bytes.data();
  for (std::size_t s = 0; s < n; ++s) {
    // This check keeps the reads below inside the sample's own bytes; without it a two-byte
    // reading at the end of one payload would take its second byte from the next sample in the
    // buffer.
    if (p.length[s] < position + width) {
      out[s] = kNoValue;
      continue;
    }
    const std::uint8_t* at = bytes + p.offset[s] + position;
    unsigned v = 0;
    switch (kind) {
      case Kind::byte: v = at[0]; break;
      case Kind::le16: v = at[0] | (unsigned{at[1]} << 8); break;
      case Kind::be16: v = (unsigned{at[0]} << 8) | at[1]; break;
      case Kind::le15: v = (at[0] | (unsigned{at[1]} << 8)) & 0x7fffu; break;
      // Bytes 5 and 30 give 5 * 60 + 30 = 330 here, and 30 * 60 + 5 = 1805 with the roles swapped
      // below. Neither byte is limited to 59.
      case Kind::minutes_seconds: v = at[0] * 60u + at[1]; break;
      case Kind::seconds_minutes: v = at[1] * 60u + at[0]; break;
    }
    out[s] = v;
  }
}

// The samples whose time lies in each distinct note time's window, in
// sample order; samples may come in any time order.
struct Windows {
  std::vector<std::uint64_t> times;                 // distinct note times, ascending
  std::vector<std::vector<std::uint32_t>> samples;  // per time, ascending sample indices

  // The result is the index of `t` only when `t` is one of the times; for another value it is
  // merely the place where it would be inserted. The solver asks only for times of the same notes
  // that built the list.
  std::size_t index_of(std::uint64_t t) const {
    return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
  }
};

Windows windows(std::span<const Sample> samples, const NotedValues& notes) {
  Windows w;
  for (const auto& [key, values] : notes) {
    for (const NotedValue& v : values) w.times.push_back(v.t);
  }
  std::sort(w.times.begin(), w.times.end());
  w.times.erase(std::unique(w.times.begin(), w.times.end()), w.times.end());

  std::vector<std::uint32_t> by_time(samples.size());
  std::iota(by_time.begin(), by_time.end(), 0u);
  const auto earlier = [&](std::uint32_t a, std::uint32_t b) { return samples[a].t < samples[b].t; };
  // The binary searches below need indices ordered by time. Sorting indices leaves the samples
  // themselves untouched, and the sort is skipped when they already come in time order.
  if (!std::is_sorted(by_time.begin(), by_time.end(), earlier)) std::stable_sort(by_time.begin(), by_time.end(), earlier);

  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t t : w.times) {
    // Both ends are clamped because unsigned arithmetic would wrap. A note at 5000 gets the window
    // 0 to 7000, and one at 20000 gets 12000 to 22000, both ends included.
    const std::uint64_t from = t >= kWindowBefore ? t - kWindowBefore : 0;
    const std::uint64_t to = t <= top - kWindowAfter ? t + kWindowAfter : top;
    const auto first = std::partition_point(by_time.begin(), by_time.end(),
                                            [&](std::uint32_t s) { return samples[s].t < from; });
    const auto last = std::partition_point(first, by_time.end(), [&](std::uint32_t s) { return samples[s].t <= to; });
    std::vector<std::uint32_t> inside(first, last);
    std::sort(inside.begin(), inside.end());
    w.samples.push_back(std::move(inside));
  }
  return w;
}

// A key's note as the scoring reads it.
struct Note {
  std::size_t window;
  double value;
  double tolerance;
};

struct Key {
  // Points at the key inside the caller's notes map, which must therefore outlive this struct.
  const std::string* name = nullptr;
  bool known = false;
  double min = 0;
  double max = 0;
  std::vector<Note> notes{};
};

struct Candidate {
  std::uint64_t fits;
  bool varies;
  bool in_range;
  std::int64_t error_rank;  // mean error x 100, rounded
  std::uint8_t rank_class;
  std::size_t length;  // of the expression text
  std::size_t order;   // position in the making order
  double mean_error;
  std::size_t reading;
  std::size_t scale;
};

// Compares criterion by criterion, so a later one matters only when all earlier ones tie: one more
// fit outweighs any difference in error. The making order is unique to each candidate, so no two
// tie completely and the result is the same on every run.
bool better(const Candidate& a, const Candidate& b) {
  if (a.fits != b.fits) return a.fits > b.fits;
  if (a.varies != b.varies) return a.varies;
  if (a.in_range != b.in_range) return a.in_range;
  if (a.error_rank != b.error_rank) return a.error_rank < b.error_rank;
  if (a.rank_class != b.rank_class) return a.rank_class < b.rank_class;
  if (a.length != b.length) return a.length < b.length;
  return a.order < b.order;
}

std::uint8_t class_of(Kind kind, double largest) {
  switch (kind) {
    case Kind::byte: return 1;
    // A largest value above 255 shows that the high byte is used, and the pair then ranks ahead of
    // the single byte. Otherwise the high byte was zero in every sample that has it, the pair says
    // no more than its low byte, and it ranks behind the single byte.
    case Kind::le16: return largest > 255 ? 0 : 2;
    case Kind::be16: return 3;
    case Kind::le15: return 4;
    case Kind::minutes_seconds:
    case Kind::seconds_minutes: return 5;
  }
  return 5;
}

// A text with a space holds an operator, so it is wrapped before scaling: "u8[0] * 60 + u8[1]"
// becomes "(u8[0] * 60 + u8[1]) / 10". Without the parentheses the scale would apply to the last
// term alone.
std::string expression(const std::string& text, std::string_view suffix) {
  if (suffix.empty()) return text;
  if (text.find(' ') != std::string::npos) return "(" + text + ")" + std::string(suffix);
  return text + std::string(suffix);
}

// Must give the size of what expression returns, without building the string for each candidate.
// "u16le[0]" with " / 10" gives 8 + 5 = 13; "u16le[0] & 0x7fff" gives 17 + 5 + 2 = 24, the 2 being
// the parentheses.
std::size_t expression_length(const std::string& text, std::string_view suffix) {
  if (suffix.empty()) return text.size();
  return text.size() + suffix.size() + (text.find(' ') != std::string::npos ? 2 : 0);
}

// The number of `values` (kNoValue aside) whose scaled value lies within
// [min, max]. Scaling by a positive factor keeps the order of values, so
// the reading's own smallest and largest values settle most cases.
std::uint64_t in_range_count(const std::vector<double>& values, double factor, double smallest, double largest,
                             std::uint64_t present, double min, double max) {
  if (smallest * factor >= min && largest * factor <= max) return present;
  if (largest * factor < min || smallest * factor > max) return 0;
  std::uint64_t count = 0;
  for (const double v : values) {
    if (v == kNoValue) continue;
    const double scaled = v * factor;
    count += scaled >= min && scaled <= max ? 1 : 0;
  }
  return count;
}

}  // namespace

json solve_fields(std::span<const Sample> samples, const NotedValues& notes, const registry::Registry* registry) {
  const Windows win = windows(samples, notes);

  std::vector<Key> keys;
  for (const auto& [name, values] : notes) {
    Key key;
    key.name = &name;
    registry::Tolerance tolerance;
    if (registry) {
      if (const core::Field* field = registry->bundle.field(name)) {
        key.known = true;
        key.min = field->min;
        key.max = field->max;
      }
      tolerance = registry->tolerance(name);
    }
    // The defaults apply only when both parts are zero; a tolerance with one part set is used as
    // it is.
    if (tolerance.abs == 0 && tolerance.pct == 0) tolerance = {kDefaultAbsolute, kDefaultPercent};
    for (const NotedValue& v : values) {
      // The larger of the two allowances wins. With the defaults, a noted 10 allows 0.5 because 2
      // percent is only 0.2, while a noted 50 allows 1.0.
      const double allowed = std::fmax(std::fabs(v.value) * tolerance.pct / 100, tolerance.abs) + kSlack;
      key.notes.push_back({win.index_of(v.t), v.value, allowed});
    }
    keys.push_back(std::move(key));
  }

  std::size_t longest = 0;
  for (const Sample& s : samples) longest = std::max(longest, s.payload.size());
  const std::vector<Reading> all = readings(std::min(kMaxPositions, longest));
  const Payloads payloads = flatten(samples);

  std::vector<std::vector<Candidate>> found(keys.size());
  std::vector<double> values;
  std::vector<double> gathered;
  // The extra slot holds the end of the last window, so window w is always the range from
  // gathered_at[w] to gathered_at[w + 1]. Windows with 2, 0 and 3 values give 0, 2, 2, 5.
  std::vector<std::size_t> gathered_at(win.samples.size() + 1);
  for (std::size_t r = 0; r < all.size(); ++r) {
    const Reading& reading = all[r];
    evaluate(payloads, reading.kind, reading.position, values);
    std::uint64_t present = 0;
    double smallest = std::numeric_limits<double>::infinity();
    double largest = -std::numeric_limits<double>::infinity();
    for (const double v : values) {
      if (v == kNoValue) continue;
      ++present;
      smallest = std::min(smallest, v);
      largest = std::max(largest, v);
    }
    if (present == 0) continue;
    const bool varies = smallest != largest;
    const std::uint8_t rank_class = class_of(reading.kind, largest);

    // The values of each window, gathered once for every key and scale.
    gathered.clear();
    for (std::size_t w = 0; w < win.samples.size(); ++w) {
      gathered_at[w] = gathered.size();
      for (const std::uint32_t s : win.samples[w]) {
        if (values[s] != kNoValue) gathered.push_back(values[s]);
      }
    }
    gathered_at[win.samples.size()] = gathered.size();

    for (std::size_t k = 0; k < keys.size(); ++k) {
      const Key& key = keys[k];
      for (std::size_t sc = 0; sc < kScales.size(); ++sc) {
        const double factor = kScales[sc].factor;
        std::uint64_t counted = 0;
        std::uint64_t fits = 0;
        double error_sum = 0;
        for (const Note& note : key.notes) {
          const std::size_t from = gathered_at[note.window], to = gathered_at[note.window + 1];
          // A note with no readable sample in its window is left out of both the fits and the mean
          // error, though it still counts in the "notes" number of the result.
          if (from == to) continue;
          double nearest = std::fabs(gathered[from] * factor - note.value);
          for (std::size_t g = from + 1; g < to; ++g) {
            const double distance = std::fabs(gathered[g] * factor - note.value);
            // Not-a-number counts as farther than any number.
            if (distance < nearest || (std::isnan(nearest) && !std::isnan(distance))) nearest = distance;
          }
          ++counted;
          error_sum += nearest;
          if (nearest <= note.tolerance) ++fits;
        }
        // Without a single fit there is no candidate, so a key's list can end up shorter than the
        // kept number, or empty. This also keeps the division below away from zero.
        if (counted == 0 || fits == 0) continue;
        const double mean_error = error_sum / static_cast<double>(counted);
        bool in_range = true;
        if (key.known) {
          const std::uint64_t inside = in_range_count(values, factor, smallest, largest, present, key.min, key.max);
          // Compares in whole numbers, so no rounding is involved: of 50 present values, 49 inside
          // pass (4900 against 4900) and 48 do not. A key that is not a known field has no limits
          // and stays in range.
          in_range = inside * 100 >= std::max<std::uint64_t>(present, 1) * kInRangePercent;
        }
        found[k].push_back(Candidate{.fits = fits,
                                     .varies = varies,
                                     .in_range = in_range,
                                     .error_rank = core::whole_number(std::round(mean_error * 100)),
                                     .rank_class = rank_class,
                                     .length = expression_length(reading.text, kScales[sc].suffix),
                                     .order = r * kScales.size() + sc,
                                     .mean_error = mean_error,
                                     .reading = r,
                                     .scale = sc});
      }
    }
  }

  json fields = json::object();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::vector<Candidate>& list = found[k];
    const std::size_t kept = std::min(kKept, list.size());
    // Only the front of the list has to be in order, since nothing after the kept entries is read.
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(kept), list.end(), better);
    json candidates = json::array();
    for (std::size_t c = 0; c < kept; ++c) {
      const Candidate& best = list[c];
      candidates.push_back({{"expr", expression(all[best.reading].text, kScales[best.scale].suffix)},
                            {"fits", best.fits},
                            {"notes", keys[k].notes.size()},
                            {"mean_error", best.mean_error},
                            {"varies", best.varies}});
    }
    // Every noted key gets an entry, even when its candidate list is empty.
    fields[*keys[k].name] = {{"known_field", keys[k].known},
                             {"notes", keys[k].notes.size()},
                             {"candidates", std::move(candidates)}};
  }
  return fields;
}

}  // namespace ivra::studio
