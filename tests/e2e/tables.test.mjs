// The table-writing views in a real browser, Advanced mode: a trainer's
// capture (the indoor-bike layout with flags 0x0044 on a vendor
// characteristic, so no standard table reads it; power at bytes 6–7 above
// 255; notes power=300 and power=180; a name holding markup) mapped byte by byte, solved, designed, checked and saved;
// a capture of two streams solved, then another stream chosen; the chart's
// labels over a day; a capture uploaded from the Recordings tab; the
// Devices table grouped and patched in place.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { writeDayCapture } from "./day-capture.mjs";
import {
  FIXTURES, ROOT, eventually, folders, launchBrowser, openPage, startServer, trainerSession, withServer,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const CAPTURE = "studio/markup-trainer.capture.jsonl";
const NAME = '<img src=x onerror="window.__xss=1"><b>Markup</b> Trainer';

async function mapPage(t) {
  const { dirs, server } = await withServer(t, { shipped: true, capture: CAPTURE });
  const view = await openPage(browser, server, { advanced: true });
  await view.goto();
  await eventually(() => view.page.evaluate(() => S.tab === "map" && S.capture !== null), { what: "the Map tab of the capture" });
  return { dirs, server, view, page: view.page };
}

// Pixels of the canvas near a colour custom property of the page.
function colouredPixels(page, selector, property) {
  return page.evaluate(([sel, prop]) => {
    const canvas = document.querySelector(sel);
    const probe = document.createElement("div");
    probe.style.color = getComputedStyle(document.body).getPropertyValue(prop);
    document.body.append(probe);
    const [r, g, b] = getComputedStyle(probe).color.match(/\d+/g).map(Number);
    probe.remove();
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 200 && Math.abs(data[i] - r) < 40 && Math.abs(data[i + 1] - g) < 40 && Math.abs(data[i + 2] - b) < 40) count++;
    }
    return count;
  }, [selector, property]);
}

// The red toasts other than the radio's: without Bluetooth it reports its
// error once, which is not what these tests look at.
async function badToasts(view) {
  return (await view.toasts()).filter((toast) => toast.bad && !toast.text.startsWith("Bluetooth:"));
}

const byte = (page, i) => page.locator('[data-grid="select"] .byte').nth(i);
const reading = (page) => page.locator("#reading").inputValue();

test("Map: bytes, readers and scales build the reading; the chart shows the route's series", async (t) => {
  const { server, view, page } = await mapPage(t);
  view.allow(/status of 400.*\/api\/series$/);
  // The name is text wherever it shows.
  assert.equal(await page.locator("#chip span:not(.dot):not(.muted)").textContent(), NAME + " (capture file)");
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator("header img, #main img").count(), 0);

  assert.equal(await page.locator('[data-grid="select"] .byte').count(), 8);
  assert.equal(await byte(page, 0).locator(".h").textContent(), "44");
  // Flags never change; power's low byte takes many values.
  assert.equal(await byte(page, 0).evaluate((el) => el.style.getPropertyValue("--heat")), "0.000");
  assert.notEqual(await byte(page, 6).evaluate((el) => el.style.getPropertyValue("--heat")), "0.000");

  await byte(page, 6).click();
  assert.equal(await reading(page), "u8[6]");
  await byte(page, 7).click();
  assert.equal(await reading(page), "u16le[6]");
  assert.deepEqual(await page.evaluate(() => S.sel), [6, 7]);
  await eventually(() => page.evaluate(() => S.series && S.series.count > 0), { what: "the series of u16le[6]" });
  const expected = await server.api("/api/series", { stream: "fff2", expr: "u16le[6]" });
  assert.deepEqual(await page.evaluate(() => S.series.points), expected.points);
  assert.equal(await page.locator("#series-line").textContent(), `${expected.count} values, from ${expected.min} to ${expected.max}`);
  assert.equal(expected.min, 178);
  assert.equal(expected.max, 302);
  assert.ok(await colouredPixels(page, "#chart", "--accent") > 1000, "the series line is drawn");

  // Readers of the pair, a scale, a scale replacing it, back to no scale.
  assert.deepEqual(await page.locator("#readers button").allTextContents(),
    ["u16le", "u16be", "i16le", "min:sec", "\u00d7 1", "\u00f7 10", "\u00f7 100", "\u00d7 10"]);
  assert.equal(await page.locator("#readers button.primary").textContent(), "u16le");
  await page.locator("#readers button", { hasText: "min:sec" }).click();
  assert.equal(await reading(page), "u8[6] * 60 + u8[7]");
  await page.locator("#readers button", { hasText: "\u00f7 10" }).first().click();
  assert.equal(await reading(page), "(u8[6] * 60 + u8[7]) / 10");
  await page.locator("#readers button", { hasText: "\u00f7 100" }).click();
  assert.equal(await reading(page), "(u8[6] * 60 + u8[7]) / 100");
  assert.equal(await page.locator("#readers button.primary").textContent(), "min:sec");
  await page.locator("#readers button", { hasText: "\u00d7 1" }).first().click();
  assert.equal(await reading(page), "u8[6] * 60 + u8[7]");

  // A selected byte clears the selection; a byte that is no neighbour starts anew.
  await byte(page, 7).click();
  assert.deepEqual(await page.evaluate(() => S.sel), []);
  await byte(page, 3).click();
  await byte(page, 5).click();
  assert.deepEqual(await page.evaluate(() => S.sel), [5]);
  assert.equal(await reading(page), "u8[5]");

  // A reading no packet has a value for says so.
  await page.locator("#reading").fill("u8[30]");
  await page.locator("#reading").press("Enter");
  await eventually(() => page.evaluate(() => S.series !== null && S.expr === "u8[30]"), { what: "the empty series" });
  assert.equal(await page.locator("#series-line").textContent(), "No values.");
  // A reading the studio cannot parse shows its sentence in the panel.
  await page.locator("#reading").fill("u8[");
  await page.locator("#reading").press("Enter");
  await eventually(() => page.evaluate(() => S.series !== null && S.expr === "u8["), { what: "the refused series" });
  assert.ok((await page.locator("#main .problem").first().textContent()).length > 0);
  assert.deepEqual(await badToasts(view), []);
  await view.finish();
});

// A studio opening a quarter of an hour of the day-long ride: a vendor
// characteristic and adverts, two streams, and a note every minute.
async function twoStreamsPage(t) {
  const dirs = folders({ shipped: true });
  const file = path.join(dirs.captures, "quarter.capture.jsonl");
  writeDayCapture(file, 0.25);
  const server = await startServer(dirs, { capture: file });
  t.after(async () => {
    await server.stop();
    dirs.remove();
  });
  const view = await openPage(browser, server, { advanced: true });
  await view.goto();
  await eventually(() => view.page.evaluate(() => S.tab === "map" && S.capture !== null), { what: "the Map tab of the capture" });
  return { view, page: view.page };
}

test("Map: another stream clears what the solver found on the first, with its Use buttons", async (t) => {
  const { view, page } = await twoStreamsPage(t);
  await page.locator("#solve button", { hasText: "Find the bytes from my notes" }).click();
  await page.locator('.solve-field[data-key="power"] .candidate').first().waitFor();
  assert.ok(await page.locator("#solve button", { hasText: "Use" }).count() > 0);
  const first = await page.evaluate(() => S.stream);

  const picker = page.locator("#stream-picker");
  const other = (await picker.locator("option").evaluateAll((options) => options.map((o) => o.value))).find((key) => key !== first);
  await picker.selectOption(other);
  assert.equal(await page.evaluate(() => S.stream), other);
  assert.equal(await page.evaluate(() => S.solve), null);
  assert.equal(await page.locator("#solve .solve-field").count(), 0);
  assert.equal(await page.locator("#solve button", { hasText: "Use" }).count(), 0);
  await view.finish();
});

test("Map: the chart's time labels stay inside it, four-digit minutes of a day-long capture included", async (t) => {
  const { view, page } = await mapPage(t);
  // Every label the chart writes, with the extent the canvas gives its text.
  const labels = await page.evaluate(() => {
    const canvas = document.getElementById("chart");
    const ctx = canvas.getContext("2d");
    const written = [];
    const fillText = ctx.fillText;
    ctx.fillText = function (text, x, y) {
      const width = this.measureText(text).width;
      const left = this.textAlign === "right" || this.textAlign === "end" ? x - width : this.textAlign === "center" ? x - width / 2 : x;
      written.push({ text, left, right: left + width });
      return fillText.call(this, text, x, y);
    };
    // A day of notifications four a second, thinned as the series route thins it: every 173rd.
    const day = Array.from({ length: 1998 }, (_, k) => [k * 173 * 250, 150 + (k % 100)]);
    drawChart(canvas, day, []);
    return { written, width: canvas.width };
  });
  const times = labels.written.filter(({ text }) => text.includes(":"));
  assert.deepEqual(times.map(({ text }) => text), ["0:00", "1439:30"]);
  for (const { text, left, right } of labels.written) {
    assert.ok(left >= 0 && right <= labels.width, `${text} spans ${left.toFixed(1)} to ${right.toFixed(1)} of ${labels.width}`);
  }
  await view.finish();
});

test("Map and Save: the solver's candidate into the design, the field dialog, check, save and replace", async (t) => {
  const { dirs, server, view, page } = await mapPage(t);
  view.allow(/status of 400/);

  await page.locator("#solve button", { hasText: "Find the bytes from my notes" }).click();
  const power = page.locator('.solve-field[data-key="power"]');
  await power.waitFor();
  assert.equal(await power.locator("h3").textContent(), "power \u00b7 2 notes");
  const first = power.locator(".candidate").first();
  assert.equal(await first.locator(".mono").textContent(), "u16le[6]");
  assert.equal(await first.locator(".badge").textContent(), "2 of 2");
  assert.equal(await first.locator(".badge").getAttribute("class"), "badge good");

  // Show puts the candidate on the chart with the notes as markers.
  await first.locator("button", { hasText: "Show" }).click();
  await eventually(() => page.evaluate(() => S.series && S.series.count > 0 && S.field === "power"), { what: "the candidate shown" });
  assert.equal(await reading(page), "u16le[6]");
  assert.ok(await colouredPixels(page, "#chart", "--bad") > 200, "the notes are drawn as markers");

  await page.locator('.solve-field[data-key="power"] .candidate').first().locator("button", { hasText: "Use" }).click();
  // The studio's draft comes as an event; the panel is drawn once the
  // page has read the state that goes with it.
  await eventually(async () => (await page.locator("#mappings b").allTextContents()).join() === "power",
    { what: "the mapping on screen" });
  assert.ok(await page.evaluate(() => S.yaml.includes('power: "u16le[6]"')), "the mapping in the table text");
  assert.ok((await view.toasts()).some((toast) => toast.text === "power \u2190 u16le[6]"));
  assert.equal(await page.locator("#mappings .mono").textContent(), "\u2190 u16le[6]");

  // The design's text fields: a table id, and a silence that is rounded or falls back to 3000.
  // Each change waits until the studio's design is back on screen: the
  // draft it answers with redraws the panel.
  const designed = async (key, text, expected) => {
    await page.locator("#design-" + key).fill(text);
    await page.locator("#design-" + key).press("Tab");
    await eventually(() => page.evaluate(([k, value]) => session().design && session().design[k] === value
      && document.getElementById("design-" + k).value === String(value), [key, expected]), { what: `${key} ${expected}` });
  };
  await designed("id", "markup-trainer", "markup-trainer");
  assert.match(await page.evaluate(() => S.yaml), /^id: "?markup-trainer"?$/m);
  const silence = async (text, expected) => {
    await designed("stale_after_ms", text, expected);
    assert.match(await page.evaluate(() => S.yaml), new RegExp("^stale_after_ms: " + expected + "$", "m"));
  };
  await silence("2500.6", 2501);
  await silence("", 3000);
  await silence("1200", 1200);
  await silence("-4", 3000);
  assert.deepEqual(await badToasts(view), []);

  // A new field like an existing one gets the advice, and is added anyway.
  await page.locator("#field-select").selectOption("+new");
  const dialog = page.locator("#dialog");
  await dialog.waitFor();
  assert.equal(await page.locator("#field-select").inputValue(), "power");
  await page.locator("#nf-key").fill(" crank_watts ");
  await page.locator("#nf-name").fill("Crank watts");
  await page.locator("#nf-unit").fill("W");
  await page.locator("#nf-decimals").fill("0");
  await page.locator("#nf-min").fill("");
  await page.locator("#nf-max").fill("2000");
  await page.locator("#nf-description").fill("Power measured at the crank.");
  await dialog.locator("button", { hasText: "Add field" }).click();
  await page.locator("#nf-similar .problem").waitFor();
  assert.equal(await page.locator("#nf-similar .problem").textContent(),
    "Fields like this already exist. Use one of them if it means the same thing:");
  assert.ok((await page.locator("#nf-similar b").allTextContents()).includes("power"));
  await dialog.locator("button", { hasText: "Mine is different: add it" }).click();
  await eventually(() => page.evaluate(() => S.field === "crank_watts"), { what: "the new field chosen" });
  assert.equal(await page.evaluate(() => document.getElementById("dialog").open), false);
  assert.ok((await view.toasts()).some((toast) => toast.text === "Field crank_watts added to registry/fields (experimental)"));
  const fieldFile = readdirSync(path.join(dirs.registry, "fields")).find((name) => name.startsWith("crank_watts"));
  assert.ok(fieldFile, "the field file is written");
  const fieldText = readFileSync(path.join(dirs.registry, "fields", fieldFile), "utf8");
  assert.match(fieldText, /^min: 0$/m);
  assert.equal(await page.locator("#field-select").inputValue(), "crank_watts");

  // Save: a passing check enables Save for exactly the checked text.
  await page.locator('#tabs button[data-tab="save"]').click();
  assert.equal(await page.locator("#check p.muted").textContent(), "Not checked yet.");
  assert.equal(await page.locator("#save-button").isDisabled(), true);
  assert.equal(await page.locator("#save-after").isVisible(), true);
  const checkedText = await page.locator("#yaml").inputValue();
  assert.match(checkedText, /power: "u16le\[6\]"/);
  await page.locator("#main button", { hasText: /^Check$/ }).click();
  await page.locator("#check-result .badge").waitFor();
  assert.equal(await page.locator("#check-result .badge").textContent(), "passes");
  assert.equal(await page.locator(".check-series b").first().textContent(), "power");
  assert.ok(await colouredPixels(page, 'canvas.mini[data-key="power"]', "--accent") > 300, "the mini chart is drawn");
  assert.equal(await page.locator("#save-button").isDisabled(), false);
  await page.locator("#yaml").press("End");
  await page.locator("#yaml").pressSequentially("#");
  assert.equal(await page.locator("#save-button").isDisabled(), true, "an edit after the check disables Save");
  await page.locator("#yaml").fill(checkedText);
  assert.equal(await page.locator("#save-button").isDisabled(), false);

  await page.locator("#save-button").click();
  await page.locator("#save-next").waitFor();
  const saved = await page.locator("#save .good").textContent();
  assert.match(saved, /^Saved: .*markup-trainer\.yaml and .*markup-trainer\.capture\.jsonl$/);
  const next = (await page.locator("#save-next").textContent()).split("\n");
  assert.equal(next.length, 4);
  assert.equal(next[0], "git checkout -b add-markup-trainer");
  const tables = path.join(dirs.registry, "tables");
  assert.ok(existsSync(path.join(tables, "markup-trainer.yaml")));
  assert.ok(existsSync(path.join(tables, "markup-trainer.capture.jsonl")));

  // Saving again is refused because the table exists; Replace adds stamped evidence.
  await page.locator("#save-button").click();
  const replace = page.locator("#save button", { hasText: "Replace the existing table" });
  await replace.waitFor();
  assert.ok((await page.locator("#save .problem").first().textContent()).includes("markup-trainer"));
  await replace.click();
  await page.locator("#save-next").waitFor();
  const evidence = readdirSync(tables).filter((name) => name.startsWith("markup-trainer.") && name.endsWith(".capture.jsonl"));
  assert.equal(evidence.length, 2, evidence.join(", "));
  assert.ok(evidence.some((name) => /^markup-trainer\.\d.*\.capture\.jsonl$/.test(name)), evidence.join(", "));
  await view.finish();
  void server;
});

test("Save: hand-broken text is reported and stays in the editor", async (t) => {
  const { view, page } = await mapPage(t);
  await page.locator('#tabs button[data-tab="save"]').click();
  // The draft event replaces the editor's text: the test types only after
  // the page has handled it.
  await page.evaluate(() => {
    const handle = onEvent.draft;
    onEvent.draft = async (event) => {
      await handle(event);
      window.__drafts = (window.__drafts || 0) + 1;
    };
  });
  await page.locator("#main button", { hasText: "Rewrite from the Map step" }).click();
  await eventually(() => page.evaluate(() => window.__drafts === 1 && S.yaml.includes("fields:")), { what: "the draft" });
  const broken = "id: [unclosed\nname: \"nothing\n";
  await page.locator("#yaml").fill(broken);
  await page.locator("#main button", { hasText: /^Check$/ }).click();
  await page.locator("#check-result .badge").waitFor();
  assert.equal(await page.locator("#check-result .badge").textContent(), "does not compile");
  assert.ok(await page.locator("#check .problem").count() > 0);
  assert.equal(await page.locator("#yaml").inputValue(), broken);
  // A later state read keeps the person's text.
  await page.evaluate(async () => {
    await loadState();
    render();
  });
  assert.equal(await page.locator("#yaml").inputValue(), broken);
  assert.equal(await page.evaluate(() => S.yamlDirty), true);
  assert.equal(await page.locator("#save-button").isDisabled(), true);
  await view.finish();
});

test("Recordings: an uploaded file opens, its device name shown as text", async (t) => {
  const { dirs, server } = await withServer(t, { shipped: true });
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await page.locator('#tabs button[data-tab="recordings"]').click();
  assert.equal(await page.locator("#main h2").textContent(), "Earlier recordings");
  assert.equal(await page.locator("#main p.muted").textContent(), "None yet.");
  await page.locator('#main input[type="file"]').setInputFiles(path.join(FIXTURES, CAPTURE));
  await eventually(() => page.evaluate(() => S.tab === "live" && session() !== null), { what: "the upload opened in Live" });
  assert.ok((await view.toasts()).some((toast) => toast.text === "Opened markup-trainer.capture.jsonl"));
  assert.equal(await page.locator("#main h2").first().textContent(), "Live: " + NAME);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator("#main img, header img").count(), 0);

  // The list has it now; Open makes a session of it and shows Map.
  await page.locator('#tabs button[data-tab="recordings"]').click();
  const row = page.locator("#captures-list .row").first();
  await row.waitFor();
  assert.match(await row.locator(".mono").textContent(), /markup-trainer.*\.capture\.jsonl$/);
  assert.match(await row.locator(".muted").textContent(), /^\d+ KB$/);
  await row.locator("button", { hasText: "Open" }).click();
  await eventually(() => page.evaluate(() => S.tab === "map"), { what: "the Map tab" });

  // Record of a capture file: the figures and no recording.
  await page.locator('#tabs button[data-tab="record"]').click();
  assert.deepEqual(await page.locator("#rec-stats .stat span").allTextContents(),
    ["packets", "per minute", "longest gap", "recorded", "notes"]);
  assert.deepEqual(await page.locator("#rec-stats .stat b").allTextContents(), ["24", "99", "3.0 s", "0:15", "2"]);
  assert.equal(await page.locator("#main button", { hasText: "Record again (a new file)" }).isDisabled(), true);
  assert.equal(await page.locator("#main button", { hasText: "Save note" }).isDisabled(), true);
  await page.locator("#main button.ghost", { hasText: /^power$/ }).click();
  assert.equal(await page.locator("#note-text").inputValue(), "power=");
  assert.equal(await page.locator('[data-grid="view"] .byte').count(), 8);
  await view.finish();
});

// Devices from a table row's point of view: `S.devices` replaced and the
// table redrawn in one step, so no devices event from the studio can come
// between.
function showDevices(page, devices, radio = "scanning") {
  return page.evaluate(([list, status]) => {
    S.radio = status;
    S.devices = list;
    renderDevicesTable();
    const rows = [...document.querySelectorAll("#devices-table tbody tr")].filter((row) => !row.hidden && !row.closest("tbody").hidden);
    return rows.map((row) => [row.closest("tbody").id, ...[...row.cells].map((cell) => cell.textContent)]);
  }, [devices, radio]);
}

test("Devices: grouped, dimmed when quiet, patched in place", async (t) => {
  const { dirs, server } = await withServer(t, { shipped: true });
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await page.locator("#devices-table thead").waitFor({ state: "attached" });
  // The studio's own list (empty here) would replace the test's every second.
  await page.evaluate(() => { onEvent.devices = () => {}; });
  const base = { known: null, services: [], companies: [], per_min: 60, longest_gap_s: 1, silent_s: 0, rssi: -60 };
  const dev = (id, fields) => Object.assign({ device_id: id, name: null }, base, fields);

  assert.deepEqual(await showDevices(page, [], "off"),
    [["devices-readable", "This build has no Bluetooth: open a recording in the Recordings tab."]]);

  const list = [
    dev("a", { name: "Bike 7", known: "Fitness machine (bike)", services: ["1826", "180d"] }),
    dev("b", { name: "my KICKR", silent_s: 21 }),
    dev("c", { name: "JBL Flip", companies: ["0057"] }),
    dev("d", { name: "Strap", known: "Heart Rate", services: ["180d"], silent_s: 20, rssi: null }),
    dev("e", { name: null, services: ["fe9f"] }),
  ];
  const rows = await showDevices(page, list);
  assert.deepEqual(rows, [
    ["devices-readable", "Bike 7", "Fitness machine (FTMS) \u00b7 Heart Rate", "60", "1 s", "-60", "Use chosen"],
    ["devices-readable", "Strap", "Heart Rate", "60", "1 s", "\u2013", "Use chosen"],
    ["devices-maybe", "Looks like a fitness device, and nothing reads it yet. Click Use to record what it sends: that is the first step of adding it."],
    ["devices-maybe", "my KICKR", "nothing reads it yet", "60", "1 s", "silent 21 s", "Use chosen"],
    ["devices-toggle", "Don't see your device? Show the 2 other things nearby"],
  ]);
  const quiet = page.locator("#devices-maybe tr").nth(1);
  assert.equal(await quiet.evaluate((row) => row.style.opacity), "0.45");
  assert.equal(await quiet.locator("button").isDisabled(), true);
  assert.equal(await quiet.locator("button").getAttribute("title"), "Not heard for a while: wake the device");
  assert.equal(await page.locator("#devices-readable tr").nth(1).locator("button").isDisabled(), false);
  assert.equal(await page.locator("#devices-readable .badge").first().isVisible(), false);

  // The others show on demand; a row keeps its element when the list is re-sent.
  await page.evaluate(() => { window.__bike = document.querySelector("#devices-readable tr"); });
  await page.locator("#others-button").click();
  const shown = await showDevices(page, list.slice().reverse());
  assert.deepEqual(shown.filter(([body]) => body === "devices-others").map((row) => row.slice(1, 3)), [
    ["(no name)", "nothing reads it yet: services fe9f"],
    ["JBL Flip", "nothing reads it yet: sends data in its adverts (maker 0x0057)"],
  ]);
  assert.equal(await page.locator("#others-button").textContent(), "Hide the 2 other things nearby");
  assert.equal(await page.evaluate(() => document.querySelector("#devices-readable tr:last-child") === window.__bike), true);
  const one = await showDevices(page, [list[0], list[2]]);
  assert.equal(one.find(([body]) => body === "devices-toggle")[1], "Hide the 1 other thing nearby");
  assert.equal(await page.evaluate(() => document.getElementById("devices-maybe").hidden), true);
  assert.equal(await page.evaluate(() => document.querySelector("#devices-readable tr") === window.__bike), true);
  assert.equal(await page.locator("#devices-table tbody tr").count(), 4, "the gone rows are removed");
  await view.finish();
});

test("Devices: Use on a device in range records it and opens Live; its row then reads Open", async (t) => {
  const { server } = await trainerSession(t, { choose: false });
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  const row = page.locator("#devices-readable tr", { hasText: "Ivra Trainer" });
  await row.waitFor({ timeout: 15000 });
  assert.match(await row.locator("td").nth(1).textContent(), /\u00b7 Cycling Power$/);
  await row.locator("button", { hasText: "Use" }).click();
  await eventually(() => page.evaluate(() => S.tab === "live" && session() !== null && session().recording),
    { timeout: 15000, what: "the trainer recorded in Live" });
  assert.equal(await page.evaluate(() => session().name), "Ivra Trainer");

  await page.locator('#tabs button[data-tab="devices"]').click();
  await eventually(async () => (await row.locator("button").textContent()) === "Open", { what: "the Open button" });
  assert.equal(await row.locator(".badge").isVisible(), true);
  // Devices events patch the row rather than adding one.
  await page.waitForTimeout(2500);
  assert.equal(await page.locator("#devices-table tbody tr", { hasText: "Ivra Trainer" }).count(), 1);
  await row.locator("button").click();
  await eventually(() => page.evaluate(() => S.tab === "live"), { what: "Live again" });
  await view.finish();
});

// The question a Map change asks before it replaces the table text, and
// its answer: "Cancel" or "Replace the text".
async function answerRewrite(page, answer) {
  const dialog = page.locator("#dialog");
  await dialog.locator("#rewrite-question").waitFor();
  const question = await dialog.locator("#rewrite-question").textContent();
  await dialog.locator("button", { hasText: answer }).click();
  await eventually(() => page.evaluate(() => !document.getElementById("dialog").open), { what: "the question closed" });
  return question;
}

test("Map: a table opened or edited by hand is replaced only after the owner agrees", async (t) => {
  const { server, view, page } = await mapPage(t);
  // The registry knows the device: its table maps power and cadence.
  const known = (await server.api("/api/table/propose", {
    id: "markup-known", name: "Known trainer", stream: "fff2",
    mappings: [{ field: "power", expr: "u16le[6]" }, { field: "cadence", expr: "u8[4]" }],
  })).yaml;
  await page.route("**/api/similar", (route) => route.fulfill({
    json: { company_id: null, existing_tables: [{ table: "markup-known", packets_decoded: 9, of_adverts: 9, yaml: known }], advice: "" },
  }));
  await page.evaluate(() => reload());
  await page.locator("#banner button", { hasText: "Open that table" }).click();
  await eventually(() => page.evaluate(() => S.checked !== null && session().draft !== null), { what: "the opened table checked" });
  const unchanged = async (yaml, what) => {
    assert.equal(await page.evaluate(() => S.yaml), yaml, what);
    assert.equal((await server.api("/api/state")).session.draft, yaml, what);
  };
  await unchanged(known, "the opened table is the draft");

  // Map says what a change would do, and asks before each one.
  await page.locator('#tabs button[data-tab="map"]').click();
  assert.equal(await page.locator("#rewrite-warning").textContent(),
    "The table text in Save was not written here: changing anything here rewrites it.");
  await page.locator("#design-name").fill("My trainer");
  await page.locator("#design-name").press("Tab");
  assert.equal(await answerRewrite(page, "Cancel"),
    "The table text in Save (\u201cmarkup-known\u201d) was not written from this step: it is a table you opened, or one written by hand. "
    + "This change replaces all of it with a text written from what is mapped here. It will then map nothing.");
  assert.equal(await page.locator("#design-name").inputValue(), "", "the field shows the design again");
  await byte(page, 6).click();
  await byte(page, 7).click();
  await page.locator("#field-select").selectOption("power");
  await page.locator("#main button", { hasText: "Add to table" }).click();
  assert.match(await answerRewrite(page, "Cancel"), /It will then map only power \u2190 u16le\[6\]\.$/);
  await page.waitForTimeout(300);
  await unchanged(known, "nothing changed after Cancel");
  assert.equal((await server.api("/api/state")).session.design, null);
  assert.ok(!(await view.toasts()).some((toast) => toast.text.startsWith("power \u2190")), "no mapping was announced");

  await page.locator("#main button", { hasText: "Add to table" }).click();
  await answerRewrite(page, "Replace the text");
  await eventually(async () => (await page.locator("#mappings b").allTextContents()).join() === "power", { what: "the mapping" });
  const generated = await page.evaluate(() => S.yaml);
  assert.match(generated, /power: "u16le\[6\]"/);
  assert.doesNotMatch(generated, /cadence/);
  assert.equal(await page.locator("#rewrite-warning").count(), 0, "the text is the design's own now");

  // Edited in Save, checked or not: the edits survive a cancelled change.
  const edited = generated + "# checked on my own trainer\n";
  for (const check of [false, true]) {
    await page.locator('#tabs button[data-tab="save"]').click();
    await page.locator("#yaml").fill(edited);
    if (check) {
      await page.locator("#main button", { hasText: /^Check$/ }).click();
      await eventually(() => page.evaluate((text) => session().draft === text && session().draft_edited, edited), { what: "the edit checked" });
    }
    await page.locator('#tabs button[data-tab="map"]').click();
    assert.equal(await page.locator("#rewrite-warning").textContent(),
      "The table text was edited by hand in Save: changing anything here rewrites it.");
    await page.locator("#mappings button", { hasText: "Remove" }).click();
    assert.match(await answerRewrite(page, "Cancel"), /was edited by hand\. .* the edits are lost\. It will then map nothing\.$/);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => S.yaml), edited);
    assert.equal((await server.api("/api/state")).session.draft, check ? edited : generated);
    assert.equal(await page.locator("#mappings b").count(), 1);
    await page.locator('#tabs button[data-tab="save"]').click();
    assert.equal(await page.locator("#yaml").inputValue(), edited, "the editor keeps the edits");
  }
  await page.locator('#tabs button[data-tab="map"]').click();
  await page.locator("#mappings button", { hasText: "Remove" }).click();
  await answerRewrite(page, "Replace the text");
  await eventually(() => page.evaluate(() => !S.yaml.includes("# checked") && session().design.mappings.length === 0),
    { what: "the text written again" });
  assert.equal((await server.api("/api/state")).session.draft_edited, false);
  await view.finish();
});

test("Save: a check that passes while recording says to stop the recording", async (t) => {
  const { server } = await trainerSession(t);
  await server.api("/api/record/start", { connect: true });
  await eventually(async () => (await server.api("/api/state")).session.live.source, { timeout: 20000, what: "the trainer read" });
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await eventually(() => page.evaluate(() => S.tab === "record"), { what: "the Record tab" });
  // The table that reads the trainer passes on what it sent.
  const table = (await server.api("/api/state")).session.live.source.table;
  const known = readFileSync(path.join(ROOT, "resources/registry/tables", table + ".yaml"), "utf8");
  await page.locator('#tabs button[data-tab="save"]').click();
  await page.locator("#yaml").fill(known);
  assert.equal(await page.locator("#yaml").inputValue(), known);
  await page.locator("#main button", { hasText: /^Check$/ }).click();
  await page.locator("#check-result .badge").waitFor();
  assert.equal(await page.locator("#check-result .badge").textContent(), "passes");
  assert.equal(await page.locator("#save-button").isDisabled(), true);
  assert.equal(await page.locator("#save-after").isVisible(), true);
  assert.equal(await page.locator("#save-after").textContent(), "Stop the recording to save.");

  await server.api("/api/record/stop", {});
  await eventually(async () => !(await page.locator("#save-button").isDisabled()), { what: "Save enabled" });
  assert.equal(await page.locator("#save-after").isVisible(), false);
  await view.finish();
});

// A capture of the fff2 stream: `early` packets a second apart, then
// `late` packets ten a second, so the newest packets alone give another
// rate than the whole stream.
function longCapture(early, late) {
  const lines = ['{"type":"header","format":"ivra-capture","version":1,"tool":"ivra studio 0.2.3","host":"linux",'
    + '"started":"2024-05-01T10:00:00Z","device":{"name":"Long ride","services":[]}}'];
  const packet = (t) => lines.push(`{"type":"packet","t":${t},"kind":"notify","chr":"fff2","data":"4400220baa002c01"}`);
  let t = 0;
  for (let i = 0; i < early; i++) packet(t += 1000);
  for (let i = 0; i < late; i++) packet(t += 100);
  return lines.join("\n") + "\n";
}

test("Record: the figures of a capture longer than the page holds are the whole stream's", async (t) => {
  const dirs = folders({ shipped: true });
  const file = dirs.write("long.capture.jsonl", longCapture(10000, 20000));
  const server = await startServer(dirs, { capture: file });
  t.after(async () => {
    await server.stop();
    dirs.remove();
  });
  const summary = (await server.api("/api/state")).session.streams;
  assert.deepEqual(summary, [{ key: "fff2", packets: 30000 }]);
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await eventually(() => page.evaluate(() => S.capture !== null), { what: "the capture" });
  assert.equal(await page.evaluate(() => S.capture.packets.length), 20000, "the page holds the newest 20000");
  await page.locator('#tabs button[data-tab="record"]').click();
  // 29999 intervals over 200 minutes; the gap of the held packets only.
  assert.deepEqual(await page.locator("#rec-stats .stat b").allTextContents(), ["30000", "150", "0.1 s", "200:00", "0"]);
  assert.deepEqual(await page.locator("#rec-stats .stat .caveat").allTextContents(), ["in the newest 20000 packets only"]);
  assert.equal(await page.locator("#rec-stats .stat").nth(2).locator(".caveat").count(), 1, "beside the longest gap");
  await view.finish();
});
