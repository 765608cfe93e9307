// Any bytes as a table text compiled against the shipped registry's fields
// (`Registry::with_only_table`, as the studio checks a table design). A
// table that compiles then runs in a fresh engine: an advertisement that
// fits its first match rule with packets of 0, 1 and 20 bytes, its sources
// chosen and connected, the same packets as notifications of its
// characteristic, and clock ticks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "shipped.hpp"

namespace {

using namespace ivra::core;

const std::array<Bytes, 3> packets{{
    {},
    {0x80},
    {0x44, 0x02, 0xff, 0x7f, 0x00, 0x80, 0x01, 0xfe, 0x10, 0x27, 0xe8, 0x03, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
     0x05, 0x0a},
}};

Advertisement advertisement_for(const Table& table, const Bytes& packet, std::uint64_t now) {
  Advertisement ad{.device_id = "AA:BB:CC:DD:EE:FF", .now = now, .rssi = -60};
  if (!table.match.empty()) {
    const MatchRule& rule = table.match.front();
    if (rule.manufacturer_id) {
      ad.manufacturer_data = {static_cast<std::uint8_t>(*rule.manufacturer_id & 0xff),
                              static_cast<std::uint8_t>(*rule.manufacturer_id >> 8)};
    }
    if (rule.service) ad.services.push_back(*rule.service);
    if (rule.name_prefix) ad.name = *rule.name_prefix + " 1";
  }
  ad.manufacturer_data.insert(ad.manufacturer_data.end(), packet.begin(), packet.end());
  if (table.notify) ad.services.push_back(table.notify->service);
  return ad;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)ivra::fuzz::shipped_registry();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto compiled = ivra::fuzz::shipped_registry().with_only_table(text);
  if (!compiled) return 0;
  Core core = compiled->core();
  const Table table = core.bundle.tables.front();
  std::uint64_t now = 1000;
  for (const Bytes& packet : packets) (void)core.on_advertisement(advertisement_for(table, packet, now += 100));
  std::vector<std::string> ids;
  for (const auto& [id, source] : core.sources) ids.push_back(id);
  for (const std::string& id : ids) (void)core.use_source(id, now);
  core.on_connected("AA:BB:CC:DD:EE:FF", now);
  if (table.notify) {
    for (const Bytes& packet : packets) {
      (void)core.on_notification("AA:BB:CC:DD:EE:FF", table.notify->characteristic, packet, now += 250);
    }
  }
  for (int i = 0; i < 3; ++i) (void)core.tick(now += 4000);
  return 0;
}
