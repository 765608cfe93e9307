#pragma once
// The short form of a Bluetooth UUID, as the rest of the program names
// services and characteristics.
#include <string>
#include <string_view>

namespace ivra::ble {

// `uuid` (hyphenated 8-4-4-4-12 text, either case) in lower case; a 16-bit
// UUID on the Bluetooth Base UUID (0000xxxx-0000-1000-8000-00805f9b34fb)
// gives only its four hex digits ("180d"). Any other text, a 32-bit UUID
// on the base included, comes back whole in lower case.
std::string short_uuid(std::string_view uuid);

// `uuid` in lower case: the full form.
std::string full_uuid(std::string_view uuid);

}  // namespace ivra::ble
