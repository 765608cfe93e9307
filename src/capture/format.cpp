#include "capture/format.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <variant>

namespace ivra::capture {

const ServiceData no_service_data{};

std::string_view type_text(const Line& line) {
  static constexpr std::string_view kTypes[] = {"header", "packet", "note", "confirm"};
  return kTypes[static_cast<std::size_t>(line.type())];
}

std::uint64_t time_of(const Line& line) {
  return line.visit([](const auto& record) -> std::uint64_t {
    if constexpr (std::is_same_v<std::decay_t<decltype(record)>, Line::Header>) {
      return 0;
    } else {
      return record.t;
    }
  });
}

std::vector<std::string> device_services(const Line::Header& header) {
  std::vector<std::string> services = header.device.services;
  for (const GattService& service : header.gatt) services.push_back(service.uuid);
  return services;
}

nlohmann::json gatt_json(const std::vector<GattService>& gatt) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& service : gatt) {
    nlohmann::json characteristics = nlohmann::json::array();
    for (const auto& c : service.characteristics) {
      characteristics.push_back({{"uuid", c.uuid}, {"properties", c.properties}});
    }
    out.push_back({{"uuid", service.uuid}, {"characteristics", std::move(characteristics)}});
  }
  return out;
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

  void operator()(const Line::PacketView& p) const {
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

// ------------------------------------------------------------------ lines

namespace line {

bool PacketView::operator==(const PacketView& other) const {
  return t == other.t && kind == other.kind && name == other.name && rssi == other.rssi && mfr == other.mfr &&
         service_data == other.service_data && chr == other.chr && data == other.data;
}

Packet PacketView::owned() const {
  const auto text = [](std::optional<std::string_view> s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return std::string(*s);
  };
  return {t, kind, text(name), rssi, text(mfr), service_data, text(chr), text(data)};
}

}  // namespace line

struct Line::Rest {
  // A packet's service data, and its texts with their lengths when they do
  // not fit inside the line.
  struct PacketParts {
    std::string texts;
    std::array<std::size_t, 4> lengths{};
    ServiceData service_data;
  };
  std::variant<Header, PacketParts, Note, Confirm> value;
};

static_assert(sizeof(Line) == 64, "a packet line takes one cache line");

void Line::DropRest::operator()(Rest* rest) const { delete rest; }

template <class... Args>
Line::RestPtr Line::make_rest(Args&&... args) {
  return RestPtr(new Rest{std::forward<Args>(args)...});
}

namespace {

const Line::Header kEmptyHeader{};

}  // namespace

Line::Line() = default;
Line::Line(Header header) : rest_(make_rest(Rest{std::move(header)})) {}
Line::Line(const Packet& packet) {
  set_packet({packet.t, packet.kind, packet.name, packet.rssi, packet.mfr, packet.service_data, packet.chr,
              packet.data});
}
Line::Line(const PacketView& packet) { set_packet(packet); }
Line::Line(Note note) : rest_(make_rest(Rest{std::move(note)})), type_(Type::note) {}
Line::Line(Confirm confirm) : rest_(make_rest(Rest{std::move(confirm)})), type_(Type::confirm) {}

Line::Line(const Line& other)
    : t_(other.t_),
      rest_(other.rest_ ? make_rest(*other.rest_) : nullptr),
      type_(other.type_),
      kind_(other.kind_),
      present_(other.present_),
      rssi_(other.rssi_),
      lengths_(other.lengths_),
      texts_(other.texts_) {}

Line& Line::operator=(const Line& other) {
  if (this != &other) *this = Line(other);
  return *this;
}

void Line::set_packet(const PacketView& packet) {
  type_ = Type::packet;
  t_ = packet.t;
  kind_ = packet.kind;
  present_ = 0;
  rssi_ = 0;
  if (packet.rssi) {
    present_ |= Present::rssi;
    rssi_ = *packet.rssi;
  }
  const std::optional<std::string_view>* texts[] = {&packet.name, &packet.mfr, &packet.chr, &packet.data};
  constexpr std::uint8_t bits[] = {Present::name, Present::mfr, Present::chr, Present::data};
  std::array<std::size_t, 4> lengths{};
  std::size_t total = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!*texts[i]) continue;
    present_ |= bits[i];
    lengths[i] = (*texts[i])->size();
    total += lengths[i];
  }
  char* to = texts_.data();
  if (total <= inline_texts) {
    for (std::size_t i = 0; i < 4; ++i) lengths_[i] = static_cast<std::uint8_t>(lengths[i]);
    if (packet.service_data.empty()) {
      rest_.reset();
    } else {
      rest_ = make_rest(Rest::PacketParts{{}, {}, packet.service_data});
    }
  } else {
    present_ |= Present::texts_in_rest;
    lengths_ = {};
    rest_ = make_rest(Rest::PacketParts{std::string(total, '\0'), lengths, packet.service_data});
    to = std::get<Rest::PacketParts>(rest_->value).texts.data();
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (lengths[i] == 0) continue;
    std::memcpy(to, (*texts[i])->data(), lengths[i]);
    to += lengths[i];
  }
}

const Line::Header* Line::header() const {
  if (type_ != Type::header) return nullptr;
  return rest_ ? &std::get<Header>(rest_->value) : &kEmptyHeader;
}

Line::Header* Line::header() {
  if (type_ != Type::header) return nullptr;
  if (!rest_) rest_ = make_rest(Rest{Header{}});
  return &std::get<Header>(rest_->value);
}

std::optional<Line::PacketView> Line::packet() const {
  if (type_ != Type::packet) return std::nullopt;
  const auto* parts = rest_ ? &std::get<Rest::PacketParts>(rest_->value) : nullptr;
  // Made where it is returned, its optional parts set in place: copying
  // optionals whose flags were just written alone stalls the processor.
  std::optional<PacketView> view(std::in_place, t_, kind_, std::nullopt, std::nullopt, std::nullopt,
                                 parts ? parts->service_data : no_service_data);
  if ((present_ & Present::rssi) != 0) view->rssi.emplace(rssi_);
  const bool in_rest = (present_ & Present::texts_in_rest) != 0;
  const char* from = in_rest ? parts->texts.data() : texts_.data();
  constexpr std::uint8_t bits[] = {Present::name, Present::mfr, Present::chr, Present::data};
  std::optional<std::string_view>* texts[] = {&view->name, &view->mfr, &view->chr, &view->data};
  for (std::size_t i = 0; i < 4; ++i) {
    if ((present_ & bits[i]) == 0) continue;
    const std::size_t length = in_rest ? parts->lengths[i] : lengths_[i];
    texts[i]->emplace(from, length);
    from += length;
  }
  return view;
}

const Line::Note* Line::note() const { return type_ == Type::note ? &std::get<Note>(rest_->value) : nullptr; }

const Line::Confirm* Line::confirm() const {
  return type_ == Type::confirm ? &std::get<Confirm>(rest_->value) : nullptr;
}

bool Line::operator==(const Line& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::header: return *header() == *other.header();
    case Type::packet: return *packet() == *other.packet();
    case Type::note: return *note() == *other.note();
    case Type::confirm: break;
  }
  return *confirm() == *other.confirm();
}

nlohmann::json Line::serialize() const {
  json out = json::object();
  out["type"] = type_text(*this);
  visit(Serializer{out});
  return out;
}

}  // namespace ivra::capture
