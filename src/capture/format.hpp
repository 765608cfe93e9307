#pragma once
// Capture files: the record of one studio session with one device.
//
// A capture file is JSON Lines: UTF-8 text, one compact JSON object per
// line, every line ended by "\n". The first line is a header naming the
// format ("ivra-capture", version 1), the program that wrote it and the
// device; the other lines are packets, notes and confirmations in the order
// the session made them, each stamped with the session clock in ms.
//
// Every line is an object whose key "type" names its kind; the keys of each
// kind are written in a fixed order, and a key whose value is absent (an
// empty optional, an empty list or map) is left out:
//
//   header   type format version tool host started device gatt
//   packet   type t kind name rssi mfr service_data chr data
//   note     type t text values
//   confirm  type t source_id field shown console ok
//   device   name company_id services          (object; {} when empty)
//   service  uuid characteristics              (both always written)
//   characteristic  uuid properties            (both always written)
//
// Readers accept more than writers produce: keys in any order, unknown keys,
// null for an absent optional, blank lines, "\r\n" endings, and an array
// form (the kind's text, then its values in the order above). Hex texts,
// UUIDs and times are carried as they stand and never checked here.
//
// Numbers in a line are always finite: the format has no form for NaN or
// the infinities, so the writer never puts one into a line (see writer.hpp).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/version.hpp"

namespace ivra::capture {

// The only format and version this program writes and reads.
inline constexpr std::string_view kFormat = "ivra-capture";
inline constexpr std::uint32_t kVersion = 1;
// What this program puts in the headers it writes as "tool" ("ivra studio"
// and the version) and "host".
namespace detail {
inline constexpr auto kToolChars = ivra::named_version("ivra studio");
}  // namespace detail
inline constexpr std::string_view kTool{detail::kToolChars.data()};
inline constexpr std::string_view kHost = "linux";

// What the device advertised when the session was set up.
struct DeviceInfo {
  std::optional<std::string> name{};
  // Bluetooth company id, four lower-case hex digits, high byte first.
  std::optional<std::string> company_id{};
  // Advertised service UUIDs in short form.
  std::vector<std::string> services{};

  bool operator==(const DeviceInfo&) const = default;
};

struct GattCharacteristic {
  std::string uuid{};
  // Subset of "read", "write", "write_without_response", "notify",
  // "indicate", in that order.
  std::vector<std::string> properties{};

  bool operator==(const GattCharacteristic&) const = default;
};

struct GattService {
  std::string uuid{};
  std::vector<GattCharacteristic> characteristics{};

  bool operator==(const GattService&) const = default;
};

enum class PacketKind : std::uint8_t { adv, notify, read, write };

// A packet line's service data: short UUID -> hex.
using ServiceData = std::map<std::string, std::string>;
// The service data of a packet that has none.
extern const ServiceData no_service_data;

// "adv", "notify", "read" or "write".
constexpr std::string_view kind_text(PacketKind kind) {
  switch (kind) {
    case PacketKind::adv: return "adv";
    case PacketKind::notify: return "notify";
    case PacketKind::read: return "read";
    case PacketKind::write: return "write";
  }
  return "adv";  // unreachable: every enumerator is handled above
}

// The four kinds of line, as plain values a Line is made from. They live in
// their own namespace, outside Line, only so that they are complete before
// Line is declared; use them as Line::Header and so on.
namespace line {

struct Header {
  std::string format{};
  std::uint32_t version = 0;
  std::string tool{};
  std::string host{};
  std::string started{};  // UTC, as made by now_iso
  DeviceInfo device{};
  std::vector<GattService> gatt{};

  bool operator==(const Header&) const = default;
};

struct Packet {
  std::uint64_t t = 0;
  PacketKind kind = PacketKind::adv;
  std::optional<std::string> name{};
  std::optional<std::int16_t> rssi{};
  // Whole manufacturer data as received: company id low byte first.
  std::optional<std::string> mfr{};
  ServiceData service_data{};
  std::optional<std::string> chr{};
  std::optional<std::string> data{};  // hex

  bool operator==(const Packet&) const = default;
};

struct Note {
  std::uint64_t t = 0;
  std::string text{};
  std::map<std::string, double> values{};  // field key -> value

  bool operator==(const Note&) const = default;
};

struct Confirm {
  std::uint64_t t = 0;
  std::string source_id{};
  std::string field{};
  double shown = 0;
  std::optional<double> console{};
  bool ok = false;

  bool operator==(const Confirm&) const = default;
};

// A packet line's texts as views into whatever holds them (a line of text
// being read, a Packet), valid while that lives: what a Line is made from.
struct PacketText {
  std::uint64_t t = 0;
  PacketKind kind = PacketKind::adv;
  std::optional<std::string_view> name{};
  std::optional<std::int16_t> rssi{};
  std::optional<std::string_view> mfr{};
  const ServiceData& service_data;
  std::optional<std::string_view> chr{};
  std::optional<std::string_view> data{};
};

// A hex text of a packet line (manufacturer data, data) as a Line holds it:
// the bytes it spells, decoded once when the line was made, and the text
// itself only when the writer would not give it back from those bytes (upper
// case, blanks, digits that are no hex). Views into the line, valid while it
// lives and is not changed.
struct HexView {
  // The bytes the text spells; empty when it spells none (see `reads`).
  std::span<const std::uint8_t> bytes{};
  // The text as it stands in the line, when it is not the writer's form
  // of `bytes` (lower case, two digits a byte, nothing else).
  std::optional<std::string_view> exact{};
  // The text reads as hex (unhex succeeds on it).
  bool reads = true;

  // The text as it stands in the line.
  std::string text() const;
  // Same text.
  bool operator==(const HexView& other) const;
  bool operator==(std::string_view text) const;
};

// A packet line as a Line holds it: texts and bytes as views into the
// line, valid while it lives and is not changed.
struct PacketView {
  std::uint64_t t = 0;
  PacketKind kind = PacketKind::adv;
  std::optional<std::string_view> name{};
  std::optional<std::int16_t> rssi{};
  std::optional<HexView> mfr{};
  const ServiceData& service_data;
  std::optional<std::string_view> chr{};
  std::optional<HexView> data{};

  bool operator==(const PacketView& other) const;
  // The packet as a plain value.
  Packet owned() const;
};

}  // namespace line

using HexView = line::HexView;

// One line of a capture file. Lines are plain values (copied deeply, moved
// cheaply, compared by content) made from a Header, Packet, Note or
// Confirm, and read back through header(), packet(), note() and confirm().
//
// How a line is held. A day-long recording holds hundreds of thousands of
// packet lines, nearly all of them alike: a characteristic's notification
// of up to 20 bytes, or an advertisement with some 26 bytes of
// manufacturer data and the device's name. So a packet line takes one
// 64-byte cell and no block of its own:
// - its hex texts (manufacturer data, data) are decoded once, when the line
//   is made, and their bytes kept inside the line when together they fit
//   in 32 bytes. Every reader takes the bytes from there; none decodes hex
//   again. The text itself is kept only when the writer would not give it
//   back from the bytes (upper case, blanks, not hex at all), so that every
//   line is written back as it was read;
// - its name and characteristic, the same on every line of a stream (36
//   characters for a vendor's UUID), are kept once per distinct pair in a
//   table shared by the whole process (`Labels`): the line holds a counted
//   reference, and a pair no line refers to any more leaves the table;
// - what is rare (the header, notes, confirmations, service data, exact
//   hex texts, longer payloads) lives in one block of its own (`Rest`).
class Line {
 public:
  using Header = line::Header;
  using Packet = line::Packet;
  using Note = line::Note;
  using Confirm = line::Confirm;
  using PacketText = line::PacketText;
  using PacketView = line::PacketView;

  enum class Type : std::uint8_t { header, packet, note, confirm };

  Line();  // an empty header
  Line(Header header);
  Line(const Packet& packet);
  Line(const PacketText& packet);
  Line(Note note);
  Line(Confirm confirm);
  Line(const Line& other);
  Line& operator=(const Line& other);
  Line(Line&& other) noexcept;
  Line& operator=(Line&& other) noexcept;
  ~Line();

  Type type() const { return type_; }

  // The line's record when it is of that type, else none.
  const Header* header() const;
  Header* header();
  std::optional<PacketView> packet() const;
  const Note* note() const;
  const Confirm* confirm() const;

  // Calls `f` with the line's record: a const Header&, a PacketView, a
  // const Note& or a const Confirm&.
  template <class F>
  decltype(auto) visit(F&& f) const {
    switch (type_) {
      case Type::header: return f(*header());
      case Type::packet: return f(*packet());
      case Type::note: return f(*note());
      case Type::confirm: break;
    }
    return f(*confirm());
  }

  bool operator==(const Line& other) const;

  // The line as a JSON value with the same keys and omissions as its file
  // form, non-finite note and console values left out as there (keys come
  // out sorted when printed). Never fails.
  nlohmann::json serialize() const;

  struct Labels;  // a packet's name and characteristic, interned

 private:
  struct Rest;  // what does not live inside the line
  struct DropRest {
    void operator()(Rest* rest) const;
  };
  using RestPtr = std::unique_ptr<Rest, DropRest>;
  template <class... Args>
  static RestPtr make_rest(Args&&... args);
  // Which of a packet's parts are present, and how they are held.
  enum Present : std::uint8_t {
    rssi = 1,
    mfr = 2,
    data = 4,
    mfr_reads = 8,
    data_reads = 16,
    bytes_in_rest = 32,
  };
  // The bytes of a packet's hex texts (manufacturer data, then data) live
  // inside the line when they add up to no more than this.
  static constexpr std::size_t inline_bytes = 32;

  void set_packet(const PacketText& packet);

  std::uint64_t t_ = 0;
  RestPtr rest_;
  const Labels* labels_ = nullptr;  // counted; none when the packet has neither name nor characteristic
  Type type_ = Type::header;
  PacketKind kind_ = PacketKind::adv;
  std::uint8_t present_ = 0;
  std::int16_t rssi_ = 0;
  std::array<std::uint8_t, 2> lengths_{};  // of the byte runs inside the line
  std::array<std::uint8_t, inline_bytes> bytes_{};
};

// "header", "packet", "note" or "confirm".
std::string_view type_text(const Line& line);

// The session time of `line` in ms: its `t`, or 0 for the header.
std::uint64_t time_of(const Line& line);

// The services a recorded device offers: the header device's advertised
// services followed by the UUID of each service of its GATT list, in that
// order, duplicates kept.
std::vector<std::string> device_services(const Line::Header& header);

// A header's GATT list as its value form holds it ("gatt" of serialize):
// [{"uuid", "characteristics": [{"uuid", "properties"}, ...]}, ...].
nlohmann::json gatt_json(const std::vector<GattService>& gatt);

}  // namespace ivra::capture
