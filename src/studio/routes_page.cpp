#include "studio/page.hpp"
#include "studio/routes.hpp"

namespace ivra::studio {

namespace {

// The file served at the request's path; every page route leads here.
Outcome page_file(const App&, Request& request) {
  for (const page::File& file : page::files) {
    if (file.path != request.path) continue;
    Response response;
    response.set("Content-Type", file.content_type);
    response.set("Cache-Control", "no-store");
    response.body = std::string(file.body);
    return response;
  }
  return empty_reply(404);
}

}  // namespace

std::vector<Route> page_routes() {
  std::vector<Route> routes;
  for (const page::File& file : page::files) routes.push_back({"GET", file.path, BodyUse::none, page_file});
  return routes;
}

}  // namespace ivra::studio
