#include "studio/notes.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "capture/format.hpp"
#include "text/unicode.hpp"

namespace ivra::studio {

namespace {

using capture::Line;

// A byte that begins no well-formed sequence stands for itself in
// next_code_point, and 0x85 would then pass for U+0085: only real
// characters count as white space.
bool white_at(std::string_view text, std::size_t at, std::size_t& length) {
  const text::CodePoint c = text::next_code_point(text, at);
  length = c.length;
  const bool stray_byte = c.length == 1 && c.value >= 0x80;
  return !stray_byte && text::is_white_space(c.value);
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    if (white_at(text, at, length)) {
      if (at > start) out.push_back(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (at > start) out.push_back(text.substr(start));
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of a complete decimal text, checked by hand because the
// library readers also take hexadecimal, blanks and the words inf and nan.
// None for a text that is no number or overflows a double.
std::optional<double> decimal(std::string_view text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  const std::size_t mantissa = at;
  // The decimal position of the first significant digit, so that an
  // out-of-range reading can be told apart as overflow or underflow.
  std::int64_t magnitude = 0;
  bool significant = false;
  std::size_t digits = 0;
  while (at < text.size() && is_digit(text[at])) {
    significant = significant || text[at] != '0';
    if (significant) ++magnitude;
    ++digits, ++at;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) {
      if (!significant && text[at] == '0') --magnitude;
      significant = significant || text[at] != '0';
      ++digits, ++at;
    }
  }
  if (digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool negative_exponent = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative_exponent = text[at++] == '-';
    const std::size_t first = at;
    while (at < text.size() && is_digit(text[at])) {
      // Far beyond any double's range already: more digits change nothing.
      if (exponent < 1'000'000) exponent = exponent * 10 + (text[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    if (negative_exponent) exponent = -exponent;
  }
  if (at != text.size()) return std::nullopt;

  // from_chars takes no plus sign; the sign is put back afterwards.
  double value = 0;
  const auto [end, error] = std::from_chars(text.data() + mantissa, text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (magnitude + exponent > 0) return std::nullopt;
    value = 0;  // too small for a double: it rounds to zero
  } else if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The line appended under the lock, with its JSON value, or the refusal.
std::expected<nlohmann::json, std::string> append_line(Session& session, Line line) {
  nlohmann::json value = line.serialize();
  if (auto appended = session.append(std::move(line)); !appended) return std::unexpected(appended.error());
  return value;
}

std::expected<nlohmann::json, std::string> emitted(const Studio& studio,
                                                   std::expected<nlohmann::json, std::string> result) {
  if (result) studio.emit(*result);
  return result;
}

}  // namespace

std::map<std::string, double> note_values(std::string_view text) {
  std::map<std::string, double> values;
  for (std::string_view token : tokens(text)) {
    const std::size_t equals = token.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    if (auto number = decimal(token.substr(equals + 1))) values[std::string(token.substr(0, equals))] = *number;
  }
  return values;
}

std::expected<nlohmann::json, std::string> add_note(Studio& studio, std::string_view text,
                                                    std::optional<Instant> now) {
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected("The note is empty.");
  auto result = studio.with_state([&](StudioState& state) -> std::expected<nlohmann::json, std::string> {
    if (!state.session) return std::unexpected("Choose a device first.");
    Session& session = *state.session;
    if (!session.recording.on) {
      return std::unexpected("Notes are saved while recording: they say what the display showed at that moment.");
    }
    Line::Note note{.t = session.now(now.value_or(Clock::now())),
                    .text = std::string(trimmed),
                    .values = note_values(trimmed)};
    return append_line(session, Line{std::move(note)});
  });
  return emitted(studio, std::move(result));
}

std::expected<nlohmann::json, std::string> add_confirm(Studio& studio, const ConfirmReq& request,
                                                       std::optional<Instant> now) {
  auto result = studio.with_state([&](StudioState& state) -> std::expected<nlohmann::json, std::string> {
    if (!state.session) return std::unexpected("Choose a device first.");
    Session& session = *state.session;
    if (!session.recording.on) {
      return std::unexpected("Confirming is done while recording, with the device in front of you.");
    }
    const auto live = session.live.values.find(request.field);
    if (live == session.live.values.end()) {
      return std::unexpected("No value for '" + request.field + "' has been decoded yet.");
    }
    Line::Confirm confirm{.t = session.now(now.value_or(Clock::now())),
                          .source_id = session.live.source_id.value_or(""),
                          .field = request.field,
                          .shown = live->second};
    // A console number that differs from the shown one is a verdict of
    // its own, whether or not `wrong` was set.
    const bool agrees = !request.console || std::abs(*request.console - confirm.shown) < 1e-9;
    confirm.ok = !request.wrong && agrees;
    if (!confirm.ok) confirm.console = request.console;
    return append_line(session, Line{std::move(confirm)});
  });
  return emitted(studio, std::move(result));
}

}  // namespace ivra::studio
