// The simple Studio's pure helpers, loaded without a browser.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";

const PAGE_DIR = path.resolve(import.meta.dirname, "../../src/page");
const page = createRequire(import.meta.url)(path.join(PAGE_DIR, "studio.js"));

test("fieldFromWords: the words people use, else the words made a key", () => {
  const cases = [
    ["Watts", "power"], [" W ", "power"], ["power", "power"], ["wattage", "wattage"],
    ["RPM", "cadence"], ["revs", "cadence"],
    ["km/h", "speed"], ["kmh", "speed"], ["KPH", "speed"], ["mph", "mph"],
    ["Heart Rate", "heart_rate"], ["heartrate", "heart_rate"], ["HR", "heart_rate"], ["bpm", "heart_rate"],
    ["level", "resistance"], ["gear", "resistance"],
    ["kcal", "energy"], ["Calories", "energy"],
    ["strokes per minute", "stroke_rate"], ["stroke rate", "stroke_rate"], ["spm", "stroke_rate"], ["strokes", "stroke_rate"],
    ["%", "incline"], ["grade", "incline"],
    ["Body temp.", "body_temp"], ["  --distance (m)--", "distance_m"], ["", "value"], ["???", "value"],
    // A known word inside other words is not that field.
    ["power zone", "power_zone"],
  ];
  for (const [words, key] of cases) assert.equal(page.fieldFromWords(words), key, JSON.stringify(words));
});

test("displayNote: only rows with a number, pairs and what was typed", () => {
  assert.equal(page.displayNote([{ number: "150", meaning: "Watts" }, { number: "82", meaning: "" }, { number: "", meaning: "rpm" }]),
    "DISPLAY power=150 value=82 (said: 150 Watts; 82 (no meaning given))");
  assert.equal(page.displayNote([{ number: " 82,5 ", meaning: " rpm " }, { number: "abc", meaning: "watts" }, { number: "", meaning: "" }]),
    "DISPLAY cadence=82.5 (said: 82,5 rpm)");
  assert.equal(page.displayNote([{ number: "", meaning: "watts" }, { number: "  ", meaning: "" }, { number: "abc", meaning: "" }]), null);
  assert.equal(page.displayNote([{ number: "Infinity", meaning: "" }, { number: "1,5,2", meaning: "" }]), null);
  assert.equal(page.displayNote([{ number: "-2.0", meaning: "grade" }]), "DISPLAY incline=-2 (said: -2.0 grade)");
});

test("describeRecording: device and local time from the UTC stamp of a file name", () => {
  const zone = process.env.TZ;
  process.env.TZ = "America/New_York";
  try {
    const local = new Date(Date.UTC(2026, 10, 20, 19, 11)).toLocaleString(undefined, {
      day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit",
    });
    assert.match(local, /14:11|2:11/, "the zone took effect");
    assert.deepEqual(page.describeRecording("csc-emulator-20261120-191107.capture.jsonl"), { device: "Csc emulator", when: local });
    assert.deepEqual(page.describeRecording("bike-received-20261120-191107-2.capture.jsonl"), { device: "Bike", when: local });
  } finally {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  }
  assert.deepEqual(page.describeRecording("notes.capture.jsonl"), { device: "notes", when: "" });
  assert.deepEqual(page.describeRecording("x-2026112-191107.capture.jsonl"), { device: "x-2026112-191107", when: "" });
  assert.deepEqual(page.describeRecording("Ivra-Trainer-20261120-191107.capture.jsonl").device, "Ivra Trainer");
});

test("recordingName: the entry's name, else the last component of its path", () => {
  assert.equal(page.recordingName({ name: "a-20261120-191107.capture.jsonl", path: "/x/y.capture.jsonl" }), "a-20261120-191107.capture.jsonl");
  assert.equal(page.recordingName({ name: null, path: "/home/me/captures/b.capture.jsonl" }), "b.capture.jsonl");
  assert.equal(page.recordingName({ path: "C:\\captures\\c.capture.jsonl" }), "c.capture.jsonl");
});

test("deviceInfoOf: the first read of make and model, as Latin-1 text", () => {
  const io = [
    [0, "write", "2a29", "41"],
    [1, "read", "00002A29-0000-1000-8000-00805F9B34FB", "49 76 72 61 00 00"],
    [2, "read", "2a24", "20547261696e6572204f6e65e920"],
    [3, "read", "2a29", "4f74686572"],
  ];
  assert.deepEqual(page.deviceInfoOf(io), { make: "Ivra", model: "Trainer One\u00e9" });
  assert.deepEqual(page.deviceInfoOf([[0, "read", "2a19", "64"]]), { make: "", model: "" });
  assert.deepEqual(page.deviceInfoOf(undefined), { make: "", model: "" });
});

test("worksOf: at least one confirmation and all of them right", () => {
  const confirm = (ok) => ({ type: "confirm", t: 1, field: "power", ok });
  assert.equal(page.worksOf([confirm(true), confirm(true)]), true);
  assert.equal(page.worksOf([confirm(true), confirm(false)]), false);
  assert.equal(page.worksOf([]), false);
});

test("capturesFolder: the folder of a recording the list shows in the captures folder", () => {
  const entry = (place, path) => ({ path, name: path.split("/").pop(), place, kb: 1, device: null });
  const cases = [
    [[], null],
    [[entry("registry", "/r/tables/bike.capture.jsonl")], null],
    [[entry("captures", "/home/me/Ivra Studio/captures/ride.capture.jsonl")], "/home/me/Ivra Studio/captures"],
    [[entry("registry", "/r/tables/bike.capture.jsonl"), entry("captures", "/c/ride.capture.jsonl")], "/c"],
  ];
  for (const [entries, folder] of cases) assert.equal(page.capturesFolder(entries), folder, JSON.stringify(entries));
});

test("submissionBody keeps the endpoint's key order; a later send has no make and model", () => {
  const now = page.submissionBody({
    readAs: "r", device: "d", version: "v", model: "IC2", make: "Inspire", email: "e", comment: "c", recording: "x",
  });
  assert.deepEqual(Object.keys(now), ["recording", "comment", "email", "make", "model", "version", "device", "read_as"]);
  assert.equal(JSON.stringify(now), '{"recording":"x","comment":"c","email":"e","make":"Inspire","model":"IC2","version":"v","device":"d","read_as":"r"}');
  const later = page.submissionBody({ recording: "x", comment: "", email: "", version: "v", device: "d", readAs: "later" });
  assert.deepEqual(Object.keys(later), ["recording", "comment", "email", "version", "device", "read_as"]);
});

test("submissionResult: a code only with a 2xx status and a code", () => {
  const cases = [
    [true, { code: "AB12" }, { code: "AB12" }],
    [true, {}, { error: page.SEND_FAILED }],
    [true, { error: "Too large." }, { error: "Too large." }],
    [true, { code: "" }, { error: page.SEND_FAILED }],
    [false, { code: "AB12", error: "Busy." }, { error: "Busy." }],
    [false, null, { error: page.SEND_FAILED }],
    [false, "text", { error: page.SEND_FAILED }],
  ];
  for (const [ok, value, expected] of cases) assert.deepEqual(page.submissionResult(ok, value), expected, JSON.stringify([ok, value]));
});

test("issueLink encodes the title; foreignHost names any endpoint but the project's", () => {
  assert.equal(page.issueLink("https://code.invalid/issues/new", "AB 12", "Inspire IC2 & co"),
    "https://code.invalid/issues/new?template=device-request.yml&title=Recording%20AB%2012%3A%20Inspire%20IC2%20%26%20co");
  const standard = page.SUBMIT_ADDRESS;
  assert.equal(page.foreignHost(standard, standard, "http://127.0.0.1:5000/"), null);
  assert.equal(page.foreignHost("https://collect.example:8443/x", standard, "http://127.0.0.1:5000/"), "collect.example:8443");
  assert.equal(page.foreignHost("/api/submit", standard, "http://127.0.0.1:5000/"), "127.0.0.1:5000");
  assert.equal(page.foreignHost("http://[bad", standard, "http://127.0.0.1:5000/"), "http://[bad");
});

test("device cards: the labels, the line and the empty note", () => {
  const trainer = { name: "Ivra Trainer", known: "Fitness machine \u00b7 bike", services: ["1826", "180d"], silent_s: 0 };
  assert.deepEqual(page.cardLabels(trainer), ["FTMS", "Heart Rate"]);
  assert.deepEqual(page.cardLabels({ known: "Heart Rate", services: ["180d"] }), ["Heart Rate"]);
  assert.equal(page.cardLine(trainer, false), "Ivra reads it: FTMS, Heart Rate");
  assert.equal(page.cardLine({ ...trainer, silent_s: 21 }, false), "Not heard for a while: wake it up, then Connect");
  assert.equal(page.cardLine({ ...trainer, silent_s: 20 }, false), "Ivra reads it: FTMS, Heart Rate");
  assert.equal(page.cardLine({ ...trainer, silent_s: 60 }, true), "Connected now");
  assert.equal(page.cardLine({ name: "Bike", services: [] }, false), "Ivra can't read it yet");
  assert.equal(page.cardsEmptyText("error: no adapter"), "no adapter");
  assert.equal(page.cardsEmptyText("off"), "This build has no Bluetooth.");
  assert.equal(page.cardsEmptyText("scanning"), "Looking for devices\u2026 wake yours up.");
});
