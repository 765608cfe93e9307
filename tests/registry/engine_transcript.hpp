#pragma once
// Every message an engine of a registry gives, as JSON text lines, over
// the capture fixtures and over generated traffic for each of its tables:
// advertisements of every match rule and notifications of every notify
// table, with bytes of every kind, ticked each second. What the engine
// says must not change when its insides do.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "capture/helpers.hpp"
#include "capture/reader.hpp"
#include "core/feeder.hpp"
#include "registry/registry.hpp"
#include "text/json_text.hpp"

namespace ivra::registry::testing {

struct Transcript {
  std::vector<std::string> lines;
  core::Core engine;
  std::uint64_t next_tick = 1000;

  void take(const std::vector<core::Message>& messages) {
    for (const core::Message& m : messages) lines.push_back(text::json_text(m.serialize()));
  }
  void run_until(std::uint64_t t) {
    for (; next_tick <= t; next_tick += 1000) take(engine.tick(next_tick));
  }
};

// The capture's packets through a fresh engine, as a replay feeds them.
inline std::vector<std::string> capture_transcript(const Registry& registry, const std::vector<capture::Line>& lines) {
  Transcript out{{}, registry.core()};
  core::Device device{"capture", {}, std::nullopt};
  if (const auto* header = lines.front().header()) {
    device.services = capture::device_services(*header);
    device.name = header->device.name;
  }
  out.take(core::prime(out.engine, device, core::EveryConnectable{}, 0).value().messages);
  // A text that does not read as hex gives no bytes.
  const auto bytes_of = [](const std::optional<capture::HexView>& hex) {
    return hex ? core::Bytes(hex->bytes.begin(), hex->bytes.end()) : core::Bytes{};
  };
  for (const capture::Line& line : lines) {
    const auto p = line.packet();
    if (!p) continue;
    out.run_until(p->t);
    if (p->kind == capture::PacketKind::adv) {
      core::Device heard = device;
      heard.name = p->name.transform([](std::string_view name) { return std::string(name); });
      out.take(core::advertise(out.engine, heard, bytes_of(p->mfr), p->t,
                               p->rssi));
    } else if (p->kind == capture::PacketKind::notify) {
      out.take(core::notify(out.engine, device, p->chr.value_or(""),
                            bytes_of(p->data), p->t));
    }
  }
  return std::move(out.lines);
}

// Generated traffic for every table of the registry: one device offering
// every notify table's service, connected, and advertisements for every
// match rule of a company id, with random bytes (short, long, all ones,
// all zeros) at random times.
inline std::vector<std::string> generated_transcript(const Registry& registry, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  const auto bytes = [&](std::size_t at_most) {
    core::Bytes b(below(at_most + 1));
    const std::uint64_t style = below(6);
    for (auto& x : b) x = static_cast<std::uint8_t>(style == 0 ? 0 : style == 1 ? 0xFF : below(256));
    return b;
  };
  Transcript out{{}, registry.core()};
  core::Device device{"dev", {}, std::string("Device")};
  std::vector<std::string> characteristics;
  for (const core::Table& table : registry.bundle.tables) {
    if (!table.notify) continue;
    device.services.push_back(table.notify->service);
    characteristics.push_back(table.notify->characteristic);
  }
  out.take(core::prime(out.engine, device, core::EveryConnectable{}, 0).value().messages);
  std::vector<core::MatchRule> company_rules;
  for (const core::Table& table : registry.bundle.tables) {
    for (const core::MatchRule& rule : table.match) {
      if (rule.manufacturer_id) company_rules.push_back(rule);
    }
  }
  std::uint64_t t = 0;
  for (int i = 0; i < 3000; ++i) {
    t += below(4) == 0 ? below(12000) : below(400);
    out.run_until(t);
    if (!company_rules.empty() && below(3) == 0) {
      const core::MatchRule& rule = company_rules[below(company_rules.size())];
      core::Device broadcaster{"b" + std::to_string(below(3)), {}, rule.name_prefix};
      core::Bytes data = {static_cast<std::uint8_t>(*rule.manufacturer_id),
                          static_cast<std::uint8_t>(*rule.manufacturer_id >> 8)};
      const core::Bytes rest = bytes(24);
      data.insert(data.end(), rest.begin(), rest.end());
      std::optional<std::int16_t> rssi;
      if (below(2) == 0) rssi = static_cast<std::int16_t>(-static_cast<int>(below(100)));
      out.take(core::advertise(out.engine, broadcaster, data, t, rssi));
    } else if (!characteristics.empty()) {
      out.take(core::notify(out.engine, device, characteristics[below(characteristics.size())], bytes(24), t));
    }
  }
  return std::move(out.lines);
}

// FNV-1a over the lines, each ended by "\n": a short, stable fingerprint.
inline std::uint64_t fingerprint(const std::vector<std::string>& lines) {
  std::uint64_t h = 14695981039346656037u;
  for (const std::string& line : lines) {
    for (const char c : line + "\n") {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211u;
    }
  }
  return h;
}

struct Labelled {
  std::string label;
  std::vector<std::string> lines;
};

// The transcripts of the shipped registry and of the check fixture's, each
// over the capture fixtures that read and three runs of generated traffic.
inline std::vector<Labelled> all_transcripts(const std::filesystem::path& shipped, const std::filesystem::path& fixtures) {
  const char* captures[] = {"capture/mixed.capture.jsonl", "check/registry/tables/bike.2024-05-01.capture.jsonl",
                            "check/registry/tables/strap.capture.jsonl", "studio/ride.capture.jsonl"};
  std::vector<Labelled> out;
  const std::pair<std::string, std::filesystem::path> registries[] = {{"shipped", shipped},
                                                                      {"check", fixtures / "check" / "registry"}};
  for (const auto& [name, root] : registries) {
    const Registry registry = load(root).value();
    for (const char* capture : captures) {
      out.push_back({name + " " + capture, capture_transcript(registry, capture::read_file(fixtures / capture).value())});
    }
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      out.push_back({name + " generated " + std::to_string(seed), generated_transcript(registry, seed)});
    }
  }
  return out;
}

}  // namespace ivra::registry::testing
