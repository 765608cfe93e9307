#pragma once
// Notes and confirmations: what the person in front of the device says
// its own display showed, put into the capture being recorded so that
// replays can compare decoded values with it.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "studio/requests.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// The field values written in a note: every token (tokens are split at
// runs of Unicode white space) of the form key=number with a non-empty key
// before its first "=" and a complete decimal number after it (optional
// sign, digits with an optional point, optional exponent, at least one
// digit). Keys keep their case; a later key replaces an earlier one. A
// number too large for a double gives nothing, so that no non-finite value
// reaches the capture; one too small for it is read as zero.
std::map<std::string, double> note_values(std::string_view text);

// Appends a note line with `text` trimmed and its values to the recording
// session's capture at the session clock (read at `now`, or once the
// studio is locked), emits it once unlocked and gives its JSON value.
// Refuses, changing nothing: "The note is empty." (before any lock),
// without a session, while not recording, and with the append's error.
std::expected<nlohmann::json, std::string> add_note(Studio& studio, std::string_view text,
                                                    std::optional<Instant> now = std::nullopt);

// Appends a confirm line judging the live value of `request.field` the
// same way: `ok` unless `wrong` is set or the `console` number differs
// from the shown value by 1e-9 or more; `console` is written only when the
// verdict is not ok. Refuses without a session, while not recording, and
// while the live values hold nothing for the field.
std::expected<nlohmann::json, std::string> add_confirm(Studio& studio, const ConfirmReq& request,
                                                       std::optional<Instant> now = std::nullopt);

}  // namespace ivra::studio
