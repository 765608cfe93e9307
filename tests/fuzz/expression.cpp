// Any bytes as the expression text of a table, parsed against three part
// names, then evaluated on an empty, a one-byte and a twenty-byte packet in
// the fixed context and in contexts with a rate, a wheel, parts (one of
// them absent) and a repeated part. Checks the parser's promise that every
// tree it gives is within the size limits, and that the compiled steps give
// what the tree walk gives, bit for bit.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../core/reference_eval.hpp"
#include "core/expr.hpp"
#include "core/program.hpp"
#include "registry/exprparse.hpp"

namespace {

using namespace ivra::core;

const std::array<std::string, 3> part_names{"flags", "power", "cadence"};
const std::array<ResolvedPart, 3> parts{{{PartType::u16le, 0}, {PartType::i16le, 2}, {PartType::u8, std::nullopt}}};

const Bytes empty_packet{};
const Bytes one_byte{0x80};
const Bytes twenty_bytes{0x44, 0x02, 0xff, 0x7f, 0x00, 0x80, 0x01, 0xfe, 0x10, 0x27,
                         0xe8, 0x03, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x05, 0x0a};

const std::array<EvalContext, 3> contexts{{
    {},
    {.rate = 12.5, .wheel = 2105, .parts = parts},
    {.rate = 0, .wheel = -1, .repeating = true, .repeat_part = 1, .element = 4, .parts = parts},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto expr = ivra::registry::parse_with(text, part_names);
  if (!expr) return 0;
  const ExprSize measured = expr->size();
  if (measured.depth > max_expr_depth || measured.nodes > max_expr_nodes) {
    std::fprintf(stderr, "tree of depth %llu with %llu nodes\n", static_cast<unsigned long long>(measured.depth),
                 static_cast<unsigned long long>(measured.nodes));
    std::abort();
  }
  (void)expr->uses();
  const Program program(*expr);
  for (const Bytes* packet : {&empty_packet, &one_byte, &twenty_bytes}) {
    for (const EvalContext& context : contexts) {
      const std::optional<double> compiled = program.run(*packet, context);
      const std::optional<double> walked = reference::reference_eval(*expr, *packet, context);
      const bool same = compiled && walked ? std::bit_cast<std::uint64_t>(*compiled) == std::bit_cast<std::uint64_t>(*walked)
                                           : !compiled && !walked;
      if (!same || expr->eval_in(*packet, context).has_value() != compiled.has_value()) {
        std::fprintf(stderr, "compiled steps and tree walk differ\n");
        std::abort();
      }
    }
  }
  return 0;
}
