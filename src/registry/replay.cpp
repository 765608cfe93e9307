#include "registry/replay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "capture/helpers.hpp"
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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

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
    if (t > saturating_add(*next_, kLongGap)) {
      collector.take(engine.tick(saturating_add(*next_, kGapTick)));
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

// The samples that may lie in [lo, hi]: a narrowed range when the samples
// are in time order (as a replay of an ordered capture makes them), else
// all of them. Callers still test each sample's time.
std::pair<std::size_t, std::size_t> candidates_range(const std::vector<DecodedSample>& samples, bool ordered,
                                                     std::uint64_t lo, std::uint64_t hi) {
  if (!ordered) return {0, samples.size()};
  const auto first = std::partition_point(samples.begin(), samples.end(),
                                          [lo](const DecodedSample& s) { return s.t < lo; });
  const auto last = std::partition_point(first, samples.end(), [hi](const DecodedSample& s) { return s.t <= hi; });
  return {static_cast<std::size_t>(first - samples.begin()), static_cast<std::size_t>(last - samples.begin())};
}

struct Judge {
  const Registry& registry;
  std::string_view label;
  std::span<const Line> lines;
  const std::vector<DecodedSample>& samples;
  bool ordered;
  std::vector<std::string>& failures;
  std::uint64_t noted = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t wrong = 0;

  std::string head() const { return std::string(label) + ": "; }

  void note(const Line::Note& note) {
    for (const auto& [key, value] : note.values) {
      if (registry.bundle.field(key) == nullptr) continue;
      ++noted;
      const double allowed = allowance(registry.tolerance(key), value);
      const std::uint64_t lo = saturating_sub(note.t, kBefore);
      const std::uint64_t hi = saturating_add(note.t, kAfter);
      const auto [first, last] = candidates_range(samples, ordered, lo, hi);
      std::optional<double> nearest;
      bool holds = false;
      for (std::size_t i = first; i < last && !holds; ++i) {
        const DecodedSample& s = samples[i];
        if (s.stale || s.t < lo || s.t > hi) continue;
        const auto found = s.values.find(key);
        if (found == s.values.end()) continue;
        const double distance = std::fabs(found->second - value);
        holds = distance <= allowed;
        // Strictly closer only: the earliest of equally close candidates.
        if (!nearest || distance < std::fabs(*nearest - value)) nearest = found->second;
      }
      if (holds) continue;
      if (!nearest) {
        failures.push_back(head() + "at " + seconds_text(note.t) + " s the rider noted " + key + "=" +
                           number_text(value) + ", but nothing was decoded then");
      } else {
        failures.push_back(head() + "at " + seconds_text(note.t) + " s the rider noted " + key + "=" +
                           number_text(value) + ", the table decodes " + number_text(*nearest));
      }
    }
  }

  void right(const Line::Confirm& confirm) {
    ++confirmed;
    const std::string said = head() + "the rider confirmed " + confirm.field + "=" + number_text(confirm.shown) +
                             " at " + seconds_text(confirm.t) + " s, the table now decodes ";
    const std::size_t end = candidates_range(samples, ordered, 0, confirm.t).second;
    for (std::size_t i = end; i-- > 0;) {
      const DecodedSample& s = samples[i];
      if (s.t > confirm.t || s.source_id != confirm.source_id) continue;
      const auto found = s.values.find(confirm.field);
      if (found == s.values.end()) continue;
      if (!(std::fabs(found->second - confirm.shown) < kConfirmSlack)) {
        failures.push_back(said + number_text(found->second));
      }
      return;
    }
    failures.push_back(said + "nothing");
  }

  void wrong_mark(const Line::Confirm& mark) {
    ++wrong;
    if (confirmed_later(mark) || console_matches(mark)) return;
    const std::string reason =
        mark.console ? "the console showed " + number_text(*mark.console) : std::string("no console value was given");
    failures.push_back(head() + "the rider marked " + mark.field + " wrong at " + seconds_text(mark.t) +
                       " s (Ivra showed " + number_text(mark.shown) + ", " + reason + ")");
  }

 private:
  // The rider later confirmed the same field of the same table as right.
  bool confirmed_later(const Line::Confirm& mark) const {
    return std::ranges::any_of(lines, [&](const Line& line) {
      const auto* other = std::get_if<Line::Confirm>(&line.value);
      return other != nullptr && other->ok && other->t > mark.t && other->field == mark.field &&
             table_of(other->source_id) == table_of(mark.source_id);
    });
  }

  // What the console showed was decoded around the mark, by any source.
  bool console_matches(const Line::Confirm& mark) const {
    if (!mark.console) return false;
    const double console = *mark.console;
    const double allowed = allowance(registry.tolerance(mark.field), console);
    const std::uint64_t lo = saturating_sub(mark.t, kBefore);
    const std::uint64_t hi = saturating_add(mark.t, kAfter);
    const auto [first, last] = candidates_range(samples, ordered, lo, hi);
    for (std::size_t i = first; i < last; ++i) {
      const DecodedSample& s = samples[i];
      if (s.stale || s.t < lo || s.t > hi) continue;
      const auto found = s.values.find(mark.field);
      if (found != s.values.end() && std::fabs(found->second - console) <= allowed) return true;
    }
    return false;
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

  // What the header says about the device is offered with every
  // advertisement, as the device would have advertised it.
  std::vector<std::string> services;
  std::optional<std::string> name;
  if (!lines.empty()) {
    if (const auto* header = std::get_if<Line::Header>(&lines.front().value)) {
      services = header->device.services;
      for (const capture::GattService& service : header->gatt) services.push_back(service.uuid);
      name = header->device.name;
    }
  }

  // A capture with notifications was recorded while connected: announce the
  // device, choose every connectable source and connect, before any line.
  if (std::ranges::any_of(lines, is_notification)) {
    core::Advertisement ad;
    ad.device_id = kDevice;
    ad.services = services;
    ad.name = name;
    std::vector<core::Message> answers = engine.on_advertisement(ad);
    for (const core::Message& message : answers) {
      const auto* appeared = std::get_if<core::Message::SourceAppeared>(&message.kind);
      if (appeared != nullptr && appeared->connectable) (void)engine.use_source(appeared->source_id, 0);
    }
    collector.take(std::move(answers));
    engine.on_connected(kDevice, 0);
  }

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
    if (previous) longest_gap = std::max(longest_gap, saturating_sub(t, *previous));
    previous = t;
    const std::optional<std::string>& hex = adv ? packet->mfr : packet->data;
    auto bytes = capture::unhex(hex.value_or(""));
    if (!bytes) return failed(std::string(label) + ": " + bytes.error());
    if (adv) {
      core::Advertisement ad;
      ad.device_id = kDevice;
      ad.manufacturer_data = std::move(*bytes);
      ad.services = services;
      ad.name = packet->name;
      ad.now = t;
      ad.rssi = packet->rssi;
      collector.take(engine.on_advertisement(ad));
    } else {
      collector.take(engine.on_notification(kDevice, packet->chr.value_or(""), *bytes, t));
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

  const bool ordered = std::ranges::is_sorted(collector.samples, {}, &DecodedSample::t);
  Judge judge{registry, label, lines, collector.samples, ordered, result.failures};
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
