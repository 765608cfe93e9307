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
#include "core/feeder.hpp"
#include "core/saturate.hpp"
#include "registry/window_index.hpp"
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
constexpr Window kReadingWindow{8000, 2000};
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

// The device a capture speaks of: what its header says about the device is
// offered with every advertisement, as the device would have advertised it.
core::Device recorded_device(const capture::LineSpans& lines) {
  core::Device device{std::string(kDevice), {}, std::nullopt};
  if (lines.empty()) return device;
  if (const auto* header = lines.front().header()) {
    device.services = capture::device_services(*header);
    device.name = header->device.name;
  }
  return device;
}

bool is_notification(const Line& line) {
  const auto packet = line.packet();
  return packet && packet->kind == capture::PacketKind::notify;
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
    // Both keep their keys in the same order, so the numbers are taken over
    // as they come.
    decltype(DecodedSample::values)::sequence_type numbers;
    numbers.reserve(values.fields.size());
    for (const auto& [key, value] : values.fields) {
      if (value.is_number()) numbers.emplace_back(key, value.get<double>());
    }
    DecodedSample& sample = samples.emplace_back(std::move(values.source_id), values.t);
    sample.values.adopt_sequence(boost::container::ordered_unique_range, std::move(numbers));
    sample.stale = values.stale;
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

// ---- right-confirmations

// The samples holding one field of one source, by time, each with the last
// sample (in sample order) up to its time.
struct Holder {
  std::uint64_t t;
  std::size_t last_sample;
};
using Holders = std::map<std::string_view, std::map<std::string_view, std::vector<Holder>, std::less<>>, std::less<>>;

// The holders of every source and field a right-confirmation names.
Holders holders_of(const capture::LineSpans& lines, const std::vector<DecodedSample>& samples) {
  Holders holders;
  for (const Line& line : lines) {
    const auto* confirm = line.confirm();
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

LatestRight latest_right_of(const capture::LineSpans& lines) {
  LatestRight latest;
  for (const Line& line : lines) {
    const auto* confirm = line.confirm();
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
std::vector<WindowQuery> window_queries(const Registry& registry, const capture::LineSpans& lines) {
  std::vector<WindowQuery> queries;
  for (const Line& line : lines) {
    if (const auto* note = line.note()) {
      for (const auto& [key, value] : note->values) {
        if (registry.bundle.field(key) != nullptr) queries.push_back({key, note->t, value});
      }
    } else if (const auto* mark = line.confirm(); mark != nullptr && !mark->ok) {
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
                          const capture::LineSpans& lines) {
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
    const std::uint64_t t = capture::time_of(line);
    ticker.run_until(t, engine, collector);
    latest = std::max(latest, t);
    const auto packet = line.packet();
    if (!packet) continue;
    const bool adv = packet->kind == capture::PacketKind::adv;
    if (!adv && packet->kind != capture::PacketKind::notify) continue;
    ++packets;
    if (previous) longest_gap = std::max(longest_gap, core::elapsed(*previous, t));
    previous = t;
    const std::optional<capture::HexView>& hex = adv ? packet->mfr : packet->data;
    // A text that does not read as hex is read again only for its reason.
    if (hex && !hex->reads) return failed(std::string(label) + ": " + capture::unhex(hex->text()).error());
    const std::span<const std::uint8_t> bytes = hex ? hex->bytes : std::span<const std::uint8_t>();
    if (adv) {
      heard.name = packet->name.transform([](std::string_view name) { return std::string(name); });
      collector.take(core::advertise(engine, heard, core::Bytes(bytes.begin(), bytes.end()), t, packet->rssi));
    } else {
      collector.take(core::notify(engine, device, packet->chr.value_or(""), bytes, t));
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
              nearest_in_windows(collector.samples, window_queries(registry, lines), kReadingWindow)};
  for (const Line& line : lines) {
    if (const auto* note = line.note()) {
      judge.note(*note);
    } else if (const auto* confirm = line.confirm()) {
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
