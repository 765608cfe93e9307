#include "capture/quick_line.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <simdjson.h>

#include "text/tree.hpp"

namespace ivra::capture {

namespace od = simdjson::ondemand;

struct QuickLineReader::State {
  od::parser parser;
  std::string padded;  // the line and the parser's padding after it
};

QuickLineReader::QuickLineReader() : state_(std::make_unique<State>()) {}
QuickLineReader::~QuickLineReader() = default;
QuickLineReader::QuickLineReader(QuickLineReader&&) noexcept = default;
QuickLineReader& QuickLineReader::operator=(QuickLineReader&&) noexcept = default;

namespace {

// The text of a JSON string (`raw` just after its opening quote) into
// `out` when it holds no escape and no control character, so that its bytes
// are its text; else false. The parser has checked that a closing quote
// follows, and the line's padding lets the search read eight bytes at a
// time past it.
bool plain(const char* raw, std::string_view& out) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  // The high bit of each byte of `v` that is 0 (exact up to the first).
  const auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  for (const char* p = raw;; p += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    // Bytes that are a quote, a backslash or below 0x20.
    const std::uint64_t found =
        zero_bytes(word ^ (ones * '"')) | zero_bytes(word ^ (ones * '\\')) | ((word - ones * 0x20) & ~word & highs);
    if (found == 0) continue;
    const char* at = p + std::countr_zero(found) / 8;
    if (*at != '"') return false;
    out = std::string_view(raw, static_cast<std::size_t>(at - raw));
    return true;
  }
}

// Whether the key at `raw` (just after its opening quote) is `name`: the
// same bytes, then its closing quote. An escaped spelling of a name is not
// taken for it (the line is then handed over). Stops at the first byte that
// differs, before the key's closing quote since no name holds a quote.
bool is_key(const char* raw, std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (raw[i] != name[i]) return false;
  }
  return raw[name.size()] == '"';
}

// The most digits simdjson's get_double reads exactly: a mantissa that fits
// in 64 bits.
constexpr std::size_t kExactDigits = 19;

// The digits of a number token before its exponent, leading zeros included
// (the token may be followed by white space).
std::size_t mantissa_digits(std::string_view token) {
  std::size_t digits = 0;
  for (const char c : token) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c != '-' && c != '.') {
      break;
    }
  }
  return digits;
}

// One line being read; every member returns false to hand the line over.
class Reading {
 public:
  // A text's bytes, valid while the line is.
  bool view(od::value value, std::string_view& out) {
    od::raw_json_string raw;
    return value.get_raw_json_string().get(raw) == simdjson::SUCCESS && plain(raw.raw(), out);
  }

  bool text(od::value value, std::string& out) {
    std::string_view s;
    if (!view(value, s)) return false;
    out.assign(s);
    return true;
  }

  bool u64(od::value value, std::uint64_t& out) { return value.get_uint64().get(out) == simdjson::SUCCESS; }

  bool i16(od::value value, std::int16_t& out) {
    std::int64_t v = 0;
    if (value.get_int64().get(v) != simdjson::SUCCESS) return false;
    if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max()) return false;
    out = static_cast<std::int16_t>(v);
    return true;
  }

  // A whole number is read as an integer and converted, as the positioned
  // reader does ("-0" is then 0, not -0.0); anything else as a double.
  // simdjson 3.0.1 misreads some numbers of more than 19 digits (0.95
  // followed by 18 zeros comes out near 0.028), so those are left to the
  // positioned reader, which reads every number exactly.
  bool f64(od::value value, double& out) {
    const std::string_view token = value.raw_json_token();
    if (mantissa_digits(token) > kExactDigits) return false;
    if (token.find_first_of(".eE") != std::string_view::npos) {
      return value.get_double().get(out) == simdjson::SUCCESS && std::isfinite(out);
    }
    if (token.starts_with('-')) {
      std::int64_t v = 0;
      if (value.get_int64().get(v) != simdjson::SUCCESS) return false;
      out = static_cast<double>(v);
      return true;
    }
    std::uint64_t v = 0;
    if (value.get_uint64().get(v) != simdjson::SUCCESS) return false;
    out = static_cast<double>(v);
    return true;
  }

  bool f64(od::value value, std::optional<double>& out) { return f64(value, out.emplace()); }

  bool boolean(od::value value, bool& out) { return value.get_bool().get(out) == simdjson::SUCCESS; }

  bool kind(od::value value, PacketKind& out) {
    std::string_view spelled;
    if (!view(value, spelled)) return false;
    for (PacketKind k : {PacketKind::notify, PacketKind::adv, PacketKind::read, PacketKind::write}) {
      if (kind_text(k) == spelled) {
        out = k;
        return true;
      }
    }
    return false;
  }

  // An object of texts or numbers; a key given twice: the later stands.
  template <class V>
  bool map(od::value value, std::map<std::string, V>& out) {
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return false;
    for (auto entry : object) {
      od::field field;
      if (std::move(entry).get(field) != simdjson::SUCCESS || !counted()) return false;
      std::string_view key;
      if (!plain(field.key().raw(), key)) return false;
      V v{};
      bool ok = false;
      if constexpr (std::is_same_v<V, double>) {
        ok = f64(field.value(), v);
      } else {
        ok = text(field.value(), v);
      }
      if (!ok) return false;
      out.insert_or_assign(std::string(key), std::move(v));
    }
    return true;
  }

  // One more value in the line; false past the positioned reader's limit.
  bool counted() { return ++values_ <= text::max_nodes; }

 private:
  std::size_t values_ = 1;  // the line's object
};

// The keys of one kind of line after "type", in writing order, and where
// to start looking for a key by its first byte.
template <std::size_t N>
struct KeyNames {
  static constexpr std::uint8_t none = 0xFF;

  std::array<std::string_view, N> names;
  std::array<std::uint8_t, 256> first_with;  // the first name starting with that byte

  constexpr explicit KeyNames(std::array<std::string_view, N> spelled) : names(spelled), first_with{} {
    first_with.fill(none);
    for (std::size_t i = N; i-- > 0;) first_with[static_cast<unsigned char>(names[i][0])] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = first_with[static_cast<unsigned char>(names[i][0])]; j < i; ++j) {
        if (names[j][0] != names[i][0]) throw std::logic_error("names starting with one byte must be together");
      }
    }
  }

  // The index of the name the key at `raw` is, or N.
  std::size_t find(const char* raw) const {
    for (std::size_t i = first_with[static_cast<unsigned char>(*raw)]; i < N && names[i][0] == *raw; ++i) {
      if (is_key(raw, names[i])) return i;
    }
    return N;
  }
};

// The keys after "type" (from `at` on) of one kind of line, each read into
// its member by `read_key`, bit i of `seen` set for names[i]; a key not in
// `names` or given twice hands the line over, and so does a missing key
// whose bit is set in `required`.
template <std::size_t N, class Record, class ReadKey>
bool read_keys(Reading& reading, od::object_iterator at, od::object_iterator end, const KeyNames<N>& names,
               std::uint32_t required, Record& out, ReadKey read_key, std::uint32_t& seen) {
  seen = 0;
  for (; at != end; ++at) {
    od::field field;
    if ((*at).get(field) != simdjson::SUCCESS || !reading.counted()) return false;
    const std::size_t index = names.find(field.key().raw());
    if (index == N || (seen >> index & 1u) != 0) return false;
    seen |= 1u << index;
    if (!read_key(index, field.value(), out)) return false;
  }
  return (seen & required) == required;
}

// Names starting with the same byte are next to each other, as find needs.
constexpr KeyNames<8> kPacketKeys({"t", "kind", "name", "rssi", "mfr", "service_data", "chr", "data"});
constexpr KeyNames<3> kNoteKeys({"t", "text", "values"});
constexpr KeyNames<6> kConfirmKeys({"t", "source_id", "shown", "field", "console", "ok"});

// A packet line's parts, its texts still in the line being read; which of
// them the line gives is in the bits `seen` by read_keys (kPacketKeys).
// Only the parts seen are set: a packet line is read for each of hundreds of
// thousands of lines, and clearing the record first would cost more than
// reading most of its parts.
struct PacketParts {
  std::uint64_t t;
  PacketKind kind;
  std::int16_t rssi;
  std::string_view name, mfr, chr, data;
  std::optional<ServiceData> service_data;  // made only for a line that has it
};

bool read_packet(Reading& r, od::object_iterator at, od::object_iterator end, PacketParts& p, std::uint32_t& seen) {
  return read_keys(
      r, at, end, kPacketKeys, 0b11, p,
      [&](std::size_t key, od::value v, PacketParts& out) {
        switch (key) {
          case 0: return r.u64(v, out.t);
          case 1: return r.kind(v, out.kind);
          case 2: return r.view(v, out.name);
          case 3: return r.i16(v, out.rssi);
          case 4: return r.view(v, out.mfr);
          case 5: return r.map(v, out.service_data.emplace());
          case 6: return r.view(v, out.chr);
          default: return r.view(v, out.data);
        }
      },
      seen);
}

// Appends the packet to `lines`. The view's optional parts are set where
// they stand rather than made apart and copied in: copying an optional
// whose flag was just written alone stalls the processor.
void append_packet(const PacketParts& p, std::uint32_t seen, std::vector<Line>& lines) {
  Line::PacketText view{.t = p.t, .kind = p.kind, .service_data = p.service_data ? *p.service_data : no_service_data};
  const auto given = [&](std::size_t key) { return (seen >> key & 1u) != 0; };
  if (given(2)) view.name.emplace(p.name);
  if (given(3)) view.rssi.emplace(p.rssi);
  if (given(4)) view.mfr.emplace(p.mfr);
  if (given(6)) view.chr.emplace(p.chr);
  if (given(7)) view.data.emplace(p.data);
  lines.emplace_back(view);
}

bool read_note(Reading& r, od::object_iterator at, od::object_iterator end, Line::Note& n) {
  std::uint32_t seen = 0;
  return read_keys(r, at, end, kNoteKeys, 0b11, n, [&](std::size_t key, od::value v, Line::Note& out) {
    switch (key) {
      case 0: return r.u64(v, out.t);
      case 1: return r.text(v, out.text);
      default: return r.map(v, out.values);
    }
  }, seen);
}

bool read_confirm(Reading& r, od::object_iterator at, od::object_iterator end, Line::Confirm& c) {
  std::uint32_t seen = 0;
  return read_keys(r, at, end, kConfirmKeys, 0b101111, c, [&](std::size_t key, od::value v, Line::Confirm& out) {
    switch (key) {
      case 0: return r.u64(v, out.t);
      case 1: return r.text(v, out.source_id);
      case 2: return r.f64(v, out.shown);
      case 3: return r.text(v, out.field);
      case 4: return r.f64(v, out.console);
      default: return r.boolean(v, out.ok);
    }
  }, seen);
}

}  // namespace

static_assert(QuickLineReader::kPadding == simdjson::SIMDJSON_PADDING);

bool QuickLineReader::read(std::string_view text, std::vector<Line>& lines, std::size_t readable_after) {
  const char* start = text.data();
  std::size_t capacity = text.size() + readable_after;
  if (readable_after < kPadding) {
    std::string& padded = state_->padded;
    padded.assign(text);
    padded.append(kPadding, '\0');
    start = padded.data();
    capacity = padded.size();
  }
  od::document document;
  if (state_->parser.iterate(start, text.size(), capacity).get(document) != simdjson::SUCCESS) return false;
  od::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) return false;

  // The kind first: the object's first key must be "type".
  od::object_iterator at;
  od::object_iterator end;
  if (object.begin().get(at) != simdjson::SUCCESS || object.end().get(end) != simdjson::SUCCESS || at == end) {
    return false;
  }
  Reading reading;
  std::string_view type;
  od::field first;
  if ((*at).get(first) != simdjson::SUCCESS) return false;
  if (!is_key(first.key().raw(), "type")) return false;
  if (!reading.view(first.value(), type)) return false;
  ++at;

  // Nothing may follow the object.
  const auto whole = [&] { return document.current_location().error() == simdjson::OUT_OF_BOUNDS; };
  if (type == "packet") {
    PacketParts p;
    std::uint32_t seen = 0;
    if (!read_packet(reading, at, end, p, seen) || !whole()) return false;
    append_packet(p, seen, lines);
    return true;
  }
  if (type == "note") {
    Line::Note note;
    if (!read_note(reading, at, end, note) || !whole()) return false;
    lines.emplace_back(std::move(note));
    return true;
  }
  if (type == "confirm") {
    Line::Confirm confirm;
    if (!read_confirm(reading, at, end, confirm) || !whole()) return false;
    lines.emplace_back(std::move(confirm));
    return true;
  }
  return false;
}

}  // namespace ivra::capture
