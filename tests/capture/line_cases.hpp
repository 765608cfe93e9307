/*
 * Pairs capture lines with their written JSON, so that tests can start from either form. A shared
 * base header is copied and filled in for the header cases, and the other lines are built in place
 * in the returned table. The time test takes "t" from the texts, and the quick reader's test feeds
 * them to both readers, so a change to the written form has to be made here as well.
 */
#pragma once
// Lines of every kind with the exact text the writer gives for them; the
// reader must read each text back to the same line.
#include <string_view>
#include <vector>

#include "capture/format.hpp"

namespace ivra::capture {

// The label and text only point at characters held elsewhere. String literals live as long as the
// program, so a case stays valid when copied out of the table; a text built at run time would not.
struct LineCase {
  const char* label;
  Line line;
  std::string_view text;  // without the "\n"
};

// A header as this program writes it.
inline Line::Header studio_header() {
  // The values come from the constants, while the expected texts below spell them out, such as
  // "ivra studio 0.2.3" and "linux". Whoever changes a constant has to change those texts too.
  return Line::Header{.format = std::string(kFormat), .version = kVersion, .tool = std::string(kTool),
                      .host = std::string(kHost), .started = "2024-05-01T10:00:00Z"};
}

// A new case is picked up by the tests that loop over this table. The quick reader's test expects
// that reader to take a text just when the line is no header and its text has no backslash, so a
// case that breaks this rule needs that test changed as well.
inline std::vector<LineCase> line_cases() {
  Line::Header full = studio_header();
  full.device = DeviceInfo{.name = "KICKR CORE 5A1B", .company_id = "0a05", .services = {"1826", "1818"}};
  // Empty lists are treated differently by depth: a header without services or a GATT list leaves
  // those keys out, but inside the list a characteristic without properties writes "properties":[]
  // and a service without characteristics writes "characteristics":[].
  full.gatt = {
      GattService{.uuid = "1826",
                  .characteristics = {{.uuid = "2ad2", .properties = {"notify"}},
                                      {.uuid = "2ad9", .properties = {"write", "indicate"}},
                                      {.uuid = "2acc", .properties = {}}}},
      GattService{.uuid = "6e40fec1-b5a3-f393-e0a9-e50e24dcca9e", .characteristics = {}},
  };
  // Starts from a new base header, not from the full one, so that only the name is set. The
  // "device" object is written even when nothing is known, as {}, and its absent parts are left
  // out.
  Line::Header named_only = studio_header();
  named_only.device.name = "HRM";

  // Absent and empty parts differ: an absent data has no key, an empty one writes "". Integers
  // reach the ends of their types, such as 18446744073709551615 for "t", which a double could not
  // hold exactly. Note and confirm values are doubles: 150 is written 150.0, while 1e16 has
  // neither a fraction nor a plus sign. Map keys come in byte order, so "Z" goes before "cadence".
  // The DEL byte stands unescaped in the written text, which is why that raw literal is
  // interrupted by an ordinary one.
  return {
      {"header, nothing known", Line{studio_header()},
       R"({"type":"header","format":"ivra-capture","version":1,"tool":"ivra studio 0.2.3","host":"linux","started":"2024-05-01T10:00:00Z","device":{}})"},
      {"header, name only", Line{named_only},
       R"({"type":"header","format":"ivra-capture","version":1,"tool":"ivra studio 0.2.3","host":"linux","started":"2024-05-01T10:00:00Z","device":{"name":"HRM"}})"},
      {"header, device and gatt", Line{full},
       R"({"type":"header","format":"ivra-capture","version":1,"tool":"ivra studio 0.2.3","host":"linux","started":"2024-05-01T10:00:00Z","device":{"name":"KICKR CORE 5A1B","company_id":"0a05","services":["1826","1818"]},"gatt":[{"uuid":"1826","characteristics":[{"uuid":"2ad2","properties":["notify"]},{"uuid":"2ad9","properties":["write","indicate"]},{"uuid":"2acc","properties":[]}]},{"uuid":"6e40fec1-b5a3-f393-e0a9-e50e24dcca9e","characteristics":[]}]})"},
      {"header, other format and version", Line{Line::Header{.format = "x", .version = 4294967295u, .tool = "", .host = "macos", .started = ""}},
       R"({"type":"header","format":"x","version":4294967295,"tool":"","host":"macos","started":"","device":{}})"},
      // mfr keeps the order received (company id low byte first), while the
      // header's company_id is high byte first; service data by UUID in byte order.
      {"packet, advertisement", Line{Line::Packet{.t = 0, .kind = PacketKind::adv, .name = "KICKR", .rssi = -60, .mfr = "050a0102",
                                                  .service_data = {{"1826", "0100"}, {"180d", "ff"}, {"FEE0", ""}}}},
       R"({"type":"packet","t":0,"kind":"adv","name":"KICKR","rssi":-60,"mfr":"050a0102","service_data":{"180d":"ff","1826":"0100","FEE0":""}})"},
      {"packet, advertisement with nothing", Line{Line::Packet{.t = 3, .kind = PacketKind::adv}},
       R"({"type":"packet","t":3,"kind":"adv"})"},
      {"packet, rssi limits", Line{Line::Packet{.t = 4, .kind = PacketKind::adv, .rssi = -32768}},
       R"({"type":"packet","t":4,"kind":"adv","rssi":-32768})"},
      {"packet, rssi high", Line{Line::Packet{.t = 4, .kind = PacketKind::adv, .rssi = 32767}},
       R"({"type":"packet","t":4,"kind":"adv","rssi":32767})"},
      {"packet, notify", Line{Line::Packet{.t = 18446744073709551615u, .kind = PacketKind::notify, .chr = "2ad2", .data = "4400a000"}},
       R"({"type":"packet","t":18446744073709551615,"kind":"notify","chr":"2ad2","data":"4400a000"})"},
      {"packet, read", Line{Line::Packet{.t = 250, .kind = PacketKind::read, .chr = "2a29", .data = ""}},
       R"({"type":"packet","t":250,"kind":"read","chr":"2a29","data":""})"},
      {"packet, write", Line{Line::Packet{.t = 251, .kind = PacketKind::write, .chr = "2ad9", .data = "00"}},
       R"({"type":"packet","t":251,"kind":"write","chr":"2ad9","data":"00"})"},
      {"packet, every key", Line{Line::Packet{.t = 9, .kind = PacketKind::notify, .name = "n", .rssi = 0, .mfr = "", .service_data = {{"a", "b"}}, .chr = "c", .data = "d"}},
       R"({"type":"packet","t":9,"kind":"notify","name":"n","rssi":0,"mfr":"","service_data":{"a":"b"},"chr":"c","data":"d"})"},
      {"note, no values", Line{Line::Note{.t = 1000, .text = "resistance level 5"}},
       R"({"type":"note","t":1000,"text":"resistance level 5"})"},
      {"note, values by key", Line{Line::Note{.t = 1001, .text = "power=150 cadence=90.5", .values = {{"power", 150.0}, {"cadence", 90.5}, {"Z", -0.25}}}},
       R"({"type":"note","t":1001,"text":"power=150 cadence=90.5","values":{"Z":-0.25,"cadence":90.5,"power":150.0}})"},
      {"note, float forms", Line{Line::Note{.t = 1, .text = "", .values = {{"a", 0.0}, {"b", 1e16}, {"c", 5e-6}, {"d", 0.1}, {"e", -1.5e-7}, {"f", 123456789012345.6}}}},
       R"({"type":"note","t":1,"text":"","values":{"a":0.0,"b":1e16,"c":5e-6,"d":0.1,"e":-1.5e-7,"f":123456789012345.6}})"},
      // Only what JSON requires is escaped; "/" and non-ASCII stay as they are.
      {"note, escapes", Line{Line::Note{.t = 2, .text = "a\"b\\c\nd\te\x01 f/g \xC3\xA9 \x7F\r\b\f\x1F"}},
       R"({"type":"note","t":2,"text":"a\"b\\c\nd\te\u0001 f/g é )" "\x7F" R"(\r\b\f\u001f"})"},
      {"confirm, with console", Line{Line::Confirm{.t = 5, .source_id = "ftms-bike:live", .field = "power", .shown = 150.0, .console = 151.0, .ok = true}},
       R"({"type":"confirm","t":5,"source_id":"ftms-bike:live","field":"power","shown":150.0,"console":151.0,"ok":true})"},
      {"confirm, without console", Line{Line::Confirm{.t = 6, .source_id = "hr:1", .field = "heart_rate", .shown = -2.5, .ok = false}},
       R"({"type":"confirm","t":6,"source_id":"hr:1","field":"heart_rate","shown":-2.5,"ok":false})"},
  };
}

}  // namespace ivra::capture
