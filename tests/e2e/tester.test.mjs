// The Tester's decoders, rates, findings, frames and report, loaded
// without a browser. The module keeps one state: every test starts it
// afresh with rebuild(null).
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { beforeEach, test } from "node:test";

const PAGE_DIR = path.resolve(import.meta.dirname, "../../src/page");
const Tester = createRequire(import.meta.url)(path.join(PAGE_DIR, "tester.js"));

beforeEach(() => Tester.rebuild(null));

const le16 = (n) => Tester.toHex([n & 0xff, (n >> 8) & 0xff]);
const le32 = (n) => le16(n & 0xffff) + le16(Math.floor(n / 65536));
// Packets of the standard profiles, built from their fields.
const csc = { crank: (revs, time) => "02" + le16(revs) + le16(time), wheel: (revs, time) => "01" + le32(revs) + le16(time) };
const cps = {
  power: (watts) => "0000" + le16(watts),
  crank: (watts, revs, time) => "2000" + le16(watts) + le16(revs) + le16(time),
  wheel: (watts, revs, time) => "1000" + le16(watts) + le32(revs) + le16(time),
};
const ftms = (watts) => "4400" + le16(3000) + le16(180) + le16(watts);

const feed = (packets) => { for (const [t, chr, hex, dir] of packets) Tester.onPacket(t, chr, hex, dir); };
const header = (...services) => ({
  gatt: services.map(([uuid, ...chrs]) => ({
    uuid,
    characteristics: chrs.map(([id, ...properties]) => ({ uuid: id, properties })),
  })),
});
const texts = (findings) => findings.map((f) => `${f.level}: ${f.text}`);

test("cadence from crank samples: new events, repeats, wrap and jumps", () => {
  // Each case: the packets (time, revolutions, event time in 1/1024 s) and
  // the cadence after each, undefined while none was given yet.
  const cases = [
    ["a second of one revolution", [[0, 10, 1024, undefined], [1000, 11, 2048, 60]]],
    ["the same event again keeps the value, 3 s without one gives 0",
      [[0, 10, 1024, undefined], [1000, 11, 2048, 60], [2000, 11, 2048, 60], [5001, 11, 2048, 0]]],
    // A sensor repeating its last crank event every second: the time since
    // the last real event counts, not the time since the last packet.
    ["a stale repeat every second goes to 0 after 3 s",
      [[0, 10, 1024, undefined], [1000, 11, 2048, 60], [2000, 11, 2048, 60], [3000, 11, 2048, 60],
        [4000, 11, 2048, 60], [5000, 11, 2048, 0], [6000, 11, 2048, 0], [7000, 12, 3072, 60]]],
    ["the counter wraps from 65535 to 1: two revolutions", [[0, 65535, 0, undefined], [1000, 1, 1024, 120]]],
    ["the event time wraps", [[0, 5, 65024, undefined], [1000, 6, 512, 60]]],
    ["a jump of 201 revolutions gives nothing", [[0, 0, 0, undefined], [1000, 201, 1024, undefined]]],
    ["200 revolutions still count", [[0, 0, 0, undefined], [1000, 200, 61440, 200]]],
    ["no new revolution with a new event gives nothing", [[0, 7, 0, undefined], [1000, 7, 1024, undefined]]],
  ];
  for (const [what, steps] of cases) {
    for (const [profile, chr] of [["CSC", "2a5b"], ["CPS", "2a63"]]) {
      Tester.rebuild(null);
      const got = [];
      for (const [t, revs, time] of steps) {
        Tester.onPacket(t, chr, profile === "CSC" ? csc.crank(revs, time) : cps.crank(150, revs, time));
        got.push(Tester.state.src[profile].cadence);
      }
      assert.deepEqual(got, steps.map((s) => s[3]), `${what} (${profile})`);
    }
  }
});

test("speed from wheel revolutions, with the wheel's own ticks per profile", () => {
  // Two revolutions a second: 120 × 2.105 × 60 / 1000 km/h.
  const cases = [
    ["CSC", "2a5b", csc.wheel(100, 1000), csc.wheel(102, 1000 + 1024)],
    ["CPS", "2a63", cps.wheel(0, 100, 1000), cps.wheel(0, 102, 1000 + 2048)],
    ["CSC across the 32-bit wrap", "2a5b", csc.wheel(2 ** 32 - 1, 0), csc.wheel(1, 1024)],
  ];
  for (const [what, chr, first, second] of cases) {
    Tester.rebuild(null);
    Tester.onPacket(0, chr, first);
    Tester.onPacket(1000, chr, second);
    const src = Tester.state.src[what.slice(0, 3)];
    assert.ok(Math.abs(src.speed - 15.156) < 1e-9, `${what}: ${src.speed}`);
    assert.match(Tester.state.log.at(-1).text, /15\.2 km\/h$/, what);
  }
});

test("Indoor Bike Data reads the fields its flags announce, in order", () => {
  const cases = [
    ["flags 0x0045, 6 bytes: cadence and power", "4500" + le16(170) + le16(250), { cadence: 85, power: 250 }],
    ["flags 0x0045, 5 bytes: cadence only", "4500" + le16(170) + "fa", { cadence: 85 }],
    ["flags 0x0044, 6 bytes: speed and cadence", "4400" + le16(2550) + le16(170), { speed: 25.5, cadence: 85 }],
    ["speed, cadence and power", ftms(200), { speed: 30, cadence: 90, power: 200 }],
    ["negative power and resistance", "6100" + le16(-5 & 0xffff) + le16(-30 & 0xffff), { resistance: -5, power: -30 }],
    // Average speed and cadence are stepped over; distance is 24 bits.
    ["averages stepped over, distance", "1f00" + le16(999) + le16(170) + le16(888) + "a08601", { cadence: 85, distance: 100000 }],
    // Average power, the energy group, heart rate, metabolic equivalent and elapsed time.
    ["energy, heart rate, elapsed", "c10f" + le16(100) + le16(90) + le16(77) + "ffff" + "00" + "8c" + "0a" + le16(600),
      { power: 100, energy: 77, heartRate: 140, elapsed: 600 }],
    ["fewer than 2 bytes", "44", null],
  ];
  for (const [what, hex, expected] of cases) {
    Tester.rebuild(null);
    Tester.onPacket(500, "2ad2", hex);
    const { at, flags, ...values } = Tester.state.src.FTMS;
    if (expected === null) {
      assert.equal(at, undefined, what);
      assert.equal(Tester.state.ftmsFlags, null, what);
      continue;
    }
    assert.deepEqual(values, expected, what);
    assert.equal(at, 500, what);
    assert.equal(flags, parseInt(hex.slice(2, 4) + hex.slice(0, 2), 16), what);
    assert.equal(Tester.state.ftmsFlags, flags, what);
  }
});

test("a profile keeps the values a packet leaves out", () => {
  feed([[0, "2ad2", ftms(200)], [250, "2ad2", "4500" + le16(170)]]);
  const { FTMS } = Tester.state.src;
  assert.deepEqual([FTMS.power, FTMS.cadence, FTMS.speed, FTMS.at], [200, 85, 30, 250]);
  assert.equal(Tester.state.log.at(-1).text, "85 rpm");
  assert.equal(Tester.state.log.at(-2).text, "200 W \u00b7 90 rpm \u00b7 30.0 km/h");
});

test("heart rate in 8 and 16 bits; short packets give nothing", () => {
  const cases = [["0048", 72], ["01" + le16(300), 300], ["00", undefined], ["01c8", undefined], ["", undefined]];
  for (const [hex, expected] of cases) {
    Tester.rebuild(null);
    Tester.onPacket(0, "2a37", hex);
    assert.equal(Tester.state.src.HR.heartRate, expected, hex);
  }
  for (const [chr, hex] of [["2a63", "000064"], ["2a5b", ""], ["2a5b", "01" + le32(5)]]) {
    Tester.rebuild(null);
    Tester.onPacket(0, chr, hex);
    assert.deepEqual(Object.keys(Tester.state.src.CPS).concat(Object.keys(Tester.state.src.CSC).filter((k) => k !== "at")), [], chr + hex);
  }
});

const powerGatt = header(["1826", ["2ad2", "notify"]], ["1818", ["2a63", "notify"]]);

test("FTMS and Cycling Power are compared when both report within 1.5 s", () => {
  const cases = [
    ["250 vs 230: within 10 %", [[0, 250], [100, 230]], 1, 0],
    ["250 vs 200: a mismatch", [[0, 250], [100, 200]], 1, 1],
    ["15 W is too little to compare", [[0, 15], [100, 40]], 0, 0],
    ["1500 ms apart is too far", [[0, 250], [1500, 200]], 0, 0],
    ["1499 ms apart", [[0, 250], [1499, 200]], 1, 1],
    ["10 W apart at low power is not a mismatch", [[0, 40], [100, 30]], 1, 0],
  ];
  for (const [what, [[t1, ftmsW], [t2, cpsW]], compared, mismatch] of cases) {
    Tester.rebuild(null);
    feed([[t1, "2ad2", ftms(ftmsW)], [t2, "2a63", cps.power(cpsW)]]);
    assert.deepEqual([Tester.state.compared, Tester.state.mismatch], [compared, mismatch], what);
  }
});

test("disagreeing watts are reported past ten comparisons and 30 %", () => {
  // One comparison per pair: the FTMS packet comes 1900 ms after the last
  // Cycling Power packet (too far to compare), the Cycling Power one 100 ms
  // after it.
  const run = (pairs) => {
    Tester.rebuild(null);
    pairs.forEach(([ftmsW, cpsW], i) => feed([[i * 2000, "2ad2", ftms(ftmsW)], [i * 2000 + 100, "2a63", cps.power(cpsW)]]));
    const found = Tester.findings(powerGatt, false, pairs.length * 2000).filter((f) => f.text.startsWith("FTMS and Cycling Power"));
    return [Tester.state.compared, Tester.state.mismatch, texts(found)];
  };
  const same = [200, 200];
  const off = [260, 200];
  const times = (n, pair) => Array(n).fill(pair);
  assert.deepEqual(run([...times(4, off), ...times(7, same)]), [11, 4,
    ["warn: FTMS and Cycling Power disagree on the watts in 36 % of readings (now 200 vs 200 W)."]]);
  assert.deepEqual(run([...times(3, same), ...times(8, off)]), [11, 8,
    ["warn: FTMS and Cycling Power disagree on the watts in 73 % of readings (now 260 vs 200 W)."]]);
  // Ten comparisons never warn, whatever the share; 30 % exactly does not either.
  assert.deepEqual(run(times(10, off)), [10, 10, []]);
  assert.deepEqual(run([...times(6, off), ...times(14, same)]), [20, 6, []]);
});

test("control point responses: control granted, refusals recorded as failures", () => {
  const cases = [
    ["800001", "Request control: success", true, []],
    ["800503", "Set target power: invalid parameter", false, ["Set target power: invalid parameter"]],
    ["800005", "Request control: control not permitted", false, ["Request control: control not permitted"]],
    ["802a09", "request 0x2a: result 0x9", false, ["request 0x2a: result 0x9"]],
  ];
  for (const [hex, text, granted, failures] of cases) {
    Tester.rebuild(null);
    Tester.onPacket(700, "2ad9", hex);
    assert.equal(Tester.state.log.at(-1).text, text, hex);
    assert.deepEqual(Tester.state.control, { granted, last: text }, hex);
    assert.deepEqual(Tester.state.failures.map((f) => f.text), failures, hex);
  }
  // Not a response: too short, or not 0x80 first.
  Tester.rebuild(null);
  feed([[0, "2ad9", "8000"], [1, "2ad9", "000001"]]);
  assert.deepEqual(Tester.state.log.map((e) => e.text), ["", ""]);
});

test("the texts of other characteristics: status, device information and battery", () => {
  feed([
    [0, "2ada", "04"], [1, "2ada", ""], [2, "2ada", "ff"],
    [3, "2a29", "49767261", "read"], [4, "2a24", "410a42", "read"],
    [5, "2a19", "57"], [6, "2a19", ""],
  ]);
  assert.deepEqual(Tester.state.log.map((e) => [e.dir, e.text]), [
    ["rx", "machine status 0x4"], ["rx", "machine status 0x0"], ["rx", "machine status 0xff"],
    ["read", "Ivra"], ["read", "AB"], ["rx", "87 % battery"], ["rx", ""],
  ]);
});

test("control point frames", () => {
  const c = Tester.commands;
  const cases = [
    [c.requestControl(), "00"],
    [c.start(), "07"],
    [c.stop(), "0801"],
    [c.pause(), "0802"],
    [c.power(200), "05c800"],
    [c.power(250.9), "05fa00"],
    [c.power(-5), "05fbff"],
    [c.resistance(10), "040a00"],
    [c.resistance(300), "042c01"],
    [c.slope(2.5), "110000fa002833"],
    [c.slope(-1), "1100009cff2833"],
    [c.slope(0), "11000000002833"],
  ];
  for (const [bytes, hex] of cases) assert.equal(Tester.toHex(bytes), hex);
});

test("writes are logged with their meaning; a failed one is a failure", () => {
  const writes = [
    [{ t: 100, chr: "2ad9", hex: "00", error: null }, "Request control"],
    [{ t: 200, chr: "2ad9", hex: "05c800", error: null }, "Set target power 200 W"],
    [{ t: 300, chr: "2ad9", hex: "05fbff", error: null }, "Set target power -5 W"],
    [{ t: 400, chr: "2ad9", hex: "110000fa002833", error: null }, "Set slope 2.5 %"],
    [{ t: 500, chr: "2ad9", hex: "1100009cff2833", error: null }, "Set slope -1.0 %"],
    [{ t: 600, chr: "2ad9", hex: "42", error: null }, "command 0x42"],
    [{ t: 700, chr: "2a66", hex: "01", error: null }, ""],
    [{ t: 800, chr: "2ad9", hex: "07", error: "not connected" }, "Start \u2014 FAILED: not connected"],
  ];
  for (const [event] of writes) Tester.onTx(event);
  assert.deepEqual(Tester.state.log.map((e) => [e.dir, e.text]), writes.map(([, text]) => ["tx", text]));
  assert.deepEqual(Tester.state.failures, [{ t: 800, text: "Start \u2014 FAILED: not connected" }]);
});

const trainerGatt = header(
  ["1826", ["2acc", "read"], ["2ad2", "notify"], ["2ad9", "write", "indicate"], ["2ada", "notify"]],
  ["1818", ["2a63", "notify"]],
  ["180d", ["2a37", "notify"]],
  ["180a", ["2a29", "read"]],
);

test("no GATT list: no findings and an empty first section of the report", () => {
  feed([[0, "2ad2", ftms(0)], [1000, "2ad9", "800503"]]);
  for (const head of [null, {}, { gatt: [] }]) {
    assert.deepEqual(Tester.findings(head, true, 60000), []);
    const lines = Tester.report({ name: "Bike" }, head, 1000).split("\n");
    const at = lines.indexOf("WHAT WE FOUND");
    assert.deepEqual(lines.slice(at, at + 4), ["WHAT WE FOUND", "=".repeat(37), "", "=".repeat(37)]);
    assert.equal(lines[at + 4], "SERVICES AND CHARACTERISTICS");
  }
});

test("findings on services, the control point and the FTMS flags", () => {
  const cases = [
    ["no standard service", header(["180a", ["2a29", "read"]]), [], [
      "warn: No standard fitness service (FTMS, Cycling Power, Speed and Cadence, Heart Rate). An app needs a table (or its own code) to read this device: use Record and Map.",
    ]],
    ["FTMS without a control point, no power nor cadence, Cycling Power beside",
      header(["1826", ["2ad2", "notify"]], ["1818", ["2a63", "notify"]]),
      [[0, "2ad2", "0100"], [100, "2a63", cps.power(100)]], [
        "good: Standard services: Fitness Machine (FTMS), Cycling Power.",
        "warn: FTMS without a control point: the machine can be read but not controlled (no ERG mode, no slope).",
        "warn: The FTMS data has no power in it. Apps reading only FTMS will show no watts; Cycling Power has it.",
        "warn: The FTMS data has no cadence in it.",
      ]],
    ["no cadence in FTMS, but in Speed and Cadence",
      header(["1826", ["2ad2", "notify"], ["2ad9", "write", "indicate"]], ["1816", ["2a5b", "notify"]]),
      [[0, "2a5b", csc.crank(1, 0)], [1000, "2a5b", csc.crank(2, 1024)], [1000, "2ad2", "4000" + le16(5) + le16(99)]], [
        "good: Standard services: Fitness Machine (FTMS), Cycling Speed and Cadence.",
        "warn: The FTMS data has no cadence in it; another service has it.",
      ]],
    ["control asked for, refused", trainerGatt,
      [[0, "2ad2", ftms(100)], [100, "2a63", cps.power(100)], [200, "2a37", "0048"], [300, "2ad9", "800005"]], [
        "good: Standard services: Fitness Machine (FTMS), Cycling Power, Heart Rate.",
        "bad: Control was asked for but not granted (Request control: control not permitted). Another app may be controlling the trainer: close it and reconnect.",
        "bad: Request control: control not permitted",
      ]],
    ["control asked for and granted", trainerGatt,
      [[0, "2ad2", ftms(100)], [100, "2a63", cps.power(100)], [200, "2a37", "0048"], [300, "2ad9", "800001"]], [
        "good: Standard services: Fitness Machine (FTMS), Cycling Power, Heart Rate.",
      ]],
  ];
  for (const [what, gatt, packets, expected] of cases) {
    Tester.rebuild(null);
    feed(packets);
    if (what.startsWith("control asked")) Tester.onTx({ t: 250, chr: "2ad9", hex: "00", error: null });
    assert.deepEqual(texts(Tester.findings(gatt, false, 1000)), expected, what);
  }
});

test("findings on what each characteristic sends", () => {
  const gatt = header(["1826", ["2ad2", "notify"], ["2ad9", "indicate"], ["2ada", "notify"]], ["180d", ["2a37", "notify"]],
    ["ffe0", ["ffe1", "notify"]]);
  const good = "good: Standard services: Fitness Machine (FTMS), Heart Rate.";
  const every = (chr, from, to, step, hex) => {
    const out = [];
    for (let t = from; t <= to; t += step) out.push([t, chr, hex]);
    return out;
  };
  const cases = [
    ["nothing yet at 10 s is not a finding", [], 10000, false, [good]],
    ["nothing at all after 10 s: only the streaming ones", [], 10001, false, [good,
      "bad: Indoor Bike Data: subscribed, but nothing has arrived. Is the device awake (pedalling, strap on skin)?",
      "bad: Heart Rate Measurement: subscribed, but nothing has arrived. Is the device awake (pedalling, strap on skin)?"]],
    ["a read does not count as arrived", [[0, "2ad2", ftms(100), "read"], ...every("2a37", 0, 20000, 1000, "0048")], 20000, false, [good,
      "bad: Indoor Bike Data: subscribed, but nothing has arrived. Is the device awake (pedalling, strap on skin)?"]],
    ["slow and with a gap", [...every("2ad2", 0, 20000, 250, ftms(100)), ...every("2a37", 0, 4000, 2000, "0048"),
      ...every("2a37", 8000, 20000, 2000, "0048"), ...every("ffe1", 0, 20000, 1000, "00")], 20000, false, [good,
      "warn: Heart Rate Measurement: only 0.5 messages a second (about 1 or more is normal).",
      "warn: Heart Rate Measurement: a gap of 4.0 s with no data. Apps show a dropout after about 3 s. Usually distance, interference, or a weak battery."]],
    ["a gap of exactly 3.5 s is fine", [...every("2ad2", 0, 3500, 3500, ftms(100)), ...every("2a37", 0, 3500, 500, "0048")], 4000, false, [good]],
    ["silent while connected", [...every("2ad2", 0, 3000, 1000, ftms(100)), ...every("2a37", 0, 8000, 1000, "0048"),
      ...every("ffe1", 0, 8000, 1000, "00")], 8100, true, [good, "bad: Indoor Bike Data: silent for 5 s."]],
    ["silent, not connected: nothing", [...every("2ad2", 0, 3000, 1000, ftms(100)), ...every("2a37", 0, 8000, 1000, "0048"),
      ...every("ffe1", 0, 8000, 1000, "00")], 8100, false, [good]],
  ];
  for (const [what, packets, now, connected, expected] of cases) {
    Tester.rebuild(null);
    feed(packets.sort((a, b) => a[0] - b[0]));
    assert.deepEqual(texts(Tester.findings(gatt, connected, now)), expected, what);
  }
});

test("cadence with 0 W: a power meter left at 0 is found, a coasting crank sensor is not", () => {
  const gatt = header(["1818", ["2a63", "notify"]]);
  const run = (revsAt) => {
    Tester.rebuild(null);
    for (let t = 0; t <= 15000; t += 500) {
      const revs = revsAt(t);
      Tester.onPacket(t, "2a63", cps.crank(0, revs, (revs * 1024) & 0xffff));
    }
    return texts(Tester.findings(gatt, false, 15000)).filter((x) => x.includes("0 W"));
  };
  // Pedalling at 60 rpm with 0 W: found after 10 s.
  assert.deepEqual(run((t) => Math.floor(t / 1000)), ["warn: Cadence but 0 W for 14 s: the power meter may need waking or calibrating."]);
  // Pedalled for 2 s, then coasting: the sensor repeats its last crank
  // event, the cadence goes to 0 after 3 s and nothing is found.
  assert.deepEqual(run((t) => Math.min(2, Math.floor(t / 1000))), []);
  // 0 W with cadence from the first crank event (1 s) until 3 s after the last (2 s).
  assert.equal(Tester.state.zeroPowerWorst, 4000);
});

test("rebuild replays a capture in time order, packets before reads and writes", () => {
  feed([[0, "2a37", "0048"]]);
  Tester.rebuild({
    packets: [[100, "adv", "0102"], [300, "2ad2", ftms(200)], [500, "2ad9", "800501"]],
    io: [[50, "read", "2a29", "49767261"], [300, "write", "2ad9", "05c800"], [600, "read", "2a19", "40"]],
    notes: [],
    confirms: [],
  });
  assert.deepEqual(Tester.state.log.map((e) => [e.t, e.dir, e.chr, e.text]), [
    [50, "read", "2a29", "Ivra"],
    [300, "rx", "2ad2", "200 W \u00b7 90 rpm \u00b7 30.0 km/h"],
    [300, "tx", "2ad9", "Set target power 200 W"],
    [500, "rx", "2ad9", "Set target power: success"],
    [600, "read", "2a19", "64 % battery"],
  ]);
  assert.equal(Tester.state.src.HR.at, undefined, "the state before the rebuild is gone");
  // A read counts as met, not as a notification.
  assert.deepEqual(Tester.state.seen.get("2a29"), { count: 0, first: 50, last: 50, gap: 0 });
  assert.deepEqual([...Tester.state.seen.keys()], ["2a29", "2ad2", "2ad9", "2a19"]);
});

test("the log keeps the last 3000 entries", () => {
  for (let t = 0; t < 3005; t++) Tester.onPacket(t, "2a37", "0048");
  assert.equal(Tester.state.log.length, 3000);
  assert.equal(Tester.state.log[0].t, 5);
  assert.equal(Tester.state.seen.get("2a37").count, 3005);
});

test("the report", () => {
  Tester.rebuild({
    packets: [[0, "2ad2", ftms(200)], [250, "2a63", cps.power(210)], [1000, "2a37", "0048"], [12250, "2ad2", ftms(195)]],
    io: [[20, "read", "2a29", "49767261"], [2000, "write", "2ad9", "00"], [2100, "write", "2ad9", "05c800"]],
  });
  Tester.onPacket(2050, "2ad9", "800001");
  Tester.onTx({ t: 2200, chr: "2ad9", hex: "07", error: "write failed: busy" });
  const before = Date.now();
  const lines = Tester.report({ name: "Ivra Trainer" }, trainerGatt, 12250).split("\n");
  const generated = Date.parse(lines[1].slice("Generated: ".length));
  assert.match(lines[1], /^Generated: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.ok(generated >= before - 1000 && generated <= Date.now());
  const rule = "=".repeat(37);
  assert.deepEqual([lines[0], ...lines.slice(2)], [
    "IVRA STUDIO \u2014 DEVICE REPORT",
    "Device: Ivra Trainer",
    "Recorded: 12 s",
    "", rule, "WHAT WE FOUND", rule,
    "[ok]   Standard services: Fitness Machine (FTMS), Cycling Power, Heart Rate.",
    "[note] Indoor Bike Data: only 0.2 messages a second (about 1 or more is normal).",
    "[note] Indoor Bike Data: a gap of 12.3 s with no data. Apps show a dropout after about 3 s. Usually distance, interference, or a weak battery.",
    "[FAIL] Start \u2014 FAILED: write failed: busy",
    "", rule, "SERVICES AND CHARACTERISTICS", rule,
    "\u25cf Fitness Machine (FTMS)  (1826)",
    "    - 2acc  Fitness Machine Feature  [read]",
    "    - 2ad2  Indoor Bike Data  [notify]",
    "    - 2ad9  Fitness Machine Control Point  [write, indicate]",
    "    - 2ada  Fitness Machine Status  [notify]",
    "\u25cf Cycling Power  (1818)",
    "    - 2a63  Cycling Power Measurement  [notify]",
    "\u25cf Heart Rate  (180d)",
    "    - 2a37  Heart Rate Measurement  [notify]",
    "\u25cf Device Information  (180a)",
    "    - 2a29  Manufacturer Name  [read]",
    "", rule, "LATEST VALUES BY SOURCE", rule,
    "FTMS: 195 W \u00b7 90 rpm \u00b7 30.0 km/h",
    "CPS: 210 W",
    "HR: 72 bpm",
    "", rule, "DATA RATES", rule,
    "2ad2 Indoor Bike Data: 2 messages, 0.2/s, longest gap 12.3 s",
    "2a29 Manufacturer Name: 0 messages, 0.0/s, longest gap 0.0 s",
    "2a63 Cycling Power Measurement: 1 messages, 1.0/s, longest gap 0.0 s",
    "2a37 Heart Rate Measurement: 1 messages, 1.0/s, longest gap 0.0 s",
    "2ad9 Fitness Machine Control Point: 1 messages, 1.0/s, longest gap 0.0 s",
    "", rule, "COMMANDS SENT (TX)", rule,
    "     2.0 s  2ad9  00  Request control",
    "     2.1 s  2ad9  05c800  Set target power 200 W",
    "     2.2 s  2ad9  07  Start \u2014 FAILED: write failed: busy",
    "", rule, "LOG (last 500 lines)", rule,
    "     0.0 s  RX   2ad2   4400b80bb400c800   200 W \u00b7 90 rpm \u00b7 30.0 km/h",
    "     0.0 s  READ 2a29   49767261   Ivra",
    "     0.3 s  RX   2a63   0000d200   210 W",
    "     1.0 s  RX   2a37   0048   72 bpm",
    "     2.0 s  TX   2ad9   00   Request control",
    "     2.1 s  TX   2ad9   05c800   Set target power 200 W",
    "    12.3 s  RX   2ad2   4400b80bb400c300   195 W \u00b7 90 rpm \u00b7 30.0 km/h",
    // Events after the replay follow it, as they do on the page.
    "     2.0 s  RX   2ad9   800001   Request control: success",
    "     2.2 s  TX   2ad9   07   Start \u2014 FAILED: write failed: busy",
  ]);
  // The tab's log line has no unit after the time.
  assert.equal(Tester.logLine(Tester.state.log[1]), "     0.0  READ 2a29   49767261   Ivra");
});
