#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "studio/captures.hpp"
#include "studio/requests.hpp"
#include "studio/routes.hpp"
#include "studio/upload_body.hpp"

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

// The upload's body, let go once read: the page's form read where it lies,
// any other as every body is read.
std::expected<UploadReq, Response> take_upload(Request& request) {
  std::string body = take_body_text(request);
  if (auto upload = read_upload_in_place(body)) return std::move(*upload);
  return read_body<UploadReq>(body);
}

Outcome upload(const App& app, Request& request) {
  auto upload = take_upload(request);
  if (!upload) return std::move(upload.error());
  return reply(upload_capture(*app.studio, std::move(*upload), std::chrono::system_clock::now()));
}

}  // namespace

std::vector<Route> capture_routes() {
  return {
      {"GET", "/api/capture", BodyUse::none, capture},
      {"GET", "/api/capture/file", BodyUse::none, capture_file},
      {"GET", "/api/captures", BodyUse::none, list},
      {"GET", "/api/captures/download", BodyUse::query, with_query<NameReq, download>},
      {"POST", "/api/capture/upload", BodyUse::json, upload, upload_body_limit},
  };
}

}  // namespace ivra::studio
