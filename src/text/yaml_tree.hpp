#pragma once
// YAML text into the generic tree (see tree.hpp), from libyaml's events:
// scalars keep their text as written, their style and their tag; aliases
// share the anchored node; exactly one document is read.
#include <string_view>

#include "text/tree.hpp"

namespace ivra::text {

// Parses the first YAML document of `text`. A text without any document
// (empty, or only comments) is one document holding an empty plain scalar
// at the very start. Never fails as a call; these end the tree early and
// are kept in `Document::cut` with their place (`ReadError::syntax` set):
// libyaml's own errors (its problem text, " at line L column C", and its
// context), nesting deeper than `max_depth` ("recursion limit exceeded"),
// an alias to a node that encloses it (the same text), an alias to no
// anchor ("unknown anchor"), and more than `max_alias_nodes` nodes reached
// through aliases ("repetition limit exceeded").
// After a complete first document, `Document::rest` holds "deserializing
// from YAML containing more than one document is not supported" when a
// second one begins, or the syntax error found instead.
Document parse_yaml(std::string_view text);

}  // namespace ivra::text
