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
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
inline constexpr auto kToolChars = [] {
  constexpr std::string_view name = "ivra studio ";
  std::array<char, name.size() + ivra::version.size()> out{};
  std::ranges::copy(ivra::version, std::ranges::copy(name, out.begin()).out);
  return out;
}();
}  // namespace detail
inline constexpr std::string_view kTool{detail::kToolChars.data(), detail::kToolChars.size()};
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

enum class PacketKind { adv, notify, read, write };

// "adv", "notify", "read" or "write".
std::string_view kind_text(PacketKind kind);

// The four kinds of line. They live in their own namespace, outside Line,
// only so that they are complete (default member initializers included)
// before Line's variant is declared; use them as Line::Header and so on.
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
  std::map<std::string, std::string> service_data{};  // short UUID -> hex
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

}  // namespace line

// One line of a capture file. Lines are plain values.
struct Line {
  using Header = line::Header;
  using Packet = line::Packet;
  using Note = line::Note;
  using Confirm = line::Confirm;

  std::variant<Header, Packet, Note, Confirm> value{};

  bool operator==(const Line&) const = default;

  // The line as a JSON value with the same keys and omissions as its file
  // form, non-finite note and console values left out as there (keys come
  // out sorted when printed). Never fails.
  nlohmann::json serialize() const;
};

// "header", "packet", "note" or "confirm".
std::string_view type_text(const Line& line);

// The session time of `line` in ms: its `t`, or 0 for the header.
std::uint64_t time_of(const Line& line);

// The services a recorded device offers: the header device's advertised
// services followed by the UUID of each service of its GATT list, in that
// order, duplicates kept.
std::vector<std::string> device_services(const Line::Header& header);

}  // namespace ivra::capture
