#include <chrono>
#include <utility>

#include "studio/captures.hpp"
#include "studio/requests.hpp"
#include "studio/routes.hpp"

namespace ivra::studio {

namespace {

Outcome capture(const App& app, Request&) { return reply(session_capture(*app.studio)); }

Outcome capture_file(const App& app, Request&) {
  auto file = session_file(*app.studio);
  if (!file) return reply(std::unexpected(std::move(file.error())));
  if (!fits_header_value(file->name)) return invalid_header_value();
  return file_reply(std::move(file->text), "application/x-ndjson", file->name);
}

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

Response upload(const App& app, UploadReq request) {
  return reply(upload_capture(*app.studio, std::move(request), std::chrono::system_clock::now()));
}

}  // namespace

std::vector<Route> capture_routes() {
  return {
      {"GET", "/api/capture", BodyUse::none, capture},
      {"GET", "/api/capture/file", BodyUse::none, capture_file},
      {"GET", "/api/captures", BodyUse::none, list},
      {"GET", "/api/captures/download", BodyUse::query, with_query<NameReq, download>},
      {"POST", "/api/capture/upload", BodyUse::json, with_json<UploadReq, upload>, upload_body_limit},
  };
}

}  // namespace ivra::studio
