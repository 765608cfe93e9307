// Day-long recordings through the page: a file picked in Recordings that
// the studio cannot take is refused with a sentence saying what to do
// instead, one it takes uploads while the page keeps drawing, and Send
// from My recordings keeps drawing too. A frame gap is the longest time
// between two animation frames while the page works.
import assert from "node:assert/strict";
import { copyFileSync, truncateSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { writeDayCapture } from "./day-capture.mjs";
import { FIXTURES, eventually, folders, launchBrowser, openPage, startServer } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// The page drawing at 60 frames a second leaves 17 ms between frames; half
// a second is the goal on a quiet machine. The bound leaves room for a
// busy test machine while still catching the seconds the page stood still
// when it held a whole recording as one text.
const FRAME_GAP_BOUND_MS = 1000;

// The largest body the studio takes for an upload, 128 MiB.
const UPLOAD_LIMIT = 134_217_728;

async function studio(t, { advanced }) {
  const dirs = folders({ shipped: true });
  const server = await startServer(dirs);
  t.after(async () => {
    await server.stop();
    dirs.remove();
  });
  const view = await openPage(browser, server, { advanced });
  return { dirs, server, view, page: view.page };
}

// The Recordings tab, with one recording listed so that the page knows
// where the captures folder is.
async function recordingsTab(t) {
  const opened = await studio(t, { advanced: true });
  copyFileSync(path.join(FIXTURES, "studio/ride.capture.jsonl"), path.join(opened.dirs.captures, "ride.capture.jsonl"));
  await opened.view.goto();
  await opened.page.locator('#tabs button[data-tab="recordings"]').click();
  await opened.page.locator("#captures-list .row").first().waitFor();
  return opened;
}

// Requests to the upload route, as the browser makes them.
function uploadRequests(page) {
  const seen = [];
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === "/api/capture/upload") seen.push(request);
  });
  return seen;
}

// Starts noting the time of every animation frame.
function startFrames(page) {
  return page.evaluate(() => {
    window.__frames = [];
    const note = (time) => {
      if (!window.__frames) return;
      window.__frames.push(time);
      requestAnimationFrame(note);
    };
    requestAnimationFrame(note);
  });
}

// Stops noting frames; the longest gap between two of them, in ms.
async function longestFrameGap(page) {
  return page.evaluate(() => {
    const frames = window.__frames;
    window.__frames = null;
    return Math.round(Math.max(...frames.slice(1).map((time, i) => time - frames[i])));
  });
}

const badToasts = async (view) => (await view.toasts()).filter((toast) => toast.bad && !toast.text.startsWith("Bluetooth:"));

test("Recordings: a file larger than the studio takes is refused before it is read, with what to do instead", async (t) => {
  const { dirs, view, page } = await recordingsTab(t);
  const uploads = uploadRequests(page);
  // Any read of a picked file goes through one of these.
  await page.evaluate(() => {
    window.__reads = [];
    for (const method of ["arrayBuffer", "slice", "stream", "text"]) {
      const original = Blob.prototype[method];
      Blob.prototype[method] = function (...args) {
        window.__reads.push(method);
        return original.apply(this, args);
      };
    }
  });
  const file = path.join(dirs.root, "day.capture.jsonl");
  writeFileSync(file, "");
  truncateSync(file, 140_300_000);
  await page.locator('#main input[type="file"]').setInputFiles(file);

  const status = page.locator("#upload-status.problem");
  await status.waitFor();
  assert.equal(await status.textContent(), "day.capture.jsonl is 140.3 MB; files above 134.2 MB cannot be sent here. "
    + "Copy it into " + dirs.captures + " and open it from Recordings.");
  assert.deepEqual(await page.evaluate(() => window.__reads), []);
  assert.equal(uploads.length, 0);
  assert.equal(await page.locator('#main input[type="file"]').isDisabled(), false);
  assert.deepEqual(await badToasts(view), []);
  await view.finish();
});

// Counts the bytes of picked files the page reads, in window.__fileBytesRead:
// packing reads a file a slice at a time.
function countFileReads(page) {
  return page.evaluate(() => {
    window.__fileBytesRead = 0;
    const slice = Blob.prototype.slice;
    Blob.prototype.slice = function (...args) {
      const part = slice.apply(this, args);
      if (this instanceof File) window.__fileBytesRead += part.size;
      return part;
    };
  });
}

test("Recordings: a file whose packed text would pass the limit is refused as soon as it does, with nothing sent", async (t) => {
  const { dirs, view, page } = await recordingsTab(t);
  const uploads = uploadRequests(page);
  await countFileReads(page);
  // 100 MB of quotes, each escaped to two characters: the file is under the
  // limit, its packed text twice as long. Packing passes the limit about
  // 64 MiB into the file and stops reading there.
  const file = path.join(dirs.root, "quotes.capture.jsonl");
  writeFileSync(file, Buffer.alloc(100_000_000, '"'));
  await page.locator('#main input[type="file"]').setInputFiles(file);

  const status = page.locator("#upload-status.problem");
  await eventually(() => status.count(), { what: "the refusal", progress: () => page.evaluate(() => window.__fileBytesRead) });
  assert.equal(await status.textContent(), "quotes.capture.jsonl is 100.0 MB, and over 134.2 MB once packed for sending, "
    + "the most the Studio takes. Copy it into " + dirs.captures + " and open it from Recordings.");
  const read = await page.evaluate(() => window.__fileBytesRead);
  assert.ok(read <= UPLOAD_LIMIT / 2 + (1 << 20), `read ${read} bytes of the file`);
  assert.equal(uploads.length, 0);
  assert.equal(await page.locator('#main input[type="file"]').isDisabled(), false);
  assert.equal(await page.evaluate(() => session()), null);
  assert.deepEqual(await badToasts(view), []);
  await view.finish();
});

test("Recordings: a request the studio still refuses as too long gets a sentence, not a status text", async (t) => {
  const { dirs, view, page } = await recordingsTab(t);
  view.allow(/status of 413 .*\/api\/capture\/upload/);
  // The studio's own limit is the last guard, should the page's count and
  // the studio's ever differ.
  await page.route("**/api/capture/upload", (route) => route.fulfill({
    status: 413, contentType: "text/plain; charset=utf-8", body: "Failed to buffer the request body: length limit exceeded",
  }));
  const text = '{"type":"note","t":1,"text":"a \\"quoted\\" word"}\n'.repeat(40_000);
  const file = path.join(dirs.root, "notes.capture.jsonl");
  writeFileSync(file, text);
  await page.locator('#main input[type="file"]').setInputFiles(file);

  const status = page.locator("#upload-status.problem");
  await status.waitFor();
  const packed = JSON.stringify({ name: "notes.capture.jsonl", text }).length;
  assert.equal(await status.textContent(), "notes.capture.jsonl is " + (text.length / 1e6).toFixed(1) + " MB, and "
    + (packed / 1e6).toFixed(1) + " MB once packed for sending: more than the Studio takes. "
    + "Copy it into " + dirs.captures + " and open it from Recordings.");
  assert.deepEqual(await badToasts(view), []);
  await view.finish();
});

test("Recordings: a file the studio refuses for what it holds shows the studio's sentence as a red toast", async (t) => {
  const { dirs, view, page } = await recordingsTab(t);
  view.allow(/status of 400 .*\/api\/capture\/upload/);
  const file = path.join(dirs.root, "notes.txt");
  writeFileSync(file, "shopping list\n");
  await page.locator('#main input[type="file"]').setInputFiles(file);

  await eventually(async () => (await badToasts(view)).length === 1, { what: "the refusal's toast" });
  const [toast] = await badToasts(view);
  assert.ok(toast.text.startsWith("That is not an Ivra recording: line 1: "), toast.text);
  assert.equal(await page.locator("#upload-status").count(), 0);
  assert.equal(await page.locator('#main input[type="file"]').isDisabled(), false);
  assert.equal(await page.evaluate(() => session()), null);
  await view.finish();
});

test("Recordings: a day-long file uploads and opens while the page keeps drawing", async (t) => {
  const { dirs, view, page } = await recordingsTab(t);
  const file = path.join(dirs.root, "day.capture.jsonl");
  assert.equal(writeDayCapture(file), 61_351_026);
  await startFrames(page);
  await page.locator('#main input[type="file"]').setInputFiles(file);

  // What the page says while it sends.
  assert.equal(await page.locator("#upload-status").textContent(), "Uploading day.capture.jsonl (61.4 MB)\u2026");
  assert.equal(await page.locator('#main input[type="file"]').isDisabled(), true);
  await eventually(() => page.evaluate(() => S.tab === "live" && session() !== null), { timeout: 120000, what: "the day opened in Live" });
  // The view after the upload is drawn, and a little more.
  await page.waitForTimeout(500);
  const gap = await longestFrameGap(page);
  t.diagnostic(`longest frame gap while a day-long file uploads: ${gap} ms`);
  assert.ok(gap <= FRAME_GAP_BOUND_MS, `the page stood still for ${gap} ms`);

  assert.equal(await page.evaluate(() => session().name), "VT Trainer 5A1B");
  assert.ok((await view.toasts()).some((toast) => toast.text === "Opened day.capture.jsonl"));
  assert.deepEqual(await badToasts(view), []);
  await view.finish();
});

test("My recordings: Send of a day-long recording keeps the page drawing", async (t) => {
  const { dirs, view, page } = await studio(t, { advanced: false });
  writeDayCapture(path.join(dirs.captures, "vt-trainer-5a1b-20260501-060000.capture.jsonl"));
  // The endpoint answers without the test reading the 70 MB it is sent.
  const submit = "https://ivra-studio.invalid/api/submit";
  await page.route(submit, (route) => {
    const cors = { "access-control-allow-origin": "*", "access-control-allow-headers": "content-type" };
    return route.request().method() === "OPTIONS"
      ? route.fulfill({ status: 204, headers: cors })
      : route.fulfill({ status: 200, headers: cors, contentType: "application/json", body: JSON.stringify({ code: "DAY1" }) });
  });
  await view.goto();
  await page.locator("#my-recordings").click();
  const send = page.locator(".rec-row").first().locator("button", { hasText: "Send" });
  await send.waitFor();
  await startFrames(page);
  await send.click();
  await eventually(async () => (await view.toasts()).some((toast) => toast.text === "Sent. Its code is DAY1"),
    { timeout: 120000, what: "the day sent" });
  await page.waitForTimeout(500);
  const gap = await longestFrameGap(page);
  t.diagnostic(`longest frame gap while a day-long recording is sent: ${gap} ms`);
  assert.ok(gap <= FRAME_GAP_BOUND_MS, `the page stood still for ${gap} ms`);
  assert.deepEqual(await badToasts(view), []);
  await view.finish();
});
