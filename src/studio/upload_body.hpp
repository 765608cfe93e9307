#pragma once
// An upload's body in the one form the page sends, read where it lies.
//
// The body carries a whole capture file as one JSON text, a day-long
// recording of 61 MB in a body of 70 MB. Read into the positioned reader's
// tree it is held four times over (the body, the JSON reader's raw and
// unescaped token, the tree's text copied into the request), more memory
// than the recording itself will take once opened. So the common form,
// {"name": …, "text": …} and nothing else, is read here without a tree: the
// text is unescaped in place and the body's own storage becomes the
// request's text. Every other body is left to read_body, which alone says
// why a body is refused.
#include <optional>
#include <string>

#include "studio/requests.hpp"

namespace ivra::studio {

// `body` read as an UploadReq when it is one JSON object holding exactly the
// keys "name" and "text", spelled without escapes, each once, each with a
// string whose escapes and bytes JSON allows (white space anywhere JSON
// allows it). The text is then `body`'s storage, taken from it. Gives none
// for any other body, which is left unchanged: nothing is taken that
// read_body would read differently or refuse.
std::optional<UploadReq> read_upload_in_place(std::string& body);

}  // namespace ivra::studio
