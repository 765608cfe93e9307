#pragma once
// The decoding engine: one validated bundle and the sources it has found.
// The host feeds it advertisements, notifications, connection events and
// clock ticks, each with a time in ms of its own clock; the engine never
// reads a clock, does no I/O and answers with messages.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bundle.hpp"
#include "core/decode.hpp"
#include "core/message.hpp"

namespace ivra::core {

// How a source that the engine connects to is read.
struct NotifyLink {
  std::optional<std::uint64_t> connect_asked_at;  // ms; absent until the first ask
  std::string device_id;
  std::uint64_t poll_index = 0;  // which poll frame goes next
  std::uint64_t next_poll_at = 0;  // ms
  bool connected = false;

  bool operator==(const NotifyLink&) const = default;
};

// One device, or one instance of a broadcast table, read by one table.
struct Source {
  std::optional<NotifyLink> notify;  // absent: read from advertisements
  std::vector<RateState> rates;      // one per field rule of its table
  std::size_t table = 0;             // index into the bundle's tables
  std::uint64_t last_heard = 0;
  // The last good value of each non-list field, by slot of its table's
  // plan (TablePlan::slot_fields), rounded as decoded; none where there is
  // none. Its JSON form is to_json of the field.
  std::vector<std::optional<double>> values;
  std::uint64_t values_at = 0;
  std::optional<std::int16_t> rssi;
  bool stale = false;
  bool in_use = false;
};

// One advertisement as the platform reported it.
struct Advertisement {
  std::string device_id;
  Bytes manufacturer_data;  // 2-byte little-endian company id first; empty when none
  std::vector<std::string> services;  // any UUID form
  std::optional<std::string> name;
  std::uint64_t now = 0;
  std::optional<std::int16_t> rssi;
};

struct Core {
  // Sources kept at most; when full, the least recently heard source that
  // is not in use makes room for a new one.
  static constexpr std::size_t max_sources = 64;

  // Planned once when the engine is made: never change it afterwards.
  Bundle bundle;
  std::vector<std::string> in_use;  // chosen source ids, first choice first, never shortened
  std::optional<std::vector<std::string>> notify_services;  // notify tables on these services are passed over
  std::uint64_t stale_floor_ms = 0;
  std::uint64_t repeat_ms = 0;  // 0: values of sources in use are never repeated by the tick
  std::uint64_t lost_ms = 0;    // 0: a stale source in use is never lost
  std::uint32_t wheel_mm = 2105;
  std::map<std::string, Source, std::less<>> sources;

  // A new engine owning `bundle`, or the first problem with it as one
  // sentence. The only way to make a Core.
  static std::expected<Core, std::string> from_bundle(Bundle bundle);

  // Recognises the advertising device: feeds or makes the first matching
  // broadcast table's source, then makes or updates a source for every
  // notify table that matches, asking to connect where one is in use.
  std::vector<Message> on_advertisement(const Advertisement& advertisement);

  // The host chooses source `id`: in use from now on, with a connect ask for
  // a notify source not yet connected and its values repeated when fresh.
  // Fails, changing nothing, when no source has that id.
  std::expected<std::vector<Message>, std::string> use_source(std::string_view id, std::uint64_t now);

  // The device is connected: its notify sources start their poll cycle at
  // `now` (unless already connected) and count as connected.
  void on_connected(std::string_view device_id, std::uint64_t now);

  // Decodes a notification for every notify source of the device that reads
  // `characteristic` (any UUID form); one values message each, in id order.
  std::vector<Message> on_notification(std::string_view device_id, std::string_view characteristic, ByteView data,
                                       std::uint64_t now);

  // The clock step: marks quiet sources stale (zeroing instantaneous
  // values), asks for due poll writes, reports lost sources and repeats
  // values, source by source in id order.
  std::vector<Message> tick(std::uint64_t now);

  // The last good values `source` (one of `sources`) keeps, by field key.
  FieldValues stored_values(const Source& source) const;

 private:
  // Plans every table of `b`, which must be valid.
  explicit Core(Bundle b);

  std::vector<TablePlan> plans_;  // one per table of the bundle
  SlotDecoding decoded_;          // the last decoding; its room is reused
  struct {
    std::string written;
    std::string normalized;
  } notified_;  // the last characteristic notified, as written and normalised

  // Room for one more source: true when there is, possibly after dropping
  // the least recently heard source that is not in use.
  bool make_room();
  bool chosen(std::string_view id) const;
  Message::Connect connect_of(std::string_view id, const Source& source) const;
  void run_broadcast_pass(const Advertisement& ad, std::vector<Message>& out);
  // The values message of the last decoding (`decoded_`, whose values it
  // takes) for source `id` of table `table`.
  Message values_message(const std::string& id, std::size_t table, std::uint64_t now,
                         std::optional<std::int16_t> rssi);
  // False when the source limit ended the whole operation.
  bool run_notify_pass(const Advertisement& ad, std::vector<Message>& out);
};

// The source_appeared message of a new source of `table` (not connectable;
// named after the table and, with an instance number, its instance).
Message::SourceAppeared describe(const Core& core, const Table& table, std::string_view source_id,
                                 std::optional<std::int64_t> instance);

// The table's start frames as writes, in order; empty without start writes.
std::vector<Write> start_of(const Table& table);

}  // namespace ivra::core
