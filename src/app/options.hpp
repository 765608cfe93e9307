#pragma once
// The app's command-line options: `--registry DIR`, `--captures DIR` and
// `--capture FILE`, nothing else.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ivra::app {

// The value of option `name` among `args` (the arguments after the program
// name): the argument right after the first one equal to `name` byte for
// byte, whatever it is (it may itself start with "--"). No "name=value"
// form, no prefixes, no case folding. Absent when `name` does not occur,
// or occurs first as the last argument.
std::optional<std::string> arg(std::span<char* const> args, std::string_view name);

// The three options as `arg` reads them; every other argument is ignored.
struct Options {
  std::optional<std::string> registry;
  std::optional<std::string> captures;
  std::optional<std::string> capture;
};

// The options among `args` (the arguments after the program name).
Options read_options(std::span<char* const> args);

}  // namespace ivra::app
