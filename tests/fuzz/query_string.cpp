// Any bytes as a query string: split into form fields, turned into the JSON
// text the record reader takes (which must always be one JSON object of
// strings), read as the download's `NameReq` and, when it reads, the name
// put into the download's Content-Disposition header (which must never
// refuse it). The same bytes also go through the request's own checks:
// the route for them as a path, and the Host and Origin checks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "studio/body.hpp"
#include "studio/reply.hpp"
#include "studio/requests.hpp"
#include "studio/router.hpp"
#include "text/json_tree.hpp"

namespace {

using namespace ivra;

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

const studio::Router& routes() {
  static const studio::Router r = studio::router(nullptr, studio::radio_channel().first);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);

  const std::string json = studio::form_json(studio::form_fields(query));
  const text::Document document = text::parse_json(json);
  if (document.cut || !document.root || document.root->kind != text::NodeKind::mapping) {
    broken("form_json gave no JSON object", json);
  }
  for (const text::Entry& entry : document.root->entries) {
    if (entry.value->kind != text::NodeKind::string) broken("form_json gave a value that is no string", json);
  }

  if (const auto name = studio::read_query<studio::NameReq>(query)) {
    (void)studio::file_reply("", "application/x-ndjson", name->name);
  }

  (void)studio::find_route(routes().routes, "GET", query);
  (void)studio::find_route(routes().routes, query, "/api/devices");
  studio::Request request{.method = "POST", .path = "/api/note", .host = std::string(query),
                          .origin = std::string(query)};
  (void)studio::refuse_foreign(request, 8123);
  return 0;
}
