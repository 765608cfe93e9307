#pragma once
// JSON text into the generic tree (see tree.hpp), through nlohmann's SAX
// interface so that repeated keys, key order and integer versus floating
// numbers stay visible. Nothing in it recurses on the depth of the text.
#include <string_view>

#include "text/tree.hpp"

namespace ivra::text {

// Parses one JSON value; only white space may follow it. Never fails as a
// call: a syntax error, text after the value or nesting deeper than
// `max_depth` ("recursion limit exceeded") ends the tree early and is kept
// in `Document::cut` with its line and column (`ReadError::syntax` set).
// Strings are valid UTF-8 (the parser refuses anything else).
Document parse_json(std::string_view text);

}  // namespace ivra::text
