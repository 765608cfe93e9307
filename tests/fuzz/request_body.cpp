// Any bytes as the JSON body of every request type the HTTP API reads (the
// text parsed once, as `read_body` parses it, then read as each type, a
// refusal turned into its response), and as a Content-Type value; what a
// route reads further out of a request that reads (a design written back,
// a note's values, the bytes to write, an upload's file stem) is read too.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "studio/body.hpp"
#include "studio/captures.hpp"
#include "studio/notes.hpp"
#include "studio/requests.hpp"
#include "text/hex.hpp"
#include "text/json_tree.hpp"

namespace {

using namespace ivra;
using namespace ivra::studio;

template <class T>
void read_one(const text::Document& document) {
  const auto value = text::read_document<T>(document, text::Dialect::json);
  if (!value) {
    (void)body_refusal(value.error());
  } else if constexpr (std::is_same_v<T, ProposeReq>) {
    (void)propose_json(*value);
  } else if constexpr (std::is_same_v<T, TextReq>) {
    (void)note_values(value->text);
  } else if constexpr (std::is_same_v<T, WriteReq>) {
    (void)text::unhex(value->hex);
  } else if constexpr (std::is_same_v<T, UploadReq>) {
    (void)received_stem(value->name);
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
  return 0;
}
