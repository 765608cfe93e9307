#include <chrono>

#include "studio/recording.hpp"
#include "studio/requests.hpp"
#include "studio/routes.hpp"

namespace ivra::studio {

namespace {

// The radio leaves any device and a running recording stops before the
// session changes; a failed send (the radio task has ended) changes nothing.
Response session(const App& app, SessionReq request) {
  app.radio.send(Radio{Radio::Disconnect{}});
  (void)app.studio->record_stop();
  if (request.device_id) {
    return reply(choose_device(*app.studio, *request.device_id, std::chrono::system_clock::now()));
  }
  // Opening the file the client names is this route's purpose.
  if (request.capture) return reply(app.studio->open_capture(*request.capture));
  return reply(clear_session(*app.studio));
}

Response record_start(const App& app, std::optional<RecordReq> request) {
  // Loaded before the studio is locked, so a slow folder blocks nobody.
  const auto registry = app.studio->registry();
  auto started = studio::record_start(*app.studio, request ? request->connect : std::nullopt, registry,
                                      std::chrono::system_clock::now());
  if (!started) return reply(std::unexpected(std::move(started.error())));
  if (started->connect_to) app.radio.send(Radio{Radio::Connect{*started->connect_to}});
  return json_reply(started->summary);
}

Outcome record_stop(const App& app, Request&) {
  app.radio.send(Radio{Radio::Disconnect{}});
  return reply(app.studio->record_stop());
}

Response write(const App& app, WriteReq request) {
  auto command = write_command(*app.studio, request);
  if (!command) return reply(std::unexpected(std::move(command.error())));
  app.radio.send(Radio{std::move(*command)});
  return json_reply({{"sent", true}});
}

}  // namespace

std::vector<Route> session_routes() {
  return {
      {"POST", "/api/session", BodyUse::json, with_json<SessionReq, session>},
      {"POST", "/api/record/start", BodyUse::optional_json, with_optional_json<RecordReq, record_start>},
      {"POST", "/api/record/stop", BodyUse::ignored, record_stop},
      {"POST", "/api/write", BodyUse::json, with_json<WriteReq, write>},
  };
}

}  // namespace ivra::studio
