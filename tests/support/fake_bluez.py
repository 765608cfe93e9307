#!/usr/bin/python3
"""A fake BlueZ for tests: owns org.bluez on the bus of DBUS_SYSTEM_BUS_ADDRESS
and serves BlueZ's D-Bus API (ObjectManager, Adapter1, Device1, GattService1,
GattCharacteristic1) for devices that tests create through a control object,
org.ivra.FakeBluez at /org/ivra/fake, or that a JSON script describes:

    fake_bluez.py                 an empty BlueZ, driven by the control object
    fake_bluez.py --script FILE   plays the script's devices until SIGTERM

Prints "ready" on standard output once the name is owned.
"""
import json
import math
import os
import signal
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BLUEZ = "org.bluez"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHARACTERISTIC = "org.bluez.GattCharacteristic1"
CONTROL = "org.ivra.FakeBluez"

RESOLVE_DELAY_MS = 50


class Failed(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.Failed"


class NotPermitted(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.NotPermitted"


class NotSupported(dbus.exceptions.DBusException):
    _dbus_error_name = "org.bluez.Error.NotSupported"


class UnknownObject(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownObject"


def full_uuid(uuid):
    """A 16-bit UUID ("180d") as the 128-bit text BlueZ reports."""
    uuid = str(uuid).lower()
    return "0000%s-0000-1000-8000-00805f9b34fb" % uuid if len(uuid) == 4 else uuid


def byte_array(data):
    return dbus.Array([dbus.Byte(b) for b in bytes(data)], signature="y")


def manufacturer_data(entries):
    """{company: bytes} as BlueZ's a{qv}, each value an ay."""
    return dbus.Dictionary({dbus.UInt16(int(k)): byte_array(v) for k, v in entries.items()}, signature="qv")


def service_data(entries):
    return dbus.Dictionary({dbus.String(full_uuid(k)): byte_array(v) for k, v in entries.items()}, signature="sv")


def uuid_list(uuids):
    return dbus.Array([dbus.String(full_uuid(u)) for u in uuids], signature="s")


class Node(dbus.service.Object):
    """An exported object with BlueZ-style properties per interface."""

    def __init__(self, fake, path, interface, properties):
        super().__init__(fake.bus, path)
        self.fake = fake
        self.path = dbus.ObjectPath(path)
        self.interface = interface
        self.props = dict(properties)

    def managed(self):
        return {self.interface: dbus.Dictionary(self.props, signature="sv")}

    def update(self, changes, emit=True):
        self.props.update(changes)
        if emit and changes:
            self.PropertiesChanged(self.interface, dbus.Dictionary(changes, signature="sv"), dbus.Array([], signature="s"))

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != self.interface or name not in self.props:
            raise dbus.exceptions.DBusException("No such property " + name,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return self.props[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.props if interface == self.interface else {}, signature="sv")

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Adapter(Node):
    def __init__(self, fake, path, address):
        super().__init__(fake, path, ADAPTER, {
            "Address": dbus.String(address),
            "Name": dbus.String(path.rsplit("/", 1)[-1]),
            "Powered": dbus.Boolean(True),
            "Discovering": dbus.Boolean(False),
        })
        self.filter = dbus.Dictionary({}, signature="sv")

    @dbus.service.method(ADAPTER, in_signature="a{sv}", out_signature="")
    def SetDiscoveryFilter(self, properties):
        self.filter = dbus.Dictionary(properties, signature="sv")

    @dbus.service.method(ADAPTER, in_signature="", out_signature="")
    def StartDiscovery(self):
        self.update({"Discovering": dbus.Boolean(True)})

    @dbus.service.method(ADAPTER, in_signature="", out_signature="")
    def StopDiscovery(self):
        if not self.props["Discovering"]:
            raise Failed("No discovery started")
        self.update({"Discovering": dbus.Boolean(False)})


class Device(Node):
    def __init__(self, fake, adapter, address, name, resolves):
        path = "%s/dev_%s" % (adapter.path, address.upper().replace(":", "_"))
        props = {
            "Address": dbus.String(address.upper()),
            # BlueZ's Alias falls back to the address when there is no name.
            "Alias": dbus.String(name or address.upper().replace(":", "-")),
            "Adapter": adapter.path,
            "Connected": dbus.Boolean(False),
            "ServicesResolved": dbus.Boolean(False),
            "Paired": dbus.Boolean(False),
        }
        if name:
            props["Name"] = dbus.String(name)
        super().__init__(fake, path, DEVICE, props)
        self.adapter = adapter
        self.resolves = resolves

    def children(self):
        return [n for p, n in self.fake.nodes.items() if p.startswith(self.path + "/")]

    def drop_link(self):
        for node in self.children():
            if isinstance(node, Characteristic) and node.props["Notifying"]:
                node.update({"Notifying": dbus.Boolean(False)})
        if self.props["Connected"]:
            self.update({"Connected": dbus.Boolean(False), "ServicesResolved": dbus.Boolean(False)})

    @dbus.service.method(DEVICE, in_signature="", out_signature="")
    def Connect(self):
        if self.props["Connected"]:
            return
        self.update({"Connected": dbus.Boolean(True)})
        if self.resolves:
            GLib.timeout_add(RESOLVE_DELAY_MS, self._resolved)

    def _resolved(self):
        if self.props["Connected"]:
            self.update({"ServicesResolved": dbus.Boolean(True)})
        return False

    @dbus.service.method(DEVICE, in_signature="", out_signature="")
    def Disconnect(self):
        self.drop_link()


class Service(Node):
    def __init__(self, fake, device, uuid, handle):
        super().__init__(fake, "%s/service%04x" % (device.path, handle), SERVICE, {
            "UUID": dbus.String(full_uuid(uuid)),
            "Primary": dbus.Boolean(True),
            "Device": device.path,
            "Handle": dbus.UInt16(handle),
        })
        self.device = device


class Characteristic(Node):
    def __init__(self, fake, service, uuid, flags, value, handle):
        super().__init__(fake, "%s/char%04x" % (service.path, handle), CHARACTERISTIC, {
            "UUID": dbus.String(full_uuid(uuid)),
            "Service": service.path,
            "Flags": dbus.Array([dbus.String(f) for f in flags], signature="s"),
            "Value": byte_array(value),
            "Notifying": dbus.Boolean(False),
            "Handle": dbus.UInt16(handle),
        })
        self.device = service.device
        self.writes = []  # (bytes, kind)
        self.answers = []  # (written prefix, reply template, characteristic to reply on or None)

    def flags(self):
        return set(str(f) for f in self.props["Flags"])

    def notify(self, value):
        """Sets the value; only a subscribed characteristic tells anyone."""
        self.update({"Value": byte_array(value)}, emit=bool(self.props["Notifying"]))

    @dbus.service.method(CHARACTERISTIC, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        if "read" not in self.flags():
            raise NotPermitted("Read not permitted")
        # BlueZ announces the value read as a change of Value, subscribed or not.
        self.update({"Value": self.props["Value"]})
        return self.props["Value"]

    @dbus.service.method(CHARACTERISTIC, in_signature="aya{sv}", out_signature="")
    def WriteValue(self, value, options):
        kind = str(options.get("type", ""))
        allowed = {"request": "write", "command": "write-without-response"}.get(kind)
        if allowed is not None and allowed not in self.flags():
            raise NotPermitted("Write not permitted")
        data = bytes(value)
        self.writes.append((data, kind))
        for prefix, template, target in self.answers:
            if data.startswith(prefix):
                reply = bytes.fromhex(template.replace("{op}", "%02x" % data[0] if data else ""))
                on = target or self

                def answer():
                    on.notify(reply)
                    return False

                # After the write's own reply, as a device answers.
                GLib.idle_add(answer)
                break

    @dbus.service.method(CHARACTERISTIC, in_signature="", out_signature="")
    def StartNotify(self):
        if not self.flags() & {"notify", "indicate"}:
            raise NotSupported("Operation is not supported")
        if not self.device.props["Connected"]:
            raise Failed("Not connected")
        self.update({"Notifying": dbus.Boolean(True)})

    @dbus.service.method(CHARACTERISTIC, in_signature="", out_signature="")
    def StopNotify(self):
        self.update({"Notifying": dbus.Boolean(False)})


class Root(dbus.service.Object):
    def __init__(self, fake):
        super().__init__(fake.bus, "/")
        self.fake = fake

    @dbus.service.method(OBJECT_MANAGER, in_signature="", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {dbus.ObjectPath(p): n.managed() for p, n in self.fake.nodes.items()}

    @dbus.service.signal(OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Fake:
    def __init__(self, bus):
        self.bus = bus
        self.nodes = {}  # object path -> Node
        self.root = Root(self)

    def add(self, node):
        self.nodes[str(node.path)] = node
        self.root.InterfacesAdded(node.path, node.managed())
        return node

    def remove(self, node):
        for child in sorted((n for p, n in self.nodes.items() if p.startswith(node.path + "/")),
                            key=lambda n: str(n.path), reverse=True):
            self.remove(child)
        del self.nodes[str(node.path)]
        node.remove_from_connection()
        self.root.InterfacesRemoved(node.path, dbus.Array([node.interface], signature="s"))

    def node(self, path, kind):
        node = self.nodes.get(str(path))
        if not isinstance(node, kind):
            raise UnknownObject("No %s at %s" % (kind.__name__, path))
        return node

    def next_handle(self, device):
        handles = [int(n.props["Handle"]) for n in device.children()]
        return max(handles, default=0) + 2


class Sequence:
    """Notifications sent one after another at a steady rate from the fake's
    own loop, so that the pace does not depend on the caller's round trips.
    Each is sent when its time has come (start + i / rate); a loop that
    wakes late sends every one that is due at once."""

    def __init__(self, node, payloads, rate):
        self.node = node
        self.payloads = payloads
        self.period_ns = 1e9 / rate
        self.start_ns = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        self.sent_ns = []  # CLOCK_MONOTONIC when each went out
        GLib.idle_add(self.send_due)

    def finished(self):
        return len(self.sent_ns) == len(self.payloads)

    def send_due(self):
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        while not self.finished() and self.start_ns + len(self.sent_ns) * self.period_ns <= now:
            self.sent_ns.append(now)
            self.node.notify(self.payloads[len(self.sent_ns) - 1])
            now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        if not self.finished():
            due = self.start_ns + len(self.sent_ns) * self.period_ns
            GLib.timeout_add(max(0, math.ceil((due - now) / 1e6)), self.send_due)
        return False


class Control(dbus.service.Object):
    """What tests do to the fake: make adapters, devices and GATT objects, advertise, notify, break links."""

    def __init__(self, fake):
        super().__init__(fake.bus, "/org/ivra/fake")
        self.fake = fake
        self.sequence = None

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="o")
    def AddAdapter(self, name, address):
        return self.fake.add(Adapter(self.fake, "/org/bluez/" + name, address)).path

    @dbus.service.method(CONTROL, in_signature="o", out_signature="")
    def RemoveAdapter(self, adapter):
        self.fake.remove(self.fake.node(adapter, Adapter))

    @dbus.service.method(CONTROL, in_signature="o", out_signature="ba{sv}")
    def Discovery(self, adapter):
        node = self.fake.node(adapter, Adapter)
        return node.props["Discovering"], node.filter

    # Options: "Name" (s; none when absent), "ResolveServices" (b; default true).
    @dbus.service.method(CONTROL, in_signature="osa{sv}", out_signature="o")
    def AddDevice(self, adapter, address, options):
        device = Device(self.fake, self.fake.node(adapter, Adapter), str(address), str(options.get("Name", "")),
                        bool(options.get("ResolveServices", True)))
        return self.fake.add(device).path

    @dbus.service.method(CONTROL, in_signature="o", out_signature="")
    def RemoveDevice(self, device):
        self.fake.remove(self.fake.node(device, Device))

    # Sets the advertised properties given (RSSI n, ManufacturerData a{qv},
    # ServiceData a{sv}, UUIDs as, as BlueZ types them) and tells listeners.
    @dbus.service.method(CONTROL, in_signature="oa{sv}", out_signature="")
    def Advertise(self, device, properties):
        self.fake.node(device, Device).update(dict(properties))

    @dbus.service.method(CONTROL, in_signature="osq", out_signature="o")
    def AddService(self, device, uuid, handle):
        return self.fake.add(Service(self.fake, self.fake.node(device, Device), str(uuid), int(handle))).path

    @dbus.service.method(CONTROL, in_signature="osasayq", out_signature="o")
    def AddCharacteristic(self, service, uuid, flags, value, handle):
        node = Characteristic(self.fake, self.fake.node(service, Service), str(uuid), [str(f) for f in flags],
                              bytes(value), int(handle))
        return self.fake.add(node).path

    @dbus.service.method(CONTROL, in_signature="oay", out_signature="")
    def Notify(self, characteristic, value):
        self.fake.node(characteristic, Characteristic).notify(bytes(value))

    # Starts sending the payloads in turn as notifications of the
    # characteristic, `rate` a second, and returns at once; one sequence at
    # a time.
    @dbus.service.method(CONTROL, in_signature="oaayd", out_signature="")
    def NotifySequence(self, characteristic, payloads, rate):
        node = self.fake.node(characteristic, Characteristic)
        if self.sequence is not None and not self.sequence.finished():
            raise Failed("A sequence is still being sent")
        if not rate > 0 or not payloads:
            raise dbus.exceptions.DBusException("Needs payloads and a rate above 0",
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        self.sequence = Sequence(node, [bytes(p) for p in payloads], float(rate))

    # Whether the last sequence has been sent whole, and the CLOCK_MONOTONIC
    # instant (ns) at which each of its notifications so far went out.
    @dbus.service.method(CONTROL, in_signature="", out_signature="bax")
    def SequenceSent(self):
        if self.sequence is None:
            return False, dbus.Array([], signature="x")
        return self.sequence.finished(), dbus.Array([dbus.Int64(t) for t in self.sequence.sent_ns], signature="x")

    @dbus.service.method(CONTROL, in_signature="o", out_signature="a(ays)")
    def Writes(self, characteristic):
        node = self.fake.node(characteristic, Characteristic)
        return dbus.Array([dbus.Struct((byte_array(d), dbus.String(k))) for d, k in node.writes], signature="(ays)")

    @dbus.service.method(CONTROL, in_signature="o", out_signature="")
    def DropLink(self, device):
        self.fake.node(device, Device).drop_link()


# ---- script mode

def play(fake, script):
    """Creates the script's adapter and devices and starts their timers."""
    adapter_spec = script.get("adapter", {})
    adapter = fake.add(Adapter(fake, "/org/bluez/" + adapter_spec.get("name", "hci0"),
                               adapter_spec.get("address", "00:1A:7D:DA:71:13")))
    for spec in script.get("devices", []):
        device = fake.add(Device(fake, adapter, spec["address"], spec.get("name", ""), True))
        adverts = [advert_properties(a) for a in spec.get("adverts", [])]
        if adverts:
            device.update(adverts[0])
            every(spec.get("advert_period_ms", 1000), adverts,
                  lambda props, device=device: device.update(props) if adapter.props["Discovering"] else None)
        by_uuid = {}
        for service_spec in spec.get("services", []):
            service = fake.add(Service(fake, device, service_spec["uuid"], fake.next_handle(device)))
            for c in service_spec.get("characteristics", []):
                node = fake.add(Characteristic(fake, service, c["uuid"], c.get("flags", []),
                                               bytes.fromhex(c.get("value", "")), fake.next_handle(device)))
                by_uuid[full_uuid(c["uuid"])] = (node, c)
        for node, c in by_uuid.values():
            for answer in c.get("answers", []):
                target = by_uuid[full_uuid(answer["on"])][0] if "on" in answer else None
                node.answers.append((bytes.fromhex(answer.get("when", "")), answer["reply"], target))
            if "notify" in c:
                payloads = [bytes.fromhex(p) for p in c["notify"]["payloads"]]
                every(c["notify"]["period_ms"], payloads, node.notify)


def advert_properties(advert):
    props = {}
    if "rssi" in advert:
        props["RSSI"] = dbus.Int16(advert["rssi"])
    if "manufacturer_data" in advert:
        props["ManufacturerData"] = manufacturer_data(
            {int(k, 0): bytes.fromhex(v) for k, v in advert["manufacturer_data"].items()})
    if "service_data" in advert:
        props["ServiceData"] = service_data({k: bytes.fromhex(v) for k, v in advert["service_data"].items()})
    if "uuids" in advert:
        props["UUIDs"] = uuid_list(advert["uuids"])
    return props


def every(period_ms, items, action):
    """Calls action on each of items in turn, one every period_ms, for ever."""
    position = [0]

    def tick():
        action(items[position[0] % len(items)])
        position[0] += 1
        return True

    GLib.timeout_add(int(period_ms), tick)


def main():
    script = None
    if len(sys.argv) == 3 and sys.argv[1] == "--script":
        with open(sys.argv[2]) as f:
            script = json.load(f)
    elif len(sys.argv) != 1:
        sys.exit("usage: fake_bluez.py [--script FILE]")
    address = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")
    if not address:
        sys.exit("fake_bluez.py: DBUS_SYSTEM_BUS_ADDRESS is not set")

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    fake = Fake(bus)
    Control(fake)
    if script is not None:
        play(fake, script)
    name = dbus.service.BusName(BLUEZ, bus, do_not_queue=True)  # owned while this runs

    loop = GLib.MainLoop()
    for number in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, number, lambda: loop.quit() or False)
    print("ready", flush=True)
    loop.run()
    # Leaves without releasing the name one call at a time: the bus may be
    # stopping too, and the daemon drops the name with the connection.
    os._exit(0)


if __name__ == "__main__":
    main()
