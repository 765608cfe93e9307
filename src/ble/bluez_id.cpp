/*
 * Hashes a fixed namespace and the two upper-cased addresses, then shapes the digest into UUID
 * text. No state is kept between calls, so the same pair of addresses gives the same id.
 */
#include "ble/bluez_id.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/hex.hpp"

namespace ivra::ble {
namespace {

// Chosen once at random; changing it changes every device id.
constexpr std::array<std::uint8_t, 16> id_namespace = {0x5c, 0x18, 0x0f, 0x41, 0x98, 0xf6, 0x4b, 0x9b,
                                                       0xae, 0xa1, 0x42, 0x8d, 0x5b, 0x3e, 0x57, 0x4e};

std::string upper(std::string_view address) {
  std::string out(address);
  for (char& c : out) {
    // Only a to z change, whatever the locale, so the id does not depend on the user's settings.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string bluez_device_id(std::string_view adapter_address, std::string_view device_address) {
  const std::string name = upper(adapter_address) + "/" + upper(device_address);

  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, id_namespace.data(), id_namespace.size());
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
  std::array<std::uint8_t, 20> digest{};
  gsize length = digest.size();
  g_checksum_get_digest(sha1, digest.data(), &length);
  g_checksum_free(sha1);

  std::array<std::uint8_t, 16> uuid{};
  // The digest has 20 bytes and a UUID 16: the last four are dropped.
  std::copy_n(digest.begin(), uuid.size(), uuid.begin());
  // The low four bits of the hash stay: 0xa7 becomes 0x57, so the third group of the text starts
  // with 5.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x50);  // version 5
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant

  const std::string hex = text::hex_text(uuid);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace ivra::ble
