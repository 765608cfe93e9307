#include "registry/replay.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ranges>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "capture/helpers.hpp"
#include "core/feeder.hpp"
#include "core/saturate.hpp"
#include "text/number.hpp"

namespace ivra::registry {

namespace {

using capture::Line;

// Every engine call of a replay speaks of this one device.
constexpr std::string_view kDevice = "capture";
constexpr std::uint64_t kTickEvery = 1000;
// A silence longer than this after the next tick is not ticked through
// second by second: one tick in its middle lets sources go stale, then the
// clock jumps.
constexpr std::uint64_t kLongGap = 60000;
constexpr std::uint64_t kGapTick = 30000;
// What the rider read off the display may lag the packets by up to 8 s and
// lead them by up to 2 s.
constexpr std::uint64_t kBefore = 8000;
constexpr std::uint64_t kAfter = 2000;
// Confirmed values are the values Ivra showed, so they must match closely.
constexpr double kConfirmSlack = 1e-6;
constexpr double kToleranceSlack = 1e-9;

// `value` with `decimals` fixed decimals, rounded to nearest and an exact
// half to the even digit (printf works on the exact binary value).
std::string fixed_text(double value, int decimals) {
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
  return out;
}

// A line's time as whole seconds.
std::string seconds_text(std::uint64_t ms) { return fixed_text(static_cast<double>(ms) / 1000.0, 0); }

std::string number_text(double value) { return text::plain_number_text(value); }

// How far a value read off the display may be from a decoded one.
double allowance(const Tolerance& tolerance, double value) {
  // fmax passes over a NaN bound, so a NaN abs leaves the pct part alone.
  return std::fmax(std::fabs(value) * tolerance.pct / 100.0, tolerance.abs) + kToleranceSlack;
}

// The text before the first ":" of a source id: its table.
std::string_view table_of(std::string_view source_id) { return source_id.substr(0, source_id.find(':')); }

std::uint64_t time_of(const Line& line) {
  return std::visit(
      [](const auto& value) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Line::Header>) {
          return 0;
        } else {
          return value.t;
        }
      },
      line.value);
}

// The device a capture speaks of: what its header says about the device is
// offered with every advertisement, as the device would have advertised it.
core::Device recorded_device(std::span<const Line> lines) {
  core::Device device{std::string(kDevice), {}, std::nullopt};
  if (lines.empty()) return device;
  if (const auto* header = std::get_if<Line::Header>(&lines.front().value)) {
    device.services = header->device.services;
    for (const capture::GattService& service : header->gatt) device.services.push_back(service.uuid);
    device.name = header->device.name;
  }
  return device;
}

bool is_notification(const Line& line) {
  const auto* packet = std::get_if<Line::Packet>(&line.value);
  return packet != nullptr && packet->kind == capture::PacketKind::notify;
}

// What the replay keeps of the engine's messages.
struct Collector {
  std::vector<DecodedSample> samples;
  std::uint64_t decoded = 0;
  std::map<std::string, std::uint64_t, std::less<>> out_of_range;
  std::set<std::string, std::less<>> sources;

  void take(std::vector<core::Message> messages) {
    for (core::Message& message : messages) {
      if (auto* appeared = std::get_if<core::Message::SourceAppeared>(&message.kind)) {
        sources.insert(std::move(appeared->source_id));
      } else if (auto* values = std::get_if<core::Message::Values>(&message.kind)) {
        take_values(*values);
      }
    }
  }

 private:
  void take_values(core::Message::Values& values) {
    // A message without any field decoded nothing, even when it is fresh.
    if (!values.stale && !values.fields.empty()) ++decoded;
    for (const std::string& key : values.out_of_range) ++out_of_range[key];
    DecodedSample sample{std::move(values.source_id), values.t, {}, values.stale};
    for (const auto& [key, value] : values.fields) {
      if (value.is_number()) sample.values.emplace(key, value.get<double>());
    }
    samples.push_back(std::move(sample));
  }
};

// The engine's clock over capture time: a tick every second, long silences
// skipped. Times saturate at the largest u64; once the next tick would lie
// beyond it the clock stops, so a line near the end of time cannot make the
// replay tick forever.
class Ticker {
 public:
  // Runs the ticks due up to and including `t`.
  void run_until(std::uint64_t t, core::Core& engine, Collector& collector) {
    if (!next_) return;
    if (t > core::saturating_add(*next_, kLongGap)) {
      collector.take(engine.tick(core::saturating_add(*next_, kGapTick)));
      next_ = t / kTickEvery * kTickEvery;
    }
    while (next_ && *next_ <= t) {
      collector.take(engine.tick(*next_));
      next_ = *next_ <= std::numeric_limits<std::uint64_t>::max() - kTickEvery
                  ? std::optional<std::uint64_t>(*next_ + kTickEvery)
                  : std::nullopt;
    }
  }

 private:
  std::optional<std::uint64_t> next_ = kTickEvery;  // none: the clock reached the end of time
};

// ---- what was decoded around a time
//
// Notes and console values ask, for one field, which fresh value decoded
// within [t - kBefore, t + kAfter] ms lies nearest to a given value. A
// capture can hold a million lines in any time order, so the questions are
// answered together, each in logarithmic time: the fresh values of a field
// are cut into blocks of time exactly one window long, so that a window is
// a suffix of one block and a prefix of the next (or a prefix or suffix of
// one), and each block is swept once in time order for its prefixes and
// once against it for its suffixes, adding values to a tree over the
// block's distinct values.

constexpr std::uint64_t kBlock = kBefore + kAfter + 1;  // the whole ms of one window
constexpr std::size_t kNoSample = std::numeric_limits<std::size_t>::max();

// The candidate of a window nearest to a value.
struct Nearest {
  double distance;     // fabs(candidate - value), rounded as the tolerance test sees it
  std::size_t sample;  // index of the sample that holds the candidate
};

// `a` counts as nearer than `b`: strictly closer, else from the earlier
// sample. (A NaN value makes every distance NaN, so the earliest wins.)
bool nearer(const Nearest& a, const Nearest& b) {
  if (a.distance < b.distance) return true;
  if (b.distance < a.distance) return false;
  return a.sample < b.sample;
}

// The earliest sample holding each value rank, over a set of values that
// only grows: a segment tree over the ranks of one block's distinct values.
class EarliestByRank {
 public:
  explicit EarliestByRank(std::size_t ranks)
      : leaves_(std::bit_ceil(std::max<std::size_t>(ranks, 1))), earliest_(2 * leaves_, kNoSample) {}

  void add(std::size_t rank, std::size_t sample) {
    // An ancestor holds the smallest of its leaves: stop where it is already smaller.
    for (std::size_t node = leaves_ + rank; node > 0 && sample < earliest_[node]; node /= 2) earliest_[node] = sample;
  }

  // The earliest sample added at a rank in [first, last); kNoSample for none.
  std::size_t earliest(std::size_t first, std::size_t last) const {
    std::size_t best = kNoSample;
    for (first += leaves_, last += leaves_; first < last; first /= 2, last /= 2) {
      if (first % 2 == 1) best = std::min(best, earliest_[first++]);
      if (last % 2 == 1) best = std::min(best, earliest_[--last]);
    }
    return best;
  }

  // The highest rank below `end` that has a sample, if any.
  std::optional<std::size_t> highest_below(std::size_t end) const { return highest(1, 0, leaves_, end); }

  // The lowest rank from `begin` on that has a sample, if any.
  std::optional<std::size_t> lowest_from(std::size_t begin) const { return lowest(1, 0, leaves_, begin); }

 private:
  // Each descends one path of nodes cut by the bound and, beside it, at
  // most one whole node that has a sample: logarithmic.
  std::optional<std::size_t> highest(std::size_t node, std::size_t lo, std::size_t hi, std::size_t end) const {
    if (lo >= end || earliest_[node] == kNoSample) return std::nullopt;
    if (hi - lo == 1) return lo;
    const std::size_t mid = lo + (hi - lo) / 2;
    if (auto found = highest(2 * node + 1, mid, hi, end)) return found;
    return highest(2 * node, lo, mid, end);
  }

  std::optional<std::size_t> lowest(std::size_t node, std::size_t lo, std::size_t hi, std::size_t begin) const {
    if (hi <= begin || earliest_[node] == kNoSample) return std::nullopt;
    if (hi - lo == 1) return lo;
    const std::size_t mid = lo + (hi - lo) / 2;
    if (auto found = lowest(2 * node, lo, mid, begin)) return found;
    return lowest(2 * node + 1, mid, hi, begin);
  }

  std::size_t leaves_;
  std::vector<std::size_t> earliest_;  // node 1 is the root, leaf of rank r at leaves_ + r
};

// The nearest of the values added to `tree` (ranks into `values`, sorted
// and distinct) to `value`, the earliest sample among equally near ones.
std::optional<Nearest> nearest_added(const EarliestByRank& tree, const std::vector<double>& values, double value) {
  const auto distance = [value](double candidate) { return std::fabs(candidate - value); };
  // Distance falls towards `value` and grows away from it on either side,
  // so the nearest is the highest value not above it or the lowest above.
  const auto split = static_cast<std::size_t>(std::ranges::upper_bound(values, value) - values.begin());
  const std::optional<std::size_t> below = tree.highest_below(split);
  const std::optional<std::size_t> above = tree.lowest_from(split);
  if (!below && !above) return std::nullopt;
  double nearest = distance(values[below ? *below : *above]);
  if (below && above) nearest = std::min(nearest, distance(values[*above]));
  // Rounding can make different values equally near: they lie in one run of
  // ranks around `split`, and the earliest sample among them is the answer.
  const auto first = static_cast<std::size_t>(
      std::ranges::partition_point(values, [&](double v) { return v < value && distance(v) > nearest; }) -
      values.begin());
  const auto last = static_cast<std::size_t>(
      std::ranges::partition_point(values, [&](double v) { return !(v > value && distance(v) > nearest); }) -
      values.begin());
  return Nearest{nearest, tree.earliest(first, last)};
}

// A question of a note or a wrong mark: which fresh value of `key` decoded
// in [t - kBefore, t + kAfter] ms is nearest to `value`?
struct WindowQuery {
  std::string_view key;
  std::uint64_t t = 0;
  double value = 0;
};

// One fresh value of a field.
struct Point {
  std::uint64_t t;
  double value;
  std::size_t sample;
};

// The part of a window that lies in one block: its points up to `bound`
// (a prefix) or from `bound` on (a suffix).
struct WindowPart {
  std::uint64_t block;
  bool prefix;
  std::uint64_t bound;
  std::size_t query;
};

void add_parts(std::uint64_t t, std::size_t query, std::vector<WindowPart>& parts) {
  const std::uint64_t lo = core::elapsed(kBefore, t);
  const std::uint64_t hi = core::saturating_add(t, kAfter);
  const std::uint64_t first = lo / kBlock;
  const std::uint64_t last = hi / kBlock;
  if (first != last) {
    parts.push_back({first, false, lo, query});
    parts.push_back({last, true, hi, query});
  } else if (lo % kBlock == 0) {
    parts.push_back({first, true, hi, query});  // the whole block, or cut short by the start of time
  } else {
    parts.push_back({first, false, lo, query});  // cut short by the end of time
  }
}

// Answers the parts of one block (prefixes before suffixes, each by bound)
// from the block's points (in time order), into `answers`.
void answer_block(std::span<const Point> points, std::span<const WindowPart> parts,
                  std::span<const WindowQuery> queries, std::vector<std::optional<Nearest>>& answers) {
  std::vector<double> values;
  values.reserve(points.size());
  for (const Point& p : points) values.push_back(p.value);
  std::ranges::sort(values);
  values.erase(std::ranges::unique(values).begin(), values.end());
  const auto rank = [&values](double value) {
    return static_cast<std::size_t>(std::ranges::lower_bound(values, value) - values.begin());
  };
  const auto answer = [&](const EarliestByRank& tree, const WindowPart& part) {
    const std::optional<Nearest> found = nearest_added(tree, values, queries[part.query].value);
    std::optional<Nearest>& best = answers[part.query];
    if (found && (!best || nearer(*found, *best))) best = found;
  };
  const auto suffixes = std::ranges::find_if(parts, [](const WindowPart& part) { return !part.prefix; });

  EarliestByRank prefix_tree(values.size());
  std::size_t next = 0;
  for (const WindowPart& part : std::ranges::subrange(parts.begin(), suffixes)) {
    for (; next < points.size() && points[next].t <= part.bound; ++next) {
      prefix_tree.add(rank(points[next].value), points[next].sample);
    }
    answer(prefix_tree, part);
  }

  EarliestByRank suffix_tree(values.size());
  std::size_t end = points.size();
  for (const WindowPart& part : std::ranges::subrange(suffixes, parts.end()) | std::views::reverse) {
    for (; end > 0 && points[end - 1].t >= part.bound; --end) {
      suffix_tree.add(rank(points[end - 1].value), points[end - 1].sample);
    }
    answer(suffix_tree, part);
  }
}

// For each query, the nearest fresh value of its key in its window (none
// without candidates). O((samples + queries) log) time, linear memory.
std::vector<std::optional<Nearest>> nearest_in_windows(const std::vector<DecodedSample>& samples,
                                                       std::span<const WindowQuery> queries) {
  struct Key {
    std::vector<Point> points;
    std::vector<WindowPart> parts;
  };
  std::map<std::string_view, Key, std::less<>> keys;
  for (std::size_t q = 0; q < queries.size(); ++q) add_parts(queries[q].t, q, keys[queries[q].key].parts);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const DecodedSample& s = samples[i];
    if (s.stale) continue;
    for (const auto& [key, value] : s.values) {
      // The engine sends finite numbers only; a NaN could not be ordered.
      if (std::isnan(value)) continue;
      if (const auto found = keys.find(key); found != keys.end()) found->second.points.push_back({s.t, value, i});
    }
  }

  std::vector<std::optional<Nearest>> answers(queries.size());
  for (auto& [key, work] : keys) {
    // A capture recorded in order gives its points in order: spare the sort.
    if (!std::ranges::is_sorted(work.points, {}, &Point::t)) std::ranges::sort(work.points, {}, &Point::t);
    std::ranges::sort(work.parts, {}, [](const WindowPart& p) { return std::tuple(p.block, !p.prefix, p.bound); });
    const std::span<const Point> points = work.points;
    for (auto parts = std::span<const WindowPart>(work.parts); !parts.empty();) {
      const std::uint64_t block = parts.front().block;
      const auto block_end = std::ranges::find_if(parts, [block](const WindowPart& p) { return p.block != block; });
      const auto [first, last] =
          std::ranges::equal_range(points, block, {}, [](const Point& p) { return p.t / kBlock; });
      answer_block(std::span<const Point>(first, last), std::span<const WindowPart>(parts.begin(), block_end), queries,
                   answers);
      parts = std::span<const WindowPart>(block_end, parts.end());
    }
  }
  return answers;
}

// ---- right-confirmations

// The samples holding one field of one source, by time, each with the last
// sample (in sample order) up to its time.
struct Holder {
  std::uint64_t t;
  std::size_t last_sample;
};
using Holders = std::map<std::string_view, std::map<std::string_view, std::vector<Holder>, std::less<>>, std::less<>>;

// The holders of every source and field a right-confirmation names.
Holders holders_of(std::span<const Line> lines, const std::vector<DecodedSample>& samples) {
  Holders holders;
  for (const Line& line : lines) {
    const auto* confirm = std::get_if<Line::Confirm>(&line.value);
    if (confirm != nullptr && confirm->ok) holders[confirm->source_id][confirm->field];
  }
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto source = holders.find(samples[i].source_id);
    if (source == holders.end()) continue;
    for (const auto& entry : samples[i].values) {
      if (const auto field = source->second.find(entry.first); field != source->second.end()) {
        field->second.push_back({samples[i].t, i});
      }
    }
  }
  for (auto& [source, fields] : holders) {
    for (auto& [field, list] : fields) {
      std::ranges::sort(list, {}, &Holder::t);
      for (std::size_t i = 1; i < list.size(); ++i) {
        list[i].last_sample = std::max(list[i].last_sample, list[i - 1].last_sample);
      }
    }
  }
  return holders;
}

// The latest time of a right-confirmation, per table and field.
using LatestRight = std::map<std::pair<std::string_view, std::string_view>, std::uint64_t>;

LatestRight latest_right_of(std::span<const Line> lines) {
  LatestRight latest;
  for (const Line& line : lines) {
    const auto* confirm = std::get_if<Line::Confirm>(&line.value);
    if (confirm == nullptr || !confirm->ok) continue;
    std::uint64_t& t = latest[{table_of(confirm->source_id), confirm->field}];
    t = std::max(t, confirm->t);
  }
  return latest;
}

// ---- judging

// The questions of the notes and wrong marks, in line order: one per noted
// value of a registry field, one per wrong mark with a console value. The
// judge meets them in the same order.
std::vector<WindowQuery> window_queries(const Registry& registry, std::span<const Line> lines) {
  std::vector<WindowQuery> queries;
  for (const Line& line : lines) {
    if (const auto* note = std::get_if<Line::Note>(&line.value)) {
      for (const auto& [key, value] : note->values) {
        if (registry.bundle.field(key) != nullptr) queries.push_back({key, note->t, value});
      }
    } else if (const auto* mark = std::get_if<Line::Confirm>(&line.value); mark != nullptr && !mark->ok) {
      if (mark->console) queries.push_back({mark->field, mark->t, *mark->console});
    }
  }
  return queries;
}

struct Judge {
  const Registry& registry;
  std::string_view label;
  const std::vector<DecodedSample>& samples;
  std::vector<std::string>& failures;
  LatestRight latest_right;
  Holders holders;
  std::vector<std::optional<Nearest>> nearest;  // the answers to window_queries
  std::size_t next_nearest = 0;
  std::uint64_t noted = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t wrong = 0;

  std::string head() const { return std::string(label) + ": "; }

  void note(const Line::Note& note) {
    for (const auto& [key, value] : note.values) {
      if (registry.bundle.field(key) == nullptr) continue;
      ++noted;
      // Some candidate is within the tolerance exactly when the nearest is.
      const std::optional<Nearest> found = nearest[next_nearest++];
      if (found && found->distance <= allowance(registry.tolerance(key), value)) continue;
      if (!found) {
        failures.push_back(head() + "at " + seconds_text(note.t) + " s the rider noted " + key + "=" +
                           number_text(value) + ", but nothing was decoded then");
      } else {
        failures.push_back(head() + "at " + seconds_text(note.t) + " s the rider noted " + key + "=" +
                           number_text(value) + ", the table decodes " +
                           number_text(samples[found->sample].values.find(key)->second));
      }
    }
  }

  void right(const Line::Confirm& confirm) {
    ++confirmed;
    const std::string said = head() + "the rider confirmed " + confirm.field + "=" + number_text(confirm.shown) +
                             " at " + seconds_text(confirm.t) + " s, the table now decodes ";
    const std::vector<Holder>& list = holders.find(confirm.source_id)->second.find(confirm.field)->second;
    const auto end = std::ranges::partition_point(list, [&](const Holder& h) { return h.t <= confirm.t; });
    if (end == list.begin()) {
      failures.push_back(said + "nothing");
      return;
    }
    const double value = samples[std::prev(end)->last_sample].values.find(confirm.field)->second;
    if (!(std::fabs(value - confirm.shown) < kConfirmSlack)) failures.push_back(said + number_text(value));
  }

  void wrong_mark(const Line::Confirm& mark) {
    ++wrong;
    // What the console showed was decoded around the mark, by any source.
    bool console_seen = false;
    if (mark.console) {
      const std::optional<Nearest> found = nearest[next_nearest++];
      console_seen = found && found->distance <= allowance(registry.tolerance(mark.field), *mark.console);
    }
    if (confirmed_later(mark) || console_seen) return;
    const std::string reason =
        mark.console ? "the console showed " + number_text(*mark.console) : std::string("no console value was given");
    failures.push_back(head() + "the rider marked " + mark.field + " wrong at " + seconds_text(mark.t) +
                       " s (Ivra showed " + number_text(mark.shown) + ", " + reason + ")");
  }

 private:
  // The rider later confirmed the same field of the same table as right.
  bool confirmed_later(const Line::Confirm& mark) const {
    const auto found = latest_right.find({table_of(mark.source_id), mark.field});
    return found != latest_right.end() && found->second > mark.t;
  }
};

}  // namespace

CaptureResult failed(std::string message) {
  CaptureResult result;
  result.failures.push_back(std::move(message));
  return result;
}

CaptureResult check_lines(const Registry& registry, std::optional<std::string_view> table, std::string_view label,
                          std::span<const Line> lines) {
  core::Core engine = registry.core();
  Collector collector;
  // Most packets give one sample: spare the long capture its regrowth.
  collector.samples.reserve(lines.size());

  const core::Device device = recorded_device(lines);
  // A capture with notifications was recorded while connected: announce the
  // device, choose every connectable source and connect, before any line.
  // Choosing every connectable source never fails; a replay writes nothing,
  // so the start writes go unused.
  if (std::ranges::any_of(lines, is_notification)) {
    collector.take(core::prime(engine, device, core::EveryConnectable{}, 0).value().messages);
  }

  // Each advertisement is offered with the name it was heard with.
  core::Device heard = device;
  Ticker ticker;
  std::uint64_t latest = 0;
  std::optional<std::uint64_t> previous;  // time of the previous advertisement or notification line
  std::uint64_t longest_gap = 0;
  std::uint64_t packets = 0;
  for (const Line& line : lines) {
    const std::uint64_t t = time_of(line);
    ticker.run_until(t, engine, collector);
    latest = std::max(latest, t);
    const auto* packet = std::get_if<Line::Packet>(&line.value);
    if (packet == nullptr) continue;
    const bool adv = packet->kind == capture::PacketKind::adv;
    if (!adv && packet->kind != capture::PacketKind::notify) continue;
    ++packets;
    if (previous) longest_gap = std::max(longest_gap, core::elapsed(*previous, t));
    previous = t;
    const std::optional<std::string>& hex = adv ? packet->mfr : packet->data;
    auto bytes = capture::unhex(hex.value_or(""));
    if (!bytes) return failed(std::string(label) + ": " + bytes.error());
    if (adv) {
      heard.name = packet->name;
      collector.take(core::advertise(engine, heard, std::move(*bytes), t, packet->rssi));
    } else {
      collector.take(core::notify(engine, device, packet->chr.value_or(""), *bytes, t));
    }
  }

  CaptureResult result;
  const std::string head = std::string(label) + ": ";
  if (collector.decoded == 0) result.failures.push_back(head + "no packet was decoded");
  if (table) {
    const std::string prefix = std::string(*table) + ":";
    for (const std::string& source : collector.sources) {
      if (!source.starts_with(prefix)) {
        result.failures.push_back(head + "decoded by " + source + ", not by table " + std::string(*table));
      }
    }
  }

  Judge judge{registry,
              label,
              collector.samples,
              result.failures,
              latest_right_of(lines),
              holders_of(lines, collector.samples),
              nearest_in_windows(collector.samples, window_queries(registry, lines))};
  for (const Line& line : lines) {
    if (const auto* note = std::get_if<Line::Note>(&line.value)) {
      judge.note(*note);
    } else if (const auto* confirm = std::get_if<Line::Confirm>(&line.value)) {
      if (confirm->ok) {
        judge.right(*confirm);
      } else {
        judge.wrong_mark(*confirm);
      }
    }
  }

  const double minutes = std::max(static_cast<double>(latest) / 60000.0, 1.0 / 60.0);
  const double per_min = static_cast<double>(packets) / minutes;
  const double percent =
      packets == 0 ? 0.0 : static_cast<double>(collector.decoded) * 100.0 / static_cast<double>(packets);
  result.summary = head + std::to_string(packets) + " packets in " + fixed_text(minutes, 1) + " min (" +
                   fixed_text(per_min, 0) + "/min, longest gap " +
                   fixed_text(static_cast<double>(longest_gap) / 1000.0, 1) + " s), " +
                   std::to_string(collector.decoded) + " decoded (" + fixed_text(percent, 0) + " %), " +
                   std::to_string(judge.noted) + " noted values, " + std::to_string(judge.confirmed) +
                   " confirmed, " + std::to_string(judge.wrong) + " marked wrong";
  for (const auto& [key, count] : collector.out_of_range) {
    result.summary += "; " + key + " out of range " + std::to_string(count) + "x";
  }
  result.samples = std::move(collector.samples);
  result.decoded = collector.decoded;
  result.packets = packets;
  return result;
}

}  // namespace ivra::registry
