// The page script's pure helpers, loaded without a browser.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";

const PAGE_DIR = path.resolve(import.meta.dirname, "../../src/page");
const page = createRequire(import.meta.url)(path.join(PAGE_DIR, "studio.js"));

test("compareVersions compares part by part as numbers", () => {
  const cases = [
    ["0.10.0", "0.9.3", 1],
    ["0.9.3", "0.10.0", -1],
    ["0.2.3", "0.2.3", 0],
    ["1.0", "1.0.0", 0],
    ["1.0.0", "1.0", 0],
    ["1.0.1", "1.0", 1],
    ["2", "1.99.99", 1],
    ["1.x.5", "1.0.4", 1],
    ["beta", "0", 0],
    ["", "0.0.1", -1],
  ];
  for (const [a, b, expected] of cases) assert.equal(page.compareVersions(a, b), expected, `${a} vs ${b}`);
});

test("fmt writes no value as a dash and follows the field's decimals", () => {
  const cases = [
    [null, undefined, "\u2013"],
    [undefined, { decimals: 2 }, "\u2013"],
    [0, undefined, "0"],
    [150, undefined, "150"],
    [82.25, undefined, "82.3"],
    [-3.5, undefined, "-3.5"],
    [150, { decimals: 2 }, "150.00"],
    [27.46, { decimals: 1 }, "27.5"],
    [27.46, { decimals: 0 }, "27"],
  ];
  for (const [value, field, expected] of cases) assert.equal(page.fmt(value, field), expected, `${value} ${JSON.stringify(field)}`);
});

test("secs writes minutes and two-digit seconds, rounded", () => {
  const cases = [[0, "0:00"], [499, "0:00"], [500, "0:01"], [59499, "0:59"], [61500, "1:02"], [600000, "10:00"], [3723000, "62:03"]];
  for (const [ms, expected] of cases) assert.equal(page.secs(ms), expected, String(ms));
});

test("bytesOf reads two hex digits at a time", () => {
  assert.deepEqual(page.bytesOf("00ff10"), [0, 255, 16]);
  assert.deepEqual(page.bytesOf("ABcd"), [171, 205]);
  assert.deepEqual(page.bytesOf(""), []);
  assert.deepEqual(page.bytesOf("abc"), [171]);
});

test("webAddress lets only absolute http and https addresses through", () => {
  const open = ["https://example.test/download", "http://example.test:8080/x?y=1", "HTTPS://EXAMPLE.TEST/"];
  for (const text of open) assert.equal(page.webAddress(text), new URL(text).href, text);
  const closed = [
    "javascript:alert(1)",
    " javascript:alert(1)",
    "JavaScript:alert(1)",
    "java\tscript:alert(1)",
    "data:text/html,<script>alert(1)</script>",
    "file:///etc/passwd",
    "/download/latest",
    "example.test/download",
    "",
    null,
    42,
    { href: "https://example.test" },
  ];
  for (const value of closed) assert.equal(page.webAddress(value), null, JSON.stringify(value));
});

test("querySetting takes a non-empty query value over the default", () => {
  assert.equal(page.querySetting("?updates=http://u.test/latest.json", "updates", "d"), "http://u.test/latest.json");
  assert.equal(page.querySetting("?submit=&updates=x", "submit", "d"), "d");
  assert.equal(page.querySetting("", "updates", "d"), "d");
});

test("radio errors toast once per change of status", () => {
  assert.equal(page.radioWord("error: the device disconnected"), "problem");
  assert.equal(page.radioWord("scanning"), "scanning");
  // The statuses of a radio without an adapter, then a recovery and a
  // second failure: the repeated error is toasted once, the later one again.
  const statuses = [
    "error: this computer has no Bluetooth adapter",
    "error: this computer has no Bluetooth adapter",
    "error: this computer has no Bluetooth adapter",
    "scanning",
    "connected",
    "error: the device disconnected",
    "connected",
    "error: the device disconnected",
  ];
  const toasts = [];
  let previous = null;
  for (const status of statuses) {
    const text = page.radioToast(previous, status);
    if (text !== null) toasts.push(text);
    previous = status;
  }
  assert.deepEqual(toasts, ["this computer has no Bluetooth adapter", "the device disconnected", "the device disconnected"]);
});

test("the assistant prompt names the guide's sections as the guide writes them", () => {
  const prompt = page.assistantPrompt("http://127.0.0.1:4747");
  assert.equal(prompt.split("http://127.0.0.1:4747").length - 1, 2);
  const guide = readFileSync(path.join(PAGE_DIR, "guide.md"), "utf8");
  const headings = guide.split("\n").filter((line) => line.startsWith("## ")).map((line) => line.slice(3));
  assert.equal(guide.split("\n")[0], "# Adding to the Ivra registry: rules for people and AI assistants");
  assert.deepEqual(headings, [
    "The whole job, start to finish",
    "Stay in the table: do not change the core",
    "Before you add anything",
    "What a table may contain",
    "What a table may never do",
    "Licensing, and the clean-room rule",
    "Starting a table for a device you do not have",
    "What must ship with a table",
    "What never changes",
    "The steps",
    "Who merges",
  ]);
  for (const named of prompt.match(/"[^"]+"/g).filter((q) => /whole job|Stay in the table/.test(q))) {
    assert.ok(headings.some((heading) => heading.startsWith(named.slice(1, -1))), named);
  }
});

// ---- Live values ----

const source = {
  table: "std-ftms-bike",
  table_version: 2,
  name: "Indoor bike (FTMS) \u00b7 Ivra Trainer",
  fields: [
    { key: "power", name: "Power", unit: "W", type: "int", decimals: 0 },
    { key: "rr_intervals", name: "RR intervals", unit: "ms", type: "list", decimals: 0 },
  ],
};

function groups(overrides = {}) {
  return page.liveGroupsOf({
    source: null,
    values: {},
    stale: false,
    tables: [],
    hasDraft: false,
    profiles: { FTMS: {}, CPS: {}, CSC: {}, HR: {} },
    newest: 0,
    ...overrides,
  });
}

test("live groups: the table first, then the standard profiles it does not stand for", () => {
  const profiles = {
    FTMS: { power: 200, cadence: 90, speed: 30, at: 1000 },
    CPS: { power: 210, at: 1000 },
    CSC: {},
    HR: { heartRate: 72, at: 5000 },
  };
  const got = groups({ source, values: { power: 200 }, stale: true, profiles, newest: 5000 });
  assert.deepEqual(got.map((g) => [g.id, g.title, g.hint, g.tiles.map((t) => [t.id, t.proto, t.value, t.stale])]), [
    ["ivra", source.name, "Ivra table \u201cstd-ftms-bike\u201d (version 2)",
      [["ivra:power", "ivra", 200, true], ["ivra:rr_intervals", "ivra-list", undefined, true]]],
    ["CPS", "Cycling Power (standard)", "read by the standard, no table needed", [["CPS:power", "CPS", 210, false]]],
    ["HR", "Heart Rate (standard)", "read by the standard, no table needed", [["HR:heartRate", "HR", 72, false]]],
  ]);
  assert.deepEqual(got[1].tiles[0].f, { key: "CPS-power", name: "Power", unit: "W", decimals: 0 });

  // Without a source every profile the Tester updated shows; one it never
  // updated, or updated without a value, does not.
  const plain = groups({ profiles: { ...profiles, CSC: { at: 900 } }, newest: 5000 });
  assert.deepEqual(plain.map((g) => [g.id, g.tiles.map((t) => t.key)]),
    [["FTMS", ["power", "cadence", "speed"]], ["CPS", ["power"]], ["HR", ["heartRate"]]]);
  // A heart-rate table as the live source hides the Tester's own HR group.
  const hr = groups({ source: { ...source, table: "std-heart-rate" }, profiles });
  assert.deepEqual(hr.map((g) => g.id), ["ivra", "FTMS", "CPS"]);
});

test("standard tiles turn silent past 4000 ms behind the newest packet", () => {
  const profiles = { FTMS: {}, CPS: {}, CSC: {}, HR: { heartRate: 72, at: 1000 } };
  for (const [newest, stale] of [[1000, false], [5000, false], [5001, true]]) {
    assert.equal(groups({ profiles, newest })[0].tiles[0].stale, stale, String(newest));
  }
});

test("the DRAFT hint shows only while the session has no draft of its own", () => {
  const tables = [{ id: "std-ftms-bike", draft: true }];
  const draft = " \u00b7 DRAFT: written from documentation, never tried on this device. Your answers below are what verifies it.";
  assert.equal(groups({ source, tables })[0].hint, "Ivra table \u201cstd-ftms-bike\u201d (version 2)" + draft);
  assert.equal(groups({ source, tables, hasDraft: true })[0].hint, "Ivra table \u201cstd-ftms-bike\u201d (version 2)");
  assert.equal(groups({ source, tables: [{ id: "std-ftms-bike", draft: false }] })[0].hint,
    "Ivra table \u201cstd-ftms-bike\u201d (version 2)");
});

test("the live status line, rule by rule", () => {
  const one = [{ tiles: [{ value: null }] }];
  const three = [{ tiles: [{ value: 1 }, { value: undefined }] }, { tiles: [{ value: [1, 2] }, { value: 0 }] }];
  const base = { hasSession: true, recording: true, advanced: true, quiet: 0, groups: one };
  const cases = [
    [{ hasSession: false }, "stopped", "Stopped", "Nothing is being read. Press \u201cStart again\u201d to listen."],
    [{ recording: false, advanced: false }, "stopped", "Stopped", ""],
    // A capture file has no "Start again" to press.
    [{ recording: false, fromFile: true }, "stopped", "Stopped", ""],
    [{ quiet: null }, "listening", "Listening\u2026 nothing received yet", "Wake the device: pedal, press a button, put the strap on."],
    [{ quiet: null, advanced: false }, "listening waiting", "Connecting to your device\u2026",
      "This can take up to 20 seconds. Keep it awake: pedal, press a button, or put the strap on."],
    [{ quiet: 8 }, "receiving", "Receiving \u00b7 1 value reported", ""],
    [{ quiet: 9 }, "quiet", "Nothing received for 9 s", "The device has gone quiet, or is out of range."],
    [{ quiet: 9, groups: [] }, "quiet", "Nothing received for 9 s", "The device has gone quiet, or is out of range."],
    [{ groups: [] }, "listening", "Receiving data, but nothing reads it yet",
      "No table and no standard profile knows these packets. See them in Record, and map them in Map."],
    [{ groups: [], advanced: false }, "listening", "We can hear your device, but Ivra can't read its numbers yet",
      "That is fine: keep it going for a minute, then send it to us below. That is how a device gets added."],
    [{ groups: three }, "receiving", "Receiving \u00b7 3 values reported", ""],
  ];
  for (const [change, cls, big, small] of cases) {
    assert.deepEqual(page.liveStatusOf({ ...base, ...change }), { cls, big, small }, JSON.stringify(change));
  }
});

test("a verdict belongs to its own key, not to a key it begins", () => {
  const tile = (proto, key) => ({ proto, key, f: { name: key, decimals: 0 } });
  const capture = {
    confirms: [
      { field: "power", ok: false, console: 70 },
      { field: "power", ok: true },
      { field: "cadence", ok: false, console: 80 },
      { field: "speed", ok: false },
    ],
    notes: [
      { text: "RIGHT: FTMS power (showed 200)" },
      { text: "PROBLEM: FTMS power_balance: wrong (showed 50)" },
      { text: "RIGHT: ivra-list rr_intervals_ms (showed 800)" },
      { text: "PROBLEM: ivra-list rr_intervals: it is double (showed 1600)" },
      { text: "PROBLEM: CPS powerful: wrong (showed 1)" },
      { text: "PROBLEM: CPS power (showed 5)" },
    ],
  };
  const cases = [
    [tile("ivra", "power"), { ok: true, text: "you said this is right" }],
    [tile("ivra", "cadence"), { ok: false, text: "you said this is wrong (display showed 80)" }],
    [tile("ivra", "speed"), { ok: false, text: "you said this is wrong" }],
    [tile("ivra", "pow"), null],
    [tile("FTMS", "power"), { ok: true, text: "you said this is right" }],
    [tile("FTMS", "power_balance"), { ok: false, text: "you said this is wrong" }],
    [tile("ivra-list", "rr_intervals"), { ok: false, text: "you said this is wrong" }],
    [tile("ivra-list", "rr_intervals_ms"), { ok: true, text: "you said this is right" }],
    [tile("CPS", "power"), { ok: false, text: "you said this is wrong" }],
    [tile("HR", "heartRate"), null],
  ];
  for (const [t, expected] of cases) assert.deepEqual(page.verdictFrom(capture, t), expected, t.proto + " " + t.key);
  assert.equal(page.verdictFrom(null, tile("FTMS", "power")), null);
});

test("answers: only a finite number is a reading of the display", () => {
  const cases = [["70", 70], ["-3.5", -3.5], ["1e3", 1000], ["about 70", null], ["Infinity", null], ["-Infinity", null],
    ["1e999", null], ["NaN", null], ["", null], ["70 W", null]];
  for (const [words, expected] of cases) assert.equal(page.consoleNumber(words), expected, words);
  const std = { proto: "FTMS", key: "power", value: 152, f: { name: "Power", unit: "W", decimals: 0 } };
  assert.equal(page.answerNotes.right(std), "RIGHT: FTMS power (showed 152)");
  assert.equal(page.answerNotes.wrong(std, "", "152"), "PROBLEM: FTMS power: wrong (showed 152)");
  const list = { proto: "ivra-list", key: "rr_intervals", value: [800, 810.4, 1200.26], f: { name: "RR intervals", decimals: 1 } };
  assert.equal(page.shownOf(list), "1200.3");
  assert.equal(page.shownOf({ ...std, value: null }), "\u2013");
  assert.equal(page.answerNotes.wrongTable({ ...std, proto: "ivra" }, "about 70", "152"), "PROBLEM: Power: about 70 (showed 152)");
});

test("the report's file name replaces each run of other characters by one hyphen", () => {
  const cases = [["Bike 7 (left)", "Bike-7-left--report.txt"], ["KICKR CORE", "KICKR-CORE-report.txt"],
    [" \u00e9t\u00e9 ", "-t--report.txt"], ["a//b", "a-b-report.txt"]];
  for (const [name, expected] of cases) assert.equal(page.reportName(name), expected, name);
});

test("addMissedLines adds the events a read's answer does not end with, each once", () => {
  const packet = (t, hex) => ({ type: "packet", t, stream: "2ad2", hex });
  const line = (t, hex) => [t, "2ad2", hex];
  const note = { type: "note", t: 5, text: "150 W", values: {} };
  const confirm = { type: "confirm", t: 6, field: "power", ok: true, shown: 150, source_id: "s" };
  const cases = [
    ["answered before all of them", [line(1, "aa")], [packet(2, "bb"), packet(3, "cc")],
      [line(1, "aa"), line(2, "bb"), line(3, "cc")]],
    ["answered after all of them", [line(1, "aa"), line(2, "bb"), line(3, "cc")], [packet(2, "bb"), packet(3, "cc")],
      [line(1, "aa"), line(2, "bb"), line(3, "cc")]],
    ["answered between them", [line(1, "aa"), line(2, "bb")], [packet(2, "bb"), packet(3, "cc")],
      [line(1, "aa"), line(2, "bb"), line(3, "cc")]],
    ["nothing held before", [], [packet(1, "aa")], [line(1, "aa")]],
    ["only the end of the answer counts", [line(2, "bb"), line(1, "aa")], [packet(2, "bb"), packet(3, "cc")],
      [line(2, "bb"), line(1, "aa"), line(2, "bb"), line(3, "cc")]],
  ];
  for (const [what, held, missed, expected] of cases) {
    const capture = { packets: held, notes: [], confirms: [], io: [] };
    page.addMissedLines(capture, missed);
    assert.deepEqual(capture, { packets: expected, notes: [], confirms: [], io: [] }, what);
  }
  // Each list on its own; other events add nothing.
  const capture = { packets: [line(1, "aa")], notes: [note], confirms: [], io: [] };
  page.addMissedLines(capture, [
    { type: "values", fields: { power: 150 } }, note, packet(1, "aa"), confirm, { type: "tx", chr: "2ad9" },
  ]);
  assert.deepEqual(capture, { packets: [line(1, "aa")], notes: [note], confirms: [confirm], io: [] });
});

test("jsonBlob writes the JSON text of its object, a Blob value escaped across the slices it is read in", async () => {
  // Characters of one to four bytes, quotes, backslashes and control
  // characters; the multi-byte ones also where a 1 MiB slice ends.
  const sample = "line \"one\"\\\n\t\u0001 caf\u00e9 \u20ac \u{1f6b2} \u65e5\n";
  const slice = 1 << 20;
  const cut = (at, char) => "x".repeat(at - 1) + char;
  const cases = [
    ["", ""],
    ["small", sample],
    ["two-byte character across the first slice end", cut(slice, "\u00e9") + sample],
    ["three-byte character across the first slice end", cut(slice - 1, "\u20ac") + sample],
    ["four-byte character across the second slice end", cut(slice, "y") + cut(slice - 2, "\u{1f6b2}") + sample.repeat(1000)],
  ];
  for (const [what, text] of cases) {
    const blob = await page.jsonBlob({ name: "a \"b\".capture.jsonl", text: new Blob([text]), size: 3, email: undefined });
    const written = await blob.text();
    assert.equal(written, JSON.stringify({ name: "a \"b\".capture.jsonl", text, size: 3, email: undefined }), what);
    assert.equal(blob.type, "application/json");
  }
});

test("jsonBlob with a limit gives null as soon as the body passes it, and reads no further", async () => {
  const text = "\"".repeat(3 << 20);  // escaped to twice its size
  const whole = JSON.stringify({ name: "q", text }).length;
  // Each slice read of the text, as jsonBlob reads it.
  const reading = () => {
    const blob = new Blob([text]);
    blob.reads = 0;
    const slice = blob.slice.bind(blob);
    blob.slice = (...args) => {
      blob.reads += 1;
      return slice(...args);
    };
    return blob;
  };
  const cases = [
    ["no limit", Infinity, whole, 3],
    ["exactly the body", whole, whole, 3],
    ["one byte less", whole - 1, null, 3],
    ["passed in the first slice", 1 << 20, null, 1],
    ["passed in the second slice", 3 << 20, null, 2],
    ["passed before the text", 5, null, 0],
  ];
  for (const [what, limit, size, reads] of cases) {
    const value = reading();
    const blob = await page.jsonBlob({ name: "q", text: value }, limit);
    assert.equal(blob === null ? null : blob.size, size, what);
    assert.equal(value.reads, reads, what);
  }
});
