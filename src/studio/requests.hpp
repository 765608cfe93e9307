#pragma once
// The request types of the studio's HTTP API, each declared once as an
// ordered key list for the typed-record reader (the order is also that of
// the array form). Keys a type does not list are ignored; a key given twice
// is refused; null counts as absent for the std::optional keys.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/record.hpp"

namespace ivra::studio {

// One field of a table design: the field key, its expression and an
// optional condition.
struct Mapping {
  std::string field{};
  std::string expr{};
  std::optional<std::string> only_when{};
};
constexpr auto describe(std::type_identity<Mapping>) {
  using namespace ivra::text;
  return record<Mapping>("struct Mapping", required("field", &Mapping::field), required("expr", &Mapping::expr),
                         defaulted("only_when", &Mapping::only_when));
}

// A table design.
struct ProposeReq {
  std::optional<std::string> id{};
  std::optional<std::string> name{};
  std::vector<Mapping> mappings{};
  std::optional<std::string> only_when{};
  std::optional<std::string> instance_label{};
  std::optional<std::string> instance_expr{};
  std::optional<std::uint64_t> stale_after_ms{};
  std::optional<std::string> provenance{};
  std::optional<std::string> verified_on{};
  std::optional<std::string> stream{};
};
constexpr auto describe(std::type_identity<ProposeReq>) {
  using namespace ivra::text;
  return record<ProposeReq>(
      "struct ProposeReq", defaulted("id", &ProposeReq::id), defaulted("name", &ProposeReq::name),
      defaulted("mappings", &ProposeReq::mappings), defaulted("only_when", &ProposeReq::only_when),
      defaulted("instance_label", &ProposeReq::instance_label), defaulted("instance_expr", &ProposeReq::instance_expr),
      defaulted("stale_after_ms", &ProposeReq::stale_after_ms), defaulted("provenance", &ProposeReq::provenance),
      defaulted("verified_on", &ProposeReq::verified_on), defaulted("stream", &ProposeReq::stream));
}

// A new registry field.
struct FieldReq {
  std::string key{};
  std::string name{};
  std::string unit{};
  std::string type{};
  std::uint8_t decimals = 0;
  double min = 0;
  double max = 0;
  std::string kind{};
  std::string description{};
  bool confirm_new = false;
};
constexpr auto describe(std::type_identity<FieldReq>) {
  using namespace ivra::text;
  return record<FieldReq>("struct FieldReq", required("key", &FieldReq::key), required("name", &FieldReq::name),
                          defaulted("unit", &FieldReq::unit), required("type", &FieldReq::type),
                          defaulted("decimals", &FieldReq::decimals), required("min", &FieldReq::min),
                          required("max", &FieldReq::max), required("kind", &FieldReq::kind),
                          required("description", &FieldReq::description),
                          defaulted("confirm_new", &FieldReq::confirm_new));
}

// A table text to check or save.
struct YamlReq {
  std::string yaml{};
  bool overwrite = false;
};
constexpr auto describe(std::type_identity<YamlReq>) {
  using namespace ivra::text;
  return record<YamlReq>("struct YamlReq", required("yaml", &YamlReq::yaml),
                         defaulted("overwrite", &YamlReq::overwrite));
}

// Bytes to write to a characteristic of the connected device.
struct WriteReq {
  std::string chr{};
  std::string hex{};
  std::optional<bool> response{};
};
constexpr auto describe(std::type_identity<WriteReq>) {
  using namespace ivra::text;
  return record<WriteReq>("struct WriteReq", required("chr", &WriteReq::chr), required("hex", &WriteReq::hex),
                          defaulted("response", &WriteReq::response));
}

// An expression to evaluate over a stream.
struct SeriesReq {
  std::optional<std::string> stream{};
  std::string expr{};
};
constexpr auto describe(std::type_identity<SeriesReq>) {
  using namespace ivra::text;
  return record<SeriesReq>("struct SeriesReq", defaulted("stream", &SeriesReq::stream),
                           required("expr", &SeriesReq::expr));
}

// A capture file sent by the page.
struct UploadReq {
  std::string name{};
  std::string text{};
};
constexpr auto describe(std::type_identity<UploadReq>) {
  using namespace ivra::text;
  return record<UploadReq>("struct UploadReq", required("name", &UploadReq::name),
                           required("text", &UploadReq::text));
}

// A decoded value confirmed or rejected against the device's own display.
struct ConfirmReq {
  std::string field{};
  std::optional<double> console{};
  bool wrong = false;
};
constexpr auto describe(std::type_identity<ConfirmReq>) {
  using namespace ivra::text;
  return record<ConfirmReq>("struct ConfirmReq", required("field", &ConfirmReq::field),
                            defaulted("console", &ConfirmReq::console), defaulted("wrong", &ConfirmReq::wrong));
}

// What the session works on: a device in range, a capture file, or nothing.
struct SessionReq {
  std::optional<std::string> device_id{};
  std::optional<std::string> capture{};
};
constexpr auto describe(std::type_identity<SessionReq>) {
  using namespace ivra::text;
  return record<SessionReq>("struct SessionReq", defaulted("device_id", &SessionReq::device_id),
                            defaulted("capture", &SessionReq::capture));
}

// A note's text.
struct TextReq {
  std::string text{};
};
constexpr auto describe(std::type_identity<TextReq>) {
  using namespace ivra::text;
  return record<TextReq>("struct TextReq", required("text", &TextReq::text));
}

// Options of a recording.
struct RecordReq {
  std::optional<bool> connect{};
};
constexpr auto describe(std::type_identity<RecordReq>) {
  using namespace ivra::text;
  return record<RecordReq>("struct RecordReq", defaulted("connect", &RecordReq::connect));
}

// The stream an analysis works on.
struct StreamReq {
  std::optional<std::string> stream{};
};
constexpr auto describe(std::type_identity<StreamReq>) {
  using namespace ivra::text;
  return record<StreamReq>("struct StreamReq", defaulted("stream", &StreamReq::stream));
}

// A recording's file name, read from the query string.
struct NameReq {
  std::string name{};
};
constexpr auto describe(std::type_identity<NameReq>) {
  using namespace ivra::text;
  return record<NameReq>("struct NameReq", required("name", &NameReq::name));
}

// The design as the studio writes it back: all ten keys, absent values as
// null, each mapping with "field", "expr" and "only_when".
nlohmann::json propose_json(const ProposeReq& design);

}  // namespace ivra::studio
