// Reading the app's options: first exact match, the next argument whatever
// it is, nothing else read.
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ivra::app {
namespace {

std::optional<std::string> read(std::vector<std::string> words, std::string_view name) {
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  return arg(args, name);
}

TEST(Options, ArgTakesTheArgumentAfterTheFirstExactMatch) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {{"--registry", "reg", "--captures", "caps"}, "--registry", "reg"},
      {{"--registry", "reg", "--captures", "caps"}, "--captures", "caps"},
      {{}, "--registry", std::nullopt},
      {{"--registry"}, "--registry", std::nullopt},
      // The value may look like an option.
      {{"--registry", "--captures", "caps"}, "--registry", "--captures"},
      // A word that is a value is still matched as a name: arguments are not paired.
      {{"--registry", "--captures", "caps"}, "--captures", "caps"},
      // Exact names only: no prefix either way, no case folding, no name=value.
      {{"--captures", "caps"}, "--capture", std::nullopt},
      {{"--capture", "ride.jsonl"}, "--captures", std::nullopt},
      {{"--REGISTRY", "reg"}, "--registry", std::nullopt},
      {{"--registry=reg"}, "--registry", std::nullopt},
      // The first occurrence wins, also when a later one has a value and it has none.
      {{"--capture", "a", "--capture", "b"}, "--capture", "a"},
      {{"x", "--capture", "a", "--capture"}, "--capture", "a"},
      {{"--capture", "a", "--capture"}, "--capture", "a"},
      {{"--registry", "", "--captures", "caps"}, "--registry", ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    EXPECT_EQ(read(c.args, c.name), c.value) << label << "| " << c.name;
  }
}

}  // namespace
}  // namespace ivra::app
