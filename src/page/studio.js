// Ivra Studio: the page script. A thin client: the session lives in the
// studio, the page reads it over the JSON API, follows the event stream and
// redraws. Sections: settings; pure helpers; building elements; state;
// the API and loading; the event stream; chrome; the assistant dialog; the
// update check; views still to come; start-up.
//
// Every element is built with h(): names of devices, notes, file names,
// registry text and replies of outside services are untrusted, so text
// never goes through innerHTML.
"use strict";

// ---- Settings ----

// The project's web site, the one place its address is written. It holds
// the download manifest and the submission endpoint; the query keys
// `updates` and `submit` of the page's own address replace those two.
// Until the project has a public site the address stays under the reserved
// .invalid domain, which never resolves, so no update notice ever shows.
const SITE = "https://ivra-studio.invalid";
const RESTARTED = "The Studio was restarted: choose the device again.";

// ---- Pure helpers (loaded by the unit tests without a browser) ----

// 1 when version `a` is newer than `b`, -1 when older, 0 when equal; parts
// are compared as numbers, a missing or non-numeric part counting as 0.
function compareVersions(a, b) {
  const partsA = String(a).split(".");
  const partsB = String(b).split(".");
  const number = (text) => {
    const n = text === undefined || text.trim() === "" ? 0 : Number(text);
    return Number.isFinite(n) ? n : 0;
  };
  for (let i = 0; i < Math.max(partsA.length, partsB.length); i++) {
    const x = number(partsA[i]);
    const y = number(partsB[i]);
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}

// A value for people: "–" when there is none, else the field's decimals, or
// without a field none for an integer and one for any other number.
function fmt(value, field) {
  if (value === null || value === undefined) return "\u2013";
  if (typeof value !== "number") return String(value);
  if (field && Number.isInteger(field.decimals)) return value.toFixed(field.decimals);
  return Number.isInteger(value) ? String(value) : value.toFixed(1);
}

// A session time as minutes and two-digit seconds, rounded to the second.
function secs(ms) {
  const total = Math.max(0, Math.round((Number(ms) || 0) / 1000));
  return Math.floor(total / 60) + ":" + String(total % 60).padStart(2, "0");
}

// The byte values of a hex text, two digits at a time from the start.
function bytesOf(hex) {
  const bytes = [];
  const text = String(hex || "");
  for (let i = 0; i + 1 < text.length; i += 2) bytes.push(parseInt(text.slice(i, i + 2), 16));
  return bytes;
}

// The address as an absolute http: or https: URL, or null. Addresses from
// outside services pass here before the page opens or navigates to them: a
// javascript: address would run in the studio's origin with the whole API.
function webAddress(text) {
  if (typeof text !== "string") return null;
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
}

// The value of a query key of `search` (a location's search text) when it
// is present and not empty, else `fallback`.
function querySetting(search, key, fallback) {
  const value = new URLSearchParams(search).get(key);
  return value ? value : fallback;
}

// The radio status as the chip words it: any error is a "problem".
function radioWord(status) {
  return String(status).startsWith("error: ") ? "problem" : String(status);
}

// What to toast for a radio status after `previous`: the reason of an error
// status that differs from the one before, else null. Without an adapter
// the radio re-reports the same error every few seconds; one toast is
// enough, while a new error after a recovery shows again.
function radioToast(previous, status) {
  const text = String(status);
  if (!text.startsWith("error") || text === previous) return null;
  return text.slice(7);
}

// ---- Building elements ----

const $ = (selector, root = document) => root.querySelector(selector);

// One element: attributes (null, undefined and false skipped; "on…" adds a
// listener; value and the boolean states set properties) and children
// (flattened one level; elements as they are, anything else as text).
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "class") el.className = value;
    else if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key === "value") el.value = value;
    else if (key === "checked" || key === "disabled" || key === "selected" || key === "hidden") el[key] = Boolean(value);
    else el.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

let toastTimer = null;

// One short message, replacing any on screen; errors stay longer.
function toast(text, bad = false) {
  const el = $("#toast");
  el.textContent = String(text);
  el.className = bad ? "toast bad" : "toast";
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, bad ? 7000 : 2600);
}

// Wraps an action so that a failure shows as a red toast.
function guard(fn) {
  return async (...args) => {
    try {
      return await fn(...args);
    } catch (error) {
      toast(error && error.message ? error.message : String(error), true);
      return undefined;
    }
  };
}

// ---- State ----

let S = null;
// The download manifest the update check reads, and the submission
// endpoint that sending a recording posts to; fixed when the page starts.
let RELEASES = null;
let SUBMIT = null;
let simpleView = "check";
let framePending = false;
let lastRadioEvent = null;

function initialLive() {
  return { source: null, values: {}, stale: false };
}

function newState(advanced) {
  return {
    tab: "devices",
    advanced,
    sent: null,
    state: null,
    devices: [],
    captures: [],
    capture: null,
    header: null,
    stream: null,
    sel: [],
    expr: "",
    series: null,
    field: "",
    solve: null,
    similar: null,
    yaml: "",
    yamlDirty: false,
    checked: null,
    saved: null,
    live: initialLive(),
    radio: "off",
  };
}

function storeAdvanced(on) {
  try {
    localStorage.setItem("ivra-advanced", on ? "1" : "0");
  } catch {
    // A browser that keeps nothing still works; the mode is only not kept.
  }
}

function storedAdvanced() {
  try {
    return localStorage.getItem("ivra-advanced") === "1";
  } catch {
    return false;
  }
}

const session = () => (S.state && S.state.session) || null;
const fields = () => (S.state && S.state.registry && S.state.registry.fields) || [];
const fieldOf = (key) => fields().find((field) => field.key === key);

function streamPackets() {
  if (!S.capture || !S.stream) return [];
  return S.capture.packets.filter((packet) => packet[1] === S.stream);
}

// Live values are on screen: the Live tab, or the simple Studio with a session.
function showingLive() {
  return S.advanced ? S.tab === "live" : Boolean(session());
}

// ---- The API and loading ----

// One request to the studio: a GET without a body, else a JSON POST. A
// refusal throws the studio's sentence; one that says the session is gone
// while the page holds one means the studio was restarted.
async function api(path, body) {
  const response = body === undefined
    ? await fetch(path)
    : await fetch(path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  let value;
  try {
    value = await response.json();
  } catch {
    value = {};
  }
  if (!response.ok) {
    const error = value && typeof value.error === "string" ? value.error : "";
    if (error.includes("Choose a device") && session()) {
      await reload();
      setTab("devices");
      throw new Error(RESTARTED);
    }
    throw new Error(error || response.statusText || "HTTP " + response.status);
  }
  return value;
}

async function loadState() {
  S.state = await api("/api/state");
  S.radio = S.state.radio;
  const current = session();
  if (!current) return;
  if (!S.yamlDirty) S.yaml = current.draft || "";
  const live = current.live || {};
  S.live.source = live.source === undefined ? null : live.source;
  S.live.values = Object.assign({}, live.values);
  const keys = (current.streams || []).map((stream) => stream.key);
  if (!S.stream || !keys.includes(S.stream)) S.stream = keys.length ? keys[0] : null;
}

async function loadCapture() {
  if (!session()) {
    S.capture = null;
    S.header = null;
    S.similar = null;
    Tester.rebuild(null);
    return;
  }
  const reply = await api("/api/capture");
  S.capture = {
    packets: reply.packets || [],
    notes: reply.notes || [],
    confirms: reply.confirms || [],
    io: reply.io || [],
  };
  S.header = reply.header || null;
  Tester.rebuild(S.capture);
  S.similar = S.capture.packets.length ? await api("/api/similar").catch(() => null) : null;
}

async function reload() {
  await loadState();
  try {
    await loadCapture();
  } catch {
    S.capture = null;
  }
  try {
    S.captures = await api("/api/captures");
  } catch {
    S.captures = [];
  }
  render();
}

// ---- The event stream ----

function clearViewState() {
  S.sel = [];
  S.expr = "";
  S.series = null;
  S.solve = null;
  S.checked = null;
  S.saved = null;
  S.yamlDirty = false;
  S.live = initialLive();
}

const onEvent = {
  devices(event) {
    S.devices = event.devices || [];
    if (!S.advanced) renderDeviceCards();
    else if (S.tab === "devices") renderDevicesTable();
  },
  packet(event) {
    S.lastPacketAt = Date.now();
    if (S.capture) S.capture.packets.push([event.t, event.stream, event.hex]);
    if (event.stream !== "adv") Tester.onPacket(event.t, event.stream, event.hex);
    if (!S.stream) {
      S.stream = event.stream;
      render();
    } else {
      renderSoon();
    }
  },
  tx(event) {
    Tester.onTx(event);
    if (event.error) toast(event.error, true);
    renderSoon();
  },
  note(event) {
    if (S.capture) S.capture.notes.push(event);
    if (showingLive()) renderTiles();
    else render();
  },
  confirm(event) {
    if (S.capture) S.capture.confirms.push(event);
    renderSoon();
  },
  source(event) {
    S.live.source = event.source;
    if (showingLive()) renderTiles();
  },
  values(event) {
    Object.assign(S.live.values, event.fields || {});
    S.live.stale = Boolean(event.stale);
    for (const key of event.out_of_range || []) delete S.live.values[key];
    if (showingLive()) renderTiles();
  },
  async recording(event) {
    if (event.on) {
      // A recording that starts restarts the capture (a new header, the
      // clock at 0): everything the page held belongs to the old one.
      S.lastPacketAt = null;
      await reload();
      return;
    }
    await loadState();
    render();
  },
  async session() {
    clearViewState();
    await reload();
  },
  async draft(event) {
    S.yaml = event.yaml || "";
    S.yamlDirty = false;
    await loadState();
    render();
  },
  checked(event) {
    if (!S.yamlDirty) S.yaml = event.yaml;
    const previous = S.checked && S.checked.yaml === event.yaml ? S.checked : {};
    S.checked = Object.assign({}, previous, {
      ok: event.ok, problems: event.problems, summary: event.summary, compiled: true, yaml: event.yaml,
    });
    if (S.advanced && S.tab === "save") render();
  },
  radio(event) {
    const previous = lastRadioEvent;
    lastRadioEvent = String(event.status);
    S.radio = event.status;
    renderChip();
    const reason = radioToast(previous, event.status);
    if (reason !== null) toast(reason, true);
  },
  async connected() {
    toast("Connected. Recording what it sends.");
    await reload();
  },
};

// Each opening of the stream, the first included, reloads: the page may
// have missed events (before the first opening, those since the first
// state read), or the studio was restarted and lost the session.
async function onStreamOpen() {
  const held = Boolean(session());
  await reload();
  if (held && !session()) {
    setTab("devices");
    toast(RESTARTED, true);
  }
}

function connectEvents() {
  const source = new EventSource("/api/events");
  source.onopen = guard(onStreamOpen);
  source.onmessage = guard(async (message) => {
    const event = JSON.parse(message.data);
    const handler = event && Object.hasOwn(onEvent, event.type) ? onEvent[event.type] : null;
    if (handler) await handler(event);
  });
}

// ---- Chrome ----

const TAB_VIEWS = {
  devices: () => viewDevices(),
  record: () => viewRecord(),
  map: () => viewMap(),
  live: () => viewLive(),
  save: () => viewSave(),
  tester: () => viewTester(),
  recordings: () => viewRecordings(),
};

function render() {
  for (const button of document.querySelectorAll("#tabs button")) {
    button.classList.toggle("on", button.dataset.tab === S.tab);
  }
  renderChip();
  renderBanner();
  document.body.classList.toggle("simple", !S.advanced);
  $("#my-recordings").classList.toggle("on", !S.advanced && simpleView === "recordings");
  $("#advanced").checked = S.advanced;
  const view = S.advanced ? (TAB_VIEWS[S.tab] || TAB_VIEWS.devices)() : viewSimple();
  $("#main").replaceChildren(view);
  renderLive();
}

// What changes with every packet: refills what the view already shows.
function renderLive() {
  for (const el of document.querySelectorAll("[data-grid]")) fillGrid(el);
  const stats = $("#rec-stats");
  if (stats) fillStats(stats);
  if (S.advanced && S.tab === "tester") renderTester();
  if (showingLive()) renderTiles();
}

function renderSoon() {
  if (framePending) return;
  framePending = true;
  requestAnimationFrame(() => {
    framePending = false;
    renderLive();
  });
}

function renderChip() {
  const current = session();
  const parts = [];
  if (current) {
    const suffix = current.from_file ? " (capture file)" : current.recording ? " \u00b7 recording" : "";
    parts.push(h("span", { class: current.recording ? "dot rec" : "dot" }), h("span", null, current.name + suffix));
  } else {
    parts.push(h("span", null, "no device chosen"));
  }
  parts.push(h("span", { class: "muted" }, "\u00b7 radio: " + radioWord(S.radio)));
  const chip = $("#chip");
  chip.replaceChildren(...parts);
  chip.title = chip.textContent;
}

// The banner that says the registry already reads this device.
function renderBanner() {
  const banner = $("#banner");
  const rows = session() && S.similar && Array.isArray(S.similar.existing_tables) ? S.similar.existing_tables : [];
  const first = rows[0];
  if (!first) {
    banner.hidden = true;
    banner.replaceChildren();
    return;
  }
  // A row whose table file could not be read has no text to open.
  const open = typeof first.yaml === "string"
    ? h("button", { class: "small", onclick: guard(() => openTable(first.yaml)) }, "Open that table")
    : null;
  banner.replaceChildren(
    h("b", null, "The registry already knows this device (table \u201c" + first.table + "\u201d). "),
    h("span", null, "Extend that table rather than adding a second one. "),
    open,
  );
  banner.hidden = false;
}

function openTable(yaml) {
  S.yaml = yaml;
  S.yamlDirty = true;
  setTab("save");
  return runCheck();
}

function setTab(tab) {
  S.tab = tab;
  render();
  if (tab !== "recordings") return;
  api("/api/captures").then((list) => {
    S.captures = list;
    if (S.advanced && S.tab === "recordings") render();
  }, () => {});
}

// Shown instead of a tab that needs a session.
function needSession(title) {
  return h("div", { class: "panel empty" },
    h("p", null, title),
    h("button", { class: "primary", onclick: () => setTab("devices") }, "Choose a device"));
}

// ---- The assistant dialog ----

function assistantPrompt(origin) {
  return [
    "Ivra Studio is running at " + origin + " and I have it open. Help me add a device to the Ivra registry, or fix the table of one that reads wrongly.",
    "",
    "Your job is one table: a data file in registry/tables/ that says which bytes the device sends mean which field. Change that table and nothing else. Do not edit the core (anything under crates/, packages/ or scripts/). If the table language cannot express what the device sends, stop and tell me exactly what it cannot say; that goes to the project as an issue (\"A table cannot express this device\").",
    "",
    "1. Read the rules first: GET " + origin + "/api/guide, above all the sections \"The whole job, start to finish\" and \"Stay in the table\".",
    "2. See where things are: GET /api/state, GET /api/capture and GET /api/similar. If the registry already knows the device (a draft counts), fix that table rather than adding a second one.",
    "3. Find the bytes: POST /api/solve {} ranks byte readings that fit what I noted from the display; POST /api/series {\"expr\":\"u16le[4] / 10\"} shows an expression over the recording.",
    "4. Set the table: POST /api/table/design with name, mappings such as {\"field\":\"power\",\"expr\":\"u16le[8]\"}, only_when, instance_expr and instance_label; or POST /api/table/check with the full text. Both show up in my page.",
    "5. Learn from POST /api/table/check whether the recording passes. Never call /api/save: I will press Save.",
    "",
    "Done means every value the device sends is on the Live step, I have marked each one right, and the check passes. Until then, ask me to record more, to note what the display shows, or to say right or wrong: only I can give those. POST bodies are JSON.",
  ].join("\n");
}

function assistantDialog() {
  const dialog = $("#dialog");
  const prompt = assistantPrompt(location.origin);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(prompt);
      toast("Copied");
    } catch {
      toast("Select the text and copy it", true);
    }
  };
  dialog.replaceChildren(
    h("h2", null, "Work with an assistant"),
    h("p", { class: "hint" }, "This page and an AI assistant can work on the same session: what it finds or changes appears here as it happens, and you stay the one who reads the device and presses Save. Paste this into Claude Code (or any assistant that can call a local address):"),
    h("pre", null, prompt),
    h("div", { class: "row right" },
      h("button", { class: "ghost", onclick: () => dialog.close() }, "Close"),
      h("button", { class: "primary", onclick: copy }, "Copy")),
  );
  if (!dialog.open) dialog.showModal();
}

// ---- The update check ----

// Opens an outside address in a new window, or sends the page there when
// no window could be opened (the app's window hands it to the browser).
function openOutside(address) {
  const opened = window.open(address, "_blank");
  if (opened) opened.opener = null;
  else location.assign(address);
}

// Once per page load: shows the version and, when the project's download
// manifest names a newer one, the update banner. Fails without a word.
async function checkForUpdate() {
  const version = S.state && S.state.version;
  if (!version) return;
  $("#version").textContent = version;
  document.title = "Ivra Studio " + version;
  let manifest;
  try {
    const response = await fetch(RELEASES, { cache: "no-store" });
    if (!response.ok) return;
    manifest = await response.json();
  } catch {
    return;
  }
  if (!manifest || typeof manifest !== "object") return;
  if (manifest.version === undefined || manifest.version === null) return;
  if (compareVersions(manifest.version, version) <= 0) return;
  const where = manifest.page !== undefined && manifest.page !== null ? manifest.page : manifest.url;
  const address = webAddress(where);
  const banner = $("#update");
  banner.replaceChildren(
    h("span", null, h("b", null, "Ivra Studio " + manifest.version + " is available."), " You have " + version + "."),
    address ? h("button", { class: "small primary", onclick: () => openOutside(address) }, "Download") : null,
    h("button", { class: "small ghost", onclick: () => { banner.hidden = true; } }, "Later"),
  );
  banner.hidden = false;
}

// ---- Views still to come ----
// The views of the steps are built by their own changes to this file. Until
// they land, each tab shows a marked placeholder inside the finished chrome,
// and the refreshers the shell calls on every packet have nothing to refresh.

function placeholder(title, text) {
  return h("section", { class: "panel placeholder" },
    h("span", { class: "badge" }, "Not built yet"),
    h("h2", null, title),
    h("p", { class: "hint" }, text));
}

function viewDevices() {
  return placeholder("Devices", "The devices in range will be listed here, the ones that look like fitness devices first, each with a button to record it.");
}

function viewRecord() {
  if (!session()) return needSession("Choose a device to record what it sends.");
  return placeholder("Record", "The recording controls, the byte grid of each stream and the notes of what the display shows will be here.");
}

function viewMap() {
  if (!session()) return needSession("Choose a device or open a recording to map its bytes.");
  return placeholder("Map", "Selecting bytes, trying expressions and letting the solver rank readings that fit your notes will be here.");
}

function viewLive() {
  if (!session()) return needSession("Choose a device to see its live values.");
  return placeholder("Live", "The values the tables read from the device will show here as tiles, each to be answered right or wrong.");
}

function viewSave() {
  if (!session()) return needSession("Choose a device or open a recording to write its table.");
  return placeholder("Save", "The table editor, its check against the recording and saving into the registry will be here.");
}

function viewTester() {
  if (!session()) return needSession("Choose a device to test its standard fitness profiles.");
  return placeholder("Tester", "The check of the device against the standard Bluetooth fitness profiles will be here.");
}

function viewRecordings() {
  return placeholder("Recordings", "The recordings in the captures folder will be listed here, to open, download or upload.");
}

function viewSimple() {
  const steps = ["Connect", "Check your numbers", "Send"].map((label, i) =>
    h("li", { class: i === 0 ? "on" : null }, h("b", null, String(i + 1)), label));
  const page = simpleView === "recordings"
    ? placeholder("My recordings", "Every recording made on this computer will be listed here, to download or send.")
    : placeholder("Connect your device", "The devices nearby will show here as cards, each with a Connect button; then you check its numbers and send the recording.");
  return h("div", { class: "simple-page" },
    h("p", { class: "lead" }, "Check that your fitness device reads right, and send a recording so that apps can read it."),
    h("ol", { class: "steps" }, steps),
    page);
}

function renderDevicesTable() {}
function renderDeviceCards() {}
function fillGrid() {}
function fillStats() {}
function renderTiles() {}
function renderTester() {}
async function runCheck() {}

function showRecordings() {
  simpleView = "recordings";
  S.sent = null;
  render();
  api("/api/captures").then((list) => {
    S.captures = list;
    if (!S.advanced && simpleView === "recordings") render();
  }, () => {});
}

// ---- Start-up ----

function start() {
  S = newState(storedAdvanced());
  RELEASES = querySetting(location.search, "updates", SITE + "/download/latest.json");
  SUBMIT = querySetting(location.search, "submit", SITE + "/api/submit");
  setInterval(() => {
    if (showingLive()) renderTiles();
  }, 1000);
  for (const button of document.querySelectorAll("#tabs button")) {
    button.addEventListener("click", () => setTab(button.dataset.tab));
  }
  $("#assistant-open").addEventListener("click", assistantDialog);
  $("#my-recordings").addEventListener("click", () => {
    if (S.advanced) {
      S.advanced = false;
      storeAdvanced(false);
    }
    showRecordings();
  });
  $("#advanced").addEventListener("change", (event) => {
    S.advanced = event.target.checked;
    storeAdvanced(S.advanced);
    render();
  });
  render();
  reload().then(() => {
    checkForUpdate().catch(() => {});
    const current = session();
    if (current) setTab(current.from_file ? "map" : "record");
    connectEvents();
  }, (error) => toast(error && error.message ? error.message : String(error), true));
}

if (typeof module === "object" && module.exports) {
  module.exports = { compareVersions, fmt, secs, bytesOf, webAddress, querySetting, radioWord, radioToast, assistantPrompt };
} else {
  start();
}
