// Live values in a real browser, Advanced mode, with the trainer of the
// fake BlueZ recorded through ivra-test-server: the status line, the
// tiles of the table and of the standard profiles, right and wrong
// answers, "Anything else?" and stopping.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  eventually, launchBrowser, openPage, trainerSession, withServer,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const POWER = /^(200|210|195)$/;

// Every text the big status line shows, in order.
function recordStatus() {
  window.__status = [];
  const note = () => {
    const el = document.querySelector("#live-status .big");
    const text = el ? el.textContent : null;
    if (text && window.__status.at(-1) !== text) window.__status.push(text);
  };
  new MutationObserver(note).observe(document.getElementById("main"), { childList: true, subtree: true, characterData: true });
  note();
}

// The trainer chosen, its page open in Advanced on the Record tab.
async function trainerPage(t) {
  const { server } = await trainerSession(t);
  const view = await openPage(browser, server, { advanced: true });
  await view.goto();
  await eventually(() => view.page.evaluate(() => S.tab === "record"), { what: "the Record tab of the trainer" });
  return { server, view, page: view.page };
}

test("live tiles of the trainer: status, values, right and wrong answers", async (t) => {
  const { server, view, page } = await trainerPage(t);
  view.allow(/status of 400/);
  await page.locator('#tabs button[data-tab="live"]').click();
  assert.equal(await page.locator("#main h2").first().textContent(), "Live: Ivra Trainer");
  assert.equal(await page.locator("#live-status .muted").textContent(), "Nothing is being read. Press \u201cStart again\u201d to listen.");
  assert.equal(await page.locator("#main button", { hasText: "Save" }).isDisabled(), true);
  await page.evaluate(recordStatus);

  await server.api("/api/record/start", { connect: true });
  await eventually(async () => ((await page.locator("#live-status .big").textContent()) || "").startsWith("Receiving \u00b7 "),
    { timeout: 20000, what: "values received" });
  const statuses = await page.evaluate(() => window.__status);
  // "Listening" lasts only until the first values; on a fast machine they
  // come within the page's reload and it is never drawn. Each rule of the
  // status line is pinned by the helper tests; here only the order counts.
  const receiving = /^Receiving · \d+ values? reported$/;
  const firstReceiving = statuses.findIndex((text) => receiving.test(text));
  assert.equal(statuses[0], "Stopped");
  assert.ok(firstReceiving > 0, statuses.join(" | "));
  for (const text of statuses.slice(1, firstReceiving)) assert.equal(text, "Listening\u2026 nothing received yet");
  for (const text of statuses.slice(firstReceiving)) assert.match(text, receiving);
  assert.equal(await page.locator("#live-status").getAttribute("class"), "live-status receiving");
  // Receiving has no second line: the big line is all the element holds.
  assert.equal(await page.locator("#live-status").evaluate((el) => el.childNodes.length), 1);

  // The table group: whichever of the trainer's sources reached the engine
  // first (its FTMS or Cycling Power data, or its heart rate); beside it
  // the standard profiles that table does not stand for, read by the Tester.
  await eventually(() => page.evaluate(() => S.live.source !== null), { timeout: 15000, what: "the live source" });
  const source = await page.evaluate(() => S.live.source.table);
  const covered = { "std-ftms-bike": "FTMS", "std-cycling-power": "CPS", "std-heart-rate": "HR" }[source];
  assert.ok(covered, source);
  const table = covered === "HR"
    ? { id: "ivra:heart_rate", name: "Heart rate", unit: "bpm", values: /^(72|74|76)$/ }
    : { id: "ivra:power", name: "Power", unit: "W", values: POWER };
  const tableTile = `[data-id="${table.id}"]`;
  await eventually(async () => table.values.test(await page.locator(tableTile + " .value").textContent()),
    { timeout: 15000, what: "the table's tile" });
  // (A reload while connecting replays the capture as the studio had it
  // then, so a group may come and go once before it settles.)
  const standard = {
    FTMS: ["FTMS (the standard for trainers and bikes)", ["FTMS:power", "FTMS:cadence", "FTMS:speed"]],
    CPS: ["Cycling Power (standard)", ["CPS:power"]],
    HR: ["Heart Rate (standard)", ["HR:heartRate"]],
  };
  const expected = ["FTMS", "CPS", "HR"].filter((id) => id !== covered)
    .map((id) => [standard[id][0] + " · read by the standard, no table needed", standard[id][1]]);
  const groupsShown = () => page.locator("#tiles .group").evaluateAll((els) => els.map((el) => [
    el.querySelector(".group-head").textContent, [...el.querySelectorAll(".tile")].map((tile) => tile.dataset.id)]));
  const groups = await eventually(async () => {
    const shown = await groupsShown();
    return JSON.stringify(shown.slice(1)) === JSON.stringify(expected) && shown;
  }, { what: "the standard groups" });
  assert.match(groups[0][0], new RegExp(` · Ivra table “${source}” \\(version \\d+\\)$`));
  assert.ok(groups[0][1].includes(table.id), JSON.stringify(groups[0]));
  for (const id of expected.flatMap(([, ids]) => ids).filter((id) => id.endsWith(":power"))) {
    assert.match(await page.locator(`[data-id="${id}"] .value`).textContent(), POWER, id);
  }
  assert.equal(await page.locator(tableTile + " .name").textContent(), `${table.name} ${table.unit}`);
  assert.equal(await page.locator(tableTile + " .verdict").textContent(), "not checked yet");

  // While only values change, the tiles stay the same elements.
  const tile = await page.locator(tableTile).elementHandle();
  const seen = new Set();
  await eventually(async () => {
    seen.add(await page.locator(tableTile + " .value").textContent());
    return seen.size >= 2;
  }, { what: "the table's value to change" });
  assert.equal(await tile.evaluate((el) => el.isConnected), true);

  // The standard tiles answered below: one wrong, one right.
  const [wrongStd, wrongStdUnit] = covered === "HR" ? ["CPS:power", "W"] : ["HR:heartRate", "bpm"];
  const rightStd = covered === "FTMS" ? "CPS:power" : "FTMS:power";

  const confirms = async () => (await server.api("/api/capture")).confirms;
  const notes = async () => (await server.api("/api/capture")).notes.map((n) => n.text);

  const key = table.id.slice(5);
  await page.locator(tableTile + " button.yes").click();
  await eventually(async () => (await confirms()).length === 1, { what: "the confirmation" });
  const [right] = await confirms();
  assert.equal(right.field, key);
  assert.equal(right.ok, true);
  assert.equal(right.console, undefined);
  await eventually(async () => (await page.locator(tableTile + " .verdict").textContent()) === "\u2713 you said this is right",
    { what: "the verdict" });
  assert.ok((await view.toasts()).some((x) => x.text === table.name + ": right"));

  // Wrong, in words that are not a number: a confirmation without console, and a note.
  await page.locator(tableTile + " button.no").click();
  assert.equal(await page.locator("#dialog h2").textContent(), table.name + " is wrong");
  const hint = await page.locator("#dialog .hint").textContent();
  const shown = hint.match(new RegExp(`^It showed (\\d+) ${table.unit} when you pressed\\.`))[1];
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector("#dialog input")), true);
  await page.locator("#dialog input").fill("about 70");
  await page.locator("#dialog input").press("Enter");
  await eventually(async () => (await notes()).length === 1, { what: "the note of the wrong answer" });
  const wrong = (await confirms())[1];
  assert.deepEqual([wrong.field, wrong.ok, "console" in wrong], [key, false, false]);
  assert.deepEqual(await notes(), [`PROBLEM: ${table.name}: about 70 (showed ${shown})`]);
  assert.equal(await page.evaluate(() => document.getElementById("dialog").open), false);
  await eventually(async () => (await page.locator(tableTile + " .verdict").textContent()) === "\u2717 you said this is wrong",
    { what: "the wrong verdict" });

  // A bare number is the display's reading: a confirmation with console, no note.
  await page.locator(tableTile + " button.no").click();
  await page.locator("#dialog input").fill("70");
  await page.locator("#dialog button", { hasText: "Save \u201cwrong\u201d" }).click();
  await eventually(async () => (await confirms()).length === 3, { what: "the third confirmation" });
  assert.deepEqual([(await confirms())[2].ok, (await confirms())[2].console], [false, 70]);
  assert.equal((await notes()).length, 1);
  await eventually(async () => (await page.locator(tableTile + " .verdict").textContent())
    === "\u2717 you said this is wrong (display showed 70)", { what: "the verdict with the display's number" });

  // A standard tile is answered by a note, "wrong" when nothing is typed.
  await page.locator(`[data-id="${wrongStd}"] button.no`).click();
  const stdShown = (await page.locator("#dialog .hint").textContent()).match(new RegExp(`^It showed (\\d+) ${wrongStdUnit}`))[1];
  await page.locator("#dialog input").press("Enter");
  await eventually(async () => (await notes()).length === 2, { what: "the standard tile's note" });
  assert.equal((await notes())[1], `PROBLEM: ${wrongStd.replace(":", " ")}: wrong (showed ${stdShown})`);
  await eventually(async () => (await page.locator(`[data-id="${wrongStd}"] .verdict`).textContent()) === "\u2717 you said this is wrong",
    { what: "the standard tile's verdict" });
  // Cancel writes nothing.
  await page.locator(`[data-id="${rightStd}"] button.no`).click();
  await page.locator("#dialog button", { hasText: "Cancel" }).click();
  await page.locator(`[data-id="${rightStd}"] button.yes`).click();
  await eventually(async () => (await notes()).length === 3, { what: "the right note of the standard power" });
  assert.match((await notes())[2], new RegExp(`^RIGHT: ${rightStd.replace(":", " ")} \\(showed (200|210|195)\\)$`));

  // Anything else: the text as typed, with the tag.
  const anything = page.locator("#main input[placeholder^='everything freezes']");
  await anything.fill("  ");
  await page.locator("#main button", { hasText: /^Save$/ }).click();
  await anything.fill("everything freezes now and then ");
  await anything.press("Enter");
  await eventually(async () => (await notes()).length === 4, { what: "the Anything else note" });
  assert.equal((await notes())[3], "PROBLEM: everything freezes now and then");
  // The studio has the note before the page has its reply and clears the field.
  await eventually(async () => (await anything.inputValue()) === "", { what: "the field cleared" });

  await page.locator("#main button.danger", { hasText: "Stop and save" }).click();
  await eventually(async () => (await view.toasts()).some((x) => x.text === "Stopped and saved."), { what: "stopped" });
  assert.equal(await page.locator("#live-status .big").textContent(), "Stopped");
  const file = (await server.api("/api/state")).session.file.split("/").pop();
  assert.equal(await page.locator("#main .good").first().textContent(), "\u2713 Saved as " + file);
  assert.equal(await page.locator("#main a.btn", { hasText: "Download it to send" }).getAttribute("href"), "/api/capture/file");
  // The problems noted, newest first, without their tag.
  const problems = await page.locator("#main .list > div").allTextContents();
  assert.equal(problems.length, 3);
  assert.match(problems[0], /^\d+:\d\d everything freezes now and then$/);
  assert.match(problems[2], new RegExp(`^\\d+:\\d\\d ${table.name}: about 70 \\(showed \\d+\\)$`));
  // Answers need a recording: the studio's sentence shows in red.
  await page.locator(`[data-id="${wrongStd}"] button.yes`).click();
  await eventually(async () => (await view.toasts()).some((x) => x.bad && x.text.startsWith("Notes are saved while recording")),
    { what: "the refusal" });
  await view.finish();
});

test("a state read answered before the live source was sent does not take it back", async (t) => {
  const { server, view, page } = await trainerPage(t);
  await page.locator('#tabs button[data-tab="live"]').click();

  // A state read sent while the page has no live source is answered at
  // once, and the answer reaches the page only once the table's tiles show
  // values: the studio answered before it sent the source.
  const tableValue = '#tiles .tile[data-id^="ivra:"] .value:not(.none)';
  let answering = 0;
  await page.route("**/api/state", async (route) => {
    answering += 1;
    const early = await page.evaluate(() => S.live.source === null);
    const answer = await route.fetch();
    // (When the page has lost them, the answer goes after the wait, and
    // the assertions below say what went wrong.)
    if (early) await page.locator(tableValue).first().waitFor({ timeout: 20000 }).catch(() => {});
    await route.fulfill({ response: answer });
    answering -= 1;
  });
  await page.evaluate(() => { window.__read = loadState(); });
  await eventually(() => answering > 0, { what: "the read on its way" });
  await server.api("/api/record/start", { connect: true });
  await page.evaluate(() => window.__read);
  assert.notEqual(await page.evaluate(() => S.live.source), null);
  assert.ok(await page.locator(tableValue).count() > 0, "the table's tiles lost their values");
  await eventually(() => answering === 0, { what: "every held answer handed over" });
  await page.unroute("**/api/state");
  await view.finish();
});

test("a capture read on its way while packets and a note come holds each of them once", async (t) => {
  const { server, view, page } = await trainerPage(t);
  // The packet and note events the page has had, and its capture reads under way.
  await page.evaluate(() => {
    window.__events = { packet: 0, note: 0 };
    for (const type of ["packet", "note"]) {
      const handle = onEvent[type];
      onEvent[type] = (event) => {
        window.__events[type] += 1;
        if (type === "packet") window.__lastPacket = [event.t, event.stream, event.hex];
        return handle(event);
      };
    }
    const read = loadCapture;
    window.__reads = 0;
    loadCapture = async () => {
      window.__reads += 1;
      try {
        return await read();
      } finally {
        window.__reads -= 1;
      }
    };
  });
  await server.api("/api/record/start", { connect: true });
  await eventually(() => page.evaluate(() => S.capture && S.capture.packets.length > 0),
    { timeout: 20000, what: "the first packets" });

  // The studio answers when the read is sent, or once three packets and a
  // note have come to the page; the page has the answer after them.
  for (const answered of ["before", "after"]) {
    await eventually(() => page.evaluate(() => window.__reads === 0), { what: "the page's own reads done" });
    const seen = await page.evaluate(() => ({ ...window.__events }));
    const cameAll = () => page.evaluate((seen) => window.__events.packet >= seen.packet + 3 && window.__events.note > seen.note, seen);
    await page.route("**/api/capture", async (route) => {
      let answer = answered === "before" ? await route.fetch() : null;
      await eventually(cameAll, { what: "the packets and the note" });
      answer ??= await route.fetch();
      await route.fulfill({ response: answer });
    });
    await page.evaluate(() => { window.__read = loadCapture(); });
    await server.api("/api/note", { text: "answered " + answered });
    await page.evaluate(() => window.__read);
    await page.unroute("**/api/capture");

    // The page's lines are the studio's, each once, up to the last packet
    // it was sent; the studio may have more by now.
    const { shown, last } = await page.evaluate(() => ({ shown: S.capture, last: window.__lastPacket }));
    const studio = await server.api("/api/capture");
    assert.deepEqual(shown.packets.at(-1), last, answered);
    assert.deepEqual(shown.packets, studio.packets.slice(0, shown.packets.length), answered);
    assert.deepEqual(shown.notes, studio.notes, answered);
  }
  await view.finish();
});

test("a capture file's session gets no advice about a control it does not have", async (t) => {
  const { server } = await withServer(t, { capture: "studio/ride.capture.jsonl" });
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await eventually(() => page.evaluate(() => S.tab === "map"), { what: "the Map tab of the file" });
  await page.locator('#tabs button[data-tab="live"]').click();
  assert.equal(await page.locator("#live-status .big").textContent(), "Stopped");
  assert.equal(await page.locator("#live-status .muted").count(), 0, "no “Start again” to press");
  assert.equal(await page.locator("#main p.problem").first().textContent(),
    "This is a capture file. Live values need the device: choose it in Devices.");

  // My recordings has no device to go back to.
  await page.locator("#advanced").uncheck();
  await page.locator("#my-recordings").click();
  await page.locator("#main h2", { hasText: "My recordings" }).waitFor();
  assert.deepEqual(await page.locator("#main .panel > .row button.linkish").allTextContents(), ["Connect a device"]);
  await page.locator("#main button", { hasText: "Connect a device" }).click();
  await page.locator("#main h2", { hasText: "Connect your Bluetooth device" }).waitFor();
  await view.finish();
});
