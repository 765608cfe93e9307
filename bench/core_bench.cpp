// Decoding cost per notification: the whole engine path, decoding alone,
// and one expression as the baseline the other two are compared with.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "core/decode.hpp"
#include "core/engine.hpp"
#include "core/program.hpp"

namespace ivra::core {
namespace {

Expr u16(std::uint64_t at) { return byte_read(ReadType::u16le, at); }

Field field(std::string key, FieldType type, std::uint8_t decimals) {
  Field f;
  f.key = std::move(key);
  f.type = type;
  f.decimals = decimals;
  f.min = -1e9;
  f.max = 1e9;
  return f;
}

// An indoor-bike style table: a flags word, parts present by flag bits, a
// speed with 2 decimals, cadence, power, heart rate and a wheel rate.
Bundle bundle() {
  Bundle b;
  b.fields = {field("speed", FieldType::decimal, 2), field("cadence", FieldType::decimal, 1),
              field("power", FieldType::integer, 0), field("hr", FieldType::integer, 0),
              field("wheel_speed", FieldType::decimal, 1)};
  Table t;
  t.id = "bike";
  t.name = "Bike";
  t.reader = "notify";
  MatchRule m;
  m.name_prefix = "Bike";
  t.match = {m};
  t.notify = Notify{"1826", "2ad2", 0};
  auto flag = [](std::uint64_t bit) {
    return binary(BinaryOp::bit_and, byte_read(ReadType::u16le, 0), number(static_cast<double>(1u << bit)));
  };
  t.layout = Layout{2,
                    {Part{"speed", logical_not(flag(0)), false, PartType::u16le},
                     Part{"cadence", flag(2), false, PartType::u16le}, Part{"power", flag(6), false, PartType::i16le},
                     Part{"hr", flag(9), false, PartType::u8}, Part{"revs", {}, false, PartType::u32le},
                     Part{"time", {}, false, PartType::u16le}}};
  t.fields = {
      TableField{"speed", binary(BinaryOp::div, part_ref(0), number(100)), {}, {}},
      TableField{"cadence", binary(BinaryOp::div, part_ref(1), number(2)), {}, {}},
      TableField{"power", part_ref(2), {}, {}},
      TableField{"hr", part_ref(3), binary(BinaryOp::gt, part_ref(3), number(0)), {}},
      TableField{"wheel_speed", binary(BinaryOp::mul, binary(BinaryOp::mul, rate_node(), wheel_node()), number(3.6)),
                 {},
                 RateSpec{part_ref(4), part_ref(5), 4294967296.0, 65536, 1.0 / 1024, 3000}},
  };
  t.stale_after_ms = 3000;
  b.tables = {t};
  return b;
}

// Flags 0x0244: speed, cadence, power, hr present; the counter and time
// move by one revolution every 512 time units. Written into `out`, whose
// room is reused, so that the benchmarks time the decoding, not the packet.
void packet(std::uint32_t i, Bytes& out) {
  const std::uint32_t revs = i;
  const std::uint16_t time = static_cast<std::uint16_t>(i * 512);
  out = {0x44, 0x02, 0xC4, 0x09, 0xA0, 0x00, 0x96, 0x00, 0x8C,
         static_cast<std::uint8_t>(revs), static_cast<std::uint8_t>(revs >> 8), static_cast<std::uint8_t>(revs >> 16),
         static_cast<std::uint8_t>(revs >> 24), static_cast<std::uint8_t>(time), static_cast<std::uint8_t>(time >> 8)};
}

void BM_OnNotification(benchmark::State& state) {
  auto made = Core::from_bundle(bundle());
  if (!made) throw std::runtime_error(made.error());
  Core core = std::move(*made);
  Advertisement ad;
  ad.device_id = "dev";
  ad.name = "Bike 1";
  core.on_advertisement(ad);
  (void)core.use_source("bike:dev", 0);
  core.on_connected("dev", 0);
  std::uint32_t i = 0;
  Bytes data;
  for (auto _ : state) {
    packet(++i, data);
    benchmark::DoNotOptimize(core.on_notification("dev", "2ad2", data, i * 250));
  }
}
BENCHMARK(BM_OnNotification);

// Decoding alone, with the table planned once as the engine plans it.
void BM_Decode(benchmark::State& state) {
  const Bundle b = bundle();
  const TablePlan plan = plan_table(b.fields, b.tables[0]);
  std::vector<RateState> rates(b.tables[0].fields.size());
  SlotDecoding decoded;
  std::uint32_t i = 0;
  Bytes data;
  for (auto _ : state) {
    packet(++i, data);
    decode_planned(plan, b.fields, b.tables[0], data, rates, i * 250, 2105, decoded);
    benchmark::DoNotOptimize(decoded.values.data());
  }
}
BENCHMARK(BM_Decode);

// Baseline: one field rule's expression over the same packet, compiled
// once as the engine's tables are...
void BM_RunOneProgram(benchmark::State& state) {
  const Program program(binary(BinaryOp::div, u16(2), number(100)));
  std::uint32_t i = 0;
  Bytes data;
  for (auto _ : state) {
    packet(++i, data);
    benchmark::DoNotOptimize(program.run(data, EvalContext{}));
  }
}
BENCHMARK(BM_RunOneProgram);

// ...and compiled at each evaluation, as Expr::eval_in does.
void BM_EvalOneExpression(benchmark::State& state) {
  const Expr e = binary(BinaryOp::div, u16(2), number(100));
  std::uint32_t i = 0;
  Bytes data;
  for (auto _ : state) {
    packet(++i, data);
    benchmark::DoNotOptimize(e.eval_in(data, EvalContext{}));
  }
}
BENCHMARK(BM_EvalOneExpression);

}  // namespace
}  // namespace ivra::core
