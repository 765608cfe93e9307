#pragma once
// A registry folder of a test's own: fields/ and tables/ under
// "{temp}/{test name}/registry", made fresh for the test and removed after
// it, with the files the test writes into it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.hpp"

namespace ivra::studio::testing {

// Two plain fields: power (id 1, W) and cadence (id 2, rpm).
inline constexpr std::string_view kPowerField =
    "id: 1\nkey: power\nname: \"Power\"\nunit: \"W\"\ntype: int\nmin: -1000\nmax: 4000\nkind: instantaneous\n"
    "tier: experimental\ndescription: \"Power at this moment.\"\n";
inline constexpr std::string_view kCadenceField =
    "id: 2\nkey: cadence\nname: \"Cadence\"\nunit: \"rpm\"\ntype: int\nmin: 0\nmax: 250\nkind: instantaneous\n"
    "tier: experimental\ndescription: \"Crank revolutions per minute at this moment.\"\n";

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// POSTs `body` as JSON to `target`; the status and the parsed answer (the
// text itself when it is no JSON).
struct Posted {
  unsigned status = 0;
  nlohmann::json body;
};
inline Posted post_json(std::uint16_t port, const std::string& target, std::string body) {
  auto reply = fetch(port, {.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}},
                            .body = std::move(body)});
  if (!reply) return {};
  auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
  return {reply->status, parsed.is_discarded() ? nlohmann::json(reply->body) : parsed};
}

struct TempRegistry {
  TempRegistry() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = std::filesystem::path(::testing::TempDir()) /
           (std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    folder = root / "registry";
    std::filesystem::create_directories(folder / "fields");
    std::filesystem::create_directories(folder / "tables");
    std::filesystem::create_directories(root / "captures");
  }
  ~TempRegistry() { std::filesystem::remove_all(root); }
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  void field(std::string_view key, std::string_view text) const {
    write_file(folder / "fields" / (std::string(key) + ".yaml"), text);
  }
  void table(std::string_view name, std::string_view text) const { write_file(folder / "tables" / name, text); }

  // The names in fields/ or tables/, sorted.
  std::vector<std::string> names(std::string_view sub) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder / sub)) {
      out.push_back(entry.path().filename().string());
    }
    std::ranges::sort(out);
    return out;
  }

  std::filesystem::path root;
  std::filesystem::path folder;
};

}  // namespace ivra::studio::testing
