/*
 * Lists the recordings on disk, reads one back as text, renders the open session as JSON or as a
 * file, and stores an uploaded recording before opening it. Work on the session runs inside
 * with_state, while listing and storing touch only the file system. An upload joins the two: it is
 * parsed and stored first, then opened from the lines already parsed. Failures come back as error
 * texts, or in a listing as null or zero cells of the row.
 */
#include "studio/captures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "capture/helpers.hpp"
#include "capture/reader.hpp"
#include "capture/writer.hpp"
#include "studio/recording_file.hpp"
#include "studio/streams.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {

namespace {

namespace fs = std::filesystem;
using capture::Line;
using nlohmann::json;

constexpr std::string_view capture_suffix = ".capture.jsonl";

// A file opened for reading only when it is a regular file: a FIFO or a
// device named like a capture would otherwise hold the request forever
// (O_NONBLOCK keeps the open itself from waiting on a FIFO).
struct RegularFile {
  // The check looks at the open descriptor and not at the path again, so the file that was checked
  // is the one that gets read. Anything else is closed and leaves fd at -1, which callers test
  // before reading.
  explicit RegularFile(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat info {};
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RegularFile() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time.
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  // Appends up to `size` bytes to `out`: the count read, 0 at the end, -1
  // on failure.
  ssize_t read_into(std::string& out, std::size_t size) const {
    // The string grows by the full size and is then cut back to what arrived: 10 bytes held and
    // 300 read leave 310. After a failure n is -1, which counts as 0 here, so the text is as it
    // was before.
    const std::size_t start = out.size();
    out.resize(start + size);
    ssize_t n;
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // tried again.
    do {
      n = ::read(fd, out.data() + start, size);
    } while (n < 0 && errno == EINTR);
    out.resize(start + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n;
  }

  int fd;
};

constexpr std::size_t chunk = 65536;

// Reads until a read returns 0 instead of relying on a size asked for beforehand. None when the
// file does not open, is not a regular file, fails while being read, or is not UTF-8 throughout.
std::optional<std::string> whole_text(const fs::path& path) {
  const RegularFile file(path);
  if (file.fd < 0) return std::nullopt;
  std::string text;
  for (;;) {
    const ssize_t n = file.read_into(text, chunk);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
  }
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The device name of the file's first line (device.name as a JSON string),
// reading no further than that line.
nlohmann::json device_name(const fs::path& path) {
  const RegularFile file(path);
  if (file.fd < 0) return nullptr;
  std::string line;
  std::size_t end = std::string::npos;
  for (;;) {
    const std::size_t searched = line.size();
    const ssize_t n = file.read_into(line, chunk);
    if (n < 0) return nullptr;
    // Only the new bytes are searched, since the earlier ones are known to hold no line break.
    end = line.find('\n', searched);
    // A file without a line break stops at n == 0, and its whole text then counts as the first
    // line.
    if (n == 0 || end != std::string::npos) break;
  }
  if (end != std::string::npos) line.resize(end);
  // nlohmann's parser stops at a NUL byte as at the end of the text, and
  // JSON allows no raw NUL: such a line is not JSON.
  if (line.find('\0') != std::string::npos) return nullptr;
  // With exceptions turned off, malformed text gives a discarded value. That is not an object, so
  // the next test catches it too.
  const auto header = nlohmann::json::parse(line, nullptr, false);
  if (!header.is_object()) return nullptr;
  const auto device = header.find("device");
  if (device == header.end() || !device->is_object()) return nullptr;
  const auto name = device->find("name");
  if (name == device->end() || !name->is_string()) return nullptr;
  return *name;
}

// Rounds up: 1 byte and 1024 bytes give 1, 1025 give 2, an empty file 0.
std::uintmax_t kib_started(std::uintmax_t bytes) { return bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0); }

// Adds the folder's recordings to `rows`, newest first. A folder that cannot be opened adds
// nothing, and an error while stepping through it ends the search but keeps the entries found so
// far.
void append_rows(nlohmann::json& rows, const fs::path& folder, std::string_view place) {
  struct Entry {
    fs::path path;
    std::string text;  // the path as text, invalid UTF-8 replaced
    std::optional<fs::file_time_type> modified;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string text = text::valid_utf8(it->path().native());
    if (!text.ends_with(capture_suffix)) continue;
    // Kept apart from `ec`, which the loop condition reads: a file whose time cannot be read must
    // not end the listing.
    std::error_code time_ec;
    const auto modified = fs::last_write_time(it->path(), time_ec);
    entries.push_back({it->path(), std::move(text), time_ec ? std::nullopt : std::optional(modified)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Entries without a time go after those that have one. Two without a time count as equal, and
    // the stable sort leaves them in the order the directory gave.
    return a.modified && (!b.modified || *a.modified > *b.modified);
  });
  for (const Entry& entry : entries) {
    const std::string name = entry.path.filename().native();
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(entry.path, size_ec);
    rows.push_back({{"path", entry.text},
                    {"name", text::is_valid_utf8(name) ? nlohmann::json(name) : nlohmann::json(nullptr)},
                    {"place", place},
                    {"kb", size_ec ? std::uintmax_t{0} : kib_started(size)},
                    {"device", device_name(entry.path)}});
  }
}

// A bare file name of a recording. The suffix already makes it longer than
// three bytes and not empty.
bool is_recording_name(std::string_view name) {
  // With no separator and no "..", the name joined to the folder names an entry of that folder
  // itself. The dots are looked for anywhere, so "a..b.capture.jsonl" is refused as well.
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.ends_with(capture_suffix);
}

}  // namespace

nlohmann::json capture_rows(const fs::path& captures_folder, const fs::path& registry_folder) {
  nlohmann::json rows = nlohmann::json::array();
  append_rows(rows, captures_folder, "captures");
  append_rows(rows, registry_folder / "tables", "registry");
  return rows;
}

std::expected<std::string, std::string> recording_text(const fs::path& captures_folder, std::string_view name) {
  if (!is_recording_name(name)) return std::unexpected("Not a recording's name.");
  const auto missing = [&] { return std::unexpected(std::string(name) + ": no such recording"); };
  // The system call would take the path only up to its first NUL and so look for a different file
  // from the one named.
  if (name.find('\0') != std::string_view::npos) return missing();
  auto text = whole_text(captures_folder / name);
  if (!text) return missing();
  return std::move(*text);
}

namespace {

constexpr std::string_view no_session = "Choose a device or open a capture first.";

}  // namespace

// Walks the lines once and deals them into lists. A read or write with both chr and data goes to
// `io` alone; other packets become rows if packet_of finds a stream for them; notes and confirms
// are passed on as serialized lines.
json capture_json(const Session& session) {
  const Line::Header* header = session.lines.empty() ? nullptr : session.lines.front().header();
  const std::size_t company_bytes = header && header->device.company_id ? 2 : 0;
  // The summary counts every stream's packets, so a long capture makes
  // rows only for the packets the reply shows.
  json summary = session_json(session);
  std::size_t stream_packets = 0;
  for (const json& stream : summary["streams"]) stream_packets += stream["packets"].get<std::size_t>();
  // Compared before subtracting, because an unsigned difference would wrap around below the limit.
  // With 10 packets more than the limit, the first 10 make no row, so the latest ones are shown.
  const std::size_t skipped = stream_packets > kMaxPacketRows ? stream_packets - kMaxPacketRows : 0;
  std::size_t seen = 0;
  json packets = json::array();
  json notes = json::array(), confirms = json::array(), io = json::array();
  for (const Line& line : session.lines) {
    if (const auto packet = line.packet()) {
      const bool read_or_write = packet->kind == capture::PacketKind::read || packet->kind == capture::PacketKind::write;
      if (read_or_write && packet->chr && packet->data) {
        // The counter stands behind the test of `stream`, so only stream packets advance it. The
        // comparison uses its value before the step: with skipped at 3, the packets counted 0, 1
        // and 2 make no row.
        io.push_back({packet->t, capture::kind_text(packet->kind), *packet->chr, packet->data->text()});
      } else if (const auto stream = packet_of(line); stream && seen++ >= skipped) {
        std::span<const std::uint8_t> payload = stream->payload;
        // subspan must not start past the end, so a payload of 1 byte becomes empty here.
        if (stream->key == "adv") payload = payload.subspan(std::min(company_bytes, payload.size()));
        packets.push_back({stream->t, stream->key, capture::hex_text(payload)});
      }
    } else if (line.type() == Line::Type::note) {
      notes.push_back(line.serialize());
    } else if (line.type() == Line::Type::confirm) {
      confirms.push_back(line.serialize());
    }
  }
  return {{"session", std::move(summary)},
          {"header", session.lines.empty() ? json(nullptr) : session.lines.front().serialize()},
          {"packets", std::move(packets)},
          {"notes", std::move(notes)},
          {"confirms", std::move(confirms)},
          {"io", std::move(io)}};
}

std::expected<json, std::string> session_capture(Studio& studio) {
  return studio.with_state([](StudioState& state) -> std::expected<json, std::string> {
    if (!state.session) return std::unexpected(std::string(no_session));
    return capture_json(*state.session);
  });
}

std::expected<CaptureFile, std::string> session_file(Studio& studio) {
  return studio.with_state([](StudioState& state) -> std::expected<CaptureFile, std::string> {
    if (!state.session) return std::unexpected(std::string(no_session));
    const Session& session = *state.session;
    CaptureFile file;
    for (const Line& line : session.lines) {
      if (auto written = capture::write_line(file.text, line); !written) return std::unexpected(written.error());
    }
    // The name of the file on disk comes first. A session without a file, or with a file name that
    // is not UTF-8, gets a name made from the session's own.
    std::string last = session.file ? session.file->filename().native() : std::string();
    if (!last.empty() && text::is_valid_utf8(last)) {
      file.name = std::move(last);
    } else {
      file.name = capture::fitted_file_name(capture::file_stem_for(session.name), capture_suffix);
    }
    return file;
  });
}

// Removes repeated endings before making the stem: "ride.capture.jsonl" and "ride.jsonl.jsonl"
// both shrink to "ride". The order matters, as ".capture" stands at the end only once ".jsonl" is
// gone.
std::string received_stem(std::string_view name) {
  while (name.ends_with(".jsonl")) name.remove_suffix(std::string_view(".jsonl").size());
  while (name.ends_with(".capture")) name.remove_suffix(std::string_view(".capture").size());
  return capture::file_stem_for(name);
}

std::expected<StoredUpload, std::string> store_upload(const fs::path& captures_folder, UploadReq upload,
                                                      std::chrono::system_clock::time_point now) {
  // Parsing comes first, so text that is no recording leaves neither folder nor file behind.
  auto lines = capture::read_text(upload.text);
  if (!lines) return std::unexpected("That is not an Ivra recording: " + lines.error());
  std::error_code ec;
  fs::create_directories(captures_folder, ec);
  if (ec) return std::unexpected(ec.message());
  auto created = create_recording_file(captures_folder, received_stem(upload.name), "-received-" + stamp(now));
  if (!created) return std::unexpected(std::move(created.error()));
  if (auto written = capture::write_text(created->file.fd(), upload.text); !written) {
    // Only this call made the file: a partial copy is no recording.
    fs::remove(created->path, ec);
    return std::unexpected(created->path.string() + ": " + written.error());
  }
  // The file holds the text as it was uploaded; the parsed lines go along with its path, so the
  // caller need not read it again.
  return StoredUpload{std::move(created->path), std::move(*lines)};
}

std::expected<json, std::string> upload_capture(Studio& studio, UploadReq upload,
                                                std::chrono::system_clock::time_point now) {
  // Storing is finished before the studio is asked to open anything, so an upload that fails here
  // leaves the current session as it was.
  auto stored = store_upload(studio.captures_folder, std::move(upload), now);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return studio.open_capture(stored->path, std::move(stored->lines));
}

}  // namespace ivra::studio
