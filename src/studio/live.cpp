/*
 * Carries an engine's messages into the session's live state and the event list, and its writes
 * into the pending queue. Connecting and ticking both queue the writes first and then pass the
 * messages to one dispatcher, which handles announced sources and decoded values. An announced
 * source is remembered by id, so that it can still become the live one when its first values
 * arrive.
 */
#include "studio/live.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/feeder.hpp"
#include "text/hex.hpp"

namespace ivra::studio {

using nlohmann::json;

namespace {

bool is_standard(std::string_view source_id) { return source_id.starts_with("std-"); }

// Merges into what is already held: a key missing from `fields`, or whose value is not a number,
// keeps its earlier number.
void keep_numbers(Session& session, const core::FieldValues& fields) {
  for (const auto& [key, value] : fields) {
    if (value.is_number()) session.live.values[key] = value.get<double>();
  }
}

void source_appeared(Session& session, core::Message& message, const core::Message::SourceAppeared& appeared,
                     std::vector<json>& events) {
  const std::string& id = appeared.source_id;
  json form = message.serialize();
  // Stored even if it does not take the live place, because `values` can only promote a source it
  // finds here.
  session.live.sources[id] = form;
  // A standard-profile source holds the live place only until another
  // table's source appears; a second standard source never takes it.
  const bool takes_place =
      !session.live.source_id || (is_standard(*session.live.source_id) && !is_standard(id));
  if (!takes_place) return;
  session.live.source_id = id;
  session.live.source = form;
  events.push_back({{"type", "source"}, {"source", std::move(form)}});
}

void values(Session& session, core::Message::Values& values, std::vector<json>& events) {
  // With no live source the optional is empty and equals no id, so control goes on to the
  // promotion below.
  if (session.live.source_id == values.source_id) {
    keep_numbers(session, values.fields);
    // Erased after the merge, so a key that is in both lists ends up without a value and
    // add_confirm refuses it.
    for (const std::string& key : values.out_of_range) session.live.values.erase(key);
    events.push_back({{"type", "values"},
                      {"t", values.t},
                      {"fields", values.fields},
                      {"out_of_range", values.out_of_range},
                      {"stale", values.stale}});
    return;
  }
  // Nothing shown yet: the first source announced earlier that decodes
  // something becomes live.
  if (!session.live.values.empty() || values.fields.empty()) return;
  const auto known = session.live.sources.find(values.source_id);
  if (known == session.live.sources.end()) return;
  session.live.source_id = values.source_id;
  session.live.source = known->second;
  // The source event goes ahead of its values, so a listener knows whose values follow.
  events.push_back({{"type", "source"}, {"source", known->second}});
  keep_numbers(session, values.fields);
  events.push_back(
      {{"type", "values"}, {"t", 0}, {"fields", values.fields}, {"out_of_range", json::array()}, {"stale", false}});
}

}  // namespace

PendingWrite write_of(const core::Write& write) {
  PendingWrite pending{write.characteristic, {}, write.with_response};
  const std::string& data = write.data;
  // Testing `i + 1` keeps empty data from wrapping the unsigned size. For example "0Ag1127" gives
  // the pairs "0A", "g1" and "12": the first becomes 0 * 16 + 10 = 10, the second is skipped, the
  // third becomes 18, and the last "7" is left over.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto high = text::hex_digit(data[i]);
    const auto low = text::hex_digit(data[i + 1]);
    if (high && low) pending.bytes.push_back(static_cast<std::uint8_t>(*high * 16 + *low));
  }
  return pending;
}

void live_messages(Session& session, std::vector<core::Message> messages, std::vector<json>& events) {
  for (core::Message& message : messages) {
    if (const auto* appeared = std::get_if<core::Message::SourceAppeared>(&message.kind)) {
      source_appeared(session, message, *appeared, events);
    } else if (auto* decoded = std::get_if<core::Message::Values>(&message.kind)) {
      values(session, *decoded, events);
    }
  }
}

void prime_connected(Session& session, std::vector<json>& events) {
  core::Device device{std::string(kLiveDevice), {}, std::nullopt};
  if (!session.lines.empty()) {
    // Without a header as first line the device is announced with no services and no name.
    if (const auto* header = session.lines.front().header()) {
      device.services = capture::device_services(*header);
      device.name = header->device.name;
    }
  }
  const std::uint64_t t = session.now();
  if (!session.live.core) return;
  // Choosing every connectable source cannot fail.
  core::Primed primed = core::prime(*session.live.core, device, core::EveryConnectable{}, t).value();
  for (const core::Write& write : primed.start_writes) session.live.pending.push_back(write_of(write));
  live_messages(session, std::move(primed.messages), events);
}

void tick_session(Session& session, std::vector<json>& events) {
  if (!session.recording.on || !session.live.core) return;
  std::vector<core::Message> messages = session.live.core->tick(session.now());
  // The writes are picked out before the messages are moved away, since `live_messages` passes
  // over them.
  for (const core::Message& message : messages) {
    if (const auto* write = std::get_if<core::Message::Write>(&message.kind)) {
      session.live.pending.push_back(write_of(write->write));
    }
  }
  live_messages(session, std::move(messages), events);
}

}  // namespace ivra::studio
