#include "studio/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <variant>

#include "capture/writer.hpp"
#include "text/json_text.hpp"

namespace ivra::studio {

using capture::Line;
using nlohmann::json;
using text::or_null;

std::uint64_t next_session_identity() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint64_t Session::now(Instant at) const {
  if (!recording.started) return recording.base_ms;
  if (at <= *recording.started) return recording.base_ms;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(at - *recording.started).count();
  return recording.base_ms + static_cast<std::uint64_t>(elapsed);
}

std::expected<void, std::string> Session::append(Line line) {
  if (recording.open_file) {
    const int fd = recording.open_file->fd();
    const off_t before = ::lseek(fd, 0, SEEK_CUR);
    if (auto written = capture::write_line(fd, line); !written) {
      if (before >= 0 && ::ftruncate(fd, before) == 0) (void)::lseek(fd, before, SEEK_SET);
      return std::unexpected(std::move(written.error()));
    }
  }
  lines.push_back(std::move(line));
  return {};
}

std::expected<void, std::string> Session::rewrite_file() {
  if (!file) return std::unexpected("the session has no capture file");
  const std::filesystem::path& path = *file;
  const auto failed = [&](int error) { return std::unexpected(path.string() + ": " + std::error_code(error, std::system_category()).message()); };
  // A name of its own beside the file, so the rename never crosses file systems.
  const std::filesystem::path fresh =
      path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".new");
  OpenFile out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.fd() < 0) return failed(errno);
  for (const Line& line : lines) {
    if (auto written = capture::write_line(out.fd(), line); !written) {
      ::unlink(fresh.c_str());
      return std::unexpected(path.string() + ": " + written.error());
    }
  }
  if (::fsync(out.fd()) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(fresh.c_str());
    return failed(error);
  }
  recording.open_file = std::move(out);
  return {};
}

json session_json(const Session& session) {
  const Line::Header* header = session.lines.empty() ? nullptr : session.lines.front().header();
  json streams = json::array();
  for (const auto& [key, packets] : Session::stream_keys(session.lines)) {
    streams.push_back({{"key", key}, {"packets", packets}});
  }
  std::uint64_t notes = 0, confirms = 0;
  for (const Line& line : session.lines) {
    if (line.type() == Line::Type::note) ++notes;
    if (line.type() == Line::Type::confirm) ++confirms;
  }
  json values = json::object();
  for (const auto& [key, value] : session.live.values) values[key] = value;
  return {
      {"name", session.name},
      {"device_id", or_null(session.device_id)},
      {"from_file", session.from_file},
      {"recording", session.recording.on},
      {"connect", session.recording.connect},
      {"file", session.file ? json(session.file->string()) : json(nullptr)},
      {"company_id", header && header->device.company_id ? json(*header->device.company_id) : json(nullptr)},
      {"streams", std::move(streams)},
      {"notes", notes},
      {"confirms", confirms},
      {"duration_ms", session.lines.empty() ? 0 : capture::time_of(session.lines.back())},
      {"draft", or_null(session.table.draft)},
      {"design", session.table.design ? propose_json(*session.table.design) : json(nullptr)},
      {"draft_edited", session.table.draft_edited},
      {"live", {{"source", or_null(session.live.source)}, {"values", std::move(values)}}},
  };
}

}  // namespace ivra::studio
