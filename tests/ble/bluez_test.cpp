// The BlueZ backend against the fake BlueZ (tests/support/fake_bluez.py) on
// a private bus: each test starts its own dbus-daemon and fake.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "ble/bluez_central.hpp"
#include "ble/connection.hpp"
#include "ble/scanner.hpp"
#include "support/fake_bluez_session.hpp"

namespace ivra::ble {
namespace {

using namespace std::chrono_literals;
using testing::FakeBluezSession;

// The ids written out in the tests are derived from this address and the device's, so changing it
// changes every id expected for hci0.
const std::string adapter_address = "00:1A:7D:DA:71:13";
const std::string hr_service = "0000180d-0000-1000-8000-00805f9b34fb";
const std::string hr_measurement = "00002a37-0000-1000-8000-00805f9b34fb";

// What the sink received, in order, for the test thread to wait on.
class Events {
 public:
  // The sink may be called on another thread than the test's, so the queue is touched only under
  // the lock.
  void push(CentralEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    arrived_.notify_all();
  }

  // The events up to and including the first that `last` accepts; fails
  // the test when none comes within `timeout`.
  std::vector<CentralEvent> until(const std::function<bool(const CentralEvent&)>& last,
                                  std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    std::vector<CentralEvent> taken;
    // One deadline for the whole call: events that do not match do not start the time again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (!events_.empty()) {
        taken.push_back(std::move(events_.front()));
        events_.pop_front();
        // What came after the match stays queued for the next call, so successive waits neither
        // lose nor repeat events.
        if (last(taken.back())) return taken;
      }
      // The queue is looked at again after a timeout, since an event may have slipped in just at
      // the deadline; it is then still taken. A spurious wake-up merely goes round the loop.
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty()) {
        ADD_FAILURE() << "the awaited event did not come; " << taken.size() << " others did";
        return taken;
      }
    }
  }

  // The first event of type T (others before it are dropped).
  template <class T>
  std::optional<T> next(std::chrono::milliseconds timeout = 5s) {
    // After a timeout until() returns the events it drained, or none, so the last one has to be
    // checked before it is taken as a T.
    auto taken = until([](const CentralEvent& e) { return std::holds_alternative<T>(e); }, timeout);
    if (taken.empty() || !std::holds_alternative<T>(taken.back())) return std::nullopt;
    return std::get<T>(taken.back());
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<CentralEvent> events_;
};

// Copies of the events of type T, in the order they came; used to count one kind within what
// until() returned.
template <class T>
std::vector<T> of_type(const std::vector<CentralEvent>& events) {
  std::vector<T> out;
  for (const CentralEvent& event : events) {
    if (const T* e = std::get_if<T>(&event)) out.push_back(*e);
  }
  return out;
}

// Takes over the reply and gives the object path in it, or an empty text for a null reply. The
// "&o" format lends a pointer into the reply, so the path is copied before the reply is released.
std::string path_of(GVariant* reply) {
  if (reply == nullptr) return "";
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string out = path;
  g_variant_unref(reply);
  return out;
}

// Releases a reply whose content does not matter; null, from a call that failed, is accepted.
void drop(GVariant* reply) {
  if (reply != nullptr) g_variant_unref(reply);
}

// Gives each test a session, a connection to its bus and a central on that connection, whose
// events go to `events`. The helpers drive the fake through session.control(), while the tests
// look at what the central makes of it. Derived fixtures change only how the session starts.
class BluezTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without what the fake needs the test is skipped with the reason, not failed.
    if (auto why = FakeBluezSession::missing()) GTEST_SKIP() << *why;
    if (auto failed = start_session()) FAIL() << *failed;
    connection = session.connect();
    ASSERT_NE(connection, nullptr);
    // The second is how long a connect waits for the services; it shows as "1000 ms" in the errors
    // expected below.
    central = std::make_unique<BluezCentral>(connection, 1s);
    central->subscribe([this](CentralEvent event) { events.push(std::move(event)); });
  }

  void TearDown() override {
    // GoogleTest calls this even when SetUp failed or skipped, so central and connection may both
    // be null. The central goes first: it works on the connection, and its sink pushes into
    // `events`, which as a later member would otherwise be destroyed before it.
    central.reset();
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }

  // Returns nothing on success and otherwise the reason, which SetUp reports as the failure.
  virtual std::optional<std::string> start_session() { return session.start(); }

  std::string add_adapter(const char* name = "hci0", const std::string& address = adapter_address) {
    return path_of(session.control("AddAdapter", g_variant_new("(ss)", name, address.c_str())));
  }

  // A device of `adapter`, named when `name` is given.
  std::string add_device(const std::string& adapter, const std::string& address,
                         std::optional<std::string> name = std::nullopt, bool resolves = true) {
    // Lives on the stack and needs no clearing: g_variant_new ends the builder when it reads the
    // a{sv} part of its format.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    if (name) g_variant_builder_add(&options, "{sv}", "Name", g_variant_new_string(name->c_str()));
    // With false the fake connects the device but leaves ServicesResolved unset, which is how the
    // tests reach the timeout in connect.
    g_variant_builder_add(&options, "{sv}", "ResolveServices", g_variant_new_boolean(resolves));
    return path_of(
        session.control("AddDevice", g_variant_new("(osa{sv})", adapter.c_str(), address.c_str(), &options)));
  }

  // Advertises `properties` (GVariant text of an a{sv}).
  void advertise(const std::string& device, const char* properties) {
    // The text is read as a GVariant format string, so a "%" in it would ask for an argument. The
    // new value is floating and is taken over by the tuple it is put into.
    GVariant* value = g_variant_new_parsed(properties);
    drop(session.control("Advertise", g_variant_new("(o@a{sv})", device.c_str(), value)));
  }

  std::string add_service(const std::string& device, const std::string& uuid, std::uint16_t handle) {
    return path_of(session.control("AddService", g_variant_new("(osq)", device.c_str(), uuid.c_str(), handle)));
  }

  std::string add_characteristic(const std::string& service, const std::string& uuid,
                                 std::vector<const char*> flags, std::uint16_t handle, const Bytes& value = {}) {
    // The "^as" format reads the flags up to a null pointer. The vector is a parameter by value,
    // so the caller's list is not changed.
    flags.push_back(nullptr);
    return path_of(session.control("AddCharacteristic",
                                   g_variant_new("(os^as@ayq)", service.c_str(), uuid.c_str(), flags.data(),
                                                 testing::byte_array(value), handle)));
  }

  void notify(const std::string& characteristic, const Bytes& value) {
    drop(session.control("Notify", g_variant_new("(o@ay)", characteristic.c_str(), testing::byte_array(value))));
  }

  // A property that cannot be read counts as false, the same as one that is not set.
  bool device_flag(const std::string& device, const char* name) {
    GVariant* value = session.property(device, "org.bluez.Device1", name);
    if (value == nullptr) return false;
    const bool flag = g_variant_get_boolean(value);
    g_variant_unref(value);
    return flag;
  }

  // A connected device with one heart-rate service: its id and the
  // measurement characteristic as the central reports it.
  std::pair<std::string, Characteristic> connected_strap() {
    const std::string adapter = add_adapter();
    const std::string device = add_device(adapter, "C0:FF:EE:00:00:02", "Strap");
    const std::string service = add_service(device, hr_service, 0x10);
    add_characteristic(service, hr_measurement, {"notify", "read"}, 0x11, {0x00, 0x3c});
    add_characteristic(service, "00002a39-0000-1000-8000-00805f9b34fb", {"write", "write-without-response"}, 0x13);
    const auto ids = central->peripherals(adapter);
    EXPECT_TRUE(ids && ids->size() == 1);
    if (!ids || ids->empty()) return {};
    EXPECT_TRUE(central->connect(ids->front()));
    const auto services = central->services(ids->front());
    EXPECT_TRUE(services && services->size() == 1 && services->front().characteristics.size() == 2);
    if (!services || services->empty() || services->front().characteristics.empty()) return {};
    strap_device = device;
    // Characteristics come in handle order, so index 0 is the measurement at 0x11 and index 1 the
    // control point at 0x13.
    return {ids->front(), services->front().characteristics[0]};
  }

  FakeBluezSession session;
  GDBusConnection* connection = nullptr;
  std::unique_ptr<BluezCentral> central;
  Events events;
  std::string strap_device;  // the fake's object for connected_strap()'s device
};

TEST_F(BluezTest, AdaptersAreSortedByPathAndNoneIsAnEmptyList) {
  const auto none = central->adapters();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // Added in reverse, so that the order expected below cannot be merely the order of arrival.
  add_adapter("hci1", "00:1A:7D:DA:71:14");
  add_adapter("hci0");
  const auto two = central->adapters();
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (std::vector<std::string>{"/org/bluez/hci0", "/org/bluez/hci1"}));
}

// Expected ids computed apart from this code (Python's uuid.uuid5).
TEST_F(BluezTest, DeviceIdsComeFromTheAdapterAndDeviceAddresses) {
  const std::string hci0 = add_adapter();
  const std::string hci1 = add_adapter("hci1", "00:1A:7D:DA:71:14");
  // The device ending in 02 is added before 01, yet 01 is expected first. That is not the order of
  // the ids either, as "3ab" would sort before "3ca".
  add_device(hci0, "C0:FF:EE:00:00:02");
  add_device(hci0, "C0:FF:EE:00:00:01");
  add_device(hci1, "C0:FF:EE:00:00:01");

  const auto on_hci0 = central->peripherals(hci0);
  ASSERT_TRUE(on_hci0) << on_hci0.error();
  EXPECT_EQ(*on_hci0, (std::vector<std::string>{"3ca90a29-9416-5108-892b-6b0ab8cbf8e2",
                                                "3abe4e8c-f688-5ab8-bbe5-5aeff11308c1"}));
  const auto on_hci1 = central->peripherals(hci1);
  ASSERT_TRUE(on_hci1) << on_hci1.error();
  // The same device address as the first on hci0, but another id, because the adapter's address is
  // part of it.
  EXPECT_EQ(*on_hci1, std::vector<std::string>{"6f04e045-e98b-5e8c-a398-01e9019bb438"});

  // A device is known through its own adapter only.
  const auto elsewhere = central->properties(hci1, "3abe4e8c-f688-5ab8-bbe5-5aeff11308c1");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  // A device that is not known is a success holding nothing; an error is kept for a question that
  // could not be asked.
  EXPECT_EQ(*elsewhere, std::nullopt);
}

TEST_F(BluezTest, LocalNameIsTheDevicesNameNeverItsAlias) {
  const std::string adapter = add_adapter();
  const std::string unnamed = add_device(adapter, "C0:FF:EE:00:00:01");
  add_device(adapter, "C0:FF:EE:00:00:02", "Ivra Strap");
  advertise(unnamed, "{'RSSI': <int16 -48>, 'UUIDs': <['0000180d-0000-1000-8000-00805f9b34fb']>}");

  // Shows first that the fake does offer an alias, made from the address. Without this the missing
  // local name below would prove nothing.
  GVariant* alias = session.property(unnamed, "org.bluez.Device1", "Alias");
  ASSERT_NE(alias, nullptr);
  EXPECT_STREQ(g_variant_get_string(alias, nullptr), "C0-FF-EE-00-00-01");
  g_variant_unref(alias);

  const auto first = central->properties(adapter, "3ca90a29-9416-5108-892b-6b0ab8cbf8e2");
  ASSERT_TRUE(first && first->has_value());
  // With no Name property the name stays unset, even though the alias could have filled it.
  EXPECT_EQ((*first)->local_name, std::nullopt);
  EXPECT_EQ((*first)->advertisement_name, std::nullopt);
  EXPECT_EQ((*first)->rssi, -48);
  EXPECT_EQ((*first)->services, std::vector<std::string>{hr_service});

  const auto second = central->properties(adapter, "3abe4e8c-f688-5ab8-bbe5-5aeff11308c1");
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->local_name, "Ivra Strap");
}

TEST_F(BluezTest, AdvertisementsBecomeEventsOfTheListenedAdapter) {
  const std::string adapter = add_adapter();
  const std::string other_adapter = add_adapter("hci1", "00:1A:7D:DA:71:14");
  // Listening starts before any device exists, so nothing here can rest on a list of devices read
  // earlier.
  ASSERT_TRUE(central->listen(adapter));
  // Added after listening: the central learns the device from its arrival.
  const std::string device = add_device(adapter, "C0:FF:EE:00:00:01");
  // On the adapter that is not listened to; its strength of -99 is used by no other device, so a
  // stray event can be told by it.
  const std::string stranger = add_device(other_adapter, "C0:FF:EE:00:00:09");
  const std::string sentinel = add_device(adapter, "C0:FF:EE:00:00:02");
  const std::string id = "3ca90a29-9416-5108-892b-6b0ab8cbf8e2";
  const std::string sentinel_id = "3abe4e8c-f688-5ab8-bbe5-5aeff11308c1";

  struct Case {
    const char* name;
    const char* advert;
    // Ordered by company number: the last row sends 0x0102 before 0x0059 and expects 0x0059 first.
    // An empty map still makes an event, with no entries, while an advertisement without the
    // property makes none.
    std::vector<std::pair<std::uint16_t, Bytes>> manufacturer_data;  // of the one ManufacturerDataEvent
    bool has_manufacturer_data;
  };
  const Case cases[] = {
      {"no manufacturer data", "{'RSSI': <int16 -60>}", {}, false},
      {"no company", "{'ManufacturerData': <@a{qv} {}>}", {}, true},
      {"one company", "{'ManufacturerData': <{uint16 0xffff: <[byte 0x49, 0x76]>}>}", {{0xffff, {0x49, 0x76}}}, true},
      {"two companies", "{'ManufacturerData': <{uint16 0x0102: <[byte 0x02]>, uint16 0x0059: <[byte 0x01]>}>}",
       {{0x0059, {0x01}}, {0x0102, {0x02}}}, true},
  };
  // The sentinel advertises last in each round. Once its event is here, all that the other two
  // caused has come as well, so an absent event can be checked without waiting for a timeout.
  for (const Case& c : cases) {
    advertise(stranger, "{'RSSI': <int16 -99>}");
    advertise(device, c.advert);
    advertise(sentinel, "{'RSSI': <int16 -1>}");
    const auto got = events.until([&](const CentralEvent& e) {
      const auto* rssi = std::get_if<RssiEvent>(&e);
      return rssi != nullptr && rssi->peripheral == sentinel_id;
    });
    // The stranger's advertisement was sent before the sentinel's, so it would be in this batch if
    // it were passed on.
    for (const RssiEvent& rssi : of_type<RssiEvent>(got)) EXPECT_NE(rssi.rssi, -99) << c.name;
    const auto data = of_type<ManufacturerDataEvent>(got);
    ASSERT_EQ(data.size(), c.has_manufacturer_data ? 1u : 0u) << c.name;
    if (c.has_manufacturer_data) {
      EXPECT_EQ(data[0].peripheral, id) << c.name;
      EXPECT_EQ(data[0].data, c.manufacturer_data) << c.name;
    }
  }

  // Everything at once, in the fixed order; a value of the wrong type is left out.
  advertise(device,
            "{'UUIDs': <['0000180d-0000-1000-8000-00805f9b34fb']>, 'ServiceData': <{'0000180d-0000-1000-8000-"
            "00805f9b34fb': <[byte 0x2a]>}>, 'ManufacturerData': <{uint16 7: <[byte 0x07]>}>, 'RSSI': <int16 -52>}");
  // A text where a number belongs makes no RssiEvent, but the empty UUIDs list next to it still
  // makes a ServicesEvent, which the wait below uses as its end.
  advertise(device, "{'RSSI': <'strong'>, 'UUIDs': <@as []>}");
  const auto got = events.until([](const CentralEvent& e) {
    const auto* services = std::get_if<ServicesEvent>(&e);
    return services != nullptr && services->services.empty();
  });
  // Four events from the first advertisement and one from the second; a sixth would mean the badly
  // typed strength got through.
  ASSERT_EQ(got.size(), 5u);
  // The order is strength, manufacturer data, service data, services, though the advertisement
  // names them the other way round.
  EXPECT_EQ(std::get<RssiEvent>(got[0]).rssi, -52);
  EXPECT_EQ(std::get<ManufacturerDataEvent>(got[1]).data, (std::vector<std::pair<std::uint16_t, Bytes>>{{7, {7}}}));
  EXPECT_EQ(std::get<ServiceDataEvent>(got[2]).data, (std::vector<std::pair<std::string, Bytes>>{{hr_service, {42}}}));
  EXPECT_EQ(std::get<ServicesEvent>(got[3]).services, std::vector<std::string>{hr_service});
  EXPECT_EQ(std::get<ServicesEvent>(got[4]).peripheral, id);
}

// Reads back from the fake what the scan asked for, as the central itself does not show its
// filter.
TEST_F(BluezTest, ScanAsksForEveryLowEnergyAdvertisementAndStoppingNeverFails) {
  const std::string adapter = add_adapter();
  ASSERT_TRUE(central->start_scan(adapter));

  GVariant* discovery = session.control("Discovery", g_variant_new("(o)", adapter.c_str()));
  ASSERT_NE(discovery, nullptr);
  gboolean discovering = FALSE;
  GVariant* filter = nullptr;
  // "@a{sv}" hands out a reference to the filter, which needs its own release besides the reply's.
  g_variant_get(discovery, "(b@a{sv})", &discovering, &filter);
  EXPECT_TRUE(discovering);
  const char* transport = nullptr;
  gboolean duplicates = FALSE;
  // "&s" lends a pointer into the filter, so the text must be compared before the filter is
  // released below.
  EXPECT_TRUE(g_variant_lookup(filter, "Transport", "&s", &transport));
  EXPECT_STREQ(transport, "le");
  EXPECT_TRUE(g_variant_lookup(filter, "DuplicateData", "b", &duplicates));
  EXPECT_TRUE(duplicates);
  g_variant_unref(filter);
  g_variant_unref(discovery);

  EXPECT_TRUE(central->stop_scan(adapter));
  EXPECT_TRUE(central->stop_scan(adapter));  // BlueZ: "No discovery started"
  // No such adapter was added: starting, unlike stopping, reports its failure.
  EXPECT_FALSE(central->start_scan("/org/bluez/hci7"));
}

TEST_F(BluezTest, ConnectWaitsUntilTheServicesAreResolved) {
  const std::string adapter = add_adapter();
  const std::string device = add_device(adapter, "C0:FF:EE:00:00:01");
  const std::string slow = add_device(adapter, "C0:FF:EE:00:00:02", std::nullopt, /*resolves=*/false);
  // Lets the central learn the devices and their ids before it is asked to connect by id.
  ASSERT_TRUE(central->peripherals(adapter));

  const auto connected = central->connect("3ca90a29-9416-5108-892b-6b0ab8cbf8e2");
  ASSERT_TRUE(connected) << connected.error();
  // Looked up directly in the fake as soon as connect returns: success must mean that the services
  // can be read at once.
  EXPECT_TRUE(device_flag(device, "ServicesResolved"));

  // The fake never resolves this one; the central gives up after its 1 s,
  // with the link up (ble::connect lets it go).
  const auto never = central->connect("3abe4e8c-f688-5ab8-bbe5-5aeff11308c1");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error(), "the device's services were not resolved within 1000 ms");
  // The central's own connect leaves the link as it is after a timeout; the next test covers the
  // layer that closes it.
  EXPECT_TRUE(device_flag(slow, "Connected"));

  // An id that belongs to no device fails with a message naming it.
  const auto unknown = central->connect("00000000-0000-5000-8000-000000000000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown device 00000000-0000-5000-8000-000000000000");
}

// BlueZ connected the device but never resolved its services: the
// connect fails and lets the device go, so that it is not left tied to
// this computer, silent to every other.
TEST_F(BluezTest, AConnectThatFailsLeavesNoLinkUp) {
  // Here `connect` is the function of ble that takes a scanner, not the central's method used in
  // the test before.
  const std::string adapter = add_adapter();
  const std::string slow = add_device(adapter, "C0:FF:EE:00:00:02", std::nullopt, /*resolves=*/false);
  auto scanner = Scanner::start(*central);
  ASSERT_TRUE(scanner) << scanner.error();

  // This local hides the fixture's D-Bus connection of the same name, which TearDown still closes.
  const auto connection = connect(*scanner, "3abe4e8c-f688-5ab8-bbe5-5aeff11308c1");
  ASSERT_FALSE(connection);
  // The central's own reason, with "could not connect: " put before it.
  EXPECT_EQ(connection.error(), "could not connect: the device's services were not resolved within 1000 ms");
  // The central by itself would have left this true, as the test before shows.
  EXPECT_FALSE(device_flag(slow, "Connected"));
}

TEST_F(BluezTest, ServicesAndCharacteristicsInHandleOrderWithTheirPropertyBits) {
  const std::string adapter = add_adapter();
  const std::string device = add_device(adapter, "C0:FF:EE:00:00:01");
  // Battery at 0x20 is added before heart rate at 0x10, and the characteristics run from the
  // highest handle down, so only sorting by handle gives the expected order. The short UUIDs must
  // come back in full length.
  const std::string battery = add_service(device, "180f", 0x20);
  const std::string hr = add_service(device, "180d", 0x10);
  add_characteristic(battery, "2a19", {"read", "notify"}, 0x21);
  // "authenticated-signed-writes" has no bit in the expected set: this characteristic is to show
  // `write` alone.
  add_characteristic(hr, "2a39", {"write", "authenticated-signed-writes"}, 0x16);
  add_characteristic(hr, "2a38", {"read"}, 0x14);
  add_characteristic(hr, "2a37", {"notify", "indicate", "write-without-response"}, 0x11);
  const std::string id = "3ca90a29-9416-5108-892b-6b0ab8cbf8e2";
  ASSERT_TRUE(central->peripherals(adapter));
  ASSERT_TRUE(central->connect(id));

  const auto services = central->services(id);
  ASSERT_TRUE(services) << services.error();
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0].uuid, hr_service);
  EXPECT_EQ((*services)[1].uuid, "0000180f-0000-1000-8000-00805f9b34fb");
  struct Expected {
    const char* uuid;
    std::uint8_t properties;
    // The handle is the D-Bus object path, the service's path followed by "char" and the handle in
    // four hex digits: 0x11 becomes "/char0011".
    std::string handle;
  };
  const Expected expected[] = {
      {"00002a37-0000-1000-8000-00805f9b34fb",
       Property::notify | Property::indicate | Property::write_without_response, hr + "/char0011"},
      {"00002a38-0000-1000-8000-00805f9b34fb", Property::read, hr + "/char0014"},
      {"00002a39-0000-1000-8000-00805f9b34fb", Property::write, hr + "/char0016"},
  };
  const auto& characteristics = (*services)[0].characteristics;
  // Asserted before the loop, which indexes both lists by the same number.
  ASSERT_EQ(characteristics.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(characteristics[i].uuid, expected[i].uuid) << i;
    EXPECT_EQ(characteristics[i].properties, expected[i].properties) << i;
    EXPECT_EQ(characteristics[i].handle, expected[i].handle) << i;
  }
  ASSERT_EQ((*services)[1].characteristics.size(), 1u);
  EXPECT_EQ((*services)[1].characteristics[0].properties, Property::read | Property::notify);
}

TEST_F(BluezTest, NotificationsArriveOnlyAfterSubscribing) {
  const auto [id, measurement] = connected_strap();
  ASSERT_FALSE(id.empty());

  // A read shows as a change of Value too; it is no notification.
  const auto read = central->read(measurement);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Bytes{0x00, 0x3c}));
  // Sent before subscribing, so it must vanish. If it did not, until() would stop at it and the
  // value check would find 0x3d in place of 0x3e.
  notify(measurement.handle, {0x00, 0x3d});

  ASSERT_TRUE(central->subscribe_to(measurement));
  notify(measurement.handle, {0x00, 0x3e});
  const auto got = events.until([](const CentralEvent& e) { return std::holds_alternative<NotificationEvent>(e); });
  const auto notifications = of_type<NotificationEvent>(got);
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].peripheral, id);
  EXPECT_EQ(notifications[0].characteristic, hr_measurement);
  // Equal to the second value sent, which shows that the first was dropped and not merely delayed.
  EXPECT_EQ(notifications[0].value, (Bytes{0x00, 0x3e}));
}

TEST_F(BluezTest, WritesWithAndWithoutResponseReachTheDeviceAsRequestAndCommand) {
  const auto [id, measurement] = connected_strap();
  ASSERT_FALSE(id.empty());
  const auto services = central->services(id);
  ASSERT_TRUE(services);
  // The control point at 0x13, the one characteristic of the strap that allows writing.
  const Characteristic control = services->front().characteristics[1];

  ASSERT_TRUE(central->write(control, {0x01, 0x02}, WriteKind::with_response));
  // An empty value is a valid write and has to arrive as one, not be left out.
  ASSERT_TRUE(central->write(control, {}, WriteKind::without_response));
  GVariant* writes = session.control("Writes", g_variant_new("(o)", control.handle.c_str()));
  ASSERT_NE(writes, nullptr);
  gchar* text = g_variant_print(writes, FALSE);
  // The fake's record of writes in GVariant text: pairs of bytes and kind in the order they came,
  // so both the values and the request or command choice are checked.
  EXPECT_STREQ(text, "([([0x01, 0x02], 'request'), ([], 'command')],)");
  g_free(text);
  g_variant_unref(writes);

  // The device's refusal is BlueZ's message.
  const auto refused = central->write(measurement, {0x01}, WriteKind::with_response);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Write not permitted");
}

TEST_F(BluezTest, ExplicitDisconnectIsNoLoss) {
  const auto [id, measurement] = connected_strap();
  ASSERT_FALSE(id.empty());
  // Subscribed on purpose: this is the state in which a lost link is reported, so silence after
  // the disconnect means something.
  ASSERT_TRUE(central->subscribe_to(measurement));
  ASSERT_TRUE(central->disconnect(id));
  EXPECT_FALSE(device_flag(strap_device, "Connected"));

  // Any event would come before the sentinel's.
  const std::string adapter = "/org/bluez/hci0";
  // Listening begins only now, so the strength sent next is the sentinel: events come in order,
  // and a DisconnectedEvent would stand before it.
  ASSERT_TRUE(central->listen(adapter));
  advertise(strap_device, "{'RSSI': <int16 -1>}");
  const auto got = events.until([](const CentralEvent& e) { return std::holds_alternative<RssiEvent>(e); });
  // One event means the sentinel alone.
  EXPECT_EQ(got.size(), 1u);
}

// The three ways a subscribed device can be lost without the central asking for it. Each reaches
// the central differently: a changed property, a removed object, or a name that leaves the bus.
enum class Loss { link_dropped, device_removed, daemon_left };

class BluezLinkLossTest : public BluezTest, public ::testing::WithParamInterface<Loss> {};

// Runs once for each Loss; whichever way the link goes, the subscriber must hear the same
// DisconnectedEvent for its device.
TEST_P(BluezLinkLossTest, EndsTheNotifications) {
  const auto [id, measurement] = connected_strap();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(central->subscribe_to(measurement));
  switch (GetParam()) {
    case Loss::link_dropped:
      drop(session.control("DropLink", g_variant_new("(o)", strap_device.c_str())));
      break;
    case Loss::device_removed:
      drop(session.control("RemoveDevice", g_variant_new("(o)", strap_device.c_str())));
      break;
    case Loss::daemon_left:
      // Takes BlueZ's name off the bus, with no change reported for the device itself.
      session.stop_fake();
      break;
  }
  const auto disconnected = events.next<DisconnectedEvent>();
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->peripheral, id);
}

INSTANTIATE_TEST_SUITE_P(Losses, BluezLinkLossTest,
                         ::testing::Values(Loss::link_dropped, Loss::device_removed, Loss::daemon_left),
                         [](const auto& info) {
                           // The result becomes the end of the test's name, so it has to be unique
                           // and made of letters, digits or underscores. A new Loss needs a case
                           // here as well as in the list of values.
                           switch (info.param) {
                             case Loss::link_dropped: return "LinkDropped";
                             case Loss::device_removed: return "DeviceRemoved";
                             case Loss::daemon_left: return "DaemonLeft";
                           }
                           // Reached by none of the listed values; it gives the function a result
                           // on every path.
                           return "";
                         });

TEST_F(BluezTest, EventsEndWhenTheDaemonLeavesOrTheAdapterGoes) {
  const std::string adapter = add_adapter();
  ASSERT_TRUE(central->listen(adapter));
  // First end: the adapter goes while the daemon stays.
  drop(session.control("RemoveAdapter", g_variant_new("(o)", adapter.c_str())));
  EXPECT_TRUE(events.next<EventsEndedEvent>());

  // The adapter is back and listened to afresh, so the second end can only come from the daemon
  // leaving.
  add_adapter();
  ASSERT_TRUE(central->listen(adapter));
  session.stop_fake();
  EXPECT_TRUE(events.next<EventsEndedEvent>());
  const auto gone = central->adapters();
  ASSERT_FALSE(gone);
  // Only the service's name is looked for here; the whole sentence is checked in the test without
  // a daemon.
  EXPECT_NE(gone.error().find("org.bluez"), std::string::npos) << gone.error();
}

// The bus runs but nobody owns BlueZ's name, so SetUp still gets its connection and only the calls
// to BlueZ fail.
class BluezWithoutDaemonTest : public BluezTest {
  std::optional<std::string> start_session() override { return session.start(/*with_fake=*/false); }
};

TEST_F(BluezWithoutDaemonTest, OperationsFailSayingBluezIsMissing) {
  const auto adapters = central->adapters();
  ASSERT_FALSE(adapters);
  EXPECT_EQ(adapters.error(),
            "BlueZ, the Bluetooth service, is not running or not installed (The name org.bluez was not provided by "
            "any .service files). Install the bluez package and start it (sudo systemctl start bluetooth); Ivra "
            "Studio tries again every few seconds.");
  // Listening and connecting must fail too, rather than wait for a service that is not there.
  EXPECT_FALSE(central->listen("/org/bluez/hci0"));
  EXPECT_FALSE(central->connect("3ca90a29-9416-5108-892b-6b0ab8cbf8e2"));
}

// The checked-in device scripts, played by fake-bluez-session.
class BluezTrainerTest : public BluezTest {
  // IVRA_TEST_SUPPORT is a string literal from the build, joined with the path after it at compile
  // time.
  std::optional<std::string> start_session() override {
    return session.start_script(IVRA_TEST_SUPPORT "/fake_bluez/trainer.json");
  }
};

// The characteristic `uuid` among `services`; fails the test when missing.
Characteristic find(const std::vector<Service>& services, const std::string& uuid) {
  for (const Service& service : services) {
    for (const Characteristic& characteristic : service.characteristics) {
      if (characteristic.uuid == uuid) return characteristic;
    }
  }
  ADD_FAILURE() << "no characteristic " << uuid;
  return {};
}

// Puts four hex digits into the Bluetooth base UUID: "1826" gives
// "00001826-0000-1000-8000-00805f9b34fb". Shorter or longer input would give a malformed UUID.
std::string full(const char* short_uuid) { return std::string("0000") + short_uuid + "-0000-1000-8000-00805f9b34fb"; }

TEST_F(BluezTrainerTest, PlaysABikeTrainer) {
  // The id of device C0:FF:EE:00:00:01 on the usual adapter address, so the script has to keep
  // both addresses.
  const std::string trainer = "3ca90a29-9416-5108-892b-6b0ab8cbf8e2";
  ASSERT_TRUE(central->listen("/org/bluez/hci0"));
  ASSERT_TRUE(central->start_scan("/org/bluez/hci0"));
  // The script advertises by itself; the test waits for it and sends no advertisement of its own.
  const auto rssi = events.next<RssiEvent>(3s);
  ASSERT_TRUE(rssi);
  EXPECT_EQ(rssi->peripheral, trainer);

  const auto properties = central->properties("/org/bluez/hci0", trainer);
  ASSERT_TRUE(properties && properties->has_value());
  EXPECT_EQ((*properties)->local_name, "Ivra Trainer");
  EXPECT_EQ((*properties)->services.front(), full("1826"));

  ASSERT_TRUE(central->connect(trainer));
  const auto services = central->services(trainer);
  ASSERT_TRUE(services) << services.error();
  std::vector<std::string> uuids;
  for (const Service& service : *services) uuids.push_back(service.uuid);
  // The order is not that of the UUIDs: 1826 comes before 1818, and 180d before 180a.
  EXPECT_EQ(uuids, (std::vector<std::string>{full("1826"), full("1818"), full("180d"), full("180a")}));

  const auto manufacturer = central->read(find(*services, full("2a29")));
  ASSERT_TRUE(manufacturer) << manufacturer.error();
  EXPECT_EQ(std::string(manufacturer->begin(), manufacturer->end()), "Ivra");

  const Characteristic bike = find(*services, full("2ad2"));
  ASSERT_TRUE(central->subscribe_to(bike));
  const auto data = events.next<NotificationEvent>(2s);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->characteristic, full("2ad2"));
  EXPECT_EQ(data->value.size(), 8u);  // flags, speed, cadence, power

  // The control point answers a request with its op code and "success".
  const Characteristic control = find(*services, full("2ad9"));
  EXPECT_EQ(control.properties, Property::write | Property::indicate);
  // Subscribed before the write, so that the answer, which comes as an indication, cannot be
  // missed.
  ASSERT_TRUE(central->subscribe_to(control));
  ASSERT_TRUE(central->write(control, {0x00}, WriteKind::with_response));
  // The bike data is still subscribed and may arrive in between, so taking simply the next
  // notification could give the wrong characteristic.
  const auto answer = events.until([](const CentralEvent& e) {
    const auto* n = std::get_if<NotificationEvent>(&e);
    return n != nullptr && n->characteristic == full("2ad9");
  });
  ASSERT_FALSE(answer.empty());
  // 0x80 marks a response, 0x00 repeats the op code written above and 0x01 is success.
  EXPECT_EQ(std::get<NotificationEvent>(answer.back()).value, (Bytes{0x80, 0x00, 0x01}));
}

class BluezStrapTest : public BluezTest {
  std::optional<std::string> start_session() override {
    return session.start_script(IVRA_TEST_SUPPORT "/fake_bluez/hr_strap.json");
  }
};

TEST_F(BluezStrapTest, PlaysAHeartRateStrap) {
  const std::string strap = "3abe4e8c-f688-5ab8-bbe5-5aeff11308c1";
  // Neither listening nor scanning comes first: the properties can be read of a device that BlueZ
  // already knows.
  const auto properties = central->properties("/org/bluez/hci0", strap);
  ASSERT_TRUE(properties && properties->has_value());
  EXPECT_EQ((*properties)->local_name, "Ivra Strap");
  ASSERT_TRUE(central->connect(strap));
  const auto services = central->services(strap);
  ASSERT_TRUE(services) << services.error();
  // The battery level, 0x5a, is 90 percent.
  EXPECT_EQ(central->read(find(*services, full("2a19"))), (Bytes{0x5a}));
  ASSERT_TRUE(central->subscribe_to(find(*services, full("2a37"))));
  const auto heart_rate = events.next<NotificationEvent>(3s);
  ASSERT_TRUE(heart_rate);
  EXPECT_EQ(heart_rate->peripheral, strap);
  // One byte of flags and one of heart rate, the shortest form of the measurement.
  EXPECT_EQ(heart_rate->value.size(), 2u);
}

TEST(BluezSystemCentral, SaysThereIsNoSystemBus) {
  // Set before the central is made, as the address is read when connecting; the 1 replaces a value
  // already there. It stays set for the rest of the process. The fixture is not used, since no bus
  // is wanted.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ivra-test-bus", 1);
  const auto central = bluez_system_central();
  ASSERT_FALSE(central);
  // The socket's path does not exist, so this is the "not found" error of the connection attempt,
  // in the same words that the error text test expects for "no socket".
  EXPECT_EQ(central.error(),
            "there is no system D-Bus, through which Bluetooth is reached (Could not connect: No such file or "
            "directory). Start the system message bus (sudo systemctl start dbus); Ivra Studio tries again every "
            "few seconds.");
}

}  // namespace
}  // namespace ivra::ble
