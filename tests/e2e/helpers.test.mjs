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
