#include "studio/captures.hpp"
#include "studio/requests.hpp"
#include "studio/routes.hpp"

namespace ivra::studio {

namespace {

Outcome list(const App& app, Request&) {
  return json_reply(capture_rows(app.studio->captures_folder, app.studio->registry_folder));
}

Response download(const App& app, NameReq request) {
  auto text = recording_text(app.studio->captures_folder, request.name);
  if (!text) return reply(std::unexpected(std::move(text.error())));
  // A name that a header value cannot carry is not sent at all, rather
  // than sent altered by file_reply.
  if (!fits_header_value(request.name)) return invalid_header_value();
  return file_reply(std::move(*text), "application/x-ndjson", request.name);
}

}  // namespace

std::vector<Route> capture_routes() {
  return {
      {"GET", "/api/captures", BodyUse::none, list},
      {"GET", "/api/captures/download", BodyUse::query, with_query<NameReq, download>},
  };
}

}  // namespace ivra::studio
