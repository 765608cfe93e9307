#pragma once
// Bluetooth UUID texts as the engine compares and writes them.
#include <string>
#include <string_view>

namespace ivra::core {

// `text` without hyphens and in lower case; a 128-bit UUID on the Bluetooth
// base UUID (0000xxxx-0000-1000-8000-00805f9b34fb) becomes its four digits
// xxxx. Two UUIDs are the same exactly when their normalised texts are.
std::string normalize_uuid(std::string_view text);

// The normalised text, written 8-4-4-4-12 when it is 32 ASCII characters;
// any other normalised text (a four-digit UUID, or no UUID) as it is.
std::string display_uuid(std::string_view text);

}  // namespace ivra::core
