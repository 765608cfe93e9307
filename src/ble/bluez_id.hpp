#pragma once
// Device ids for BlueZ's devices. BlueZ names a device by its address on an
// adapter; the rest of the program expects a UUID per peripheral, stable
// across runs. The id is a name-based UUID (version 5, SHA-1) of the text
// "ADAPTER-ADDRESS/DEVICE-ADDRESS" in a namespace of our own, so the same
// device seen through the same adapter always gets the same id.
#include <string>
#include <string_view>

namespace ivra::ble {

// The device id, as lower-case 36-character UUID text, of the device with
// address `device_address` seen by the adapter with address
// `adapter_address` (both "XX:XX:XX:XX:XX:XX"; letters are upper-cased
// first, as BlueZ writes them).
std::string bluez_device_id(std::string_view adapter_address, std::string_view device_address);

}  // namespace ivra::ble
