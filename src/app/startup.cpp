/*
 * Settles the folders, checks the registry and starts the server in that order, each step only
 * after the one before succeeded, handing the first error text up unchanged.
 */
#include "app/startup.hpp"

#include "registry/registry.hpp"

namespace ivra::app {

std::expected<void, std::string> check_registry(const std::filesystem::path& folder) {
  const auto loaded = registry::load(folder);
  if (loaded) return {};
  std::string text = "The registry in " + shown(folder) + " does not load:";
  for (const std::string& line : loaded.error()) text += "\n" + line;
  return std::unexpected(text);
}

std::expected<studio::Running, std::string> start_studio(studio::Runtime& runtime, const Options& options,
                                                         const Places& places, std::uint16_t port,
                                                         studio::CentralMaker central) {
  const auto folders = settle_folders(options, places);
  if (!folders) return std::unexpected(folders.error());
  // The folders must be settled first, since that may seed the registry loaded here. The loaded
  // registry is dropped: studio::start gets only the folder's path.
  if (auto checked = check_registry(folders->registry); !checked) return std::unexpected(checked.error());
  std::optional<std::filesystem::path> capture;
  if (options.capture) capture = *options.capture;
  return studio::start(runtime, folders->registry, folders->captures, capture, port, true, {}, std::move(central));
}

}  // namespace ivra::app
