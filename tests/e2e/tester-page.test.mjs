// The Tester tab in a real browser: a capture file replayed into it, and a
// trainer through the fake BlueZ driven from its buttons.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import {
  eventually, launchBrowser, openPage, trainerSession, withServer,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const S = (page, fn) => page.evaluate(fn);
const lines = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((el) => [el.className, el.textContent]));

test("a capture file replays into the Tester: findings, matrix, services, log and report", async (t) => {
  const { server } = await withServer(t, { capture: "studio/tester.capture.jsonl" });
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await eventually(() => S(page, () => S.tab === "map" && S.capture !== null), { what: "the capture session" });
  await page.locator('#tabs button[data-tab="tester"]').click();

  assert.equal(await page.locator("#main h2").first().textContent(), "Test Bike 7 (left)");
  assert.match(await page.locator("#main .hint").first().textContent(),
    /Everything is recorded into the capture\. This is a capture file: the readings below are replayed from it\.$/);
  assert.deepEqual(await lines(page, "#tester-findings > div"), [
    ["good", "\u2713 Standard services: Fitness Machine (FTMS), Cycling Power, Heart Rate."],
    ["problem", "\u2717 Set target power: invalid parameter"],
  ]);

  // Rows power, cadence, speed, heart rate, resistance; columns FTMS,
  // Cycling Power, Speed & Cadence, Heart Rate. Heart rate came 4.3 s
  // before the newest packet: muted.
  const matrix = await page.locator("#tester-matrix tbody tr").evaluateAll((rows) => rows.map((row) =>
    [...row.children].map((cell) => cell.textContent + (cell.classList.contains("muted") ? " (old)" : ""))));
  assert.deepEqual(matrix, [
    ["Power (W)", "210", "195", "\u2013", "\u2013"],
    ["Cadence (rpm)", "92", "\u2013", "\u2013", "\u2013"],
    ["Speed (km/h)", "30.5", "\u2013", "\u2013", "\u2013"],
    ["Heart rate (bpm)", "\u2013", "\u2013", "\u2013", "72 (old)"],
    ["Resistance", "\u2013", "\u2013", "\u2013", "\u2013"],
  ]);

  const log = (await page.locator("#tester-log").textContent()).split("\n");
  assert.deepEqual(log, [
    "     0.0  READ 2acc   0240000008200000",
    "     0.0  READ 2a29   49767261   Ivra",
    "     0.3  RX   2a37   0048   72 bpm",
    "     4.0  RX   2ad2   4400b80bb400c800   200 W \u00b7 90 rpm \u00b7 30.0 km/h",
    "     4.1  RX   2a63   0000d200   210 W",
    "     4.3  RX   2ad2   4400ea0bb800d200   210 W \u00b7 92 rpm \u00b7 30.5 km/h",
    "     4.4  TX   2ad9   00   Request control",
    "     4.5  RX   2ad9   800001   Request control: success",
    "     4.5  TX   2ad9   05f401   Set target power 500 W",
    "     4.5  RX   2ad9   800503   Set target power: invalid parameter",
    "     4.6  RX   2a63   0000c300   195 W",
  ]);

  // Services: names, short UUIDs, a long one cut.
  assert.deepEqual(await page.locator(".service h3").allTextContents(), [
    "Fitness Machine (FTMS) \u00b7 1826", "Cycling Power \u00b7 1818", "Heart Rate \u00b7 180d", "Device Information \u00b7 180a",
  ]);
  assert.deepEqual(await page.locator(".service .chr").last().locator("span").allTextContents(),
    ["0000fff1-1212\u2026", "", "notify"]);

  // A capture file cannot be connected or controlled; its control point
  // still shows what it answered.
  assert.equal(await page.locator("#main button", { hasText: "Connect" }).isDisabled(), true);
  assert.equal(await page.locator("#tester-status").textContent(), "not connected");
  for (const name of ["Request control", "Start", "Pause", "Stop", "Set power (ERG)", "Set slope", "Set resistance"]) {
    assert.equal(await page.locator("#main button", { hasText: name }).isDisabled(), true, name);
  }
  assert.equal(await page.locator("#tester-control").textContent(),
    "Control granted. Last answer: Set target power: invalid parameter");

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.locator("#main button", { hasText: "Download report" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "Bike-7-left--report.txt");
  const report = readFileSync(await download.path(), "utf8").split("\n");
  assert.equal(report[0], "IVRA STUDIO \u2014 DEVICE REPORT");
  assert.deepEqual(report.slice(2, 4), ["Device: Bike 7 (left)", "Recorded: 5 s"]);
  assert.ok(report.includes("[FAIL] Set target power: invalid parameter"), report.join("\n"));

  // The Live tab shows the replayed standard values, stopped.
  await page.locator('#tabs button[data-tab="live"]').click();
  assert.equal(await page.locator("#live-status .big").textContent(), "Stopped");
  assert.equal(await page.locator("#main p.problem").textContent(),
    "This is a capture file. Live values need the device: choose it in Devices.");
  assert.deepEqual(await page.locator("#tiles .group-head b").allTextContents(),
    ["FTMS (the standard for trainers and bikes)", "Cycling Power (standard)", "Heart Rate (standard)"]);
  assert.equal(await page.locator('[data-id="HR:heartRate"]').getAttribute("class"), "tile silent");
  assert.equal(await page.locator('[data-id="FTMS:speed"] .value').textContent(), "30.5");
  await view.finish();
});

test("Connect, take control and disconnect from the Tester tab", async (t) => {
  const { server } = await trainerSession(t);
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await eventually(() => S(page, () => S.tab === "record"), { what: "the Record tab of the trainer" });
  await page.locator('#tabs button[data-tab="tester"]').click();
  assert.equal(await page.locator("#main .panel h2").nth(2).textContent().catch(() => null), "Services and characteristics");
  assert.equal(await page.locator("#main .service").count(), 0);
  assert.match(await page.locator("#main").textContent(), /Connect to list them\./);

  await page.locator("#main button.primary", { hasText: "Connect" }).click();
  await eventually(async () => (await view.toasts()).some((x) => x.text === "Connecting\u2026"), { what: "the Connecting toast" });
  await eventually(async () => (await page.locator("#tester-status").textContent()) === "connected", { timeout: 15000, what: "connected" });
  // Connected: the GATT list, the control panel, and values arriving.
  await eventually(() => page.locator("#main button", { hasText: "Request control" }).isEnabled(),
    { timeout: 15000, what: "the control point of the connected trainer" });
  await eventually(async () => /^(200|210|195)$/.test(await page.locator('[data-cell="FTMS:power"]').textContent()),
    { what: "FTMS power in the matrix" });
  await eventually(async () => /^(200|210|195)$/.test(await page.locator('[data-cell="CPS:power"]').textContent()),
    { what: "Cycling Power in the matrix" });
  assert.equal(await page.locator("#tester-findings > div").first().textContent(),
    "\u2713 Standard services: Fitness Machine (FTMS), Cycling Power, Heart Rate.");

  await page.locator("#main button", { hasText: "Request control" }).click();
  await eventually(async () => (await page.locator("#tester-control").textContent()) === "Control granted. Last answer: Request control: success",
    { what: "control granted" });
  await page.locator("#main input[type=number]").first().fill("250");
  await page.locator("#main button", { hasText: "Set power (ERG)" }).click();
  await eventually(async () => /TX {3}2ad9 {3}05fa00 {3}Set target power 250 W/.test(await page.locator("#tester-log").textContent()),
    { what: "the power command in the log" });
  await eventually(async () => (await page.locator("#tester-control").textContent()).endsWith("Set target power: success"),
    { what: "the trainer's answer to the power command" });

  await page.locator("#main button.danger", { hasText: "Disconnect" }).click();
  await eventually(async () => (await page.locator("#tester-status").textContent()) === "not connected", { what: "disconnected" });
  assert.equal(await page.locator("#main button", { hasText: "Request control" }).isDisabled(), true);
  // What was sent is in the recording, and a rebuild from it keeps it.
  const capture = await server.api("/api/capture");
  assert.deepEqual(capture.io.filter((row) => row[1] === "write").map((row) => row.slice(2)), [["2ad9", "00"], ["2ad9", "05fa00"]]);
  await page.reload();
  await eventually(() => S(page, () => S.capture !== null), { what: "the capture after a reload" });
  await page.locator('#tabs button[data-tab="tester"]').click();
  assert.match(await page.locator("#tester-log").textContent(), /TX {3}2ad9 {3}05fa00 {3}Set target power 250 W/);
  await view.finish();
});
