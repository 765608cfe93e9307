#include "capture/format.hpp"

#include <cmath>
#include <type_traits>

namespace ivra::capture {

std::string_view kind_text(PacketKind kind) {
  switch (kind) {
    case PacketKind::adv: return "adv";
    case PacketKind::notify: return "notify";
    case PacketKind::read: return "read";
    case PacketKind::write: return "write";
  }
  return "adv";  // unreachable: every enumerator is handled above
}

std::string_view type_text(const Line& line) {
  static constexpr std::string_view kTypes[] = {"header", "packet", "note", "confirm"};
  return kTypes[line.value.index()];
}

std::uint64_t time_of(const Line& line) {
  return std::visit(
      [](const auto& value) -> std::uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Line::Header>) {
          return 0;
        } else {
          return value.t;
        }
      },
      line.value);
}

std::vector<std::string> device_services(const Line::Header& header) {
  std::vector<std::string> services = header.device.services;
  for (const GattService& service : header.gatt) services.push_back(service.uuid);
  return services;
}

namespace {

using nlohmann::json;

json device_json(const DeviceInfo& device) {
  json out = json::object();
  if (device.name) out["name"] = *device.name;
  if (device.company_id) out["company_id"] = *device.company_id;
  if (!device.services.empty()) out["services"] = device.services;
  return out;
}

json gatt_json(const std::vector<GattService>& gatt) {
  json out = json::array();
  for (const auto& service : gatt) {
    json characteristics = json::array();
    for (const auto& c : service.characteristics) {
      characteristics.push_back({{"uuid", c.uuid}, {"properties", c.properties}});
    }
    out.push_back({{"uuid", service.uuid}, {"characteristics", std::move(characteristics)}});
  }
  return out;
}

struct Serializer {
  json& out;

  void operator()(const Line::Header& h) const {
    out["format"] = h.format;
    out["version"] = h.version;
    out["tool"] = h.tool;
    out["host"] = h.host;
    out["started"] = h.started;
    out["device"] = device_json(h.device);
    if (!h.gatt.empty()) out["gatt"] = gatt_json(h.gatt);
  }

  void operator()(const Line::Packet& p) const {
    out["t"] = p.t;
    out["kind"] = kind_text(p.kind);
    if (p.name) out["name"] = *p.name;
    if (p.rssi) out["rssi"] = *p.rssi;
    if (p.mfr) out["mfr"] = *p.mfr;
    if (!p.service_data.empty()) out["service_data"] = p.service_data;
    if (p.chr) out["chr"] = *p.chr;
    if (p.data) out["data"] = *p.data;
  }

  // Non-finite values are left out, as in the file form.
  void operator()(const Line::Note& n) const {
    out["t"] = n.t;
    out["text"] = n.text;
    json values = json::object();
    for (const auto& [key, value] : n.values) {
      if (std::isfinite(value)) values[key] = value;
    }
    if (!values.empty()) out["values"] = std::move(values);
  }

  void operator()(const Line::Confirm& c) const {
    out["t"] = c.t;
    out["source_id"] = c.source_id;
    out["field"] = c.field;
    out["shown"] = c.shown;
    if (c.console && std::isfinite(*c.console)) out["console"] = *c.console;
    out["ok"] = c.ok;
  }
};

}  // namespace

nlohmann::json Line::serialize() const {
  json out = json::object();
  out["type"] = type_text(*this);
  std::visit(Serializer{out}, value);
  return out;
}

}  // namespace ivra::capture
