// Any bytes as the JSON body of every request type the HTTP API reads (the
// text parsed once, as `read_body` parses it, then read as each type, a
// refusal turned into its response), and as a Content-Type value; what a
// route reads further out of a request that reads is read too: a design
// written back and turned into a table text, a field into its file text and
// the words the similarity rule compares, a note's values, the bytes to
// write, an upload's file stem. An upload body that the in-place reader
// takes must read the same through the positioned reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include "capture/format.hpp"
#include "studio/body.hpp"
#include "studio/captures.hpp"
#include "studio/drafts.hpp"
#include "studio/fields.hpp"
#include "studio/notes.hpp"
#include "studio/requests.hpp"
#include "studio/upload_body.hpp"
#include "text/hex.hpp"
#include "text/json_tree.hpp"

namespace {

using namespace ivra;
using namespace ivra::studio;

// A session with a header, advertisements and notifications, so that a
// design's stream may name either.
const Session& small_session() {
  static const Session session = [] {
    using capture::Line;
    Session s;
    s.name = "Fuzz \"bike\"";
    Line::Header header{.format = "ivra-capture", .version = 1, .tool = "fuzz", .host = "linux", .started = ""};
    header.device.company_id = "0a05";
    header.gatt = {{"1826", {{"2ad2", {"notify"}}}}};
    s.lines.push_back(Line{header});
    s.lines.push_back(Line{Line::Packet{.t = 1, .kind = capture::PacketKind::adv, .mfr = "050a0102"}});
    s.lines.push_back(Line{Line::Packet{.t = 2, .kind = capture::PacketKind::notify, .chr = "2ad2", .data = "00"}});
    return s;
  }();
  return session;
}

template <class T>
void read_one(const text::Document& document) {
  const auto value = text::read_document<T>(document, text::Dialect::json);
  if (!value) {
    (void)body_refusal(value.error());
  } else if constexpr (std::is_same_v<T, ProposeReq>) {
    (void)propose_json(*value);
    (void)propose_yaml(small_session(), *value);
  } else if constexpr (std::is_same_v<T, FieldReq>) {
    (void)field_file_text(*value, 1);
    (void)words_of(value->name);
  } else if constexpr (std::is_same_v<T, TextReq>) {
    (void)note_values(value->text);
  } else if constexpr (std::is_same_v<T, WriteReq>) {
    (void)text::unhex(value->hex);
  } else if constexpr (std::is_same_v<T, UploadReq>) {
    (void)received_stem(value->name);
  }
}

// The in-place reader of uploads takes only what the positioned reader reads
// the same.
void same_upload(std::string_view body) {
  std::string in_place(body);
  const auto taken = read_upload_in_place(in_place);
  if (!taken) {
    if (in_place != body) {
      std::fprintf(stderr, "an upload body not taken was changed\n");
      std::abort();
    }
    return;
  }
  const auto positioned = text::read_json<UploadReq>(body);
  if (!positioned || positioned->name != taken->name || positioned->text != taken->text) {
    std::fprintf(stderr, "the in-place reader read an upload body otherwise than the positioned reader\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)is_json_content_type(body);
  const text::Document document = text::parse_json(body);
  read_one<ProposeReq>(document);
  read_one<Mapping>(document);
  read_one<FieldReq>(document);
  read_one<YamlReq>(document);
  read_one<WriteReq>(document);
  read_one<SeriesReq>(document);
  read_one<UploadReq>(document);
  read_one<ConfirmReq>(document);
  read_one<SessionReq>(document);
  read_one<TextReq>(document);
  read_one<RecordReq>(document);
  read_one<StreamReq>(document);
  read_one<NameReq>(document);
  same_upload(body);
  return 0;
}
