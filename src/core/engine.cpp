/*
 * Turns advertisements, notifications and clock ticks into messages for the host, keeping one
 * entry in the source map for each device or instance that a table matches. Packets go through the
 * matching table's plan into the shared scratch decoded_, from which the numbers are copied into
 * the source and a values message is built before the next packet overwrites it. Advertisements
 * create sources, and for notify tables they also prompt connect asks; notifications only update
 * sources that exist. Ticks do what no packet triggers: marking sources stale or lost, polling and
 * repeating values, so the host has to call tick regularly.
 */
#include "core/engine.hpp"

#include <algorithm>

#include "core/saturate.hpp"
#include "core/uuid.hpp"
#include "text/hex.hpp"
#include "text/unicode.hpp"

namespace ivra::core {
namespace {

// Between a table's name and what tells its sources apart.
constexpr std::string_view name_separator = " \u00b7 ";
// A connect ask from advertisements is repeated at most this often.
constexpr std::uint64_t connect_retry_ms = 5000;

// The advertised name, trimmed of white space, begins with `prefix`; ASCII
// letters compare without regard to case, every other byte exactly.
bool name_matches(const std::optional<std::string>& name, std::string_view prefix) {
  // A device that sends no name fails any prefix rule, even one with an empty prefix.
  if (!name) return false;
  const std::string_view trimmed = text::trim_white_space(*name);
  return trimmed.size() >= prefix.size() && text::ascii_iequal(trimmed.substr(0, prefix.size()), prefix);
}

// The manufacturer data starts with company `id`, little-endian.
bool company_matches(ByteView data, std::uint16_t id) {
  // The size test comes first so that short or empty data is not indexed. Bytes 34 12 (hex) give
  // 0x34 | 0x12 << 8 = 0x1234.
  return data.size() >= 2 && (data[0] | (data[1] << 8)) == id;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A decoding applied to its source: non-list values replace the stored
// ones, fields out of range lose theirs.
void apply(Source& source, const SlotDecoding& decoding, std::uint64_t now) {
  for (std::size_t slot = 0; slot < decoding.values.size(); ++slot) {
    const SlotValue& v = decoding.values[slot];
    // A slot without a number keeps what an earlier packet stored, so the source gathers values
    // spread over several packets. Lists are not stored and so are not repeated later.
    if (v.kind == SlotValue::Kind::number) source.values[slot] = v.number;
  }
  // Done after the numbers, so a slot that one rule filled and another found out of range ends up
  // empty.
  for (std::size_t slot : decoding.out_of_range) source.values[slot].reset();
  source.values_at = now;
}

// Sizes both arrays for the table's plan: one rate state per field rule, without which
// decode_planned throws, and one value per slot, which apply indexes unchecked.
Source new_source(const Table& table, const TablePlan& plan, std::size_t index, std::uint64_t now,
                  std::optional<std::int16_t> rssi) {
  Source s;
  s.rates.resize(table.fields.size());
  s.values.resize(plan.slot_fields.size());
  s.table = index;
  s.last_heard = now;
  s.values_at = now;
  s.rssi = rssi;
  return s;
}

// Keeps repeats from going out empty. A stored zero counts as a value.
bool holds_any(const Source& source) {
  return std::ranges::any_of(source.values, [](const auto& v) { return v.has_value(); });
}

Write write_of(const Writes& writes, const Bytes& frame) {
  return {display_uuid(writes.service), display_uuid(writes.characteristic), text::hex_text(frame),
          writes.with_response};
}

}  // namespace

// With label "Unit" and instance 3, a table named "Scale" gives "Scale · Unit 3". Fields follow
// the order of the rules, and a rule whose key the bundle does not know is left out.
Message::SourceAppeared describe(const Core& core, const Table& table, std::string_view source_id,
                                 std::optional<std::int64_t> instance) {
  Message::SourceAppeared m;
  m.source_id = source_id;
  m.table = table.id;
  m.table_version = table.version;
  m.name = table.name;
  if (table.instance) {
    m.instance_label = table.instance->label;
    if (instance) {
      m.name += name_separator;
      m.name += table.instance->label;
      m.name += ' ';
      m.name += std::to_string(*instance);
    }
  }
  m.instance = instance;
  for (const TableField& rule : table.fields) {
    if (const Field* f = core.bundle.field(rule.key)) m.fields.push_back(*f);
  }
  return m;
}

std::vector<Write> start_of(const Table& table) {
  std::vector<Write> writes;
  if (!table.start) return writes;
  for (const Bytes& frame : table.start->frames) writes.push_back(write_of(*table.start, frame));
  return writes;
}

// plans_ runs parallel to bundle.tables, and the plans hold indexes into bundle.fields, so neither
// list may be reordered or resized afterwards. The body reads the member, since `b` has been moved
// from. A std::logic_error from plan_table leaves the constructor.
Core::Core(Bundle b) : bundle(std::move(b)) {
  plans_.reserve(bundle.tables.size());
  for (const Table& table : bundle.tables) plans_.push_back(plan_table(bundle.fields, table));
}

// plan_table sorts the slots by key, so walking them in order yields the entries in key order, as
// keyed_values does for a fresh packet.
FieldValues Core::stored_values(const Source& source) const {
  const TablePlan& plan = plans_[source.table];
  FieldValues::sequence_type entries;
  entries.reserve(source.values.size());
  for (std::size_t slot = 0; slot < source.values.size(); ++slot) {
    if (!source.values[slot]) continue;
    const Field& field = bundle.fields[plan.slot_fields[slot]];
    entries.emplace_back(field.key, to_json(field.type, field.decimals, *source.values[slot]));
  }
  return field_values_in_order(std::move(entries));
}

// Builds the message from decoded_ and moves its lists out, so call it once per decoding, with the
// table that was just decoded. The closing flags are both false for a fresh packet; tick sets the
// first for the zeros of a silent source, and repeats of stored values set the second.
Message Core::values_message(const std::string& id, std::size_t table, std::uint64_t now,
                             std::optional<std::int16_t> rssi) {
  const TablePlan& plan = plans_[table];
  std::vector<std::string> out_of_range;
  out_of_range.reserve(decoded_.out_of_range.size());
  for (std::size_t slot : decoded_.out_of_range) out_of_range.push_back(bundle.fields[plan.slot_fields[slot]].key);
  return {Message::Values{id, now, keyed_values(plan, bundle.fields, decoded_), std::move(out_of_range), rssi,
                          false, false}};
}

// The engine's in_use lists the ids the host asked for, while a source's own in_use flag says
// whether it is active now. An id stays listed when its source is lost, which lets the next
// suitable packet reactivate it.
bool Core::chosen(std::string_view id) const { return contains(in_use, id); }

bool Core::make_room() {
  if (sources.size() < max_sources) return true;
  // A long-lived engine meets more devices than it can keep: forget the one
  // heard least recently, but never one the host uses or has chosen.
  auto victim = sources.end();
  // Both tests are needed: a chosen source that was lost has its flag cleared but must still be
  // kept. With equal times the first one met goes, as the comparison is strict.
  for (auto it = sources.begin(); it != sources.end(); ++it) {
    if (it->second.in_use || chosen(it->first)) continue;
    if (victim == sources.end() || it->second.last_heard < victim->second.last_heard) victim = it;
  }
  if (victim == sources.end()) return false;
  sources.erase(victim);
  return true;
}

// Only for sources of notify tables: it dereferences both the source's link and the table's notify
// part. The table's start frames travel with the ask.
Message::Connect Core::connect_of(std::string_view id, const Source& source) const {
  const Table& table = bundle.tables[source.table];
  return {std::string(id), source.notify->device_id,
          {Subscription{display_uuid(table.notify->service), display_uuid(table.notify->characteristic)}},
          start_of(table)};
}

void Core::run_broadcast_pass(const Advertisement& ad, std::vector<Message>& out) {
  const ByteView data = ad.manufacturer_data;
  std::optional<std::size_t> matched;
  ByteView payload;
  // The first table in bundle order with a fitting rule takes the advertisement, and later
  // broadcast tables are not tried.
  for (std::size_t t = 0; t < bundle.tables.size() && !matched; ++t) {
    const Table& table = bundle.tables[t];
    if (table.reader != "broadcast") continue;
    for (std::size_t r = 0; r < table.match.size(); ++r) {
      const MatchRule& rule = table.match[r];
      const std::optional<Program>& when = plans_[t].match_when[r];
      if (rule.name_prefix && !name_matches(ad.name, *rule.name_prefix)) continue;
      ByteView p = data;
      if (rule.manufacturer_id) {
        if (!company_matches(data, *rule.manufacturer_id)) continue;
        // With a company id in the rule, the payload starts after its two bytes, so min_length and
        // all expression offsets count from there: a min_length of 10 then needs 12 bytes of data.
        // Without one, the payload is the whole data.
        p = data.subspan(2);
      }
      if (p.size() < rule.min_length) continue;
      if (when && !when->holds(p, EvalContext{})) continue;
      matched = t;
      payload = p;
      break;
    }
  }
  if (!matched) return;
  const Table& table = bundle.tables[*matched];
  const TablePlan& plan = plans_[*matched];
  // A packet refused here is dropped whole: no other table gets it, and last_heard is not
  // refreshed.
  if (plan.only_when && !plan.only_when->holds(payload, EvalContext{})) return;

  std::optional<std::int64_t> instance;
  std::string id = table.id + ":";
  // An instance number replaces the device in the id, so several devices that send the same number
  // share one source. If the number cannot be read, there is no id and the packet is dropped.
  if (plan.instance) {
    const std::optional<double> value = plan.instance->run(payload, EvalContext{});
    if (!value) return;
    instance = whole_number(*value);
    id += std::to_string(*instance);
  } else {
    id += ad.device_id;
  }

  auto it = sources.find(id);
  if (it != sources.end()) {
    it->second.last_heard = ad.now;
    it->second.stale = false;
  } else {
    // Room is made before anything is announced, so the host does not hear of a source that could
    // not be kept.
    if (!make_room()) return;
    out.push_back({describe(*this, table, id, instance)});
    it = sources.emplace(id, new_source(table, plan, *matched, ad.now, ad.rssi)).first;
  }
  Source& source = it->second;
  // A chosen source that was lost or forgotten comes back by itself. The true in the message sets
  // this apart from use_source, which sends false.
  if (chosen(id) && !source.in_use) {
    source.in_use = true;
    out.push_back({Message::SourceInUse{id, true}});
  }
  decode_planned(plan, bundle.fields, table, payload, source.rates, ad.now, wheel_mm, decoded_);
  apply(source, decoded_, ad.now);
  // The source keeps its last known rssi when this packet has none, while the message carries the
  // packet's own.
  if (ad.rssi) source.rssi = ad.rssi;
  out.push_back(values_message(id, *matched, ad.now, ad.rssi));
}

// Decodes nothing: it makes sources known and asks for connections. Unlike the broadcast pass,
// every matching table gets its own source. Returns false when no room could be made, leaving the
// messages already added in `out`.
bool Core::run_notify_pass(const Advertisement& ad, std::vector<Message>& out) {
  const ByteView data = ad.manufacturer_data;
  std::vector<std::string> services;
  services.reserve(ad.services.size());
  for (const std::string& s : ad.services) services.push_back(normalize_uuid(s));

  for (std::size_t t = 0; t < bundle.tables.size(); ++t) {
    const Table& table = bundle.tables[t];
    if (table.reader != "notify") continue;
    // Conditions a rule leaves out count as met. Payload length and `when` play no part here.
    const bool matched = std::any_of(table.match.begin(), table.match.end(), [&](const MatchRule& rule) {
      return (!rule.name_prefix || name_matches(ad.name, *rule.name_prefix)) &&
             (!rule.manufacturer_id || company_matches(data, *rule.manufacturer_id)) &&
             (!rule.service || contains(services, normalize_uuid(*rule.service)));
    });
    if (!matched) continue;
    // When the list is set, a table whose service is in it is passed over, for existing sources
    // too.
    if (notify_services) {
      const std::string service = normalize_uuid(table.notify->service);
      const bool excluded = std::any_of(notify_services->begin(), notify_services->end(),
                                        [&](const std::string& s) { return normalize_uuid(s) == service; });
      if (excluded) continue;
    }

    const std::string id = table.id + ":" + ad.device_id;
    auto it = sources.find(id);
    if (it == sources.end()) {
      if (!make_room()) return false;
      Message::SourceAppeared appeared = describe(*this, table, id, std::nullopt);
      appeared.connectable = true;
      if (ad.name) {
        const std::string_view advertised = text::trim_white_space(*ad.name);
        // Adds the advertised name to tell devices of one table apart, unless the table's name
        // already contains it, compared with case.
        if (!advertised.empty() && appeared.name.find(advertised) == std::string::npos) {
          appeared.name += name_separator;
          appeared.name += advertised;
        }
      }
      out.push_back({std::move(appeared)});
      Source source = new_source(table, plans_[t], t, ad.now, ad.rssi);
      source.notify = NotifyLink{std::nullopt, ad.device_id, 0, 0, false};
      source.stale = true;  // stale until its first notification
      it = sources.emplace(id, std::move(source)).first;
    }
    Source& source = it->second;
    if (ad.rssi) source.rssi = ad.rssi;
    if (chosen(id) && !source.in_use) {
      source.in_use = true;
      // Advertisements do not otherwise refresh last_heard of an existing notify source. Without
      // this, a source long silent would be reported lost at the next tick, before a connection
      // could bring data.
      source.last_heard = ad.now;
      out.push_back({Message::SourceInUse{id, true}});
    }
    NotifyLink& link = *source.notify;
    // After an ask at 1000 ms, an advertisement at 5999 stays quiet and one at 6000 asks again.
    // The ask made by use_source counts too.
    if (source.in_use && !link.connected &&
        (!link.connect_asked_at || elapsed(*link.connect_asked_at, ad.now) >= connect_retry_ms)) {
      link.connect_asked_at = ad.now;
      out.push_back({connect_of(id, source)});
    }
  }
  return true;
}

std::vector<Message> Core::on_advertisement(const Advertisement& advertisement) {
  std::vector<Message> out;
  run_broadcast_pass(advertisement, out);
  run_notify_pass(advertisement, out);
  return out;
}

std::expected<std::vector<Message>, std::string> Core::use_source(std::string_view id, std::uint64_t now) {
  const auto it = sources.find(id);
  if (it == sources.end()) return std::unexpected("no source '" + std::string(id) + "' has been heard");
  // An unknown id has returned by now, so only ids that were heard get listed, each once.
  if (!chosen(id)) in_use.emplace_back(id);
  Source& source = it->second;
  std::vector<Message> out;
  if (source.in_use) return out;
  source.in_use = true;
  out.push_back({Message::SourceInUse{it->first, false}});
  // Asks at once, whatever the retry interval, and notes the time so that the next advertisement
  // does not ask again straight away.
  if (source.notify && !source.notify->connected) {
    source.notify->connect_asked_at = now;
    out.push_back({connect_of(id, source)});
  }
  // Hands over the values already held, so the host need not wait for the next packet. Stale
  // values are held back.
  if (!source.stale && holds_any(source)) {
    source.values_at = now;
    out.push_back({Message::Values{it->first, now, stored_values(source), {}, source.rssi, false, true}});
  }
  return out;
}

void Core::on_connected(std::string_view device_id, std::uint64_t now) {
  for (auto& [id, source] : sources) {
    if (!source.notify || source.notify->device_id != device_id) continue;
    NotifyLink& link = *source.notify;
    // Repeated calls for a live link must not restart the polling. On a new link the first frame
    // is due at the next tick.
    if (!link.connected) {
      link.poll_index = 0;
      link.next_poll_at = now;
    }
    link.connected = true;
  }
}

std::vector<Message> Core::on_notification(std::string_view device_id, std::string_view characteristic,
                                           ByteView data, std::uint64_t now) {
  // A device notifies from the same few characteristics again and again.
  if (characteristic != notified_.written) {
    // Normalises only when the text changes; both members must be updated together.
    notified_.written = characteristic;
    notified_.normalized = normalize_uuid(characteristic);
  }
  const std::string& c = notified_.normalized;
  std::vector<Message> out;
  for (auto& [id, source] : sources) {
    if (!source.notify || source.notify->device_id != device_id) continue;
    const Table& table = bundle.tables[source.table];
    const TablePlan& plan = plans_[source.table];
    if (plan.characteristic != c) continue;
    if (data.size() < table.notify->min_length) continue;
    // A notification proves the link even if on_connected was not called, and it ends the connect
    // asks. This stands before only_when, so a packet refused there still counts as a sign of
    // connection but not as data heard.
    source.notify->connected = true;
    if (plan.only_when && !plan.only_when->holds(data, EvalContext{})) continue;
    decode_planned(plan, bundle.fields, table, data, source.rates, now, wheel_mm, decoded_);
    source.last_heard = now;
    source.stale = false;
    apply(source, decoded_, now);
    out.push_back(values_message(id, source.table, now, std::nullopt));
  }
  return out;
}

std::vector<Message> Core::tick(std::uint64_t now) {
  std::vector<Message> out;
  for (auto& [id, source] : sources) {
    const Table& table = bundle.tables[source.table];
    const std::uint64_t age = elapsed(source.last_heard, now);

    // Sends the zeros once per silence, as only a packet clears the flag. A table's own limit
    // cannot go below the floor.
    if (!source.stale && age >= std::max(table.stale_after_ms, stale_floor_ms)) {
      source.stale = true;
      // A silent sensor reads nothing: instantaneous values drop to zero;
      // counts and states keep their last value.
      FieldValues zeros;
      for (const RulePlan& rule : plans_[source.table].rules) {
        if (!rule.field) continue;
        const Field& f = bundle.fields[*rule.field];
        if (f.kind != SampleKind::instantaneous || f.type == FieldType::list) continue;
        zeros[f.key] = to_json(f.type, f.decimals, 0);
        // The zeros are stored as well, so that once the source is heard again, repeats do not
        // revive readings from before the silence.
        source.values[rule.slot] = 0.0;
      }
      source.values_at = now;
      out.push_back({Message::Values{id, now, std::move(zeros), {}, std::nullopt, true, false}});
      out.push_back({Message::SourceStale{id}});
    }

    if (!source.in_use) continue;
    if (table.poll && source.notify && source.notify->connected && now >= source.notify->next_poll_at) {
      NotifyLink& link = *source.notify;
      // The frames take turns, one per tick at most: three frames go 0, 1, 2, 0. `n` must not be
      // zero because of the remainder.
      const std::uint64_t n = table.poll->frames.size();
      out.push_back({Message::Write{id, link.device_id, write_of(*table.poll, table.poll->frames[link.poll_index % n])}});
      link.poll_index = (link.poll_index + 1) % n;
      // Counted from now rather than from the due time, so late ticks do not cause a burst of
      // catch-up polls.
      link.next_poll_at = saturating_add(now, table.poll->every_ms);
    }
    // An age equal to lost_ms counts: for 30000, 29999 < 30000. A lost_ms of 0 wraps to the
    // largest value, which no age exceeds, so such sources are not lost.
    if (source.stale && lost_ms - 1 < age) {
      source.in_use = false;
      out.push_back({Message::SourceLost{id}});
    } else if (!source.stale && repeat_ms != 0 && elapsed(source.values_at, now) >= repeat_ms &&
               holds_any(source)) {
      // Restarts the interval, which fresh packets restart too, so repeats fill only the gaps
      // between them.
      source.values_at = now;
      out.push_back({Message::Values{id, now, stored_values(source), {}, source.rssi, false, true}});
    }
  }
  return out;
}

}  // namespace ivra::core
