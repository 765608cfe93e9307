#pragma once
// Adding a field to the user's registry: the existing fields that resemble
// a new one, the text of its file, and the operation that writes
// fields/<key>.yaml and keeps it only when the whole registry still loads.
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "registry/registry.hpp"
#include "studio/requests.hpp"
#include "studio/studio.hpp"

namespace ivra::studio {

// The words of `text` as the similarity rule compares them: lower-cased
// (full Unicode case mapping), cut at every character that is neither a
// letter nor a digit, the pieces of at least 3 bytes kept.
std::set<std::string> words_of(std::string_view text);

// The fields of `loaded` (bundle order) that resemble `request`: a word in
// common between their name and key and the request's name and trimmed
// key; or else a unit that is not blank and equal byte for byte to
// theirs (after trimming the request's) with the same kind. One row
// {"description" (or null), "key", "name", "unit"} each.
nlohmann::json similar_fields(const registry::Registry& loaded, const FieldReq& request);

// The text of the field file for `request` with id `id`: ten lines, eleven
// for a decimal field (decimals 1 to 4; 1 when 0 was asked), texts trimmed
// and quoted by yaml_text, numbers in their shortest plain notation, tier
// experimental. Needs `request.type` "int" or "decimal".
std::string field_file_text(const FieldReq& request, std::uint32_t id);

// Adds the field: refuses a registry that does not load (its lines), a key
// the registry has ("A field '{key}' already exists."), a type or kind
// that is not one of its exact words ("Choose a number type and a kind."),
// and a key that breaks the key rule (the registry's line for it). Unless
// `confirm_new`, answers the similar fields ({"advice","similar"}) when
// there are any. Otherwise creates fields/<key>.yaml with the next id
// (never over anything there: "{path} already exists."), loads the whole
// registry again and removes the file when it fails (its lines refuse),
// rebuilds the studio's recognising engine and gives {"file","id","key"}.
// Runs under the studio's registry-write lock, so two fields never take
// one id and a refused call removes only the file it created.
std::expected<nlohmann::json, std::string> add_field(Studio& studio, const FieldReq& request);

}  // namespace ivra::studio
