#pragma once
// What the app does before its window opens: options to folders, the
// registry check and the studio server's start. Any failure is one text for
// people, which the app writes to standard error and shows in its window.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "app/folders.hpp"
#include "app/options.hpp"
#include "studio/start.hpp"

namespace ivra::app {

// Loads the registry in `folder` only to refuse one that does not load:
// "The registry in {folder} does not load:" and then the problems, one a
// line (no line end after the last).
std::expected<void, std::string> check_registry(const std::filesystem::path& folder);

// Settles the folders for `options` on `places`, checks the registry and
// starts the studio server on `runtime`: with the capture file of
// `options` as its first session, on 127.0.0.1:`port` or, when that port
// cannot be bound, a port the system chooses, with Bluetooth from
// `central`. Gives the running server, or the first failure's text.
std::expected<studio::Running, std::string> start_studio(studio::Runtime& runtime, const Options& options,
                                                         const Places& places, std::uint16_t port,
                                                         studio::CentralMaker central);

}  // namespace ivra::app
