#pragma once
// The generic tree that the JSON and the YAML reader both produce, with the
// place of every value, and the one error type of all reading.
//
// JSON nodes are typed by the JSON reader (null, boolean, integer, floating,
// string); a YAML scalar stays untyped (`NodeKind::scalar`, its text as
// written and its style) until a record reader asks for a type, or until
// `core_value` types it by look. YAML aliases share the anchored node.
//
// Reading stops at the first syntax error or limit (nesting deeper than
// `max_depth`, more than `max_nodes` values, more than `max_alias_nodes` reached through aliases). The
// tree then holds what came before, every container still open at that
// moment has `cut` set, and `Document::cut` holds the error. Record readers
// report problems in document order, so a problem before the cut wins over
// the cut itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ivra::text {

// A place in a text. Lines and columns count from 1; YAML counts columns in
// characters, JSON in bytes. `offset` counts the characters (YAML) or bytes
// (JSON) before the place, so 0 is the very start of the text.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t offset = 0;
};

// One reading problem, in parts so that each caller writes it its way.
struct ReadError {
  std::string path;                  // keys joined by ".", list positions "[n]"; empty at the top
  std::string message;               // e.g. "missing field `id`"
  std::optional<Position> position;  // none when the message has no place
  // Not well-formed text, a limit, or values left over after an array-form
  // record, rather than a wrong shape.
  bool syntax = false;

  // "{path}: {message} at line {L} column {C}", each part only when present.
  std::string text() const;
  // The same without the path.
  std::string text_without_path() const;
};

enum class NodeKind : std::uint8_t {
  null, boolean, integer, floating, string,  // JSON values
  scalar,                                    // YAML scalar, untyped
  sequence, mapping,
};

enum class ScalarStyle : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };

// A whole number as read: value = magnitude, negated when `negative` (so the
// full ranges of u64 and i64 fit).
struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Entry {
  NodePtr key;
  NodePtr value;
};

struct Node {
  NodeKind kind = NodeKind::null;
  ScalarStyle style = ScalarStyle::plain;  // YAML scalars; JSON values are `plain`
  bool cut = false;                        // reading stopped inside: contents incomplete
  // Where messages about this value point. YAML: the start of the value.
  // JSON: the last byte of a scalar, the opening bracket of a container.
  Position position;
  // YAML: just after the value. JSON: the closing bracket of a container
  // (where a missing key is reported), the same as `position` for scalars.
  Position end;
  bool boolean = false;  // NodeKind::boolean
  Integer integer;       // NodeKind::integer
  double floating = 0;   // NodeKind::floating
  // NodeKind::string: the string. NodeKind::scalar: the characters as
  // written, quotes removed and escapes resolved. JSON numbers: the number
  // as written. Empty otherwise.
  std::string text;
  // The YAML tag as the parser resolves it ("tag:yaml.org,2002:str" for
  // `!!str`, "!thing" for `!thing`); empty when the value has none.
  std::string tag;
  std::vector<NodePtr> items;   // NodeKind::sequence, in order
  std::vector<Entry> entries;   // NodeKind::mapping, in order, repeated keys kept
};

enum class Side : std::uint8_t { json, yaml };

// One parsed text.
struct Document {
  Side side = Side::json;
  NodePtr root;                   // null only when `cut` came before any value
  std::optional<ReadError> cut;   // where and why reading stopped early
  // YAML only: what follows the first document (a second document, or a
  // syntax error after the first). Reported only when the first document
  // read without a problem.
  std::optional<ReadError> rest;
};

// Containers may nest this deep; one more gives "recursion limit exceeded".
inline constexpr std::size_t max_depth = 128;
// Values one text may hold; more gives "too many values". Every value costs
// a node of a few hundred bytes, and texts arrive in bodies of up to 64 MiB:
// without this bound a body of tiny values would need gigabytes. Real texts
// (a capture line, a table, a request) hold a few thousand at most.
inline constexpr std::size_t max_nodes = 1'000'000;
// Nodes reached through YAML aliases, counted with everything below them,
// over the whole document; more gives "repetition limit exceeded".
inline constexpr std::size_t max_alias_nodes = 1'000'000;
// Scalar text reached through YAML aliases, in bytes, over the whole
// document; more gives "repetition limit exceeded" too. Readers copy an
// aliased text at each use, so without this a 5 MB text could ask for a
// terabyte; no text needs more than a body can hold (64 MiB).
inline constexpr std::size_t max_alias_bytes = 64u << 20;

// A value typed by the YAML core schema (and JSON values as they are).
enum class CoreKind : std::uint8_t { null, boolean, integer, floating, string, sequence, mapping };

struct CoreValue {
  CoreKind kind = CoreKind::null;
  bool boolean = false;
  Integer integer;
  double floating = 0;
  std::string_view text;  // CoreKind::string: the text (it points into the node)
};

// `node` typed by the YAML core schema: a plain scalar by its look (empty,
// `~`, `null`, `Null`, `NULL` are null; `true`/`True`/`TRUE` and the same
// for false are booleans; whole numbers in decimal or with `0x`, `0o`, `0b`
// that fit in u64 or i64 are integers, except digit strings with a leading
// zero; decimal numbers and `.inf`, `-.inf`, `.nan` in their spellings are
// floating), a quoted scalar as text; the core tags `!!str`, `!!int`,
// `!!float`, `!!bool`, `!!null` decide the type where they fit the text.
// Other tags do not change the typing; see `has_custom_tag`. JSON nodes keep
// their own type. The node must outlive the result.
CoreValue core_value(const Node& node);

// True when `node` carries a tag other than the core schema's own.
bool has_custom_tag(const Node& node);

// The YAML core schema's reading of one plain scalar text (see `core_value`).
CoreValue core_scalar(std::string_view plain_text);

// A plain scalar as a whole number: decimal, or hexadecimal, octal or binary
// after `0x`, `0o`, `0b`, with an optional sign, no leading zero before
// decimal digits, within u64 or i64; none otherwise.
std::optional<Integer> yaml_integer(std::string_view plain_text);

// A plain scalar as a float: a decimal number, whole or with a fraction or
// exponent, or `.inf`, `-.inf`, `.nan` in their spellings (also `.Inf`,
// `.INF`, `.NaN`, `.NAN`); none otherwise (hexadecimal and numbers beyond the
// range of f64 included).
std::optional<double> yaml_float(std::string_view plain_text);

}  // namespace ivra::text
