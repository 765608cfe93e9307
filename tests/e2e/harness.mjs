// What every page test needs: the headless studio server on fresh folders,
// the fake BlueZ on a private bus, and Debian's Chromium driven through
// playwright-core with a fresh profile, UTC and en-GB. A page error or a
// console error the test did not expect fails the test.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const ROOT = path.resolve(import.meta.dirname, "../..");
export const PAGE_DIR = path.join(ROOT, "src/page");
export const FIXTURES = path.join(ROOT, "tests/fixtures");
const SERVER = process.env.IVRA_TEST_SERVER || path.join(ROOT, "build/test/tests/support/ivra-test-server");
const FAKE_BLUEZ = path.join(ROOT, "tests/support/fake-bluez-session");
const CHROMIUM = process.env.IVRA_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
// Servers not given a fake BlueZ get a bus address that does not exist, so
// no test ever reaches the machine's own Bluetooth.
const NO_BUS = "unix:path=/nonexistent/ivra-page-tests-bus";

export const RESTARTED = "The Studio was restarted: choose the device again.";

// Reads the first line of a child's standard output; rejects when it exits first.
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    let stderr = "";
    child.stderr.on("data", (chunk) => { stderr += chunk; });
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`${what} ended (${code}) before it started: ${stderr}`)));
  });
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}

// A fresh temporary folder with a registry and an empty captures folder;
// removed by `remove`. The registry is the fixtures' small one, or with
// `shipped` the one that ships with the app (its standard-profile tables).
export function folders({ shipped = false } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), "ivra-page-"));
  const registry = path.join(root, "registry");
  const captures = path.join(root, "captures");
  cpSync(shipped ? path.join(ROOT, "resources/registry") : path.join(FIXTURES, "studio/registry"), registry, { recursive: true });
  mkdirSync(captures);
  return {
    root,
    registry,
    captures,
    // Copies a fixture capture into the captures folder; its new path.
    capture(name) {
      const to = path.join(captures, path.basename(name));
      cpSync(path.join(FIXTURES, name), to);
      return to;
    },
    write(name, text) {
      const to = path.join(root, name);
      writeFileSync(to, text);
      return to;
    },
    remove() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Starts ivra-test-server on `dirs`; `capture` opens a file at start, `port`
// asks for that port, `bus` is the D-Bus address of a fake BlueZ.
export async function startServer(dirs, { capture, port, bus } = {}) {
  const args = ["--registry", dirs.registry, "--captures", dirs.captures];
  if (capture) args.push("--capture", capture);
  if (port) args.push("--port", String(port));
  const child = spawn(SERVER, args, {
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: bus || NO_BUS },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const url = (await firstLine(child, "ivra-test-server")).trim();
  const origin = new URL(url).origin;
  return {
    url,
    origin,
    port: Number(new URL(url).port),
    stop: () => stopChild(child),
    // A JSON request to the server, as a test drives the studio from outside.
    async api(route, body) {
      const options = body === undefined ? {} : {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
      };
      const response = await fetch(origin + route, options);
      const value = await response.json().catch(() => null);
      if (!response.ok) throw new Error(`${route}: ${response.status} ${JSON.stringify(value)}`);
      return value;
    },
  };
}

// Starts the fake BlueZ with a device script (a path); resolves to its bus
// address and a stop function.
export async function startFakeBluez(script) {
  const child = spawn(FAKE_BLUEZ, [script], { stdio: ["ignore", "pipe", "pipe"] });
  const line = await firstLine(child, "fake-bluez-session");
  assert.match(line, /^DBUS_SYSTEM_BUS_ADDRESS=/);
  return { bus: line.slice("DBUS_SYSTEM_BUS_ADDRESS=".length), stop: () => stopChild(child) };
}

// The device script of the fake BlueZ's trainer: FTMS, Cycling Power, Heart
// Rate and Device Information, advertised as "Ivra Trainer".
export const TRAINER = path.join(ROOT, "tests/support/fake_bluez/trainer.json");

// A studio on fresh folders (with the shipped registry when `shipped`),
// opening the fixture `capture` when given; stopped and removed when the
// test `t` ends.
export async function withServer(t, { shipped = false, capture, ...options } = {}) {
  const dirs = folders({ shipped });
  const file = capture ? dirs.capture(capture) : undefined;
  const server = await startServer(dirs, { capture: file, ...options });
  t.after(async () => {
    await server.stop();
    dirs.remove();
  });
  return { dirs, server, file };
}

// A studio on the shipped registry with the trainer in range under the fake
// BlueZ; with `choose` (the default) the trainer is the session; `script`
// replaces the trainer's device script by a variant of it. Everything ends
// with the test `t`.
export async function trainerSession(t, { choose = true, script = TRAINER } = {}) {
  const fake = await startFakeBluez(script);
  t.after(() => fake.stop());
  const { server, dirs } = await withServer(t, { shipped: true, bus: fake.bus });
  const device = await eventually(async () => (await server.api("/api/devices")).find((d) => d.name === "Ivra Trainer"),
    { timeout: 15000, what: "the trainer in range" });
  if (choose) await server.api("/api/session", { device_id: device.device_id });
  return { server, dirs, device };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    env: { ...process.env, TZ: "UTC" },
  });
}

// Every toast the page shows, in order, recorded as it is set.
function recordToasts() {
  window.__toasts = [];
  document.addEventListener("DOMContentLoaded", () => {
    const el = document.getElementById("toast");
    new MutationObserver(() => {
      if (!el.hidden) window.__toasts.push({ text: el.textContent, bad: el.classList.contains("bad") });
    }).observe(el, { childList: true, characterData: true, subtree: true });
  });
}

// Counts the openings of the page's event stream whose reload has ended.
// Each opening reloads and redraws the whole view, and the first comes
// only after the page has shown its first view: a test that clicks or
// types before it is done may see its box replaced between two steps.
function countStreamReloads() {
  window.__streamReloads = 0;
  const Native = window.EventSource;
  window.EventSource = class extends Native {
    set onopen(handler) {
      super.onopen = async (event) => {
        try {
          await handler(event);
        } finally {
          window.__streamReloads += 1;
        }
      };
    }

    get onopen() {
      return super.onopen;
    }
  };
}

// Opens the page of `server` in a fresh context. Options: `advanced` seeds
// the stored mode once (reloads keep what the page stores itself), `query`
// is appended to the address, `colorScheme`, `timezoneId` (UTC unless a
// test needs local time to differ from the studio's UTC names), and `allow`: patterns of
// console errors the test expects (matched against "text @ url"). Failed
// loads of outside addresses are expected: outside services may be down,
// and the page must stay silent about them.
export async function openPage(browser, server, { advanced, query = "", colorScheme = "light", timezoneId = "UTC", allow = [] } = {}) {
  const context = await browser.newContext({
    locale: "en-GB",
    timezoneId,
    colorScheme,
    viewport: { width: 1280, height: 800 },
  });
  // Nothing leaves the machine: outside addresses a test does not answer
  // itself are unreachable.
  await context.route((url) => url.origin !== server.origin, (route) => route.abort("addressunreachable"));
  await context.addInitScript(recordToasts);
  await context.addInitScript(countStreamReloads);
  if (advanced !== undefined) {
    await context.addInitScript((on) => {
      if (sessionStorage.getItem("ivra-test-seeded")) return;
      sessionStorage.setItem("ivra-test-seeded", "1");
      localStorage.setItem("ivra-advanced", on ? "1" : "0");
    }, advanced);
  }
  const page = await context.newPage();
  const problems = [];
  const allowed = [...allow];
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    const where = message.location().url || "";
    const text = `${message.text()} @ ${where}`;
    if (where && !where.startsWith(server.origin) && message.text().startsWith("Failed to load resource")) return;
    if (allowed.some((pattern) => pattern.test(text))) return;
    problems.push("console error: " + text);
  });
  const streamReloads = () => page.evaluate(() => window.__streamReloads);
  return {
    page,
    context,
    // Opens the page and waits until its event stream has opened and the
    // reload that follows has redrawn the view; not with `stream` false,
    // for a test that holds the stream back itself.
    async goto({ stream = true } = {}) {
      await page.goto(server.url.replace(/\/$/, "") + "/" + query);
      if (stream) await eventually(async () => (await streamReloads()) >= 1, { what: "the reload when the event stream opens" });
    },
    streamReloads,
    allow(pattern) {
      allowed.push(pattern);
    },
    toasts: () => page.evaluate(() => window.__toasts),
    // Closes the context; fails when the page reported an error.
    async finish() {
      await context.close();
      assert.deepEqual(problems, [], "the page reported errors");
    },
  };
}

export function readPageFile(name) {
  return readFileSync(path.join(PAGE_DIR, name));
}

// Polls `probe` until it returns a truthy value; that value. With
// `progress`, a function whose value changes while the work waited for goes
// on, the wait is bounded by the work instead of by a fast machine: it
// lasts while the work moves, and times out after `timeout` ms in which
// the progress stood still.
export async function eventually(probe, { timeout = 10000, what = "the condition", progress } = {}) {
  let deadline = Date.now() + timeout;
  let seen = progress ? await progress() : undefined;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (progress) {
      const now = await progress();
      if (now !== seen) {
        seen = now;
        deadline = Date.now() + timeout;
      }
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
