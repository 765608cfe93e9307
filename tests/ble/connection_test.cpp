/*
 * Runs connect() and the connection's write() against a FakeCentral that logs platform calls in
 * order, then checks the log, the returned data and the error texts. connect() takes a started
 * scanner, looks the device up, stops the scan, connects, lists services, and then reads and
 * subscribes characteristic by characteristic. Writing lists the services again each time and
 * picks the write kind from the flags found. Logs are cleared before the step under test, so
 * expected call lists hold that step alone.
 */
#include "ble/connection.hpp"

#include <gtest/gtest.h>

#include "ble/fake_central.hpp"

namespace ivra::ble {
namespace {

using Calls = std::vector<std::string>;

// Keeps the case of its argument, so on_base("180D") has a capital D; tests use this to play a
// platform that reports capitals.
std::string on_base(std::string_view short16) { return "0000" + std::string(short16) + "-0000-1000-8000-00805f9b34fb"; }

// Spelled in capitals as the fake platform reports it; the connection's table shows the same UUID
// in lower case.
const std::string nus_rx = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";

Characteristic characteristic(const std::string& uuid, std::uint8_t properties) {
  return {.uuid = uuid, .properties = properties, .handle = "/dev/" + uuid};
}

// A trainer with a heart-rate service (measurement notifies, body sensor
// location reads) and a fitness-machine service (feature reads, control
// point writes and indicates, status reads and notifies), plus a vendor
// service; the scanner is running when each test starts.
struct ConnectionTest : testing::Test {
  // Must be declared before scanner, whose initializer calls start() and fills and uses this
  // member.
  FakeCentral central;
  Scanner scanner = start();

  Scanner start() {
    central.known = {
        {.id = "other", .properties = std::nullopt, .services = {}},
        {.id = "trainer",
         .properties = std::nullopt,
         .services = {
             {.uuid = on_base("180D"),
              .characteristics = {characteristic(on_base("2a37"), Property::notify),
                                  characteristic(on_base("2a38"), Property::read)}},
             {.uuid = on_base("1826"),
              .characteristics = {characteristic(on_base("2acc"), Property::read),
                                  characteristic(on_base("2ad9"), Property::write | Property::indicate),
                                  characteristic(on_base("2ada"), Property::read | Property::notify)}},
             {.uuid = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E",
              .characteristics = {characteristic(nus_rx, Property::write_without_response)}},
         }},
    };
    // Keyed by the full UUID exactly as the characteristic carries it, as are the read and
    // subscribe errors set in later tests.
    central.values = {{on_base("2a38"), {0x01}}, {on_base("2acc"), {0x02, 0x40}}, {on_base("2ada"), {0x04}}};
    auto started = Scanner::start(central);
    // ASSERT macros cannot be used in a function that returns a value; an exception raised while
    // the fixture is built fails the test instead.
    if (!started) throw std::runtime_error(started.error());
    // Drops whatever starting the scan logged, so that call lists begin with connect().
    central.calls.clear();
    return std::move(*started);
  }

  // Relies on the trainer being the last entry in known. The reference lets a test change what the
  // platform lists after the connection is made.
  std::vector<Service>& trainer_services() { return central.known.back().services; }
};

TEST_F(ConnectionTest, StopsScanningThenReadsAndSubscribesInDiscoveryOrder) {
  const auto connection = connect(scanner, "trainer");
  ASSERT_TRUE(connection) << connection.error();

  // Within one characteristic the read comes before the subscription, as 2ada shows with both.
  // Indicate alone is enough to subscribe, so 2ad9 is subscribed, and it is not read because it
  // lacks the read flag.
  const Calls want_calls = {
      "peripherals hci0",
      "stop_scan hci0",
      "connect trainer",
      "services trainer",
      "subscribe " + on_base("2a37"),
      "read " + on_base("2a38"),
      "read " + on_base("2acc"),
      "subscribe " + on_base("2ad9"),
      "read " + on_base("2ada"),
      "subscribe " + on_base("2ada"),
  };
  EXPECT_EQ(central.calls, want_calls);
  EXPECT_FALSE(central.scanning);

  EXPECT_EQ(connection->peripheral, "trainer");
  // UUIDs on the Bluetooth base shrink to four lower-case digits:
  // 0000180D-0000-1000-8000-00805f9b34fb becomes 180d. Others keep their full length and are only
  // lowered.
  const std::vector<GattService> want_gatt = {
      {.uuid = "180d",
       .characteristics = {{.uuid = "2a37", .properties = {"notify"}}, {.uuid = "2a38", .properties = {"read"}}}},
      {.uuid = "1826",
       .characteristics = {{.uuid = "2acc", .properties = {"read"}},
                           {.uuid = "2ad9", .properties = {"write", "indicate"}},
                           {.uuid = "2ada", .properties = {"read", "notify"}}}},
      {.uuid = "6e400001-b5a3-f393-e0a9-e50e24dcca9e",
       .characteristics = {{.uuid = "6e400002-b5a3-f393-e0a9-e50e24dcca9e",
                            .properties = {"write_without_response"}}}},
  };
  EXPECT_EQ(connection->gatt, want_gatt);
  const std::vector<std::pair<std::string, Bytes>> want_reads = {
      {"2a38", {0x01}}, {"2acc", {0x02, 0x40}}, {"2ada", {0x04}}};
  EXPECT_EQ(connection->reads, want_reads);
  EXPECT_EQ(connection->subscribed, (std::vector<std::string>{"2a37", "2ad9", "2ada"}));
}

TEST_F(ConnectionTest, FailedReadsAndSubscriptionsAreLeftOut) {
  // 2acc comes before 2ada, so the later read succeeding shows that one failure does not end the
  // pass; the same holds for 2a37 and the subscriptions after it.
  central.read_errors[on_base("2acc")] = "org.bluez.Error.NotPermitted";
  central.subscribe_errors[on_base("2a37")] = "org.bluez.Error.NotSupported";
  const auto connection = connect(scanner, "trainer");
  ASSERT_TRUE(connection) << connection.error();
  const std::vector<std::pair<std::string, Bytes>> want_reads = {{"2a38", {0x01}}, {"2ada", {0x04}}};
  EXPECT_EQ(connection->reads, want_reads);
  EXPECT_EQ(connection->subscribed, (std::vector<std::string>{"2ad9", "2ada"}));
  // Both still appear in the table.
  EXPECT_EQ(connection->gatt.at(0).characteristics.at(0).uuid, "2a37");
  EXPECT_EQ(connection->gatt.at(1).characteristics.at(0).uuid, "2acc");
}

TEST(PropertyNames, FixedOrderOfTheSetBits) {
  // The order of the names is fixed and independent of how the bits are combined: notify with
  // write_without_response still lists the write first.
  const std::pair<std::uint8_t, std::vector<std::string>> cases[] = {
      {0x00, {}},
      {0xff, {"read", "write", "write_without_response", "notify", "indicate"}},
      {Property::read | Property::indicate, {"read", "indicate"}},
      {Property::notify | Property::write_without_response, {"write_without_response", "notify"}},
      // Broadcast, signed writes and extended properties are not shown.
      {0x01 | 0x40 | 0x80, {}},
  };
  // The cast makes the label print a number; a std::uint8_t would be streamed as a character.
  for (const auto& [bits, want] : cases) EXPECT_EQ(property_names(bits), want) << int(bits);
}

struct ConnectFailure {
  std::string_view name;
  std::string id;
  // Applied to the fake before the scanner starts, so a scripted error must not be one that makes
  // Scanner::start fail. A plain function pointer suffices because the lambdas capture nothing.
  void (*script)(FakeCentral&);
  std::string want;
  Calls calls;
};

TEST(ConnectFailures, StopTheScanAndSayWhy) {
  // The scan is stopped even when the lookup failed or found nothing. The first failure is the one
  // reported: errors from stopping the scan or from disconnecting never replace it.
  const ConnectFailure cases[] = {
      {"peripherals fail", "trainer", [](FakeCentral& c) { c.peripherals_error = "adapter gone"; },
       "Bluetooth: adapter gone", {"peripherals hci0", "stop_scan hci0"}},
      {"unknown device", "bike", [](FakeCentral&) {}, "the device is no longer known",
       {"peripherals hci0", "stop_scan hci0"}},
      {"ids match exactly", "TRAINER", [](FakeCentral&) {}, "the device is no longer known",
       {"peripherals hci0", "stop_scan hci0"}},
      {"unknown device, stop fails too", "bike", [](FakeCentral& c) { c.stop_scan_error = "not scanning"; },
       "the device is no longer known", {"peripherals hci0", "stop_scan hci0"}},
      // Once a connect was asked for, a failure lets the device go: the
      // link may be up even though the connect failed.
      {"connect fails", "trainer", [](FakeCentral& c) { c.connect_error = "page timeout"; },
       "could not connect: page timeout",
       {"peripherals hci0", "stop_scan hci0", "connect trainer", "disconnect trainer"}},
      {"services fail", "trainer", [](FakeCentral& c) { c.services_error = "not connected"; },
       "could not list the services: not connected",
       {"peripherals hci0", "stop_scan hci0", "connect trainer", "services trainer", "disconnect trainer"}},
      {"services fail, disconnect fails too", "trainer",
       [](FakeCentral& c) {
         // Both calls fail, yet the expected text names only the services error, and the
         // disconnect is still attempted.
         c.services_error = "not connected";
         c.disconnect_error = "not connected either";
       },
       "could not list the services: not connected",
       {"peripherals hci0", "stop_scan hci0", "connect trainer", "services trainer", "disconnect trainer"}},
  };
  for (const auto& c : cases) {
    // Built per case instead of using the fixture, whose scanner is already running before a test
    // body could script anything.
    FakeCentral central;
    central.known = {{.id = "trainer", .properties = std::nullopt, .services = {}}};
    c.script(central);
    auto scanner = Scanner::start(central);
    ASSERT_TRUE(scanner) << scanner.error();
    central.calls.clear();
    const auto connection = connect(*scanner, c.id);
    // Has to end the test if a connection was made, because error() may only be called on a result
    // that holds no value.
    ASSERT_FALSE(connection) << c.name;
    EXPECT_EQ(connection.error(), c.want) << c.name;
    EXPECT_EQ(central.calls, c.calls) << c.name;
  }
}

TEST_F(ConnectionTest, AFailedStopDoesNotPreventTheConnection) {
  central.stop_scan_error = "org.bluez.Error.Failed";
  const auto connection = connect(scanner, "trainer");
  ASSERT_TRUE(connection) << connection.error();
  // The three are 2a37, 2ad9 and 2ada, the same as after a clean stop.
  EXPECT_EQ(connection->subscribed.size(), 3u);
}

struct WriteCase {
  std::uint8_t properties;
  // Absent means the caller states no preference and the flags decide.
  std::optional<bool> with_response;
  std::expected<std::string_view, std::string_view> want;  // the kind written, or the failure
};

// The request matters only when both kinds are available; otherwise the single supported kind is
// used even against the request. With both flags, no preference means with_response.
TEST_F(ConnectionTest, WriteKindFollowsTheRequestAndTheFlags) {
  const std::uint8_t ack = Property::write;
  const std::uint8_t no_ack = Property::write_without_response;
  const std::uint8_t both = ack | no_ack;
  // The views point to string literals, so they outlive the table.
  const auto cannot = std::unexpected(std::string_view("characteristic 2a39 cannot be written"));
  const WriteCase cases[] = {
      {ack, std::nullopt, "with_response"},
      {ack, true, "with_response"},
      {ack, false, "with_response"},
      {no_ack, std::nullopt, "without_response"},
      {no_ack, true, "without_response"},
      {no_ack, false, "without_response"},
      {both, std::nullopt, "with_response"},
      {both, true, "with_response"},
      {both, false, "without_response"},
      {Property::read | Property::notify, std::nullopt, cannot},
      {0, false, cannot},
  };
  auto connection = connect(scanner, "trainer");
  ASSERT_TRUE(connection) << connection.error();
  for (const auto& c : cases) {
    // Written through the platform's current list: the characteristic is
    // added after the connection was made.
    trainer_services().back().characteristics = {characteristic(on_base("2A39"), c.properties)};
    central.calls.clear();
    const auto written = connection->write(central, "2a39", {0x05, 0xff}, c.with_response);
    const std::string label = std::to_string(c.properties) + " " +
                              (c.with_response ? (*c.with_response ? "true" : "false") : "absent");
    if (c.want) {
      ASSERT_TRUE(written) << label << ": " << written.error();
      // The fake logs the payload as hex followed by the kind, so {0x05, 0xff} appears as 05ff.
      // Only the last call is compared because the service listing precedes it.
      EXPECT_EQ(central.calls.back(), "write " + on_base("2A39") + " 05ff " + std::string(*c.want)) << label;
    } else {
      ASSERT_FALSE(written) << label;
      EXPECT_EQ(written.error(), c.want.error()) << label;
      // The refusal comes after the lookup and before any write reaches the platform.
      EXPECT_EQ(central.calls, Calls{"services trainer"}) << label;
    }
  }
}

TEST_F(ConnectionTest, WriteFindsTheCharacteristicByShortOrFullLowerCaseUuid) {
  auto connection = connect(scanner, "trainer");
  ASSERT_TRUE(connection) << connection.error();
  // The platform's UUID is lowered for the comparison but the request is taken as given, so
  // capitals find nothing, not even nus_rx in the platform's own spelling. 180d fails because it
  // names a service. The error repeats the request unchanged, which leaves a trailing space for
  // the empty one.
  const std::pair<std::string, std::expected<std::string, std::string>> cases[] = {
      {"2ad9", on_base("2ad9")},
      {on_base("2ad9"), on_base("2ad9")},
      {"6e400002-b5a3-f393-e0a9-e50e24dcca9e", nus_rx},
      {"2AD9", std::unexpected("the device has no characteristic 2AD9")},
      {"00002AD9-0000-1000-8000-00805F9B34FB",
       std::unexpected("the device has no characteristic 00002AD9-0000-1000-8000-00805F9B34FB")},
      {nus_rx, std::unexpected("the device has no characteristic " + nus_rx)},
      {"180d", std::unexpected("the device has no characteristic 180d")},
      {"", std::unexpected("the device has no characteristic ")},
  };
  for (const auto& [chr, want] : cases) {
    central.calls.clear();
    const auto written = connection->write(central, chr, {0x00}, std::nullopt);
    if (want) {
      ASSERT_TRUE(written) << chr << ": " << written.error();
      // The payload is followed by a space and the kind, which this test leaves unchecked.
      EXPECT_TRUE(central.calls.back().starts_with("write " + *want + " 00 ")) << central.calls.back();
    } else {
      ASSERT_FALSE(written) << chr;
      EXPECT_EQ(written.error(), want.error());
    }
  }
}

TEST_F(ConnectionTest, WriteTakesTheFirstMatchingCharacteristic) {
  auto connection = connect(scanner, "trainer");
  ASSERT_TRUE(connection) << connection.error();
  // The same characteristic in two services, writable differently: the
  // first one decides the kind.
  trainer_services().at(0).characteristics.push_back(characteristic(on_base("2a99"), Property::write));
  trainer_services().at(1).characteristics.push_back(
      characteristic(on_base("2a99"), Property::write_without_response));
  // Asks for no response. The second copy could grant that, but the first supports only
  // acknowledged writes, so the result is with_response; the search does not go on for a better
  // match.
  ASSERT_TRUE(connection->write(central, "2a99", {0x01}, false));
  EXPECT_EQ(central.calls.back(), "write " + on_base("2a99") + " 01 with_response");
}

TEST_F(ConnectionTest, WriteFailures) {
  auto connection = connect(scanner, "trainer");
  ASSERT_TRUE(connection) << connection.error();

  central.write_error = "org.bluez.Error.InProgress";
  // 2ad9 is writable, so the failure can only come from the platform's write, whose text is passed
  // on behind a prefix.
  EXPECT_EQ(connection->write(central, "2ad9", {0x00}, true).error(), "write failed: org.bluez.Error.InProgress");

  // A device whose services cannot be listed has none to write to.
  central.services_error = "not connected";
  // write_error is still set, yet the message is about the characteristic: the lookup fails before
  // a write is tried, and the listing error itself is not passed on.
  EXPECT_EQ(connection->write(central, "2ad9", {0x00}, true).error(), "the device has no characteristic 2ad9");
}

}  // namespace
}  // namespace ivra::ble
