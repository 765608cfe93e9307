// The pure helpers of the table-writing views, loaded without a browser.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";

const PAGE_DIR = path.resolve(import.meta.dirname, "../../src/page");
const page = createRequire(import.meta.url)(path.join(PAGE_DIR, "studio.js"));

const device = (fields) => Object.assign({ device_id: "d", name: null, known: null, services: [], companies: [] }, fields);

test("readsAs names what reads a device without repeating what the known name says", () => {
  const cases = [
    [{ known: "Fitness machine (bike)", services: ["1826", "180d"] }, ["Fitness machine (FTMS)", "Heart Rate"]],
    [{ known: "Fitness machine (bike) \u00b7 Bike 7", services: ["1826"] }, ["Fitness machine (FTMS) \u00b7 Bike 7"]],
    [{ known: "Heart Rate", services: ["180d"] }, ["Heart Rate"]],
    [{ known: "Indoor bike (FTMS)", services: ["1826"] }, ["Indoor bike (FTMS)", "FTMS"]],
    [{ services: ["1818", "fff0", "1816"] }, ["Cycling Power", "Speed and Cadence"]],
    [{ services: ["0000fff1-1212"] }, []],
  ];
  for (const [fields, expected] of cases) assert.deepEqual(page.readsAs(device(fields)), expected, JSON.stringify(fields));
});

test("devices are grouped: readable, looks like fitness, others; the chosen one stays on top", () => {
  const cases = [
    [{ name: "my KiCkR" }, null, "maybe"],
    [{ name: "my KiCkR" }, "d", "readable"],
    [{ name: "JBL Flip 5" }, null, "others"],
    [{ name: "Thrm" }, null, "others"],
    [{ name: "HRM Pro" }, null, "maybe"],
    [{ name: "Rowing thing" }, null, "maybe"],
    [{ name: "Arrow" }, null, "others"],
    [{ name: null }, null, "others"],
    [{ name: "Speaker", services: ["180d"] }, null, "readable"],
  ];
  for (const [fields, chosen, expected] of cases) {
    assert.equal(page.deviceGroup(device(fields), chosen), expected, JSON.stringify(fields) + " chosen " + chosen);
  }
});

test("the Read as text of a device nothing reads says what it sends", () => {
  const cases = [
    [{}, "nothing reads it yet"],
    [{ companies: ["004c", "0a05"] }, "nothing reads it yet: sends data in its adverts (maker 0x004c, 0x0a05)"],
    [{ companies: ["004c"], services: ["fe9f", "0000fff1-1212-efde"] },
      "nothing reads it yet: sends data in its adverts (maker 0x004c) \u00b7 services fe9f 0000fff1\u2026"],
    [{ known: "Heart Rate", services: ["180d", "1816"] }, "Heart Rate \u00b7 Speed and Cadence"],
  ];
  for (const [fields, expected] of cases) assert.equal(page.readAsText(device(fields)), expected);
  assert.equal(page.otherThings(1), "the 1 other thing nearby");
  assert.equal(page.otherThings(2), "the 2 other things nearby");
  assert.equal(page.noDevicesText("off"), "This build has no Bluetooth: open a recording in the Recordings tab.");
  assert.equal(page.noDevicesText("error: No Bluetooth adapter"), "No Bluetooth adapter");
  assert.equal(page.noDevicesText("scanning"), "Listening\u2026 wake your device (pedal, press a button, put the strap on).");
});

test("byte selection pairs neighbours lower first and clears on a selected byte", () => {
  const cases = [
    [[], 3, [3]],
    [[3], 4, [3, 4]],
    [[4], 3, [3, 4]],
    [[3], 5, [5]],
    [[3], 3, []],
    [[3, 4], 4, []],
    [[3, 4], 5, [5]],
  ];
  for (const [sel, i, expected] of cases) assert.deepEqual(page.nextSelection(sel, i), expected, `${sel} + ${i}`);
  assert.deepEqual(page.readersFor([3, 4]).map(([, expr]) => expr),
    ["u16le[3]", "u16be[3]", "i16le[3]", "u8[3] * 60 + u8[4]"]);
  assert.deepEqual(page.readersFor([6]), [["u8", "u8[6]"], ["i8", "i8[6]"]]);
});

test("a scale replaces the old one and never stacks", () => {
  const apply = (expr, label) => page.scaled(page.baseOf(expr), page.SCALES.find(([l]) => l === label)[1]);
  const cases = [
    ["u8[3] * 60 + u8[4]", "\u00f7 10", "(u8[3] * 60 + u8[4]) / 10"],
    ["(u8[3] * 60 + u8[4]) / 10", "\u00f7 100", "(u8[3] * 60 + u8[4]) / 100"],
    ["(u8[3] * 60 + u8[4]) / 10", "\u00d7 1", "u8[3] * 60 + u8[4]"],
    ["u16le[2] / 10", "\u00f7 100", "u16le[2] / 100"],
    ["u16le[2] / 10", "\u00d7 10", "u16le[2] * 10"],
    ["u16le[2]", "\u00d7 1", "u16le[2]"],
    ["(u8[1] + 1) * (u8[2]) / 10", "\u00f7 100", "((u8[1] + 1) * (u8[2])) / 100"],
  ];
  for (const [expr, label, expected] of cases) assert.equal(apply(expr, label), expected, `${expr} ${label}`);
  assert.equal(page.baseOf("(u8[3] * 60 + u8[4]) / 10"), "u8[3] * 60 + u8[4]");
});

test("the design gets its defaults, one mapping per field, and a usable silence", () => {
  assert.deepEqual(page.designOf(null), {
    id: "", name: "", mappings: [], only_when: "", instance_label: "", instance_expr: "",
    stale_after_ms: 3000, provenance: "", verified_on: "",
  });
  const kept = page.designOf({ name: "Bike", id: null, stale_after_ms: 5000, mappings: [{ field: "power", expr: "u8[1]", only_when: "u8[0] == 1" }] });
  assert.equal(kept.name, "Bike");
  assert.equal(kept.id, "");
  assert.equal(kept.stale_after_ms, 5000);
  assert.deepEqual(kept.mappings, [{ field: "power", expr: "u8[1]", only_when: "u8[0] == 1" }]);
  const mapped = page.withMapping([{ field: "power", expr: "u8[1]" }, { field: "cadence", expr: "u8[2]" }], "power", "u16le[6]");
  assert.deepEqual(mapped, [{ field: "cadence", expr: "u8[2]" }, { field: "power", expr: "u16le[6]" }]);
  const stale = [["", 3000], ["  ", 3000], ["0", 3000], ["-5", 3000], ["0.4", 3000], ["words", 3000], ["2500", 2500], ["2500.6", 2501], [" 800 ", 800]];
  for (const [text, expected] of stale) assert.equal(page.staleAfter(text), expected, JSON.stringify(text));
});

test("series, field and dialog texts", () => {
  assert.equal(page.seriesText({ count: 0, min: null, max: null, points: [] }), "No values.");
  assert.equal(page.seriesText({ count: 24, min: 178, max: 302, points: [] }), "24 values, from 178 to 302");
  const field = { type: "decimal", decimals: 2, min: 0, max: 100, unit: "km/h", kind: "instantaneous", description: "Speed now." };
  assert.equal(page.fieldText(field), "2 decimals \u00b7 plausible 0\u2013100 km/h \u00b7 instantaneous. Speed now.");
  assert.equal(page.fieldText({ ...field, type: "int" }).slice(0, 12), "whole number");
  assert.equal(page.fieldText({ ...field, decimals: 1 }).slice(0, 10), "1 decimal ");
  const body = page.fieldBody({ key: " body_temp ", name: "B", unit: "", type: "int", decimals: "0", min: "", max: "42.5", kind: "state", description: "d" }, true);
  assert.deepEqual(body, { key: "body_temp", name: "B", unit: "", type: "int", decimals: 1, min: 0, max: 42.5, kind: "state", description: "d", confirm_new: true });
});

test("the chart frame widens a constant series and labels at two decimals", () => {
  const flat = page.chartFrame([[0, 5], [1000, 5]], [], 1200, 380, 46);
  assert.deepEqual([flat.vlo, flat.vhi, flat.t0, flat.t1], [4, 6, 0, 1000]);
  assert.equal(flat.y(5), 380 - 30 - (380 - 52) / 2);
  assert.equal(flat.x(0), 46);
  assert.equal(flat.x(1000), 1200 - 12);
  const marked = page.chartFrame([[100, 10]], [[300, 20]], 1200, 380, 46);
  assert.deepEqual([marked.t0, marked.t1, marked.vlo, marked.vhi], [100, 300, 10, 20]);
  const single = page.chartFrame([[7, 1]], [], 100, 100, 10);
  assert.equal(single.t1, 8);
  assert.equal(page.chartLabel(12.3456), "12.35");
  assert.equal(page.chartLabel(300), "300");
  assert.equal(page.chartLabel(0.1 + 0.2), "0.3");
});

test("the byte grid's figures: tint by distinct values, sampled from long captures", () => {
  assert.equal(page.heatOf(1), "0.000");
  assert.equal(page.heatOf(2), "0.040");
  assert.equal(page.heatOf(128), "0.280");
  assert.equal(page.heatOf(255), "0.280");
  const packets = [];
  for (let k = 0; k < 200; k++) packets.push([k * 10, "2ad2", "aa" + k.toString(16).padStart(2, "0") + (k % 2 ? "01" : "")]);
  const figures = page.gridFigures(packets);
  assert.deepEqual(figures.last, [0xaa, 199, 1]);
  assert.deepEqual(figures.prev, [0xaa, 198]);
  assert.deepEqual(figures.distinct, [1, 200, 1]);
  assert.equal(figures.recent.length, 150);
  const many = [];
  for (let k = 0; k < 6000; k++) many.push([k, "s", (k % 256).toString(16).padStart(2, "0")]);
  // Every fourth packet is read: 64 distinct values, plus the newest.
  assert.equal(page.gridFigures(many).distinct[0], 65);
});

test("the Record figures and when Save may be pressed", () => {
  assert.deepEqual(page.statsOf([], 0), [["0", "packets", null], ["\u2013", "per minute", null], ["0.0 s", "longest gap", null],
    ["0:00", "recorded", null], ["0", "notes", null]]);
  const packets = [[0, "s", "00"], [1000, "s", "00"], [4500, "s", "00"], [60000, "s", "00"]];
  assert.deepEqual(page.statsOf(packets, 2).map(([value]) => value), ["4", "3", "55.5 s", "1:00", "2"]);
  // 57 older packets not held: the count and the rate are the whole
  // stream's, from the start of the capture; the gap is only the held ones'.
  const held = [[59000, "s", "00"], [60000, "s", "00"], [60500, "s", "00"], [120000, "s", "00"]];
  assert.deepEqual(page.statsOf(held, 0, 57), [["61", "packets", null], ["30", "per minute", null],
    ["59.5 s", "longest gap", "in the newest 4 packets only"], ["2:00", "recorded", null], ["0", "notes", null]]);
  assert.deepEqual(page.packetsLeftOut({
    session: { streams: [{ key: "adv", packets: 30 }, { key: "2ad2", packets: 5 }, { key: "fff1", packets: 0 }] },
    packets: [[1, "adv", ""], [2, "2ad2", ""], [3, "adv", ""], [4, "2ad2", ""], [5, "2ad2", ""], [6, "2ad2", ""], [7, "2ad2", ""]],
  }), { adv: 28, "2ad2": 0, fff1: 0 });
  const passed = { ok: true, compiled: true, yaml: "a" };
  assert.equal(page.canSave(passed, "a", false), true);
  assert.equal(page.canSave(passed, "a ", false), false);
  assert.equal(page.canSave(passed, "a", true), false);
  assert.equal(page.canSave({ ...passed, ok: false }, "a", false), false);
  assert.equal(page.canSave(null, "a", false), false);
  // Beside Save: why it cannot be pressed.
  assert.equal(page.saveHint(passed, "a", false), null);
  assert.equal(page.saveHint(passed, "a", true), "Stop the recording to save.");
  assert.equal(page.saveHint(null, "a", true), "  after a check that passes");
  assert.equal(page.saveHint(passed, "b", false), "  after a check that passes");
});

test("a Map change asks first when it would replace a table text the design did not write", () => {
  const design = { mappings: [{ field: "power", expr: "u16le[2]" }] };
  const generated = "id: bike\n";
  const cases = [
    // [session, editor text, edited in the editor, what is at risk]
    [{ design: null, draft: null }, "", false, null],
    [{ design, draft: generated, draft_edited: false }, generated, false, null],
    [{ design, draft: generated, draft_edited: false }, generated, true, null],
    [{ design, draft: generated, draft_edited: false }, generated + "# mine\n", true, "edited"],
    [{ design, draft: generated, draft_edited: true }, generated, false, "edited"],
    // A table opened (or written) with no design behind it, checked or not.
    [{ design: null, draft: "id: keiser-m3i\n", draft_edited: false }, "id: keiser-m3i\n", false, "other"],
    [{ design: null, draft: null }, "id: keiser-m3i\n", true, "other"],
    [{ design: null, draft: null }, "  \n", true, null],
  ];
  for (const [session, yaml, dirty, risk] of cases) {
    assert.equal(page.draftAtRisk(session, yaml, dirty), risk, JSON.stringify([session, yaml, dirty]));
  }
  assert.equal(page.tableIdOf("name: Bike\nid: \"keiser-m3i\"\n"), "keiser-m3i");
  assert.equal(page.tableIdOf("name: Bike\n"), "");
  const opened = page.rewriteTexts("other", "id: keiser-m3i\n", design.mappings);
  assert.equal(opened.question, "The table text in Save (\u201ckeiser-m3i\u201d) was not written from this step: it is a table you opened, "
    + "or one written by hand. This change replaces all of it with a text written from what is mapped here. It will then map only power \u2190 u16le[2].");
  assert.equal(page.rewriteTexts("edited", "", []).warning, "The table text was edited by hand in Save: changing anything here rewrites it.");
  assert.match(page.rewriteTexts("edited", "", []).question, /edits are lost\. It will then map nothing\.$/);
});
