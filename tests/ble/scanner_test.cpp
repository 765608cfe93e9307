/*
 * Runs a scanner over a fake Bluetooth adapter and checks which advertisement reports come out for
 * each kind of event, and what the scanner remembers of a device afterwards. Most tests set what
 * the adapter knows of a device, emit an event through the fixture, and compare the drained
 * reports and the remembered entry. The remembered entry fills in what an event does not carry, so
 * the order of deliveries inside a test matters. The last tests do without the fixture and check
 * the start: which adapter calls it makes, in what order, and where it stops.
 */
#include "ble/scanner.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "ble/fake_central.hpp"
#include "text/hex.hpp"

namespace ivra::ble {

// GoogleTest calls this to print a report when a comparison fails. It finds the function through
// the namespace of the argument, which is why it stands outside the unnamed namespace below. An
// absent name or RSSI prints as "(none)", so it can be told from an empty name or an RSSI of 0.
void PrintTo(const AdvReport& report, std::ostream* out) {
  *out << "{id " << report.id << ", mfr " << text::hex_text(report.mfr) << ", services";
  for (const auto& service : report.services) *out << ' ' << service;
  *out << ", name " << report.name.value_or("(none)") << ", service_data";
  for (const auto& [uuid, bytes] : report.service_data) *out << ' ' << uuid << '=' << text::hex_text(bytes);
  *out << ", rssi " << (report.rssi ? std::to_string(*report.rssi) : "(none)") << '}';
}

namespace {

// The four digits go in with their case unchanged, so a test can pass "180D" and see that the
// scanner reports "180d".
std::string on_base(std::string_view short16) { return "0000" + std::string(short16) + "-0000-1000-8000-00805f9b34fb"; }

// A started scanner over a fake adapter that knows one bike, fed the way
// the radio task feeds it: events reach an inbox through the sink, then
// the scanner takes them from there.
struct ScannerTest : testing::Test {
  // Members are initialised in the order they are declared, and the initialiser of the scanner
  // calls start(), which uses the adapter: central has to stay above scanner.
  FakeCentral central;
  Scanner scanner = start();
  std::vector<CentralEvent> inbox;

  Scanner start() {
    // The two names differ so that a test can tell which one a report took: "Bike" while the local
    // name is set, "Bike ad" once it is reset.
    central.known = {{.id = "bike",
                      .properties = PeripheralProperties{.local_name = "Bike",
                                                         .advertisement_name = "Bike ad",
                                                         .rssi = -60,
                                                         .services = {on_base("1826"), on_base("180D")}},
                      .services = {}}};
    auto started = Scanner::start(central);
    // This runs inside a member initialiser, where a GoogleTest assertion could not stop the test;
    // the exception ends it before its body runs and carries the error text.
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }

  void SetUp() override {
    // The sink writes to inbox, which is constructed after start() has run, so the subscription
    // waits until the whole fixture exists.
    central.subscribe([this](CentralEvent event) { inbox.push_back(std::move(event)); });
  }

  // Refers to the adapter's own copy, so a change made here is what the scanner's next refresh
  // reads. It dereferences an optional and must not be called after a test has reset the
  // properties themselves.
  PeripheralProperties& bike() { return *central.known.front().properties; }

  // Returns the reports of this one event: the inbox is cleared so that no event is taken twice,
  // and the scanner is drained until it has nothing left, so no report slips into the next call.
  std::vector<AdvReport> deliver(const CentralEvent& event) {
    central.emit(event);
    for (const auto& queued : inbox) scanner.take(queued);
    inbox.clear();
    std::vector<AdvReport> reports;
    while (auto report = scanner.next()) reports.push_back(std::move(*report));
    return reports;
  }
};

TEST_F(ScannerTest, ManufacturerDataGivesOneReportPerCompany) {
  const auto reports =
      deliver(ManufacturerDataEvent{.peripheral = "bike", .data = {{0x004c, {0x02, 0x15}}, {0x0590, {}}}});
  const std::vector<std::string> services = {"1826", "180d"};
  // The company id goes in front of the payload, low byte first: 0x004c with 02 15 becomes 4c 00
  // 02 15, and 0x0590 without a payload is still a report, of 90 05 alone.
  const std::vector<AdvReport> want = {
      {.id = "bike", .mfr = {0x4c, 0x00, 0x02, 0x15}, .services = services, .name = "Bike", .service_data = {},
       .rssi = -60},
      {.id = "bike", .mfr = {0x90, 0x05}, .services = services, .name = "Bike", .service_data = {}, .rssi = -60},
  };
  EXPECT_EQ(reports, want);
}

TEST_F(ScannerTest, EmptyManufacturerDataGivesNoReportButRefreshes) {
  EXPECT_TRUE(deliver(ManufacturerDataEvent{.peripheral = "bike", .data = {}}).empty());
  // Nothing is remembered before the first event, so this entry shows that the event made the
  // scanner read the properties.
  ASSERT_TRUE(scanner.seen.contains("bike"));
  EXPECT_EQ(scanner.seen.at("bike").name, "Bike");
}

TEST_F(ScannerTest, ServiceDataKeysAreShortUuids) {
  const auto reports = deliver(ServiceDataEvent{
      .peripheral = "bike",
      .data = {{on_base("1826"), {0x01}}, {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", {0x02, 0x03}}}});
  // A key on the Bluetooth base shrinks to its four digits, while one off the base keeps its full
  // length and is only lower-cased.
  const std::vector<AdvReport> want = {
      {.id = "bike",
       .mfr = {},
       .services = {"1826", "180d"},
       .name = "Bike",
       .service_data = {{"1826", {0x01}}, {"6e400001-b5a3-f393-e0a9-e50e24dcca9e", {0x02, 0x03}}},
       .rssi = -60},
  };
  EXPECT_EQ(reports, want);
}

TEST_F(ScannerTest, EmptyServiceDataStillGivesAReport) {
  // Service data makes one report per event, not one per entry as manufacturer data does, so an
  // empty map still gives one.
  const auto reports = deliver(ServiceDataEvent{.peripheral = "bike", .data = {}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].service_data.empty());
  EXPECT_TRUE(reports[0].mfr.empty());
  EXPECT_EQ(reports[0].name, "Bike");
}

TEST_F(ScannerTest, ServicesReportCarriesTheEventsListNotTheRemembered) {
  // The event's order is kept (180d, 2a37, 1826) and its UUIDs are shortened; the name and RSSI
  // still come from the remembered entry.
  const auto reports =
      deliver(ServicesEvent{.peripheral = "bike", .services = {on_base("180D"), on_base("2a37"), on_base("1826")}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].services, (std::vector<std::string>{"180d", "2a37", "1826"}));
  EXPECT_TRUE(reports[0].mfr.empty());
  EXPECT_EQ(reports[0].name, "Bike");
  EXPECT_EQ(reports[0].rssi, -60);

  // An empty list in the event is reported as empty and does not fall back to the remembered
  // services.
  const auto empty = deliver(ServicesEvent{.peripheral = "bike", .services = {}});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].services.empty());
  // The remembered list is untouched by the event.
  EXPECT_EQ(scanner.seen.at("bike").services, (std::vector<std::string>{"1826", "180d"}));
}

TEST_F(ScannerTest, RssiEventIsRememberedForTheNextReport) {
  // The adapter has no "cadence", so the new entry holds nothing but the event's RSSI.
  EXPECT_TRUE(deliver(RssiEvent{.peripheral = "cadence", .rssi = -71}).empty());
  EXPECT_EQ(scanner.seen.at("cadence"), (SeenDevice{.services = {}, .name = std::nullopt, .rssi = -71}));

  // The adapter does not know this device: the remembered RSSI stands.
  const auto reports = deliver(ServiceDataEvent{.peripheral = "cadence", .data = {}});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].rssi, -71);
  EXPECT_EQ(reports[0].name, std::nullopt);

  // The platform's own RSSI, when it gives one, wins over the event's.
  EXPECT_TRUE(deliver(RssiEvent{.peripheral = "bike", .rssi = -40}).empty());
  EXPECT_EQ(deliver(ServiceDataEvent{.peripheral = "bike", .data = {}}).at(0).rssi, -60);
  // With no RSSI from the adapter, a refresh leaves the remembered one alone, so the event's -40
  // replaces -60 and reaches the report.
  bike().rssi.reset();
  EXPECT_TRUE(deliver(RssiEvent{.peripheral = "bike", .rssi = -40}).empty());
  EXPECT_EQ(deliver(ServiceDataEvent{.peripheral = "bike", .data = {}}).at(0).rssi, -40);
}

TEST_F(ScannerTest, RememberedValuesStayWhenThePlatformStopsGivingThem) {
  const ServiceDataEvent event{.peripheral = "bike", .data = {}};
  ASSERT_EQ(deliver(event).at(0).name, "Bike");

  // The advertisement name the adapter still gives goes before the remembered local name; memory
  // is used only when both names are gone.
  bike().local_name.reset();
  EXPECT_EQ(deliver(event).at(0).name, "Bike ad");

  bike().advertisement_name.reset();
  bike().rssi.reset();
  // An empty service list counts as not given, like an absent name, so it does not wipe the
  // remembered list.
  bike().services.clear();
  const auto kept = deliver(event).at(0);
  EXPECT_EQ(kept.name, "Bike ad");
  EXPECT_EQ(kept.rssi, -60);
  EXPECT_EQ(kept.services, (std::vector<std::string>{"1826", "180d"}));

  // A list that is not empty replaces the remembered one and is not merged with it: only 1818 is
  // left.
  bike().services = {on_base("1818")};
  EXPECT_EQ(deliver(event).at(0).services, (std::vector<std::string>{"1818"}));
}

TEST_F(ScannerTest, FailedOrEmptyPropertiesLeaveTheRememberedEntry) {
  ASSERT_EQ(deliver(ServiceDataEvent{.peripheral = "bike", .data = {}}).size(), 1u);
  const SeenDevice remembered = scanner.seen.at("bike");

  // These values differ from the remembered ones, so anything taken from them despite the error
  // would show in the comparison.
  bike() = PeripheralProperties{.local_name = "Other", .advertisement_name = {}, .rssi = -1, .services = {"1"}};
  central.properties_error = "org.bluez.Error.Failed";
  EXPECT_EQ(scanner.refresh("bike"), remembered);

  // Now the read succeeds but yields no properties, which must keep the entry just as the error
  // did.
  central.properties_error.reset();
  central.known.front().properties.reset();
  EXPECT_EQ(scanner.refresh("bike"), remembered);
  EXPECT_EQ(scanner.seen.at("bike"), remembered);
}

TEST_F(ScannerTest, EventsOfTheConnectionAreIgnored) {
  const CentralEvent events[] = {
      NotificationEvent{.peripheral = "bike", .characteristic = on_base("2a37"), .value = {0x00, 0x50}},
      DisconnectedEvent{.peripheral = "bike"},
      EventsEndedEvent{},
  };
  // Drops the calls logged by the start, so the last check sees only what these events cause.
  central.calls.clear();
  for (const auto& event : events) EXPECT_TRUE(deliver(event).empty()) << event.index();
  EXPECT_TRUE(scanner.seen.empty());
  EXPECT_TRUE(central.calls.empty());
}

TEST_F(ScannerTest, ReportsComeOutOldestFirst) {
  // The events are taken without draining in between, so reports of several events wait together:
  // one for the services, two for the manufacturer data, one for the service data.
  scanner.take(ServicesEvent{.peripheral = "bike", .services = {on_base("1826")}});
  scanner.take(ManufacturerDataEvent{.peripheral = "bike", .data = {{0x0001, {0xaa}}, {0x0002, {0xbb}}}});
  scanner.take(ServiceDataEvent{.peripheral = "bike", .data = {}});
  EXPECT_EQ(scanner.next()->services, (std::vector<std::string>{"1826"}));
  EXPECT_EQ(scanner.next()->mfr, (Bytes{0x01, 0x00, 0xaa}));
  EXPECT_EQ(scanner.next()->mfr, (Bytes{0x02, 0x00, 0xbb}));
  EXPECT_TRUE(scanner.next()->mfr.empty());
  EXPECT_EQ(scanner.next(), std::nullopt);
}

TEST(ScannerStart, ScansOnTheFirstAdapter) {
  FakeCentral central;
  // The names are out of alphabetical order to show that the first one listed is used, not the
  // lowest.
  central.adapter_names = std::vector<std::string>{"hci1", "hci0"};
  const auto scanner = Scanner::start(central);
  ASSERT_TRUE(scanner) << scanner.error();
  EXPECT_EQ(scanner->adapter, "hci1");
  EXPECT_EQ(central.calls, (std::vector<std::string>{"adapters", "listen hci1", "start_scan hci1"}));
  EXPECT_TRUE(central.scanning);
}

struct StartFailure {
  std::string_view name;
  void (*script)(FakeCentral&);
  std::string want;
  // The log expected of the fake, up to the last call made; a failing call is logged too, so the
  // list also proves that nothing was tried after it.
  std::vector<std::string> calls;
};

TEST(ScannerStart, StopsAtTheFirstFailure) {
  const StartFailure cases[] = {
      {"adapters fail", [](FakeCentral& c) { c.adapter_names = std::unexpected("no daemon"); }, "Bluetooth: no daemon",
       {"adapters"}},
      {"no adapter", [](FakeCentral& c) { c.adapter_names = std::vector<std::string>{}; },
       "this computer has no Bluetooth adapter", {"adapters"}},
      {"listen fails", [](FakeCentral& c) { c.listen_error = "not permitted"; }, "Bluetooth: not permitted",
       {"adapters", "listen hci0"}},
      {"scan fails", [](FakeCentral& c) { c.start_scan_error = "org.bluez.Error.NotReady"; },
       "could not start scanning (is Bluetooth on, and is this program allowed to use it?): "
       "org.bluez.Error.NotReady",
       {"adapters", "listen hci0", "start_scan hci0"}},
  };
  for (const auto& c : cases) {
    FakeCentral central;
    // The fake has to be scripted before the start, and a new one for each case keeps the call
    // logs apart.
    c.script(central);
    const auto scanner = Scanner::start(central);
    ASSERT_FALSE(scanner) << c.name;
    EXPECT_EQ(scanner.error(), c.want) << c.name;
    EXPECT_EQ(central.calls, c.calls) << c.name;
    EXPECT_FALSE(central.scanning) << c.name;
  }
}

}  // namespace
}  // namespace ivra::ble
