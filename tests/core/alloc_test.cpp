// Evaluation runs for every field rule of every packet; it must not touch
// the heap. This file counts the program's allocations to show it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "builders.hpp"
#include "core/program.hpp"

namespace {
thread_local std::size_t allocations = 0;
}

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ivra::core {
namespace {

using namespace testing;

TEST(ExprAllocation, EvaluationAllocatesNothing) {
  const X e = when(part(0) > n(1), (u8(0) << n(3)) / rate() + wheel(), -(rd(ReadType::i16be, 1) ^ part(1)));
  const std::vector<ResolvedPart> parts = {{PartType::u16le, 0}, {PartType::i24le, 2}};
  const Bytes data = {1, 2, 3, 4, 5, 6, 7};
  const EvalContext context{2.0, 2.105, true, 1, 1, parts};
  const std::size_t before = allocations;
  double sum = 0;
  for (int i = 0; i < 100; ++i) sum += e.e.eval_in(data, context).value_or(0);
  EXPECT_EQ(allocations, before);
  const Program program(e.e);
  const std::size_t compiled = allocations;
  for (int i = 0; i < 100; ++i) sum += program.run(data, context).value_or(0);
  EXPECT_EQ(allocations, compiled);
  EXPECT_NE(sum, 0);
}

}  // namespace
}  // namespace ivra::core
