#pragma once
// Table compilation: the YAML text of one table into the engine's `Table`.
// Every rule of the table language that needs no more of the registry than
// its field keys is checked here, each problem becoming one line
// "{file}: {message}"; checking goes on after a problem, so one pass shows
// them all. The rules that need the whole compiled table (expression sizes,
// frame counts, control points, rate limits) are the engine's validation,
// which callers run afterwards.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bundle.hpp"
#include "registry/files.hpp"
#include "text/tree.hpp"

namespace ivra::registry {

using KeySet = std::set<std::string, std::less<>>;

// True for a table id: 1 to 60 characters, each a lower-case ASCII letter,
// a digit or '-', the first a letter.
bool is_table_id(std::string_view id);

// `compile_table`: compiles `text` (one table file) with `file` as the label
// of its lines. When `expected_id` is given the table's id must equal it;
// field rules must name one of `known_keys`. Appends one line per problem
// to `errors` and nothing else; gives the table exactly when it appended
// none (lines already in `errors` do not matter). A returned table whose
// status is "draft" has its id inserted into `drafts`.
std::optional<core::Table> compile_table(std::string_view text, std::string_view file,
                                         std::optional<std::string_view> expected_id, const KeySet& known_keys,
                                         std::vector<std::string>& errors, KeySet& drafts);

// `compile_writes`: the `start` or `poll` section (`section` names it) as
// the engine's `Writes`, none when absent. Frames that are not hex bytes are
// left out with a line each; a poll without every_ms adds a line.
std::optional<core::Writes> compile_writes(std::string_view file, std::string_view section,
                                           const std::optional<WritesSrc>& writes, std::vector<std::string>& errors);

// `scalar_to_expr`: the expression text a YAML value of a field setting
// holds. A string as it is; an integer as its digits; a float as its
// shortest digits with a fraction ("2.0", "0.00001"), in exponent form from
// 1e16 up and below 1e-5 ("1e16", "5e-6"), NaN and the infinities as
// ".nan", ".inf", "-.inf" (which no expression reads). None for null, a
// boolean, a sequence, a mapping and a value with a tag of its own.
std::optional<std::string> scalar_to_expr(const text::Node& value);

}  // namespace ivra::registry
