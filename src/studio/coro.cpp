/*
 * Prints the text of an exception that left a coroutine and aborts the process; a null pointer
 * means the coroutine ended normally and does nothing.
 */
#include "studio/coro.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ivra::studio {

void end_process_on_failure(std::exception_ptr failure) {
  if (!failure) return;
  std::string text = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::fputs(("Ivra Studio: " + text + "\n").c_str(), stderr);
  std::abort();
}

}  // namespace ivra::studio
