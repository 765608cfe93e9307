#include "capture/reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <system_error>

#include "capture/quick_line.hpp"
#include "text/os_error.hpp"
#include "text/record.hpp"
#include "text/unicode.hpp"

namespace ivra::capture {

// The line model, declared once for the typed-record reader. Key lists are
// in writing order, which is also the order of the array form.

using LineValue = std::variant<Line::Header, Line::Packet, Line::Note, Line::Confirm>;

constexpr auto describe(std::type_identity<DeviceInfo>) {
  using namespace ivra::text;
  return record<DeviceInfo>("struct DeviceInfo", defaulted("name", &DeviceInfo::name),
                            defaulted("company_id", &DeviceInfo::company_id),
                            defaulted("services", &DeviceInfo::services));
}

constexpr auto describe(std::type_identity<GattCharacteristic>) {
  using namespace ivra::text;
  return record<GattCharacteristic>("struct GattCharacteristic", required("uuid", &GattCharacteristic::uuid),
                                    required("properties", &GattCharacteristic::properties));
}

constexpr auto describe(std::type_identity<GattService>) {
  using namespace ivra::text;
  return record<GattService>("struct GattService", required("uuid", &GattService::uuid),
                             required("characteristics", &GattService::characteristics));
}

// A kind is a text, or an object whose only key is that text; anything else
// is described as such.
constexpr auto describe(std::type_identity<PacketKind>) {
  return ivra::text::enumeration<PacketKind>("string or map", {{"adv", PacketKind::adv},
                                                               {"notify", PacketKind::notify},
                                                               {"read", PacketKind::read},
                                                               {"write", PacketKind::write}});
}

namespace line {

constexpr auto describe(std::type_identity<Line::Header>) {
  using namespace ivra::text;
  using H = Line::Header;
  return tagged_record<H>("header", "struct variant Line::Header", required("format", &H::format),
                          required("version", &H::version), required("tool", &H::tool), required("host", &H::host),
                          required("started", &H::started), required("device", &H::device),
                          defaulted("gatt", &H::gatt));
}

constexpr auto describe(std::type_identity<Line::Packet>) {
  using namespace ivra::text;
  using P = Line::Packet;
  return tagged_record<P>("packet", "struct variant Line::Packet", required("t", &P::t), required("kind", &P::kind),
                          defaulted("name", &P::name), defaulted("rssi", &P::rssi), defaulted("mfr", &P::mfr),
                          defaulted("service_data", &P::service_data), defaulted("chr", &P::chr),
                          defaulted("data", &P::data));
}

constexpr auto describe(std::type_identity<Line::Note>) {
  using namespace ivra::text;
  using N = Line::Note;
  return tagged_record<N>("note", "struct variant Line::Note", required("t", &N::t), required("text", &N::text),
                          defaulted("values", &N::values));
}

constexpr auto describe(std::type_identity<Line::Confirm>) {
  using namespace ivra::text;
  using C = Line::Confirm;
  return tagged_record<C>("confirm", "struct variant Line::Confirm", required("t", &C::t),
                          required("source_id", &C::source_id), required("field", &C::field),
                          required("shown", &C::shown), defaulted("console", &C::console), required("ok", &C::ok));
}

constexpr auto describe(std::type_identity<LineValue>) {
  return ivra::text::tagged_union<LineValue>("type", "internally tagged enum Line");
}

}  // namespace line

std::expected<Line, std::string> read_line(std::string_view text) {
  auto value = ivra::text::read_json<LineValue>(text);
  if (!value) return std::unexpected(value.error().text_without_path());
  return std::visit([](auto& record) { return Line(std::move(record)); }, *value);
}

namespace {

// Takes the physical lines of a capture one at a time and keeps the lines
// that parse; remembers the first failure and ignores what follows it.
class LineCollector {
 public:
  // `line` without its "\n", followed in its buffer by `readable_after`
  // more bytes that may be read. Returns false once the read has failed.
  bool take(std::string_view line, bool ended_by_newline, std::size_t readable_after) {
    ++number_;
    if (ended_by_newline && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      ++readable_after;
    }
    // Most lines take the fast way. A line it takes is valid UTF-8 and not
    // blank, so the checks below would have let it pass; the rest, bad lines
    // among them, go through those checks and the positioned reader, which
    // alone words the reasons.
    if (lines_.size() == lines_.capacity()) grow(2 * lines_.size() + 1);
    if (quick_.read(line, lines_, readable_after)) return true;
    if (!ivra::text::is_valid_utf8(line)) {
      failure_ = "stream did not contain valid UTF-8";
      return false;
    }
    if (ivra::text::trim_white_space(line).empty()) return true;
    auto parsed = read_line(line);
    if (!parsed) {
      failure_ = "line " + std::to_string(number_) + ": " + parsed.error();
      return false;
    }
    lines_.push_back(std::move(*parsed));
    return true;
  }

  // Makes room ahead for the lines of `text`, about to be taken, so that
  // the lines read so far are moved less often. `remaining` is how many
  // bytes from the start of `text` to the end of the capture, as far as it
  // is known (a file's size may be stale or sparse): the density of line
  // ends at the start of `text` is taken to hold over all of them. A line
  // holds at least a few dozen bytes; and whatever the guess, no more than
  // 256 MiB of records are asked for ahead of the lines really read.
  void expect(std::string_view text, std::size_t remaining) {
    if (text.empty()) return;
    remaining = std::max(remaining, text.size());
    // Counting in a sample of the text is as good a guess and spares a
    // pass over all of it.
    const std::string_view sample = text.substr(0, 1 << 16);
    const auto ends = static_cast<double>(std::ranges::count(sample, '\n'));
    const auto estimate = static_cast<std::size_t>(ends / static_cast<double>(sample.size()) *
                                                   static_cast<double>(remaining));
    // An eighth more, so that a capture a little denser than its start
    // does not double the room near its end.
    constexpr std::size_t most_ahead = (std::size_t{256} << 20) / sizeof(Line);
    const std::size_t ahead = std::min({estimate + estimate / 8, remaining / 32, most_ahead});
    const std::size_t needed = lines_.size() + ahead + 1;
    if (needed > lines_.capacity()) grow(std::max(needed, 2 * lines_.capacity()));
  }

  std::expected<std::vector<Line>, std::string> finish() && {
    if (!failure_.empty()) return std::unexpected(std::move(failure_));
    const Line::Header* header = lines_.empty() ? nullptr : lines_.front().header();
    if (header == nullptr) return std::unexpected("the first line is not a capture header");
    if (header->format != kFormat || header->version != kVersion) {
      return std::unexpected("not a capture this tool reads (" + header->format + " version " +
                             std::to_string(header->version) + ")");
    }
    return std::move(lines_);
  }

 private:
  // Moves the lines into room for `capacity`. A day of packets takes some
  // 22 MB of lines: backed by huge pages where the system offers them,
  // filling them costs a dozen page faults instead of thousands.
  void grow(std::size_t capacity) {
    std::vector<Line> room;
    room.reserve(capacity);
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto begin = (reinterpret_cast<std::uintptr_t>(room.data()) + huge - 1) & ~(huge - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(room.data() + capacity) & ~(huge - 1);
    // Only a hint: without huge pages the lines take ordinary ones.
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::ranges::move(lines_, std::back_inserter(room));
    lines_ = std::move(room);
  }

  QuickLineReader quick_;
  std::vector<Line> lines_;
  std::size_t number_ = 0;
  std::string failure_;
};

// Closes a file descriptor when the read ends, however it ends.
struct Descriptor {
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::vector<Line>, std::string> read_text(std::string_view text) {
  LineCollector collector;
  collector.expect(text, text.size());
  while (!text.empty()) {
    const auto end = text.find('\n');
    const bool ended = end != std::string_view::npos;
    const std::string_view line = text.substr(0, end);
    if (!collector.take(line, ended, text.size() - line.size())) break;
    text.remove_prefix(ended ? end + 1 : text.size());
  }
  return std::move(collector).finish();
}

std::expected<std::vector<Line>, std::string> read_file(const std::filesystem::path& path) {
  const auto fail = [&](std::string reason) {
    return std::unexpected(path.string() + ": " + reason);
  };
  // Only a regular file has an end: a FIFO would block the open until a
  // writer comes, a device such as /dev/zero never ends. O_NONBLOCK keeps
  // the open from waiting; it is cleared once the file is known to be
  // regular, so the reads below are plain ones.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return fail(text::os_error_text(errno));
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(text::os_error_text(errno));
  // A folder keeps the operating system's own reason.
  if (S_ISDIR(info.st_mode)) return fail(text::os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  const int flags = ::fcntl(file.fd, F_GETFL);
  if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(text::os_error_text(errno));

  // Read in fixed chunks and hand over each line as soon as it is complete;
  // only a line that spans chunks is copied, into `partial`, which grows
  // geometrically, so a huge line costs linear time too. The file's size
  // only guides how much room the lines get; the read goes to the end
  // whatever it says. The chunk's buffer reaches past what is read into it,
  // so that its last line too can be parsed where it lies.
  LineCollector collector;
  constexpr std::size_t chunk_size = 1 << 20;
  std::string chunk(chunk_size + QuickLineReader::kPadding, '\0');
  std::string partial;
  std::size_t offered = 0;  // bytes read before this chunk
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(file.fd, chunk.data(), chunk_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(text::os_error_text(errno));
    }
    if (n == 0) break;
    std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
    const auto size = static_cast<std::size_t>(info.st_size);
    collector.expect(rest, size > offered ? size - offered : 0);
    offered += rest.size();
    while (!failed) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) {
        partial.append(rest);
        break;
      }
      if (partial.empty()) {
        const std::string_view line = rest.substr(0, end);
        failed = !collector.take(line, true, static_cast<std::size_t>(chunk.data() + chunk.size() - (line.data() + line.size())));
      } else {
        partial.append(rest.substr(0, end));
        failed = !collector.take(partial, true, 0);
        partial.clear();
      }
      rest.remove_prefix(end + 1);
    }
    if (failed) break;
  }
  if (!failed && !partial.empty()) collector.take(partial, false, 0);
  auto lines = std::move(collector).finish();
  if (!lines) return fail(std::move(lines.error()));
  return lines;
}

}  // namespace ivra::capture
