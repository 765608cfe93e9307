/*
 * Turns capture lines into JSON text and sends that text to a file descriptor. The string form of
 * write_line does the formatting: it asks writable first, puts "type" at the front, then lets
 * Fields add the record's own keys through the same ObjectWriter. The descriptor forms build on
 * it, one with a string for a single line, write_lines with a shared buffer. Both end in
 * write_text, which loops until no bytes are left.
 */
#include "capture/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "text/hex.hpp"
#include "text/json_text.hpp"
#include "text/number.hpp"

namespace ivra::capture {
namespace {

using ivra::text::append_json_string;

// Appends the entries of one JSON object, separated by ",", in call order.
struct ObjectWriter {
  std::string& out;
  // Belongs to one object: a nested object needs an ObjectWriter of its own over the same `out`,
  // so that its commas start afresh and the outer count is kept.
  bool first = true;

  // Each call must be followed by exactly one value, as the next key puts its comma straight after
  // it. Called directly where the value is a nested object or array.
  void key(std::string_view k) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, k);
    out.push_back(':');
  }

  void text(std::string_view k, std::string_view value) {
    key(k);
    append_json_string(out, value);
  }

  template <class Int>
  void integer(std::string_view k, Int value) {
    key(k);
    // A 64-bit integer takes at most 20 characters, as -9223372036854775808 does, so the
    // conversion has room to spare.
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
  }

  // Callers pass finite values only.
  void number(std::string_view k, double value) {
    key(k);
    out += ivra::text::json_float_text(value);
  }

  // A hex text as the line holds it: its exact text where it keeps one,
  // else its bytes in the writer's form, which needs no escapes.
  void hex(std::string_view k, const HexView& value) {
    key(k);
    if (value.exact) {
      append_json_string(out, *value.exact);
      return;
    }
    out.push_back('"');
    ivra::text::append_hex(out, value.bytes);
    out.push_back('"');
  }

  void boolean(std::string_view k, bool value) {
    key(k);
    out += value ? "true" : "false";
  }

  void texts(std::string_view k, const std::vector<std::string>& values) {
    key(k);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json_string(out, values[i]);
    }
    out.push_back(']');
  }
};

void append_device(std::string& out, const DeviceInfo& device) {
  out.push_back('{');
  ObjectWriter w{out};
  // What is left out here the reader declares as defaulted, so a device with nothing known becomes
  // {} and still reads back.
  if (device.name) w.text("name", *device.name);
  if (device.company_id) w.text("company_id", *device.company_id);
  if (!device.services.empty()) w.texts("services", device.services);
  out.push_back('}');
}

void append_gatt(std::string& out, const std::vector<GattService>& gatt) {
  out.push_back('[');
  for (std::size_t i = 0; i < gatt.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('{');
    ObjectWriter s{out};
    s.text("uuid", gatt[i].uuid);
    // Written as [] even when there are none, because the reader requires this key, as it does
    // "properties".
    s.key("characteristics");
    out.push_back('[');
    const auto& characteristics = gatt[i].characteristics;
    for (std::size_t j = 0; j < characteristics.size(); ++j) {
      if (j > 0) out.push_back(',');
      out.push_back('{');
      ObjectWriter c{out};
      c.text("uuid", characteristics[j].uuid);
      c.texts("properties", characteristics[j].properties);
      out.push_back('}');
    }
    out.push_back(']');
    out.push_back('}');
  }
  out.push_back(']');
}

// Adds the keys that follow "type", in the order of the calls. The writer is held by reference
// because it has already written "type", so the first key here gets its comma.
struct Fields {
  ObjectWriter& w;

  void operator()(const Line::Header& h) const {
    w.text("format", h.format);
    w.integer("version", h.version);
    w.text("tool", h.tool);
    w.text("host", h.host);
    w.text("started", h.started);
    w.key("device");
    append_device(w.out, h.device);
    if (!h.gatt.empty()) {
      w.key("gatt");
      append_gatt(w.out, h.gatt);
    }
  }

  void operator()(const Line::PacketView& p) const {
    w.integer("t", p.t);
    w.text("kind", kind_text(p.kind));
    if (p.name) w.text("name", *p.name);
    if (p.rssi) w.integer("rssi", *p.rssi);
    if (p.mfr) w.hex("mfr", *p.mfr);
    if (!p.service_data.empty()) {
      w.key("service_data");
      w.out.push_back('{');
      ObjectWriter m{w.out};
      for (const auto& [uuid, hex] : p.service_data) m.text(uuid, hex);
      w.out.push_back('}');
    }
    if (p.chr) w.text("chr", *p.chr);
    if (p.data) w.hex("data", *p.data);
  }

  void operator()(const Line::Note& n) const {
    w.integer("t", n.t);
    w.text("text", n.text);
    // Counted ahead, since the key may only be written once a value is sure to follow: NaN and 1.5
    // give an object with 1.5 alone, a single NaN gives no "values" at all.
    std::size_t finite = 0;
    for (const auto& entry : n.values) finite += std::isfinite(entry.second) ? 1 : 0;
    if (finite > 0) {
      w.key("values");
      w.out.push_back('{');
      ObjectWriter m{w.out};
      for (const auto& [key, value] : n.values) {
        if (std::isfinite(value)) m.number(key, value);
      }
      w.out.push_back('}');
    }
  }

  void operator()(const Line::Confirm& c) const {
    w.integer("t", c.t);
    w.text("source_id", c.source_id);
    w.text("field", c.field);
    // Finite by now, as write_line has called writable before it visits the record.
    w.number("shown", c.shown);
    if (c.console && std::isfinite(*c.console)) w.number("console", *c.console);
    w.boolean("ok", c.ok);
  }
};

}  // namespace

std::expected<void, std::string> writable(const Line& line) {
  // The reader requires "shown", so it can't be dropped as a non-finite console value is.
  if (const auto* c = line.confirm(); c && !std::isfinite(c->shown)) {
    return std::unexpected("the shown value of a confirmation is not a finite number");
  }
  return {};
}

std::expected<void, std::string> write_line(std::string& out, const Line& line) {
  // Must come before the first append, so that a refused line leaves `out` as it was.
  if (auto ok = writable(line); !ok) return ok;
  out.push_back('{');
  ObjectWriter w{out};
  w.text("type", type_text(line));
  line.visit(Fields{w});
  out += "}\n";
  return {};
}

std::expected<void, std::string> write_line(int fd, const Line& line) {
  std::string text;
  if (auto made = write_line(text, line); !made) return made;
  return write_text(fd, text);
}

std::expected<void, std::string> write_lines(int fd, const LineSpans& lines) {
  constexpr std::size_t kFlushAt = std::size_t{1} << 20;
  std::string buffer;
  // The flush comes after the line that reaches the mark, so the buffer can pass it: 1,048,000
  // bytes stay, and a further line of 1,000 makes 1,049,000 and is written out. The extra 4096
  // bytes spare a reallocation when that line is short.
  buffer.reserve(kFlushAt + 4096);
  for (const Line& line : lines) {
    // A refusal here drops the lines still in the buffer; those flushed earlier stay written.
    if (auto made = write_line(buffer, line); !made) return made;
    if (buffer.size() < kFlushAt) continue;
    if (auto written = write_text(fd, buffer); !written) return written;
    buffer.clear();
  }
  return write_text(fd, buffer);
}

std::expected<void, std::string> write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()).message());
    }
    // If 4 of 10 bytes were taken, the other 6 go round again.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ivra::capture
