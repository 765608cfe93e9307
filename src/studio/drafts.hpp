#pragma once
// Table drafts: the first text of a new device table, generated from a
// design (a few settings and the field mappings) and from what the session
// recorded; the quoting of free texts in the registry's YAML files; and
// the two operations that give a generated text or keep it as the
// session's draft.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "studio/requests.hpp"
#include "studio/session.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// `text` as a YAML double-quoted scalar that reads back as `text`, except
// that a line feed becomes a blank: backslashes doubled, double quotes
// escaped, every line feed a blank, the whole between double quotes. Other
// characters (carriage returns and tabs included) stay as they are.
std::string yaml_text(std::string_view text);

// The table text a design gives for `session`: {"id": the table id written
// in it, "yaml": the text}. It reads the stream the design names when the
// capture has it (else the first stream, else "adv"), as a broadcast table
// for "adv" and a notify table otherwise, with status experimental and
// version 1; blank texts of the design take their defaults, and a blank id
// is made from the name. Never fails; changes nothing.
nlohmann::json propose_yaml(const Session& session, const ProposeReq& design);

// The generated text and id of `design` for the current session, under the
// studio's lock. Changes nothing and emits nothing. Refuses "Choose a
// device or open a capture first." without a session.
std::expected<nlohmann::json, std::string> propose(Studio& studio, const ProposeReq& design);

// Makes `design` the session's design and its generated text the draft
// (not edited by hand), emits {"type":"draft","yaml","design","edited":false}
// and gives the same object. Refuses "Choose a device or open a capture
// first." without a session, changing nothing.
std::expected<nlohmann::json, std::string> keep_design(Studio& studio, ProposeReq design);

}  // namespace ivra::studio
