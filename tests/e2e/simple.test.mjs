// The simple Studio in a real browser: Connect on the fake BlueZ trainer,
// Check with its tiles and the hold-steady panel, Send, the Sent page, and
// My recordings. The submission endpoint is answered by page.route; nothing
// leaves the machine.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  FIXTURES, TRAINER, eventually, launchBrowser, openPage, trainerSession,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const SUBMIT = "https://ivra-studio.invalid/api/submit";
const ISSUE_FORM = "https://github.invalid/ivra-studio/ivra-studio/issues/new";
const SEND_FAILED = "Sending did not work. Check the internet connection and try again.";
const S = (page, fn) => page.evaluate(fn);

// The trainer with adverts that carry no manufacturer data: the studio then
// connects to it for a recording, as it does for most trainers, and reads
// its make and model.
function connectableTrainer(t) {
  const folder = mkdtempSync(path.join(tmpdir(), "ivra-trainer-"));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const script = JSON.parse(readFileSync(TRAINER, "utf8"));
  for (const advert of script.devices[0].adverts) delete advert.manufacturer_data;
  const file = path.join(folder, "trainer.json");
  writeFileSync(file, JSON.stringify(script));
  return file;
}

// Answers the submission endpoint at `address` with `answer(request)`
// ({status, body} or "abort"); the requests it saw.
async function answerSubmit(page, address, answer) {
  const seen = [];
  await page.route(address, async (route) => {
    const request = route.request();
    const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "content-type" };
    if (request.method() === "OPTIONS") {
      await route.fulfill({ status: 204, headers: cors });
      return;
    }
    seen.push({ body: request.postData(), headers: request.headers() });
    const reply = answer(request);
    if (reply === "abort") {
      await route.abort("internetdisconnected");
      return;
    }
    await route.fulfill({ status: reply.status, headers: cors, contentType: "application/json", body: JSON.stringify(reply.body) });
  });
  return seen;
}

// Every text and class the card buttons take, in order.
function recordButtons() {
  window.__buttons = [];
  const note = () => {
    for (const button of document.querySelectorAll(".device-card button")) {
      const seen = button.className + "|" + button.textContent + "|" + button.disabled;
      if (window.__buttons.at(-1) !== seen) window.__buttons.push(seen);
    }
  };
  new MutationObserver(note).observe(document.getElementById("main"), {
    childList: true, subtree: true, characterData: true, attributes: true,
  });
  note();
}

const lastToast = async (view) => (await view.toasts()).at(-1);

test("Connect, check, hold steady and send: the Sent page and the recording as sent", async (t) => {
  const { server } = await trainerSession(t, { choose: false, script: connectableTrainer(t) });
  const view = await openPage(browser, server);
  const { page } = view;
  const submits = await answerSubmit(page, SUBMIT, () => ({ status: 200, body: { code: "K7Q2" } }));
  await view.goto();

  // Connect: the trainer's card, readable, with nobody chosen.
  const card = page.locator("#cards-readable .device-card", { hasText: "Ivra Trainer" });
  await card.waitFor({ timeout: 15000 });
  // The recognised table first, each label without its details.
  assert.equal(await card.locator(".muted").textContent(), "Ivra reads it: Indoor bike (FTMS), FTMS, Cycling Power");
  assert.equal(await page.locator(".steps > *").first().getAttribute("class"), "on");
  assert.equal(await page.locator(".connected-note").count(), 0);
  await page.evaluate(recordButtons);
  // The fake trainer answers at once; a real one takes seconds. The page
  // holds its packets until the test has seen it wait.
  await page.evaluate(() => {
    const packet = onEvent.packet;
    const held = [];
    onEvent.packet = (event) => { held.push(event); };
    window.__release = () => {
      onEvent.packet = packet;
      for (const event of held) packet(event);
    };
  });
  await card.locator("button.connect").click();

  // Check: the spinner on the card, then "Connecting…", then values.
  await page.locator("#main h2", { hasText: "Ivra Trainer" }).waitFor();
  assert.ok((await page.evaluate(() => window.__buttons)).includes("connect busy|Connecting\u2026|true"),
    (await page.evaluate(() => window.__buttons)).join("\n"));
  await eventually(async () => (await page.locator("#live-status .big").textContent()) === "Connecting to your device\u2026",
    { what: "the page waiting for the device" });
  await eventually(() => S(page, () => S.capture && S.capture.io.length > 0), { timeout: 15000, what: "the device's reads" });
  await page.evaluate(() => window.__release());
  await eventually(async () => ((await page.locator("#live-status .big").textContent()) || "").startsWith("Receiving \u00b7 "),
    { timeout: 20000, what: "values received" });
  assert.equal(await page.locator(".steps > .on").textContent(), "2 Check your numbers");
  assert.equal(await page.locator("#main .sends-to").count(), 0, "the project's own endpoint needs no word");

  // A tile of the table: "Looks right" confirms it.
  const tableTile = page.locator('#tiles .tile[data-id^="ivra:"]').filter({ hasNot: page.locator(".value.none") }).first();
  await tableTile.waitFor({ timeout: 15000 });
  assert.deepEqual(await tableTile.locator(".answers button").allTextContents(), ["Looks right", "Looks wrong"]);
  await tableTile.locator("button", { hasText: "Looks right" }).click();
  await eventually(async () => (await tableTile.locator(".verdict").textContent()) === "\u2713 you said this is right",
    { what: "the right answer on the tile" });

  // Hold steady, closed since a table reads the trainer: the countdown,
  // nothing to save, then two rows saved.
  const hold = page.locator("details.panel.hold");
  assert.equal(await hold.getAttribute("open"), null);
  assert.equal(await hold.locator("summary").textContent(), "A number missing or wrong? Tell us what your display shows");
  await hold.locator("summary").click();
  const start = page.locator("#hold-start");
  await start.click();
  assert.equal(await start.textContent(), "Hold it\u2026 20 s");
  assert.equal(await start.isDisabled(), true);
  await eventually(async () => (await start.textContent()) === "Hold it\u2026 19 s", { what: "the countdown" });
  const save = page.locator("#main button", { hasText: "Save these numbers" });
  await save.click();
  assert.deepEqual(await lastToast(view), { text: "Type at least one number from the display.", bad: true });
  const rows = page.locator("#hold-rows .said-row");
  await rows.nth(0).locator("input").nth(0).fill("150");
  await rows.nth(0).locator("input").nth(1).fill("Watts");
  await rows.nth(1).locator("input").nth(0).fill("82,5");
  await rows.nth(1).locator("input").nth(1).fill("rpm");
  await rows.nth(2).locator("input").nth(0).fill("abc");
  await save.click();
  await eventually(async () => (await lastToast(view)).text === "Saved with the time. Hold another value and do it again if you can.",
    { what: "the saved toast" });
  const display = (await server.api("/api/capture")).notes.filter((note) => note.text.startsWith("DISPLAY "));
  assert.deepEqual(display.map((note) => [note.text, note.values]),
    [["DISPLAY power=150 cadence=82.5 (said: 150 Watts; 82,5 rpm)", { cadence: 82.5, power: 150 }]]);
  assert.deepEqual(await page.locator("#hold-rows input").evaluateAll((els) => els.map((el) => el.value)), ["", "", "", "", "", ""]);

  // Send: make and model as the device gives them, the owner's words.
  const make = page.locator('input[placeholder^="e.g. Inspire"]');
  const model = page.locator('input[placeholder^="e.g. IC2"]');
  await eventually(async () => (await make.inputValue()) === "Ivra" && (await model.inputValue()) === "Trainer One",
    { timeout: 15000, what: "make and model from the device" });
  assert.equal(await page.locator(".panel.send .small-print").first().textContent(),
    "Filled in from what the device says about itself: correct it if it is wrong.");
  // The fields are found by their labels, as a screen reader finds them.
  await page.getByLabel("Anything missing or wrong? Tell us").fill("  Cadence lags a bit  ");
  await page.getByLabel("Your email, only if you want us to reply").fill(" me@example.com ");
  await page.locator("#send-button").click();
  await page.locator("#main h2", { hasText: "Thank you" }).waitFor();

  assert.equal(submits.length, 1);
  const sent = submits[0];
  assert.equal(sent.headers["content-type"], "application/json");
  assert.equal(sent.headers.cookie, undefined);
  const body = JSON.parse(sent.body);
  assert.deepEqual(Object.keys(body), ["recording", "comment", "email", "make", "model", "version", "device", "read_as"]);
  const state = await server.api("/api/state");
  assert.equal(state.session.recording, false, "Send stopped the recording");
  assert.equal(body.recording, readFileSync(state.session.file, "utf8"));
  assert.deepEqual({ ...body, recording: undefined }, {
    recording: undefined,
    comment: "Cadence lags a bit",
    email: "me@example.com",
    make: "Ivra",
    model: "Trainer One",
    version: state.version,
    device: "Ivra Trainer",
    // The table the studio reads the trainer with when the send happened.
    read_as: state.session.live.source.name,
  });
  // The owner's words went into the recording before it stopped.
  const notes = body.recording.trim().split("\n").map((line) => JSON.parse(line)).filter((line) => line.type === "note");
  assert.deepEqual(notes.slice(-2).map((note) => note.text), ["COMMENT: Cadence lags a bit", "DEVICE: make=Ivra model=Trainer One"]);

  // The Sent page: the code, the issue link, the "works" panel.
  assert.deepEqual(await page.locator(".steps > *").evaluateAll((els) => els.map((el) => el.className)), ["done", "done", "done"]);
  assert.equal(await page.locator(".code-row .code").textContent(), "K7Q2");
  assert.equal(await page.locator(".code-row button.copy").getAttribute("aria-label"), "Copy K7Q2");
  const link = page.locator("#main a", { hasText: "open an issue on GitHub" });
  assert.equal(await link.getAttribute("href"),
    ISSUE_FORM + "?template=device-request.yml&title=Recording%20K7Q2%3A%20Ivra%20Trainer%20One");
  assert.equal(await link.getAttribute("target"), "_blank");
  assert.match(await link.getAttribute("rel"), /\bnoopener\b/);
  assert.equal(await page.locator(".panel.tell h2").textContent(), "\u2713 Your device works with Ivra");
  assert.equal(await page.locator(".panel.tell pre").textContent(),
    "My Ivra Trainer One works with Ivra: I checked its numbers in Ivra Studio. Could your app read it through Ivra? https://ivra-studio.invalid");

  // The code is remembered under the recording's file name.
  await page.locator("#main button", { hasText: "See my recordings" }).click();
  const row = page.locator(".rec-row", { hasText: "Ivra Trainer" });
  await row.waitFor();
  assert.match(await row.locator(".rec-sent").textContent(), /^\u2713 Sent \u00b7 K7Q2$/);
  assert.equal(await row.locator("button", { hasText: "Send" }).count(), 0);

  // The device stays the session, but nothing records it: its card is
  // one like any other, and Connect records it again.
  await page.locator("#main button", { hasText: "Back to my device" }).click();
  await page.locator("#main button", { hasText: "Choose another device" }).click();
  assert.equal(await page.locator(".connected-note").textContent(), "Connected to Ivra Trainer. Back to its numbers \u00b7 Disconnect");
  await eventually(async () => (await card.locator("button").textContent()) === "Connect", { what: "the card of a stopped device" });
  assert.equal(await card.locator(".muted").textContent(), "Ivra reads it: Indoor bike (FTMS), FTMS, Cycling Power");
  assert.doesNotMatch(await card.getAttribute("class"), /\bcurrent\b/);
  await card.locator("button").click();
  await page.locator("#send-button").waitFor();
  await eventually(async () => (await server.api("/api/state")).session.recording, { what: "recording again" });
  // Being recorded, it is connected now; its button goes back to its
  // numbers and records nothing new.
  await page.locator("#main button", { hasText: "Choose another device" }).click();
  await eventually(async () => (await card.locator("button").textContent()) === "Show its numbers", { what: "the current card" });
  assert.equal(await card.locator(".muted").textContent(), "Connected now");
  assert.match(await card.getAttribute("class"), /\bcurrent\b/);
  const file = (await server.api("/api/state")).session.file;
  await card.locator("button").click();
  await page.locator("#send-button").waitFor();
  assert.equal((await server.api("/api/state")).session.file, file);
  await view.finish();
});

test("a send that fails says why and can be tried again; ?submit= elsewhere is named", async (t) => {
  const { server } = await trainerSession(t);
  await server.api("/api/record/start", {});
  const elsewhere = "https://collect.example/api/submit";
  const view = await openPage(browser, server, { query: "?submit=" + encodeURIComponent(elsewhere) });
  const { page } = view;
  view.allow(/status of 500 .*@ .*\/api\/capture\/file$/);
  const answers = [
    { status: 500, body: { error: "The collector is full." } },
    { status: 200, body: { error: "" } },
    "abort",
  ];
  const submits = await answerSubmit(page, elsewhere, () => answers.shift());
  await view.goto();
  const button = page.locator("#send-button");
  await button.waitFor();
  assert.equal(await page.locator(".panel.send .sends-to").textContent(), "Sends to collect.example, not to Ivra");

  const attempt = async (expected) => {
    const before = (await view.toasts()).length;
    await button.click();
    const shown = await eventually(async () => (await view.toasts()).slice(before).find((x) => x.bad), { what: "the failure" });
    assert.equal(shown.text, expected === undefined ? shown.text : expected);
    await eventually(async () => !(await button.isDisabled()), { what: "the button enabled again" });
    assert.equal(await button.textContent(), "Send to Ivra");
    return shown.text;
  };
  await attempt("The collector is full.");
  assert.equal((await server.api("/api/state")).session.recording, false);
  await attempt(SEND_FAILED);
  // No reply at all: the same sentence, not the web view's own words.
  await attempt(SEND_FAILED);
  assert.equal(submits.length, 3);

  // An error reply for the recording is not sent as the recording.
  await page.route("**/api/capture/file", (route) => route.fulfill({
    status: 500, contentType: "application/json", body: JSON.stringify({ error: "The disk is gone." }),
  }));
  await attempt("The disk is gone.");
  assert.equal(submits.length, 3, "nothing was posted");
  assert.equal(await S(page, () => S.sent), null);
  await view.finish();
});

test("My recordings: local time, download, Send that leaves the session alone, a row without a name", async (t) => {
  const { server, dirs } = await trainerSession(t);
  // The chosen trainer holds a design and a draft of its own.
  await server.api("/api/table/design", { name: "Ivra Trainer", mappings: [{ field: "power", expr: "u16le[2]" }] });
  const ride = path.join(dirs.captures, "kickr-core-20261120-191107.capture.jsonl");
  writeFileSync(ride, readFileSync(path.join(FIXTURES, "studio/ride.capture.jsonl")));
  const nameless = Buffer.concat([Buffer.from(dirs.captures + "/"), Buffer.from("bad-\xff-20261120-191107.capture.jsonl", "latin1")]);
  writeFileSync(nameless, '{"type":"header","format":"ivra-capture","version":1}\n');
  utimesSync(nameless, new Date(2026, 0, 1), new Date(2026, 0, 1));
  const sessionBefore = (await server.api("/api/state")).session;
  assert.ok(sessionBefore.design && sessionBefore.draft, "the session has a design and a draft");

  const elsewhere = "https://collect.example/api/submit";
  const view = await openPage(browser, server, { timezoneId: "Asia/Tokyo", query: "?submit=" + encodeURIComponent(elsewhere) });
  const { page } = view;
  view.allow(/status of 500 .*@ .*\/api\/captures\/download\?name=/);
  const submits = await answerSubmit(page, elsewhere, () => ({ status: 201, body: { code: "LATER1" } }));
  await view.goto();
  await page.locator("#send-button").waitFor();
  await page.locator("#my-recordings").click();
  await page.locator("#main h2", { hasText: "My recordings" }).waitFor();
  await eventually(async () => (await page.locator(".rec-row").count()) === 2, { what: "the two recordings" });

  // 19:11 UTC is 04:11 the next day in Tokyo.
  const row = page.locator(".rec-row").first();
  assert.equal(await row.locator("b").textContent(), "KICKR CORE");
  const kb = Math.ceil(readFileSync(ride).length / 1024);
  assert.equal(await row.locator(".rec-what .muted").textContent(), "21 Nov 2026, 04:11 \u00b7 " + kb + " KB");
  // The studio could not name the second file: its path still does.
  const other = page.locator(".rec-row").nth(1);
  assert.equal(await other.locator("b").textContent(), "Bad \ufffd");
  assert.equal(await other.locator(".rec-what .muted").textContent(), "21 Nov 2026, 04:11 \u00b7 1 KB");
  assert.equal(await row.locator(".sends-to").textContent(), "Sends to collect.example, not to Ivra");

  const [download] = await Promise.all([page.waitForEvent("download"), row.locator("a", { hasText: "Download" }).click()]);
  assert.equal(download.suggestedFilename(), "kickr-core-20261120-191107.capture.jsonl");
  assert.equal(readFileSync(await download.path(), "utf8"), readFileSync(ride, "utf8"));
  assert.equal((await lastToast(view)).text, "Saved to your Downloads folder");

  // An error reply for the file is shown and nothing is sent.
  await page.route("**/api/captures/download?name=*", (route) => route.fulfill({
    status: 500, contentType: "application/json", body: JSON.stringify({ error: "The disk is gone." }),
  }));
  await row.locator("button", { hasText: "Send" }).click();
  await eventually(async () => (await lastToast(view)).text === "The disk is gone.", { what: "the failure" });
  assert.equal((await lastToast(view)).bad, true);
  assert.equal(submits.length, 0);
  await page.unroute("**/api/captures/download?name=*");

  await page.locator(".rec-row").first().locator("button", { hasText: "Send" }).click();
  await eventually(async () => (await lastToast(view)).text === "Sent. Its code is LATER1", { what: "the sent toast" });
  const body = JSON.parse(submits[0].body);
  assert.deepEqual(Object.keys(body), ["recording", "comment", "email", "version", "device", "read_as"]);
  assert.equal(body.recording, readFileSync(ride, "utf8"));
  assert.deepEqual({ ...body, recording: undefined }, {
    recording: undefined, comment: "", email: "", version: "0.2.3", device: "KICKR CORE", read_as: "sent later from My recordings",
  });
  await eventually(async () => /^\u2713 Sent \u00b7 LATER1$/.test(await page.locator(".rec-row").first().locator(".rec-sent").textContent().catch(() => "")),
    { what: "the sent mark" });
  assert.deepEqual((await server.api("/api/state")).session, sessionBefore, "the session is as it was");
  assert.equal(await S(page, () => simpleView), "recordings");

  // While a recording runs, nothing is sent.
  await server.api("/api/record/start", {});
  await eventually(() => S(page, () => S.state.session.recording), { what: "recording" });
  await page.locator(".rec-row", { hasText: "Bad" }).locator("button", { hasText: "Send" }).click();
  assert.deepEqual(await lastToast(view), { text: "Disconnect your device first: a recording is still running.", bad: true });
  assert.equal(submits.length, 1);
  await view.finish();
});

test("an endpoint that cannot be reached says what to check, from Check, from a second try and from My recordings", async (t) => {
  const { server } = await trainerSession(t);
  await server.api("/api/record/start", {});
  // The project's own address: nothing outside answers in the tests, as
  // nothing answers under .invalid.
  const view = await openPage(browser, server);
  const { page } = view;
  await view.goto();
  const button = page.locator("#send-button");
  await button.waitFor();
  const failure = async (click) => {
    const before = (await view.toasts()).length;
    await click();
    return (await eventually(async () => (await view.toasts()).slice(before).find((x) => x.bad), { what: "the failure" })).text;
  };
  // While recording: the recording stops, then the send fails.
  assert.equal(await failure(() => button.click()), SEND_FAILED);
  assert.equal((await server.api("/api/state")).session.recording, false);
  await eventually(async () => !(await button.isDisabled()), { what: "the button enabled again" });
  assert.equal(await failure(() => button.click()), SEND_FAILED);
  assert.equal(await S(page, () => S.sent), null);

  await page.locator("#my-recordings").click();
  const send = page.locator(".rec-row", { hasText: "Ivra Trainer" }).locator("button", { hasText: "Send" });
  await send.waitFor();
  assert.equal(await failure(() => send.click()), SEND_FAILED);
  await eventually(async () => !(await send.isDisabled()), { what: "Send enabled again" });
  await view.finish();
});

test("a card says Connected now only while its device is recorded", async (t) => {
  const { server } = await trainerSession(t);
  const view = await openPage(browser, server);
  const { page } = view;
  await view.goto();
  await page.locator("#main button", { hasText: "Choose another device" }).click();
  const card = page.locator(".device-card", { hasText: "Ivra Trainer" });
  await card.waitFor({ timeout: 15000 });
  // Chosen, only listened to: nothing is connected.
  await eventually(async () => (await card.locator(".muted").textContent()).startsWith("Ivra reads it: "), { what: "the card's line" });
  assert.equal(await card.locator("button").textContent(), "Connect");
  await server.api("/api/record/start", {});
  await eventually(async () => (await card.locator(".muted").textContent()) === "Connected now", { what: "the recorded device" });
  assert.equal(await card.locator("button").textContent(), "Show its numbers");
  await server.api("/api/record/stop", {});
  await eventually(async () => (await card.locator(".muted").textContent()) !== "Connected now", { what: "the stopped device" });
  await view.finish();
});
