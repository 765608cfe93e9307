/*
 * Runs a Bluetooth LE central against BlueZ by posting each operation to one GLib loop thread and
 * blocking the caller until the answer comes back. There the operations become asynchronous D-Bus
 * calls, and BlueZ's signals are turned into events for the sink. The maps in `State` tie device
 * ids to object paths and hold the pending connects, connected devices and notification
 * subscriptions; they need no lock because that thread alone touches them. A connect ends when the
 * link is up and the services are resolved, or on the first failure, loss or timeout. Destruction
 * cancels the calls still out and waits for their answers before the loop stops.
 */
#include "ble/bluez_central.hpp"

#include <gio/gio.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "ble/bluez_errors.hpp"
#include "ble/bluez_id.hpp"
#include "ble/bluez_values.hpp"

namespace ivra::ble {
namespace {

// The well-known bus name: calls are addressed to it, signals are filtered by it, and its loss of
// an owner means the daemon is gone.
constexpr const char* bluez_name = "org.bluez";
constexpr const char* object_manager_interface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char* adapter_interface = "org.bluez.Adapter1";
constexpr const char* device_interface = "org.bluez.Device1";
constexpr const char* characteristic_interface = "org.bluez.GattCharacteristic1";

// Limit of a single D-Bus call, not of an operation: `start_scan` chains two calls, so it can
// block for up to 2 x 25 = 50 s.
constexpr int call_timeout_ms = 25'000;
// Making a link can take BlueZ a while (the device may advertise slowly).
constexpr int connect_timeout_ms = 30'000;

using Done = std::expected<void, std::string>;
using Reply = std::expected<Variant, std::string>;
using Objects = std::expected<std::vector<BluezObject>, std::string>;
using DevicePath = std::expected<std::string, std::string>;

// Looks for `interface` in an array of strings, the form in which InterfacesRemoved lists them.
// "&s" borrows each string from the array, so leaving the loop early has nothing to free.
bool has_interface(GVariant* interfaces, const char* interface) {
  GVariantIter iter;
  g_variant_iter_init(&iter, interfaces);
  const char* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) {
    if (std::string_view(name) == interface) return true;
  }
  return false;
}

// Must come before a caller's path reaches `call`: GDBus rejects a malformed path without running
// the callback, and `blocking` would then wait for ever. With `what` "an adapter", the path "hci0"
// fails as "not an adapter: hci0", as it has no leading slash.
Done check_path(const std::string& path, const char* what) {
  if (g_variant_is_object_path(path.c_str())) return {};
  return std::unexpected("not " + std::string(what) + ": " + path);
}

}  // namespace

// Callbacks hold this object by raw pointer or reference, so it has to stay at one address until
// the loop thread is joined; that is why the central keeps it behind a unique_ptr.
struct BluezCentral::State {
  // What a NotificationEvent says about its source. It is kept per characteristic because the
  // signal itself carries just the object path and the value.
  struct Subscribed {
    std::string peripheral;
    std::string uuid;
  };
  // A connect waiting for the link (`replied`) and for the device's
  // services (`resolved`), which BlueZ may report in either order.
  struct Resolving {
    // Both flags must be true for success. Signal first: `resolved` is set and the later reply
    // finishes. Reply first: `replied` is set, and the signal, the property read or the timer
    // finishes.
    bool replied = false;
    bool resolved = false;
    // Null until Connect has been answered, since the wait for services starts there. The entry
    // owns a reference, which `drop_timer` gives back.
    GSource* timer = nullptr;
    // Run by `finish_connect` after the entry has left the map; it releases the thread blocked in
    // `connect`.
    std::function<void(Done)> done;
  };

  // A reference of the central's own, released last in the destructor.
  GDBusConnection* connection = nullptr;
  std::chrono::milliseconds services_timeout;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Shared by the calls made through `call` and cancelled in the destructor alone, as a cancelled
  // one would make later calls fail at once.
  GCancellable* cancellable = nullptr;
  std::thread thread;

  // Guards `sink`, which is set from the caller's thread and used on the loop thread.
  std::mutex sink_mutex;
  std::function<void(CentralEvent)> sink;

  // From here on, touched on the loop thread only.
  std::vector<guint> subscriptions;
  // Calls whose callback has not run yet. Once `closing` is set, the loop may quit only when this
  // reaches 0, because each callback still uses the state.
  int calls_in_flight = 0;
  bool closing = false;
  std::string listened_adapter;  // object path; empty when not listening
  // Address of the adapter listened to. It goes into the id of a device that appears later, so it
  // is set and cleared together with `listened_adapter`.
  std::string listened_address;
  // Filled together with `device_ids` by `remember`, and entries are not removed: a path found
  // here may belong to a device that BlueZ no longer has.
  std::map<std::string, std::string> device_paths;  // device id -> object path
  std::map<std::string, std::string> device_ids;    // object path -> device id
  // Decides whether a lost link is reported: `finish_connect` adds a path on success,
  // `lose_device` and `disconnect` take it out.
  std::set<std::string> connected;                  // device paths this central connected
  std::map<std::string, Subscribed> subscribed;     // characteristic path -> its notifications' origin
  std::map<std::string, Resolving> resolving;       // device path -> its pending connect
};

namespace {

using State = BluezCentral::State;

// ---- the loop thread

void on_loop(State& s, std::function<void()> job) {
  // Queues the job for the loop thread, or runs it at once when already on that thread. The job
  // lives on the heap, and the destroy notification deletes it after its single run.
  g_main_context_invoke_full(
      s.context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `start` on the loop thread and blocks until it has called its
// completion (exactly once) with the result.
template <class T>
T blocking(State& s, std::function<void(std::function<void(T)>)> start) {
  // The promise and `start` stay on this stack and are captured by reference, which holds because
  // `get` returns only after the completion has run. Must not be called on the loop thread, which
  // would wait for itself; so the sink must not call the central's blocking operations.
  std::promise<T> promise;
  on_loop(s, [&] { start([&promise](T result) { promise.set_value(std::move(result)); }); });
  return promise.get_future().get();
}

// Runs `job` once on the loop thread after `delay`. The returned source carries a reference that
// the caller has to release with `drop_timer`, even when the timer has fired.
GSource* after(State& s, std::chrono::milliseconds delay, std::function<void()> job) {
  GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, s.context);
  return source;
}

// Destroying comes before the unref because the context holds a reference too: an unref alone
// would leave the timer running. Nulling the pointer makes a second call harmless.
void drop_timer(GSource*& timer) {
  if (timer == nullptr) return;
  g_source_destroy(timer);
  g_source_unref(timer);
  timer = nullptr;
}

// Carries the completion through GDBus's plain `gpointer`; allocated for each call and freed by
// its callback.
struct PendingCall {
  State* state;
  std::function<void(Reply)> done;
};

// Calls `method` of org.bluez's object `path`; the reply must have
// `reply_type`, else the call fails. `parameters` may be floating.
void call(State& s, const std::string& path, const char* interface, const char* method, GVariant* parameters,
          const char* reply_type, int timeout_ms, std::function<void(Reply)> done) {
  // Must run on the loop thread: GDBus delivers the answer to the thread-default context of the
  // calling thread, and the counter has no lock.
  ++s.calls_in_flight;
  g_dbus_connection_call(
      s.connection, bluez_name, path.c_str(), interface, method, parameters, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, s.cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Taking ownership first frees the record on each way out, the early return while closing
        // included.
        std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
        State& s = *pending->state;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        Reply outcome;
        if (reply != nullptr) {
          outcome = Variant(reply);
        } else {
          outcome = std::unexpected(bus_error_text(error));
          g_error_free(error);
        }
        --s.calls_in_flight;
        // While closing, the completion is dropped uncalled, and the last answer to arrive ends
        // the loop that the destructor is waiting for.
        if (s.closing) {
          if (s.calls_in_flight == 0) g_main_loop_quit(s.loop);
          return;
        }
        pending->done(std::move(outcome));
      },
      new PendingCall{&s, std::move(done)});
}

// Fetches the objects BlueZ exports, with their interfaces and properties, from its object manager
// at "/". The listing handed to `done` is a temporary, so a callback must take what it needs
// before it returns.
void managed_objects(State& s, std::function<void(const Objects&)> done) {
  call(s, "/", object_manager_interface, "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})", call_timeout_ms,
       [done = std::move(done)](Reply reply) {
         if (!reply) return done(std::unexpected(reply.error()));
         done(bluez_objects(reply->get()));
       });
}

// ---- what the loop thread keeps

void emit(State& s, CentralEvent event) {
  // The lock is held while the sink runs, so once `subscribe` returns the former sink is no longer
  // in use. For the same reason a sink that called `subscribe` would deadlock, as the mutex is not
  // recursive.
  std::lock_guard lock(s.sink_mutex);
  if (s.sink) s.sink(std::move(event));
}

// Records both directions together, so that an id can be turned into a path for calls and a path
// into an id for events. A later listing overwrites what was known.
void remember(State& s, const std::vector<BluezDevice>& devices) {
  for (const BluezDevice& device : devices) {
    s.device_paths[device.id] = device.path;
    s.device_ids[device.path] = device.id;
  }
}

// The object path of device `id`; asks BlueZ for its objects when the id
// is new to this central.
void find_device(State& s, const std::string& id, std::function<void(DevicePath)> done) {
  // A known id completes at once, inside this call; otherwise `done` runs later, from the reply.
  // Callers therefore may not rely on either order.
  if (const auto known = s.device_paths.find(id); known != s.device_paths.end()) return done(known->second);
  managed_objects(s, [&s, id, done = std::move(done)](const Objects& objects) {
    if (!objects) return done(std::unexpected(objects.error()));
    // The listing is flat, and device ids are worked out per adapter, so the devices are gathered
    // adapter by adapter. The search afterwards uses the refreshed map.
    for (const BluezObject& object : *objects) {
      if (object.properties(adapter_interface) != nullptr) remember(s, adapter_devices(*objects, object.path));
    }
    const auto known = s.device_paths.find(id);
    if (known == s.device_paths.end()) return done(std::unexpected("unknown device " + id));
    done(known->second);
  });
}

// The reply, a signal, the property read, the timer and a loss may each try to end the same
// connect. Extracting the entry lets the first one win; the later ones find nothing and return.
// The timer goes before `done` so that it cannot fire for a finished connect.
void finish_connect(State& s, const std::string& path, Done result) {
  auto node = s.resolving.extract(path);
  if (node.empty()) return;
  drop_timer(node.mapped().timer);
  if (result) s.connected.insert(path);
  node.mapped().done(std::move(result));
}

// The link to the device at `path` is gone: a pending connect fails with
// `reason`, a connected device's notifications end.
void lose_device(State& s, const std::string& path, const std::string& reason) {
  // The pending connect is ended first, with a failure, so it does not enter `connected` and is
  // not also reported as a disconnect. Only a path that was in `connected` gives a
  // DisconnectedEvent, and erasing it makes a second report of the same loss silent.
  finish_connect(s, path, std::unexpected(reason));
  std::erase_if(s.subscribed, [&](const auto& entry) { return is_below(entry.first, path); });
  if (s.connected.erase(path) == 0) return;
  if (const auto id = s.device_ids.find(path); id != s.device_ids.end()) emit(s, DisconnectedEvent{id->second});
}

void end_events(State& s) {
  // An empty adapter means not listening, so EventsEndedEvent is sent once for each successful
  // `listen` that ends this way, even if the adapter's removal and the daemon's exit are both
  // signalled.
  if (s.listened_adapter.empty()) return;
  s.listened_adapter.clear();
  s.listened_address.clear();
  emit(s, EventsEndedEvent{});
}

// ---- BlueZ's signals

void on_properties_changed(State& s, const std::string& path, GVariant* parameters) {
  // g_variant_get needs a value that matches its format string, so a signal with other parameters
  // is dropped first. The other handlers do the same.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const char* interface = nullptr;
  GVariant* changed_raw = nullptr;
  // "&s" borrows from `parameters`, while "@a{sv}" gives a new reference that `changed` takes
  // over. The list of invalidated properties is skipped.
  g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed_raw, nullptr);
  const Variant changed(changed_raw);

  if (std::string_view(interface) == characteristic_interface) {
    // The signal comes for a characteristic's changes whoever asked for them; only those entered
    // by `subscribe_to` become events.
    const auto origin = s.subscribed.find(path);
    if (origin == s.subscribed.end()) return;
    if (auto value = bytes_property(changed.get(), "Value")) {
      emit(s, NotificationEvent{origin->second.peripheral, origin->second.uuid, std::move(*value)});
    }
    return;
  }
  if (std::string_view(interface) != device_interface) return;

  // Before Connect's reply the flag is only noted, and the reply handler finishes; after it, this
  // signal is what completes the connect.
  if (const auto pending = s.resolving.find(path); pending != s.resolving.end()) {
    if (bool_property(changed.get(), "ServicesResolved") == true) {
      pending->second.resolved = true;
      if (pending->second.replied) finish_connect(s, path, {});
    }
  }
  // Comes before the adapter check below, since connects and losses count for devices of adapters
  // that are not listened to as well.
  if (bool_property(changed.get(), "Connected") == false) {
    lose_device(s, path, "the device disconnected before its services were resolved");
  }
  if (s.listened_adapter.empty() || !is_below(path, s.listened_adapter)) return;
  const auto id = s.device_ids.find(path);
  if (id == s.device_ids.end()) return;
  for (CentralEvent& event : device_events(id->second, changed.get())) emit(s, std::move(event));
}

void on_interfaces_added(State& s, GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sa{sv}})"))) return;
  const char* path = nullptr;
  GVariant* interfaces_raw = nullptr;
  g_variant_get(parameters, "(&o@a{sa{sv}})", &path, &interfaces_raw);
  const Variant interfaces(interfaces_raw);
  // Devices are taken up here only under the adapter listened to, because the id needs that
  // adapter's address.
  if (s.listened_adapter.empty() || !is_below(path, s.listened_adapter)) return;
  const Variant properties(g_variant_lookup_value(interfaces.get(), device_interface, G_VARIANT_TYPE_VARDICT));
  if (!properties) return;
  const auto address = text_property(properties.get(), "Address");
  if (!address) return;
  const std::string id = bluez_device_id(s.listened_address, *address);
  // Remembered before the events go out, so that later property changes at this path find their
  // id.
  remember(s, {{path, id, properties.get()}});
  for (CentralEvent& event : device_events(id, properties.get())) emit(s, std::move(event));
}

void on_interfaces_removed(State& s, GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oas)"))) return;
  const char* path_raw = nullptr;
  GVariant* interfaces_raw = nullptr;
  g_variant_get(parameters, "(&o@as)", &path_raw, &interfaces_raw);
  const Variant interfaces(interfaces_raw);
  const std::string path = path_raw;
  if (has_interface(interfaces.get(), device_interface)) lose_device(s, path, "the device was removed");
  if (has_interface(interfaces.get(), adapter_interface)) {
    // Iterates over a copy because `lose_device` erases from `s.connected`, which would invalidate
    // the loop's iterator.
    const std::set<std::string> connected = s.connected;
    for (const std::string& device : connected) {
      if (is_below(device, path)) lose_device(s, device, "the adapter was removed");
    }
    if (path == s.listened_adapter) end_events(s);
  }
}

void on_name_owner_changed(State& s, GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const char* name = nullptr;
  const char* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
  // An empty new owner means the name was given up. When the daemon starts, the new owner is not
  // empty and nothing is done, so `listen` has to be called again after a restart.
  if (std::string_view(name) != bluez_name || *new_owner != '\0') return;
  // Connected and still connecting devices are gathered into one set first, as `lose_device`
  // changes both containers.
  std::set<std::string> devices = s.connected;
  for (const auto& [path, pending] : s.resolving) devices.insert(path);
  for (const std::string& device : devices) lose_device(s, device, "the Bluetooth daemon left the bus");
  end_events(s);
}

// GDBus signal handlers: `data` is the central's state.
void properties_changed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  on_properties_changed(*static_cast<State*>(data), path, parameters);
}
void interfaces_added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                      gpointer data) {
  on_interfaces_added(*static_cast<State*>(data), parameters);
}
void interfaces_removed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  on_interfaces_removed(*static_cast<State*>(data), parameters);
}
void name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  on_name_owner_changed(*static_cast<State*>(data), parameters);
}

void subscribe_signals(State& s) {
  // One match rule: `arg0`, when not null, also has to equal the signal's first argument, which
  // limits NameOwnerChanged to BlueZ's name. That signal comes from the bus itself, since a daemon
  // that has gone cannot announce it.
  struct Signal {
    const char* sender;
    const char* interface;
    const char* member;
    const char* arg0;
    GDBusSignalCallback handler;
  };
  const Signal signals[] = {
      {bluez_name, properties_interface, "PropertiesChanged", nullptr, properties_changed},
      {bluez_name, object_manager_interface, "InterfacesAdded", nullptr, interfaces_added},
      {bluez_name, object_manager_interface, "InterfacesRemoved", nullptr, interfaces_removed},
      {"org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", bluez_name, name_owner_changed},
  };
  for (const Signal& signal : signals) {
    // The ids are kept for the destructor, which must unsubscribe because the handlers get `&s`
    // without owning it.
    s.subscriptions.push_back(g_dbus_connection_signal_subscribe(s.connection, signal.sender, signal.interface,
                                                                 signal.member, nullptr, signal.arg0,
                                                                 G_DBUS_SIGNAL_FLAGS_NONE, signal.handler, &s, nullptr));
  }
}

// Wraps the bytes as a floating "ay" value, which the enclosing tuple takes over. The value holds
// its own reference to the data, so the local one can go. TRUE skips the check of the serialised
// form: every byte sequence is a valid "ay".
GVariant* bytes_value(const Bytes& bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, data, TRUE);
  g_bytes_unref(data);
  return value;
}

// An empty "a{sv}". With no entries to derive it from, the element type has to be given.
GVariant* no_options() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// Adapts a completion without a value to `call`: an error is passed on, a reply's content is
// ignored.
std::function<void(Reply)> done_without_value(std::function<void(Done)> done) {
  return [done = std::move(done)](Reply reply) {
    if (!reply) return done(std::unexpected(reply.error()));
    done({});
  };
}

}  // namespace

BluezCentral::BluezCentral(GDBusConnection* connection, std::chrono::milliseconds services_timeout)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.connection = G_DBUS_CONNECTION(g_object_ref(connection));
  s.services_timeout = services_timeout;
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  s.cancellable = g_cancellable_new();
  s.thread = std::thread([&s] {
    // GDBus delivers replies and signals to the thread-default context, so this has to precede the
    // first call or subscription made on this thread.
    g_main_context_push_thread_default(s.context);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
  // Signal handlers run in the context that subscribed: the loop's.
  blocking<bool>(s, [&s](auto done) {
    // The constructor waits for this job, so the loop is running and the signals are subscribed
    // before the first operation can be asked for.
    subscribe_signals(s);
    done(true);
  });
}

BluezCentral::~BluezCentral() {
  State& s = *state_;
  // In-flight calls are cancelled and their answers awaited, so that none
  // is left behind in a context that no longer runs.
  blocking<bool>(s, [&s](auto done) {
    // Set before cancelling, so that the cancelled calls' callbacks see it and count down instead
    // of running completions.
    s.closing = true;
    for (const guint id : s.subscriptions) g_dbus_connection_signal_unsubscribe(s.connection, id);
    for (auto& [path, pending] : s.resolving) drop_timer(pending.timer);
    g_cancellable_cancel(s.cancellable);
    // With no call out, no callback would come to end the loop, so it is ended here. Quitting
    // takes effect after this job, so `done` still runs.
    if (s.calls_in_flight == 0) g_main_loop_quit(s.loop);
    done(true);
  });
  // The loop thread uses the context, the loop and the connection until it ends; the references
  // may go only after the join.
  s.thread.join();
  g_object_unref(s.cancellable);
  g_main_loop_unref(s.loop);
  g_main_context_unref(s.context);
  g_object_unref(s.connection);
}

// Replaces the former sink. An empty function turns delivery off, and events that occur meanwhile
// are dropped, not queued.
void BluezCentral::subscribe(std::function<void(CentralEvent)> sink) {
  std::lock_guard lock(state_->sink_mutex);
  state_->sink = std::move(sink);
}

std::expected<std::vector<std::string>, std::string> BluezCentral::adapters() {
  using Result = std::expected<std::vector<std::string>, std::string>;
  State& s = *state_;
  return blocking<Result>(s, [&s](auto done) {
    // An adapter is an object that has the Adapter1 interface; its path serves as its name in the
    // other operations. With no adapter the list is empty, which is not an error.
    managed_objects(s, [done](const Objects& objects) {
      if (!objects) return done(std::unexpected(objects.error()));
      std::vector<std::string> paths;
      for (const BluezObject& object : *objects) {
        if (object.properties(adapter_interface) != nullptr) paths.push_back(object.path);
      }
      done(std::move(paths));
    });
  });
}

std::expected<void, std::string> BluezCentral::listen(const std::string& adapter) {
  if (auto valid = check_path(adapter, "an adapter"); !valid) return valid;
  State& s = *state_;
  return blocking<Done>(s, [&s, adapter](auto done) {
    managed_objects(s, [&s, adapter, done](const Objects& objects) {
      if (!objects) return done(std::unexpected(objects.error()));
      for (const BluezObject& object : *objects) {
        if (object.path != adapter) continue;
        const auto address = text_property(object.properties(adapter_interface), "Address");
        if (!address) break;
        // Set only once the adapter and its address are found, so a failed `listen` leaves an
        // earlier one in force. Remembering the present devices lets their next property changes
        // be reported.
        s.listened_adapter = adapter;
        s.listened_address = *address;
        remember(s, adapter_devices(*objects, adapter));
        return done({});
      }
      done(std::unexpected("no adapter " + adapter));
    });
  });
}

std::expected<void, std::string> BluezCentral::start_scan(const std::string& adapter) {
  if (auto valid = check_path(adapter, "an adapter"); !valid) return valid;
  State& s = *state_;
  return blocking<Done>(s, [&s, adapter](auto done) {
    // The filter is set first and discovery starts only from its reply, so a refused filter ends
    // the operation without a scan. "DuplicateData" asks for repeated advertisements to be
    // signalled too.
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    g_variant_builder_add(&filter, "{sv}", "DuplicateData", g_variant_new_boolean(TRUE));
    call(s, adapter, adapter_interface, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter), "()",
         call_timeout_ms, [&s, adapter, done](Reply reply) {
           if (!reply) return done(std::unexpected(reply.error()));
           call(s, adapter, adapter_interface, "StartDiscovery", nullptr, "()", call_timeout_ms,
                done_without_value(done));
         });
  });
}

std::expected<void, std::string> BluezCentral::stop_scan(const std::string& adapter) {
  if (auto valid = check_path(adapter, "an adapter"); !valid) return valid;
  State& s = *state_;
  // Stopping a scan that is not running (or whose adapter went) leaves the
  // adapter as wanted: not scanning.
  return blocking<Done>(s, [&s, adapter](auto done) {
    call(s, adapter, adapter_interface, "StopDiscovery", nullptr, "()", call_timeout_ms,
         [done](Reply) { done({}); });
  });
}

std::expected<std::vector<std::string>, std::string> BluezCentral::peripherals(const std::string& adapter) {
  using Result = std::expected<std::vector<std::string>, std::string>;
  State& s = *state_;
  return blocking<Result>(s, [&s, adapter](auto done) {
    managed_objects(s, [&s, adapter, done](const Objects& objects) {
      if (!objects) return done(std::unexpected(objects.error()));
      const std::vector<BluezDevice> devices = adapter_devices(*objects, adapter);
      // Remembering the listed devices lets a later `connect` or `services` find the path without
      // another listing.
      remember(s, devices);
      std::vector<std::string> ids;
      for (const BluezDevice& device : devices) ids.push_back(device.id);
      done(std::move(ids));
    });
  });
}

std::expected<std::optional<PeripheralProperties>, std::string> BluezCentral::properties(
    const std::string& adapter, const std::string& peripheral) {
  using Result = std::expected<std::optional<PeripheralProperties>, std::string>;
  State& s = *state_;
  return blocking<Result>(s, [&s, adapter, peripheral](std::function<void(Result)> done) {
    // Captures by value, because it may run from a reply, long after the surrounding lambda has
    // returned.
    const auto from_all_objects = [&s, adapter, peripheral, done] {
      managed_objects(s, [&s, adapter, peripheral, done](const Objects& objects) {
        if (!objects) return done(std::unexpected(objects.error()));
        const std::vector<BluezDevice> devices = adapter_devices(*objects, adapter);
        remember(s, devices);
        for (const BluezDevice& device : devices) {
          if (device.id == peripheral) return done(peripheral_properties(device.properties));
        }
        done(std::nullopt);
      });
    };
    // Asked for every advertisement: a device already seen under this
    // adapter is read alone, since listing every object BlueZ holds each
    // time grows with the number of devices around.
    const auto known = s.device_paths.find(peripheral);
    // A path under another adapter does not answer the question asked, so it too goes to the full
    // listing, which can end in nullopt for a device this adapter lacks.
    if (known == s.device_paths.end() || !is_below(known->second, adapter)) return from_all_objects();
    call(s, known->second, properties_interface, "GetAll", g_variant_new("(s)", device_interface), "(a{sv})",
         call_timeout_ms, [done, from_all_objects](Reply reply) {
           // A device gone meanwhile, or BlueZ itself: the full listing tells which.
           if (!reply) return from_all_objects();
           // The reply is the tuple "(a{sv})"; its only child is the property dictionary.
           const Variant properties(g_variant_get_child_value(reply->get(), 0));
           done(peripheral_properties(properties.get()));
         });
  });
}

std::expected<void, std::string> BluezCentral::connect(const std::string& peripheral) {
  State& s = *state_;
  return blocking<Done>(s, [&s, peripheral](std::function<void(Done)> done) {
    find_device(s, peripheral, [&s, done](DevicePath path) {
      if (!path) return done(std::unexpected(path.error()));
      // Entered before Connect is sent, so that a ServicesResolved or a loss signalled ahead of
      // the reply finds the pending connect.
      s.resolving[*path] = State::Resolving{false, false, nullptr, done};
      call(s, *path, device_interface, "Connect", nullptr, "()", connect_timeout_ms, [&s, path = *path](Reply reply) {
        const auto pending = s.resolving.find(path);
        if (pending == s.resolving.end()) return;  // the device went meanwhile
        if (!reply) return finish_connect(s, path, std::unexpected(reply.error()));
        // From here the link is up and the wait for services begins. With the default timeout an
        // unknown device can thus take 25 s for the listing, 30 s for the link and 30 s for the
        // services: 85 s in all.
        pending->second.replied = true;
        if (pending->second.resolved) return finish_connect(s, path, {});
        // The services may have been resolved before this central looked.
        call(s, path, properties_interface, "Get", g_variant_new("(ss)", device_interface, "ServicesResolved"),
             "(v)", call_timeout_ms, [&s, path](Reply reply) {
               // A failed read decides nothing: the signal or the timer still ends the connect.
               if (!reply) return;
               GVariant* value_raw = nullptr;
               g_variant_get(reply->get(), "(v)", &value_raw);
               const Variant value(value_raw);
               if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get())) {
                 finish_connect(s, path, {});
               }
             });
        // `pending` is still valid here, since the read above is answered in a later turn of the
        // loop and cannot have ended the connect yet.
        pending->second.timer = after(s, s.services_timeout, [&s, path] {
          finish_connect(s, path,
                         std::unexpected("the device's services were not resolved within " +
                                         std::to_string(s.services_timeout.count()) + " ms"));
        });
      });
    });
  });
}

std::expected<std::vector<Service>, std::string> BluezCentral::services(const std::string& peripheral) {
  using Result = std::expected<std::vector<Service>, std::string>;
  State& s = *state_;
  return blocking<Result>(s, [&s, peripheral](auto done) {
    find_device(s, peripheral, [&s, done](DevicePath path) {
      if (!path) return done(std::unexpected(path.error()));
      // Lists the objects anew each time, so the result reflects what BlueZ has resolved by now.
      managed_objects(s, [path = *path, done](const Objects& objects) {
        if (!objects) return done(std::unexpected(objects.error()));
        done(gatt_services(*objects, path));
      });
    });
  });
}

std::expected<Bytes, std::string> BluezCentral::read(const Characteristic& characteristic) {
  using Result = std::expected<Bytes, std::string>;
  if (auto valid = check_path(characteristic.handle, "a characteristic"); !valid) {
    return std::unexpected(valid.error());
  }
  State& s = *state_;
  return blocking<Result>(s, [&s, path = characteristic.handle](auto done) {
    call(s, path, characteristic_interface, "ReadValue", g_variant_new("(@a{sv})", no_options()), "(ay)",
         call_timeout_ms, [done](Reply reply) {
           if (!reply) return done(std::unexpected(reply.error()));
           Variant value(g_variant_get_child_value(reply->get(), 0));
           gsize size = 0;
           // The array belongs to `value`, so the bytes are taken while it is alive. An empty
           // value gives size 0 and an empty result.
           const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value.get(), &size, 1));
           done(Bytes(data, data + size));
         });
  });
}

std::expected<void, std::string> BluezCentral::subscribe_to(const Characteristic& characteristic) {
  if (auto valid = check_path(characteristic.handle, "a characteristic"); !valid) return valid;
  State& s = *state_;
  return blocking<Done>(s, [&s, characteristic](auto done) {
    const std::string& path = characteristic.handle;
    std::string peripheral;
    // Finds the device whose path the characteristic lies below. Only remembered devices are
    // searched, without asking BlueZ, so the device must have been listed, connected or seen
    // before.
    for (const auto& [device, id] : s.device_ids) {
      if (is_below(path, device)) peripheral = id;
    }
    if (peripheral.empty()) return done(std::unexpected("no known device has the characteristic " + path));
    // Taken in before asking, so that no notification sent right after
    // the answer is missed.
    s.subscribed[path] = {peripheral, characteristic.uuid};
    call(s, path, characteristic_interface, "StartNotify", nullptr, "()", call_timeout_ms,
         [&s, path, done](Reply reply) {
           // Takes back the entry made ahead of the call, so that a refused subscription yields no
           // events.
           if (!reply) s.subscribed.erase(path);
           done_without_value(done)(std::move(reply));
         });
  });
}

std::expected<void, std::string> BluezCentral::write(const Characteristic& characteristic, const Bytes& bytes,
                                                     WriteKind kind) {
  if (auto valid = check_path(characteristic.handle, "a characteristic"); !valid) return valid;
  State& s = *state_;
  return blocking<Done>(s, [&s, path = characteristic.handle, bytes, kind](auto done) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // "request" has the device acknowledge the write; "command" is sent without an
    // acknowledgement, so success then does not show that the device got it.
    g_variant_builder_add(&options, "{sv}", "type",
                          g_variant_new_string(kind == WriteKind::with_response ? "request" : "command"));
    call(s, path, characteristic_interface, "WriteValue", g_variant_new("(@aya{sv})", bytes_value(bytes), &options),
         "()", call_timeout_ms, done_without_value(done));
  });
}

std::expected<void, std::string> BluezCentral::disconnect(const std::string& peripheral) {
  State& s = *state_;
  return blocking<Done>(s, [&s, peripheral](auto done) {
    find_device(s, peripheral, [&s, done](DevicePath path) {
      if (!path) return done(std::unexpected(path.error()));
      // Forgotten before asking: the link ending now is no loss to report.
      s.connected.erase(*path);
      // Ends the notifications at once. With the path gone from `connected`, the Connected=false
      // signal that follows reaches `lose_device` but emits no DisconnectedEvent.
      std::erase_if(s.subscribed, [&](const auto& entry) { return is_below(entry.first, *path); });
      call(s, *path, device_interface, "Disconnect", nullptr, "()", call_timeout_ms, done_without_value(done));
    });
  });
}

std::expected<std::unique_ptr<Central>, std::string> bluez_system_central() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    // The text is made before the error is freed, as it is read from it.
    std::string message = bus_error_text(error);
    g_error_free(error);
    return std::unexpected(message);
  }
  // The shared system-bus connection would end the process when the bus
  // goes away; losing Bluetooth must not.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  auto central = std::make_unique<BluezCentral>(connection);
  // The central took its own reference in the constructor, so the one from g_bus_get_sync is given
  // back only now.
  g_object_unref(connection);
  return central;
}

}  // namespace ivra::ble
