/*
 * Formats a system error as its message and number, reading a plain int as a system-category code.
 */
#include "text/os_error.hpp"

namespace ivra::text {

std::string os_error_text(std::error_code error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

std::string os_error_text(int error) { return os_error_text(std::error_code(error, std::system_category())); }

}  // namespace ivra::text
