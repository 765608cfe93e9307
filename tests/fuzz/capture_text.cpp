// Any bytes as an uploaded capture text: every line through the on-demand
// reader and the positioned reader (a line the first takes must read the
// same through the second), the line reader and the header
// check, then what is done with the lines of a capture that passes them:
// each line written back as the studio writes capture files (which must
// read back as the same line), the stream packet of every line, and a
// replay through the shipped registry's engine (all tables, and one table).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "capture/quick_line.hpp"
#include "capture/reader.hpp"
#include "capture/writer.hpp"
#include "registry/replay.hpp"
#include "shipped.hpp"
#include "studio/streams.hpp"

namespace {

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

// Writing a line that was read and reading it again gives the same line.
void round_trip(const ivra::capture::Line& line) {
  std::string written;
  if (const auto wrote = ivra::capture::write_line(written, line); !wrote) broken("refused to write", wrote.error());
  if (written.empty() || written.back() != '\n') broken("written line does not end in a line feed", written);
  const auto again = ivra::capture::read_line(std::string_view(written).substr(0, written.size() - 1));
  if (!again) broken("written line does not read", written + " -> " + again.error());
  if (!(*again == line)) broken("written line reads as another line", written);
}

// A line the on-demand reader takes reads the same through the positioned one.
void same_line(ivra::capture::QuickLineReader& quick, std::string_view line) {
  std::vector<ivra::capture::Line> fast;
  if (!quick.read(line, fast)) return;
  const auto positioned = ivra::capture::read_line(line);
  if (!positioned) broken("taken by the on-demand reader, refused by the positioned one", std::string(line));
  if (!(*positioned == fast.back())) broken("the two readers read different lines", std::string(line));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)ivra::fuzz::shipped_registry();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static ivra::capture::QuickLineReader quick;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    same_line(quick, rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  const auto lines = ivra::capture::read_text(text);
  if (!lines) return 0;
  for (const ivra::capture::Line& line : *lines) {
    round_trip(line);
    (void)ivra::studio::packet_of(line);
  }
  const auto& registry = ivra::fuzz::shipped_registry();
  (void)ivra::registry::check_lines(registry, std::nullopt, "upload", *lines);
  (void)ivra::registry::check_lines(registry, "std-ftms-bike", "upload", *lines);
  return 0;
}
