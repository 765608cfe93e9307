/*
 * Generates an invented ride as capture lines and writes it to a file, and supplies the line
 * counts and the table that go with it. write_day walks through time in quarter-second steps; each
 * step moves a Rider on, and its figures go into a notification and, on some steps, an
 * advertisement or a note. One random generator feeds both the effort and the filler bytes, so the
 * order of the Rider calls decides every later byte. Lines gather in one buffer that is written
 * out in blocks.
 */
#include "day_capture.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "capture/helpers.hpp"
#include "capture/writer.hpp"

namespace ivra::support {

namespace {

using capture::Line;

// The step of write_day's loop. The other two periods must stay multiples of it, because they are
// tested only at these steps: an advertisement falls on every 4th step and a note on every 240th.
constexpr std::uint64_t kNotifyEveryMs = 250;
constexpr std::uint64_t kAdvertiseEveryMs = 1000;
constexpr std::uint64_t kNoteEveryMs = 60'000;
constexpr std::uint64_t kMsPerHour = 3'600'000;
// Offsets within each period, so that no two lines share a time.
constexpr std::uint64_t kAdvertiseAt = 100;
// Splits into the step at 30,000 ms, where write_day adds the note, and 125 ms added to its time.
// Both this remainder and kAdvertiseAt are below 250, so lines come out in time order: 30,000,
// 30,100, 30,125, then 30,250.
constexpr std::uint64_t kNoteAt = 30'125;

// The rider's effort: integers only, so that the same seed gives the same
// bytes on every machine. Power drifts towards a target that changes every
// five minutes; the rest follows it.
class Rider {
 public:
  // Call once for each time, before the methods that report the figures.
  void step(std::uint64_t t) {
    // Gives a target from 120 to 339. It also holds at t = 0, so the first step already replaces
    // the initial target.
    if (t % 300'000 == 0) target_ = 120 + static_cast<int>(random_() % 220);
    // Moves a sixteenth of the way, give or take 5: from 150 towards 310 it adds 10 and lands
    // between 155 and 165. The division drops fractions, so within 15 of the target only the
    // random part is left.
    power_ += (target_ - power_) / 16 + static_cast<int>(random_() % 11) - 5;
    if (power_ < 0) power_ = 0;
    // The figures derived from power must fit their packet fields. Even at 420 watts cadence is at
    // most 60 + 52 + 4 = 116 and heart rate 85 + 105 + 2 = 192, both within one byte.
    cadence_ = 60 + power_ / 8 + static_cast<int>(random_() % 5);
    speed_ = 1500 + power_ * 9 + static_cast<int>(random_() % 40);
    heart_rate_ = 85 + power_ / 4 + static_cast<int>(random_() % 3);
  }

  std::array<std::uint8_t, 20> notification(std::uint64_t sequence) {
    std::array<std::uint8_t, 20> bytes{};
    // Only the low byte is kept, so the sequence returns to 0 after 255.
    bytes[0] = static_cast<std::uint8_t>(sequence);
    bytes[1] = 0x5c;
    // Low byte first: 300 watts is 0x012c and is stored as 2c 01. day_table_yaml reads power and
    // cadence at these offsets, so the two must change together.
    bytes[2] = static_cast<std::uint8_t>(power_);
    bytes[3] = static_cast<std::uint8_t>(power_ >> 8);
    bytes[4] = static_cast<std::uint8_t>(cadence_);
    bytes[5] = static_cast<std::uint8_t>(speed_);
    bytes[6] = static_cast<std::uint8_t>(speed_ >> 8);
    bytes[7] = static_cast<std::uint8_t>(heart_rate_);
    // Takes 12 values from the shared generator, so an added or dropped call alters the rest of
    // the recording.
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(random_());
    return bytes;
  }

  // The company id 0xffff low byte first, then a broadcast of the same
  // figures and a counter, padded with changing bytes.
  std::array<std::uint8_t, 26> manufacturer_data(std::uint64_t second) {
    std::array<std::uint8_t, 26> bytes{};
    bytes[0] = 0xff;
    bytes[1] = 0xff;
    bytes[2] = 0x01;
    // Holds the low 16 bits of the second, so it starts again at 0 after 65,536 seconds, a little
    // over 18 hours.
    bytes[3] = static_cast<std::uint8_t>(second);
    bytes[4] = static_cast<std::uint8_t>(second >> 8);
    bytes[5] = static_cast<std::uint8_t>(power_);
    bytes[6] = static_cast<std::uint8_t>(power_ >> 8);
    bytes[7] = static_cast<std::uint8_t>(cadence_);
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(random_());
    return bytes;
  }

  std::int16_t rssi() { return static_cast<std::int16_t>(-50 - static_cast<int>(random_() % 26)); }

  // Draws no random value, so notes can be added or removed without changing the packets around
  // them.
  Line::Note note(std::uint64_t t) const {
    return Line::Note{.t = t,
                      .text = "DISPLAY power=" + std::to_string(power_) + " cadence=" + std::to_string(cadence_),
                      .values = {{"cadence", cadence_}, {"power", power_}}};
  }

 private:
  // The C++ standard fixes this generator's output for a given seed but not that of the library's
  // distributions, so plain remainders keep the bytes the same across standard libraries.
  std::mt19937 random_{20260501};
  int target_ = 180;
  int power_ = 150;
  int cadence_ = 80;
  int speed_ = 3000;
  int heart_rate_ = 120;
};

Line header() {
  using capture::GattCharacteristic;
  Line::Header header{.format = std::string(capture::kFormat),
                      .version = capture::kVersion,
                      .tool = std::string(capture::kTool),
                      .host = std::string(capture::kHost),
                      .started = "2026-05-01T06:00:00Z",
                      .device = {.name = "VT Trainer 5A1B", .company_id = "ffff", .services = {std::string(kDayService)}}};
  std::string control(kDayCharacteristic);
  // Turns f3a40002 into f3a40003, a second characteristic in the same service.
  control[7] = '3';
  header.gatt = {capture::GattService{
      .uuid = std::string(kDayService),
      .characteristics = {GattCharacteristic{.uuid = std::string(kDayCharacteristic), .properties = {"notify"}},
                          GattCharacteristic{.uuid = control, .properties = {"write"}}}}};
  return Line{std::move(header)};
}

}  // namespace

DayCounts day_counts(std::uint64_t hours) {
  const std::uint64_t ms = hours * kMsPerHour;
  // The divisions are exact, as an hour is a multiple of each period: one hour gives 14,400
  // notifications, 3,600 advertisements and 60 notes.
  return {ms / kNotifyEveryMs, ms / kAdvertiseEveryMs, ms / kNoteEveryMs};
}

std::expected<void, std::string> write_day(const std::filesystem::path& path, std::uint64_t hours) {
  const auto fail = [&](int error) { return std::unexpected(path.string() + ": " + std::strerror(error)); };
  // The pointer closes the file on every return path but drops the result of fclose.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wbe"), std::fclose);
  if (!file) return fail(errno);
  std::string text;
  const auto add = [&](const Line& line) { (void)capture::write_line(text, line); };
  const auto flush = [&] {
    const bool written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
    text.clear();
    return written;
  };

  Rider rider;
  add(header());
  const std::uint64_t end = hours * kMsPerHour;
  for (std::uint64_t t = 0; t < end; t += kNotifyEveryMs) {
    rider.step(t);
    add(Line{Line::Packet{.t = t,
                          .kind = capture::PacketKind::notify,
                          .chr = std::string(kDayCharacteristic),
                          .data = capture::hex_text(rider.notification(t / kNotifyEveryMs))}});
    if (t % kAdvertiseEveryMs == 0) {
      // Braced initialisers run in the order written, so rssi() draws its random value before
      // manufacturer_data(); swapping them would change the bytes.
      add(Line{Line::Packet{.t = t + kAdvertiseAt,
                            .kind = capture::PacketKind::adv,
                            .name = "VT Trainer 5A1B",
                            .rssi = rider.rssi(),
                            .mfr = capture::hex_text(rider.manufacturer_data(t / kAdvertiseEveryMs))}});
    }
    // The display is read a little after the packet that shows the figures.
    if (t % kNoteEveryMs == kNoteAt - kNoteAt % kNotifyEveryMs) add(Line{rider.note(t + kNoteAt % kNotifyEveryMs)});
    // Keeps memory bounded, however many hours are asked for.
    if (text.size() >= (1u << 20) && !flush()) return fail(errno);
  }
  // Writes the remainder, which for zero hours is the header alone. The explicit fflush brings out
  // a late error, such as a full disk, while it can still be reported.
  if (!flush() || std::fflush(file.get()) != 0) return fail(errno);
  return {};
}

// `id` goes in unquoted, so it must be a plain YAML scalar.
std::string day_table_yaml(std::string_view id) {
  const std::string service(kDayService), characteristic(kDayCharacteristic);
  return "id: " + std::string(id) +
         "\n"
         "name: \"VT Trainer\"\n"
         "reader: notify\n"
         "version: 1\n"
         "status: experimental\n"
         "provenance: \"Worked out from a day's recording.\"\n"
         "verified_on:\n"
         "  - \"VT Trainer 5A1B, a day's ride\"\n"
         "match:\n"
         "  - service: \"" +
         service +
         "\"\n"
         "notify:\n"
         "  service: \"" +
         service +
         "\"\n"
         "  characteristic: \"" +
         characteristic +
         "\"\n"
         "  min_length: 20\n"
         "stale_after_ms: 2000\n"
         "fields:\n"
         "  power: u16le[2]\n"
         "  cadence: u8[4]\n";
}

}  // namespace ivra::support
