/*
 * Reads each option with its own scan of the arguments and copies the value out.
 */
#include "app/options.hpp"

#include <algorithm>

namespace ivra::app {

std::optional<std::string> arg(std::span<char* const> args, std::string_view name) {
  const auto found = std::ranges::find_if(args, [name](const char* a) { return a == name; });
  if (found == args.end() || found + 1 == args.end()) return std::nullopt;
  return std::string(*(found + 1));
}

// The scans are independent: "--registry --captures x" gives registry "--captures" and captures
// "x".
Options read_options(std::span<char* const> args) {
  return {.registry = arg(args, "--registry"), .captures = arg(args, "--captures"), .capture = arg(args, "--capture")};
}

}  // namespace ivra::app
