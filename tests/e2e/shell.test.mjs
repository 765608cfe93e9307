// The page shell in a real browser against the headless studio server:
// modes, title and version, the update check, the restart rule, reloads
// the event stream calls for, the banner and untrusted text.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  RESTARTED, eventually, folders, launchBrowser, openPage, startFakeBluez, startServer, withServer,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A server on fresh folders for one test, stopped and removed afterwards.
const visible = (page, selector) => page.locator(selector).isVisible();
const S = (page, fn) => page.evaluate(fn);

test("boots in the simple Studio; Advanced shows the seven tabs and is kept across reloads", async (t) => {
  const { server } = await withServer(t);
  const view = await openPage(browser, server);
  const { page } = view;
  await view.goto();
  await eventually(async () => (await page.title()) === "Ivra Studio 0.2.3", { what: "the title with the version" });
  assert.equal(await page.locator("#version").textContent(), "0.2.3");
  assert.ok(await page.evaluate(() => document.body.classList.contains("simple")));
  assert.equal(await visible(page, "#tabs"), false);
  assert.equal(await visible(page, "#chip"), false);
  assert.equal(await visible(page, "#assistant-open"), false);
  assert.equal(await visible(page, "#my-recordings"), true);
  assert.equal(await page.locator("#advanced").isChecked(), false);

  await page.locator("#advanced").check();
  assert.equal(await visible(page, "#tabs"), true);
  assert.equal(await visible(page, "#my-recordings"), false);
  const tabs = await page.locator("#tabs button").evaluateAll((buttons) =>
    buttons.map((b) => [b.dataset.tab, b.textContent, b.classList.contains("on")]));
  assert.deepEqual(tabs, [
    ["devices", "1Devices", true],
    ["record", "2Record", false],
    ["map", "3Map", false],
    ["live", "4Live", false],
    ["save", "5Save", false],
    ["tester", "\u2713Tester", false],
    ["recordings", "\u21baRecordings", false],
  ]);
  assert.equal(await page.locator("#chip").textContent(), "no device chosen\u00b7 radio: problem");

  // A tab that needs a session says so and leads back to Devices.
  await page.locator('#tabs button[data-tab="map"]').click();
  assert.equal(await page.locator("#tabs button.on").getAttribute("data-tab"), "map");
  await page.locator("#main .panel.empty button.primary", { hasText: "Choose a device" }).click();
  assert.equal(await page.locator("#tabs button.on").getAttribute("data-tab"), "devices");

  await page.reload();
  await eventually(() => S(page, () => S && S.state !== null), { what: "the state after a reload" });
  assert.equal(await page.locator("#advanced").isChecked(), true);
  assert.equal(await visible(page, "#tabs"), true);

  // Switched off, the simple Studio stays after a reload too.
  await page.locator("#advanced").uncheck();
  await page.reload();
  await eventually(() => S(page, () => S && S.state !== null), { what: "the state after a reload" });
  assert.equal(await visible(page, "#tabs"), false);
  assert.equal(await page.evaluate(() => localStorage.getItem("ivra-advanced")), "0");
  await view.finish();
});

test("My recordings from Advanced turns Advanced off for good", async (t) => {
  const { server } = await withServer(t);
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await eventually(() => S(page, () => S && S.state !== null), { what: "the first state" });
  // The button shows only in the simple Studio; a click from elsewhere (an
  // assistant's script, a keyboard shortcut) still leaves Advanced.
  await page.locator("#my-recordings").dispatchEvent("click");
  assert.equal(await page.evaluate(() => localStorage.getItem("ivra-advanced")), "0");
  assert.ok(await page.evaluate(() => document.body.classList.contains("simple")));
  assert.equal(await page.locator("#my-recordings").getAttribute("class"), "linkish on");
  await view.finish();
});

test("the assistant dialog gives the prompt with this studio's address", async (t) => {
  const { server } = await withServer(t);
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
  await view.goto();
  await page.locator("#assistant-open").click();
  assert.equal(await page.locator("#dialog h2").textContent(), "Work with an assistant");
  const prompt = await page.locator("#dialog pre").textContent();
  assert.ok(prompt.startsWith(`Ivra Studio is running at ${server.origin} and I have it open.`), prompt);
  assert.ok(prompt.includes(`GET ${server.origin}/api/guide`), prompt);
  await page.locator("#dialog button", { hasText: "Copy" }).click();
  await eventually(async () => (await view.toasts()).some((x) => x.text === "Copied" && !x.bad), { what: "the Copied toast" });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), prompt);
  await page.locator("#dialog button", { hasText: "Close" }).click();
  assert.equal(await page.evaluate(() => document.getElementById("dialog").open), false);
  await view.finish();
});

// The manifest at a test address, answered by `reply` (a route handler).
async function updateCheck(server, reply) {
  const view = await openPage(browser, server, { query: "?updates=http://updates.test/latest.json" });
  let asked;
  const answered = new Promise((resolve) => { asked = resolve; });
  await view.page.route("http://updates.test/latest.json", async (route) => {
    await reply(route);
    asked();
  });
  await view.goto();
  await answered;
  return view;
}

test("the update check shows a newer version and opens its page", async (t) => {
  const { server } = await withServer(t);
  const view = await updateCheck(server, (route) =>
    route.fulfill({ json: { version: "0.10.0", page: "https://downloads.test/ivra" } }));
  const { page } = view;
  await page.locator("#update").waitFor();
  assert.equal(await page.locator("#update").textContent(),
    "Ivra Studio 0.10.0 is available. You have 0.2.3.DownloadLater");
  await view.context.route("https://downloads.test/ivra", (route) => route.fulfill({ body: "downloads" }));
  const [popup] = await Promise.all([view.context.waitForEvent("page"), page.locator("#update button", { hasText: "Download" }).click()]);
  await popup.waitForLoadState();
  assert.equal(popup.url(), "https://downloads.test/ivra");
  await page.locator("#update button", { hasText: "Later" }).click();
  assert.equal(await visible(page, "#update"), false);
  await view.finish();
});

test("the update check stays silent without a newer version", async (t) => {
  const { server } = await withServer(t);
  const replies = [
    ["the same version", (route) => route.fulfill({ json: { version: "0.2.3", page: "https://downloads.test/" } })],
    ["an older version", (route) => route.fulfill({ json: { version: "0.2", page: "https://downloads.test/" } })],
    ["no version", (route) => route.fulfill({ json: { page: "https://downloads.test/" } })],
    ["a 404", (route) => route.fulfill({ status: 404, body: "not here" })],
    ["a reply that is not JSON", (route) => route.fulfill({ body: "<html>9.9.9</html>" })],
    ["no connection", (route) => route.abort("connectionrefused")],
  ];
  for (const [what, reply] of replies) {
    const view = await updateCheck(server, reply);
    // A banner would show as soon as the page has read the manifest.
    await view.page.waitForTimeout(300);
    assert.equal(await visible(view.page, "#update"), false, what);
    // The only message may be the radio's (these servers have no Bluetooth).
    const radio = await S(view.page, () => String(S.radio).slice(7));
    assert.deepEqual((await view.toasts()).filter((x) => x.text !== radio), [], what);
    assert.equal(await view.page.locator("#version").textContent(), "0.2.3", what);
    await view.finish();
  }
});

test("a manifest address that is not http or https gets no button", async (t) => {
  const { server } = await withServer(t);
  const manifests = [
    { version: "9.0.0", page: "javascript:window.__ran = true" },
    { version: "9.0.0", url: "javascript:window.__ran = true" },
    { version: "9.0.0", page: "data:text/html,<script>opener.__ran = true</script>" },
    { version: "9.0.0", page: "/download" },
  ];
  for (const manifest of manifests) {
    const view = await updateCheck(server, (route) => route.fulfill({ json: manifest }));
    const { page } = view;
    let popups = 0;
    view.context.on("page", () => { popups += 1; });
    await page.locator("#update").waitFor();
    assert.equal(await page.locator("#update button").allTextContents().then((x) => x.join()), "Later");
    // Whatever the banner holds, clicking it runs nothing.
    for (const button of await page.locator("#update button, #update b").all()) await button.click();
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.equal(popups, 0);
    assert.equal(new URL(page.url()).origin, server.origin);
    await view.finish();
  }
});

test("a restarted studio without the session shows the restart message; with it, only reloads", async (t) => {
  const dirs = folders();
  const file = dirs.capture("studio/ride.capture.jsonl");
  let server = await startServer(dirs, { capture: file });
  const port = server.port;
  t.after(async () => {
    await server.stop();
    dirs.remove();
  });
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  // While the studio is down, the stream's retries and a reload in flight are refused.
  view.allow(/ERR_CONNECTION_REFUSED @ /);
  await view.goto();
  await eventually(() => S(page, () => S.tab === "map"), { what: "the Map tab of a capture session" });
  assert.match(await page.locator("#chip").textContent(), /\(capture file\)/);

  // Restarted with the same capture: the page reloads and says nothing.
  await server.stop();
  const before = await view.streamReloads();
  server = await startServer(dirs, { capture: file, port });
  await eventually(async () => (await view.streamReloads()) > before, { timeout: 15000, what: "the reload after the stream reopened" });
  assert.equal(await S(page, () => S.tab), "map");
  assert.ok(!(await view.toasts()).some((x) => x.text === RESTARTED));

  // Restarted without it: the red restart message and the Devices tab.
  await server.stop();
  server = await startServer(dirs, { port });
  await eventually(async () => (await view.toasts()).some((x) => x.text === RESTARTED && x.bad),
    { timeout: 15000, what: "the restart message" });
  assert.equal(await S(page, () => S.tab), "devices");
  assert.equal(await page.locator("#tabs button.on").getAttribute("data-tab"), "devices");
  assert.equal(await page.locator("#chip").textContent(), "no device chosen\u00b7 radio: problem");
  await view.finish();
});

test("a refusal that the session is gone means a restart only while the page holds one", async (t) => {
  const { server } = await withServer(t, { capture: "studio/ride.capture.jsonl" });
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  view.allow(/status of (400|415)/);
  await view.goto();
  await eventually(() => S(page, () => S.tab === "map"), { what: "the Map tab" });
  const refuse = (error) => page.route("**/api/refused", (route) => route.fulfill({ status: 400, json: { error } }));
  const ask = () => page.evaluate(() => guard(() => api("/api/refused", {}))());

  await refuse("Choose a device or open a capture first.");
  await ask();
  await eventually(async () => (await view.toasts()).some((x) => x.text === RESTARTED && x.bad), { what: "the restart message" });
  assert.equal(await S(page, () => S.tab), "devices");

  // Without a session (the studio dropped it) the same sentence is shown as it is.
  await server.api("/api/session", {});
  await eventually(() => S(page, () => session() === null), { what: "the session to go" });
  await ask();
  // Other toasts (the radio's first report) may come at any time: look for this one among them.
  await eventually(async () => (await view.toasts()).some((x) => x.text === "Choose a device or open a capture first."),
    { what: "the refusal as it is" });

  // A refusal that is not JSON shows the status text.
  await page.unroute("**/api/refused");
  await page.route("**/api/refused", (route) => route.fulfill({ status: 415, contentType: "text/plain", body: "nope" }));
  await ask();
  await eventually(async () => (await view.toasts()).some((x) => x.text === "Unsupported Media Type"),
    { what: "the status text" });
  await view.finish();
});

test("a session chosen before the stream opens is not missed", async (t) => {
  const { server, dirs } = await withServer(t);
  const file = dirs.capture("studio/ride.capture.jsonl");
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  // Hold the stream's request until the session has changed behind it.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let subscribing;
  const asked = new Promise((resolve) => { subscribing = resolve; });
  await page.route("**/api/events", async (route) => {
    subscribing();
    await held;
    await route.continue();
  });
  await view.goto({ stream: false });
  await asked;
  assert.equal(await page.locator("#chip").textContent(), "no device chosen\u00b7 radio: problem");
  await server.api("/api/session", { capture: file });
  release();
  await eventually(async () => /\(capture file\)/.test(await page.locator("#chip").textContent()),
    { what: "the session chosen before the subscription" });
  await view.finish();
});

test("the banner offers the known table only when its text can be read", async (t) => {
  const { server } = await withServer(t, { capture: "studio/ride.capture.jsonl" });
  const rows = [
    { table: "hr-strap", packets_decoded: 3, of_adverts: 4, yaml: null },
    { table: "zz-other", packets_decoded: 9, of_adverts: 4, yaml: "id: zz-other\n" },
  ];
  for (const [first, expectButton] of [[rows[0], false], [rows[1], true]]) {
    const view = await openPage(browser, server, { advanced: true });
    const { page } = view;
    await page.route("**/api/similar", (route) => route.fulfill({
      json: { company_id: "0a05", existing_tables: [first, ...rows.filter((r) => r !== first)], advice: "" },
    }));
    await view.goto();
    await eventually(() => visible(page, "#banner"), { what: "the banner" });
    assert.equal(await page.locator("#banner b").textContent(),
      `The registry already knows this device (table \u201c${first.table}\u201d). `);
    const open = page.locator("#banner button", { hasText: "Open that table" });
    assert.equal(await open.count(), expectButton ? 1 : 0, first.table);
    if (expectButton) {
      await open.click();
      assert.deepEqual(await S(page, () => [S.tab, S.yaml, S.yamlDirty]), ["save", first.yaml, true]);
    }
    await view.finish();
  }
});

test("the banner follows what the studio's registry says about the capture", async (t) => {
  const { server } = await withServer(t, { capture: "studio/ride.capture.jsonl" });
  const similar = await server.api("/api/similar");
  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await eventually(() => S(page, () => S.similar !== null), { what: "the similar tables" });
  await page.waitForTimeout(200);
  const first = similar.existing_tables[0];
  assert.equal(await visible(page, "#banner"), Boolean(first));
  if (first) assert.match(await page.locator("#banner").textContent(), new RegExp(`\u201c${first.table}\u201d`));
  await view.finish();
});

test("a repeated radio error is toasted once", async (t) => {
  const { server } = await withServer(t);
  // Without a bus the radio fails to start and reports it again every few seconds.
  const events = await fetch(server.origin + "/api/events");
  const reader = events.body.getReader();
  t.after(() => reader.cancel());
  const view = await openPage(browser, server);
  await view.goto();
  await eventually(() => S(view.page, () => S && S.state !== null), { what: "the first state" });
  let radio = 0;
  const decoder = new TextDecoder();
  let text = "";
  await eventually(async () => {
    const { value } = await reader.read();
    text += decoder.decode(value);
    radio = (text.match(/"type":"radio"/g) || []).length;
    return radio >= 3;
  }, { timeout: 20000, what: "three radio reports" });
  await view.page.waitForTimeout(300);
  const errors = (await view.toasts()).filter((x) => x.bad);
  assert.equal(errors.length, 1, JSON.stringify(errors));
  assert.match(await view.page.locator("#chip").evaluate((chip) => chip.textContent), /· radio: problem$/);
  await view.finish();
});

// A studio recording the fake BlueZ's heart-rate strap by its
// advertisements, and the page opened on it in Advanced; everything ends
// with the test `t`.
async function strapRecording(t) {
  const fake = await startFakeBluez(new URL("../support/fake_bluez/hr_strap.json", import.meta.url).pathname);
  t.after(() => fake.stop());
  const { server } = await withServer(t, { bus: fake.bus });
  const device = await eventually(async () => (await server.api("/api/devices")).find((d) => d.name === "Ivra Strap"),
    { timeout: 15000, what: "the strap in range" });
  await server.api("/api/session", { device_id: device.device_id });
  await server.api("/api/record/start", { connect: false });
  const view = await openPage(browser, server, { advanced: true });
  return { server, view, page: view.page };
}

test("a recording that starts again replaces everything the page held", async (t) => {
  const { server, view, page } = await strapRecording(t);
  // A reload reads the capture once; an event that comes while it is in
  // flight may be overtaken by it. The page is opened once the stream's
  // first reload is done.
  await view.goto();
  await server.api("/api/note", { text: "COMMENT: first recording" });
  await eventually(() => S(page, () => S.capture && S.capture.notes.length === 1),
    { what: "the note of the first recording" });

  await server.api("/api/record/stop", {});
  await server.api("/api/record/start", { connect: false });
  await eventually(() => S(page, () => S.capture && S.capture.notes.length === 0), { what: "the new recording's capture" });
  const onServer = await server.api("/api/capture");
  assert.deepEqual(await S(page, () => S.header), onServer.header);
  await view.finish();
});

test("keys typed while an event redraws the page all arrive, in order, in the box that keeps the focus", async (t) => {
  const { server, view, page } = await strapRecording(t);
  await view.goto();
  await eventually(() => S(page, () => S.tab === "record"), { what: "the Record tab" });

  // A note posted from outside, as an assistant may add one: the page
  // redraws its whole view, and the box typed in is a new one afterwards.
  async function redrawBy(selector) {
    const box = await page.locator(selector).elementHandle();
    const notes = await S(page, () => S.capture.notes.length);
    await server.api("/api/note", { text: "COMMENT: from outside" });
    await eventually(async () => (await S(page, () => S.capture.notes.length)) > notes, { what: "the note from outside" });
    assert.equal(await box.evaluate((el) => el.isConnected), false, "the view was redrawn");
  }
  const focused = () => S(page, () => document.activeElement.id);

  // Record's note field starts empty in every new view: before and after
  // the redraw, and at the caret moved back before it.
  await page.locator("#note-text").click();
  await page.keyboard.type("power=150 =82");
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowLeft");
  await redrawBy("#note-text");
  assert.equal(await focused(), "note-text");
  await page.keyboard.type("cadence");
  assert.equal(await page.locator("#note-text").inputValue(), "power=150 cadence=82");
  await page.keyboard.press("Enter");
  await eventually(async () => (await server.api("/api/capture")).notes.some((note) => note.text === "power=150 cadence=82"),
    { what: "the note as typed" });

  // Save's table text, scrolled down a long text, with a selection that
  // the next keys replace.
  await page.locator('#tabs button[data-tab="save"]').click();
  const lines = Array.from({ length: 80 }, (_, i) => `# line ${i}`).join("\n");
  await page.locator("#yaml").click();
  await page.keyboard.insertText(lines);
  await page.keyboard.type("\nname: Strap");
  await page.keyboard.down("Shift");
  for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowLeft");
  await page.keyboard.up("Shift");
  const scrolled = await page.locator("#yaml").evaluate((el) => el.scrollTop);
  assert.ok(scrolled > 0, "the text is scrolled to the caret");
  await redrawBy("#yaml");
  assert.equal(await focused(), "yaml");
  assert.equal(await page.locator("#yaml").evaluate((el) => el.scrollTop), scrolled);
  await page.keyboard.type("Heart rate strap");
  const expected = lines + "\nname: Heart rate strap";
  assert.equal(await page.locator("#yaml").inputValue(), expected);
  assert.equal(await S(page, () => S.yaml), expected);
  await view.finish();
});

test("a device name holding markup shows as text and runs nothing", async (t) => {
  const dirs = folders();
  t.after(() => dirs.remove());
  const name = '<img src=x onerror="window.__ran=1"><script>window.__ran=2</script>Bike';
  const script = dirs.write("markup.json", JSON.stringify({
    adapter: { name: "hci0", address: "00:1A:7D:DA:71:13" },
    devices: [{ address: "C0:FF:EE:00:00:09", name, advert_period_ms: 500, adverts: [{ rssi: -60, uuids: ["1826"] }], services: [] }],
  }));
  const fake = await startFakeBluez(script);
  t.after(() => fake.stop());
  const server = await startServer(dirs, { bus: fake.bus });
  t.after(() => server.stop());
  const device = await eventually(async () => (await server.api("/api/devices")).find((d) => d.name === name),
    { timeout: 15000, what: "the device in range" });
  await server.api("/api/session", { device_id: device.device_id });

  const view = await openPage(browser, server, { advanced: true });
  const { page } = view;
  await view.goto();
  await eventually(() => S(page, () => S.tab === "record"), { what: "the Record tab of the device" });
  assert.ok((await page.locator("#chip").textContent()).startsWith(name + "\u00b7 radio: "));
  assert.equal(await page.locator("#chip img, #chip script").count(), 0);
  assert.equal(await page.locator("img").count(), 0);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await view.finish();
});
