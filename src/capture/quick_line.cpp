#include "capture/quick_line.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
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

// The text of a JSON string (`raw` just after its opening quote) when it
// holds no escape and no control character, so that its bytes are its text;
// else none. The parser has checked that a closing quote follows.
std::optional<std::string_view> plain(const char* raw) {
  for (const char* p = raw;; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return std::string_view(raw, static_cast<std::size_t>(p - raw));
    if (c == '\\' || c < 0x20) return std::nullopt;
  }
}

// One line being read; every member returns false to hand the line over.
class Reading {
 public:
  // A text's bytes, valid while the line is.
  bool view(od::value value, std::string_view& out) {
    od::raw_json_string raw;
    if (value.get_raw_json_string().get(raw) != simdjson::SUCCESS) return false;
    const std::optional<std::string_view> s = plain(raw.raw());
    if (!s) return false;
    out = *s;
    return true;
  }

  bool text(od::value value, std::string& out) {
    std::string_view s;
    if (!view(value, s)) return false;
    out.assign(s);
    return true;
  }

  bool text(od::value value, std::optional<std::string>& out) { return text(value, out.emplace()); }

  bool u64(od::value value, std::uint64_t& out) { return value.get_uint64().get(out) == simdjson::SUCCESS; }

  bool i16(od::value value, std::optional<std::int16_t>& out) {
    std::int64_t v = 0;
    if (value.get_int64().get(v) != simdjson::SUCCESS) return false;
    if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max()) return false;
    out = static_cast<std::int16_t>(v);
    return true;
  }

  // A whole number is read as an integer and converted, as the positioned
  // reader does ("-0" is then 0, not -0.0); anything else as a double.
  bool f64(od::value value, double& out) {
    const std::string_view token = value.raw_json_token();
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
    for (PacketKind k : {PacketKind::adv, PacketKind::notify, PacketKind::read, PacketKind::write}) {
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
      const std::optional<std::string_view> key = plain(field.key().raw());
      if (!key) return false;
      V v{};
      bool ok = false;
      if constexpr (std::is_same_v<V, double>) {
        ok = f64(field.value(), v);
      } else {
        ok = text(field.value(), v);
      }
      if (!ok) return false;
      out.insert_or_assign(std::string(*key), std::move(v));
    }
    return true;
  }

  // One more value in the line; false past the positioned reader's limit.
  bool counted() { return ++values_ <= text::max_nodes; }

 private:
  std::size_t values_ = 1;  // the line's object
};

// The keys after "type" (from `at` on) of one kind of line, each read into
// its member by `read_key`; a key not in `names` or given twice hands the
// line over, and so does a missing key whose bit is set in `required`.
template <class Record, class ReadKey>
bool read_keys(Reading& reading, od::object_iterator at, od::object_iterator end,
               std::span<const std::string_view> names, std::uint32_t required, Record& out, ReadKey read_key) {
  std::uint32_t seen = 0;
  for (; at != end; ++at) {
    od::field field;
    if ((*at).get(field) != simdjson::SUCCESS || !reading.counted()) return false;
    const std::optional<std::string_view> key = plain(field.key().raw());
    if (!key) return false;
    std::size_t index = 0;
    while (index < names.size() && names[index] != *key) ++index;
    if (index == names.size() || (seen >> index & 1u) != 0) return false;
    seen |= 1u << index;
    if (!read_key(index, field.value(), out)) return false;
  }
  return (seen & required) == required;
}

constexpr std::string_view kPacketKeys[] = {"t", "kind", "name", "rssi", "mfr", "service_data", "chr", "data"};
constexpr std::string_view kNoteKeys[] = {"t", "text", "values"};
constexpr std::string_view kConfirmKeys[] = {"t", "source_id", "field", "shown", "console", "ok"};

bool read_packet(Reading& r, od::object_iterator at, od::object_iterator end, Line::Packet& p) {
  return read_keys(r, at, end, kPacketKeys, 0b11, p, [&](std::size_t key, od::value v, Line::Packet& out) {
    switch (key) {
      case 0: return r.u64(v, out.t);
      case 1: return r.kind(v, out.kind);
      case 2: return r.text(v, out.name);
      case 3: return r.i16(v, out.rssi);
      case 4: return r.text(v, out.mfr);
      case 5: return r.map(v, out.service_data);
      case 6: return r.text(v, out.chr);
      default: return r.text(v, out.data);
    }
  });
}

bool read_note(Reading& r, od::object_iterator at, od::object_iterator end, Line::Note& n) {
  return read_keys(r, at, end, kNoteKeys, 0b11, n, [&](std::size_t key, od::value v, Line::Note& out) {
    switch (key) {
      case 0: return r.u64(v, out.t);
      case 1: return r.text(v, out.text);
      default: return r.map(v, out.values);
    }
  });
}

bool read_confirm(Reading& r, od::object_iterator at, od::object_iterator end, Line::Confirm& c) {
  return read_keys(r, at, end, kConfirmKeys, 0b101111, c, [&](std::size_t key, od::value v, Line::Confirm& out) {
    switch (key) {
      case 0: return r.u64(v, out.t);
      case 1: return r.text(v, out.source_id);
      case 2: return r.text(v, out.field);
      case 3: return r.f64(v, out.shown);
      case 4: return r.f64(v, out.console);
      default: return r.boolean(v, out.ok);
    }
  });
}

}  // namespace

static_assert(QuickLineReader::kPadding == simdjson::SIMDJSON_PADDING);

bool QuickLineReader::read(std::string_view text, Line& out, std::size_t readable_after) {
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
  if (plain(first.key().raw()) != std::optional<std::string_view>("type")) return false;
  if (!reading.view(first.value(), type)) return false;
  ++at;

  bool ok = false;
  if (type == "packet") {
    ok = read_packet(reading, at, end, out.value.emplace<Line::Packet>());
  } else if (type == "note") {
    ok = read_note(reading, at, end, out.value.emplace<Line::Note>());
  } else if (type == "confirm") {
    ok = read_confirm(reading, at, end, out.value.emplace<Line::Confirm>());
  }
  // Nothing may follow the object.
  return ok && document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

}  // namespace ivra::capture
