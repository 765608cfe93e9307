#pragma once
// How the program writes an error the operating system reported.
#include <string>
#include <system_error>

namespace ivra::text {

// `error` as people read it: "{description} (os error {number})", e.g.
// "No such file or directory (os error 2)". The number lets a reader look
// the error up whatever the language of the description.
std::string os_error_text(std::error_code error);

// The same for an errno value.
std::string os_error_text(int error);

}  // namespace ivra::text
