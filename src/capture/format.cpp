#include "capture/format.hpp"

#include <cmath>
#include <cstring>
#include <type_traits>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include "text/hex.hpp"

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
    if (p.mfr) out["mfr"] = p.mfr->text();
    if (!p.service_data.empty()) out["service_data"] = p.service_data;
    if (p.chr) out["chr"] = *p.chr;
    if (p.data) out["data"] = p.data->text();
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

namespace {

// The value of each character as a lower-case hex digit, 0xff for every
// other character.
constexpr std::array<std::uint8_t, 256> kLowerHex = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return values;
}();

// Decodes `text` into `out` (room for half its length) when it is in the
// writer's form: lower case, two digits a byte, nothing else. False, with
// `out` holding nothing of use, for any other text. One pass without
// branches on the digits: a day's lines all go through it.
bool decode_writers_form(std::string_view text, std::uint8_t* out) {
  if (text.size() % 2 != 0) return false;
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::uint8_t high = kLowerHex[static_cast<unsigned char>(text[i])];
    const std::uint8_t low = kLowerHex[static_cast<unsigned char>(text[i + 1])];
    bad |= high | low;
    *out++ = static_cast<std::uint8_t>(high << 4 | low);
  }
  return (bad & 0xf0) == 0;
}

}  // namespace

std::string HexView::text() const {
  if (exact) return std::string(*exact);
  return ivra::text::hex_text(bytes);
}

bool HexView::operator==(const HexView& other) const {
  if (exact || other.exact) return exact == other.exact || text() == other.text();
  return std::ranges::equal(bytes, other.bytes);
}

bool HexView::operator==(std::string_view other) const {
  if (exact) return *exact == other;
  return text() == other;
}

bool PacketView::operator==(const PacketView& other) const {
  return t == other.t && kind == other.kind && name == other.name && rssi == other.rssi && mfr == other.mfr &&
         service_data == other.service_data && chr == other.chr && data == other.data;
}

Packet PacketView::owned() const {
  const auto text = [](std::optional<std::string_view> s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return std::string(*s);
  };
  const auto hex = [](const std::optional<HexView>& h) -> std::optional<std::string> {
    if (!h) return std::nullopt;
    return h->text();
  };
  return {t, kind, text(name), rssi, hex(mfr), service_data, text(chr), hex(data)};
}

}  // namespace line

// A packet's name and characteristic, kept once for every line that has
// the same pair. Lines hold counted references; the last one to let go
// takes the pair out of the table. A pair whose count has reached zero is
// never taken again (interning makes a new one in its place), so exactly
// one release frees it.
struct Line::Labels {
  // The table's key: a presence mark for each text, the name's length,
  // then the texts themselves, which `name` and `chr` view.
  std::string key;
  std::optional<std::string_view> name;
  std::optional<std::string_view> chr;
  mutable std::atomic<std::uint32_t> refs{1};

  // The pair, with a reference for the caller.
  static const Labels* intern(std::optional<std::string_view> name, std::optional<std::string_view> chr);
  static std::string key_of(std::optional<std::string_view> name, std::optional<std::string_view> chr);
  // Where the texts begin in a key.
  static constexpr std::size_t kKeyHead = 2 + sizeof(std::size_t);
  void retain() const { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() const;
};

namespace {

struct LabelTable {
  std::mutex mutex;
  std::unordered_map<std::string, const Line::Labels*> pairs;
};

// Never destroyed: lines may outlive every static object.
LabelTable& label_table() {
  static auto* table = new LabelTable;
  return *table;
}

// A reference taken, unless the count has already reached zero.
bool try_retain(const Line::Labels& labels) {
  std::uint32_t refs = labels.refs.load(std::memory_order_relaxed);
  while (refs != 0) {
    if (labels.refs.compare_exchange_weak(refs, refs + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// The few pairs this thread interned last, each with a reference of its
// own: a capture's lines alternate between a handful of pairs (the
// advertisements' name, each characteristic), which are then found without
// the table's lock. Bounded, so it keeps no capture's pairs alive but these.
struct RecentLabels {
  static constexpr std::size_t kSize = 4;
  std::array<const Line::Labels*, kSize> pairs{};
  std::size_t next = 0;

  ~RecentLabels() {
    for (const auto* pair : pairs) {
      if (pair) pair->release();
    }
  }
};

}  // namespace

std::string Line::Labels::key_of(std::optional<std::string_view> name, std::optional<std::string_view> chr) {
  // The name's length goes before the texts, so that where the name ends
  // and the characteristic begins is never read from their bytes: texts
  // may hold any byte, NUL included.
  const std::size_t name_size = name ? name->size() : 0;
  std::string key;
  key.reserve(kKeyHead + name_size + (chr ? chr->size() : 0));
  key += name ? '1' : '0';
  key += chr ? '1' : '0';
  key.append(reinterpret_cast<const char*>(&name_size), sizeof name_size);
  if (name) key += *name;
  if (chr) key += *chr;
  return key;
}

const Line::Labels* Line::Labels::intern(std::optional<std::string_view> name, std::optional<std::string_view> chr) {
  thread_local RecentLabels recent;
  for (const Labels* pair : recent.pairs) {
    if (pair && pair->name == name && pair->chr == chr) {
      pair->retain();
      return pair;
    }
  }
  std::string key = key_of(name, chr);
  const Labels* found = nullptr;
  {
    LabelTable& table = label_table();
    const std::lock_guard lock(table.mutex);
    auto at = table.pairs.find(key);
    if (at != table.pairs.end() && try_retain(*at->second)) {
      found = at->second;
    } else {
      auto* made = new Labels{std::move(key), std::nullopt, std::nullopt};
      const std::string_view texts(made->key);
      if (name) made->name = texts.substr(kKeyHead, name->size());
      if (chr) made->chr = texts.substr(kKeyHead + (name ? name->size() : 0));
      table.pairs.insert_or_assign(made->key, made);
      found = made;
    }
  }
  found->retain();  // the recent list's own reference
  const Labels*& slot = recent.pairs[recent.next];
  recent.next = (recent.next + 1) % RecentLabels::kSize;
  const Labels* evicted = std::exchange(slot, found);
  if (evicted) evicted->release();
  return found;
}

void Line::Labels::release() const {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    LabelTable& table = label_table();
    const std::lock_guard lock(table.mutex);
    auto at = table.pairs.find(key);
    if (at != table.pairs.end() && at->second == this) table.pairs.erase(at);
  }
  delete this;
}

struct Line::Rest {
  // What a packet keeps outside the line: its service data, the exact
  // texts of its hex (manufacturer data, data) where the writer would not
  // give them back, and its bytes when they do not fit inside the line.
  struct PacketParts {
    ServiceData service_data;
    std::array<std::optional<std::string>, 2> exact;
    std::vector<std::uint8_t> bytes;
    std::array<std::size_t, 2> lengths{};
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
Line::Line(const PacketText& packet) { set_packet(packet); }
Line::Line(Note note) : rest_(make_rest(Rest{std::move(note)})), type_(Type::note) {}
Line::Line(Confirm confirm) : rest_(make_rest(Rest{std::move(confirm)})), type_(Type::confirm) {}

Line::Line(const Line& other)
    : t_(other.t_),
      rest_(other.rest_ ? make_rest(*other.rest_) : nullptr),
      labels_(other.labels_),
      type_(other.type_),
      kind_(other.kind_),
      present_(other.present_),
      rssi_(other.rssi_),
      lengths_(other.lengths_),
      bytes_(other.bytes_) {
  if (labels_) labels_->retain();
}

Line::Line(Line&& other) noexcept
    : t_(other.t_),
      rest_(std::move(other.rest_)),
      labels_(std::exchange(other.labels_, nullptr)),
      type_(other.type_),
      kind_(other.kind_),
      present_(other.present_),
      rssi_(other.rssi_),
      lengths_(other.lengths_),
      bytes_(other.bytes_) {}

Line& Line::operator=(const Line& other) {
  if (this != &other) *this = Line(other);
  return *this;
}

Line& Line::operator=(Line&& other) noexcept {
  if (this == &other) return *this;
  if (labels_) labels_->release();
  t_ = other.t_;
  rest_ = std::move(other.rest_);
  labels_ = std::exchange(other.labels_, nullptr);
  type_ = other.type_;
  kind_ = other.kind_;
  present_ = other.present_;
  rssi_ = other.rssi_;
  lengths_ = other.lengths_;
  bytes_ = other.bytes_;
  return *this;
}

Line::~Line() {
  if (labels_) labels_->release();
}

void Line::set_packet(const PacketText& packet) {
  type_ = Type::packet;
  t_ = packet.t;
  kind_ = packet.kind;
  present_ = 0;
  rssi_ = 0;
  if (packet.rssi) {
    present_ |= Present::rssi;
    rssi_ = *packet.rssi;
  }
  if (labels_) labels_->release();
  labels_ = packet.name || packet.chr ? Labels::intern(packet.name, packet.chr) : nullptr;

  // Each hex text decoded once: its bytes, and the text only where the
  // writer would not give it back. Nearly every line is in the writer's
  // form and decodes on the stack in one pass; the rest go through unhex.
  const std::optional<std::string_view>* texts[] = {&packet.mfr, &packet.data};
  constexpr std::uint8_t given[] = {Present::mfr, Present::data};
  constexpr std::uint8_t reads[] = {Present::mfr_reads, Present::data_reads};
  constexpr std::size_t kScratch = 64;
  std::array<std::array<std::uint8_t, kScratch>, 2> scratch;
  std::array<std::vector<std::uint8_t>, 2> large;  // bytes that do not fit the scratch room
  std::array<std::span<const std::uint8_t>, 2> bytes{};
  std::array<std::optional<std::string>, 2> exact;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!*texts[i]) continue;
    const std::string_view text = **texts[i];
    present_ |= given[i];
    const std::size_t count = text.size() / 2;
    std::uint8_t* to = scratch[i].data();
    if (count > kScratch) {
      large[i].resize(count);
      to = large[i].data();
    }
    if (line::decode_writers_form(text, to)) {
      present_ |= reads[i];
      bytes[i] = {to, count};
      continue;
    }
    exact[i].emplace(text);
    if (auto decoded = ivra::text::unhex(text)) {
      present_ |= reads[i];
      large[i] = std::move(*decoded);
      bytes[i] = large[i];
    }
  }
  const std::size_t total = bytes[0].size() + bytes[1].size();
  const bool fits = total <= inline_bytes;
  if (fits && packet.service_data.empty() && !exact[0] && !exact[1]) {
    rest_.reset();
  } else {
    rest_ = make_rest(Rest::PacketParts{packet.service_data, std::move(exact), {}, {}});
  }
  std::uint8_t* to = bytes_.data();
  lengths_ = {};
  if (fits) {
    lengths_ = {static_cast<std::uint8_t>(bytes[0].size()), static_cast<std::uint8_t>(bytes[1].size())};
  } else {
    present_ |= Present::bytes_in_rest;
    auto& parts = std::get<Rest::PacketParts>(rest_->value);
    parts.bytes.resize(total);
    parts.lengths = {bytes[0].size(), bytes[1].size()};
    to = parts.bytes.data();
  }
  for (const auto& run : bytes) to = std::ranges::copy(run, to).out;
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
  if (labels_) {
    view->name = labels_->name;
    view->chr = labels_->chr;
  }
  const bool in_rest = (present_ & Present::bytes_in_rest) != 0;
  const std::uint8_t* from = in_rest ? parts->bytes.data() : bytes_.data();
  constexpr std::uint8_t given[] = {Present::mfr, Present::data};
  constexpr std::uint8_t reads[] = {Present::mfr_reads, Present::data_reads};
  std::optional<HexView>* hex[] = {&view->mfr, &view->data};
  for (std::size_t i = 0; i < 2; ++i) {
    if ((present_ & given[i]) == 0) continue;
    const std::size_t length = in_rest ? parts->lengths[i] : lengths_[i];
    HexView& h = hex[i]->emplace(std::span<const std::uint8_t>(from, length), std::nullopt,
                                 (present_ & reads[i]) != 0);
    if (parts && parts->exact[i]) h.exact = *parts->exact[i];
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
