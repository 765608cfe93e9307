// Ivra Studio: the page script. A thin client: the session lives in the
// studio, the page reads it over the JSON API, follows the event stream and
// redraws. Sections: settings; pure helpers; building elements; state;
// the API and loading; the event stream; chrome; the assistant dialog; the
// update check; live values; the Tester; views still to come; start-up.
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

// The standard profiles the Tester decodes, as Live groups them on screen.
const STANDARD = [
  { id: "FTMS", title: "FTMS (the standard for trainers and bikes)", keys: ["power", "cadence", "speed", "heartRate", "resistance"] },
  { id: "CPS", title: "Cycling Power (standard)", keys: ["power", "cadence", "speed"] },
  { id: "CSC", title: "Speed and Cadence (standard)", keys: ["cadence", "speed"] },
  { id: "HR", title: "Heart Rate (standard)", keys: ["heartRate"] },
];

const STANDARD_FIELDS = {
  power: { name: "Power", unit: "W", decimals: 0 },
  cadence: { name: "Cadence", unit: "rpm", decimals: 0 },
  speed: { name: "Speed", unit: "km/h", decimals: 1 },
  heartRate: { name: "Heart rate", unit: "bpm", decimals: 0 },
  resistance: { name: "Resistance", unit: null, decimals: 0 },
};

// Registry tables that decode a standard profile: when one of them is the
// live source, its profile's group would only repeat the table's values.
const STANDARD_TABLES = {
  "std-ftms-bike": "FTMS",
  "std-cycling-power": "CPS",
  "std-speed-cadence": "CSC",
  "std-heart-rate": "HR",
};

// A standard value is old when its profile's last update lies this far
// behind the newest packet.
const STALE_MS = 4000;

// The Live groups from what the page holds: `source` (the live source or
// null), `values`, `stale`, `tables` (the registry's table rows), `hasDraft`
// (the session has a draft of its own), `profiles` (the Tester's latest
// values per profile) and `newest` (the newest packet time).
function liveGroupsOf({ source, values, stale, tables, hasDraft, profiles, newest }) {
  const groups = [];
  if (source) {
    const row = (tables || []).find((table) => table.id === source.table);
    let hint = "Ivra table \u201c" + source.table + "\u201d (version " + source.table_version + ")";
    if (row && row.draft && !hasDraft) {
      hint += " \u00b7 DRAFT: written from documentation, never tried on this device. Your answers below are what verifies it.";
    }
    const tiles = (source.fields || []).map((field) => ({
      id: "ivra:" + field.key,
      proto: field.type === "list" ? "ivra-list" : "ivra",
      key: field.key,
      f: field,
      value: Object.hasOwn(values, field.key) ? values[field.key] : undefined,
      stale: Boolean(stale),
    }));
    groups.push({ id: "ivra", title: source.name, hint, tiles });
  }
  const covered = source ? STANDARD_TABLES[source.table] : undefined;
  for (const profile of STANDARD) {
    const src = profiles[profile.id];
    if (profile.id === covered || !src || src.at === undefined) continue;
    const tiles = profile.keys.filter((key) => src[key] !== undefined).map((key) => ({
      id: profile.id + ":" + key,
      proto: profile.id,
      key,
      f: Object.assign({ key: profile.id + "-" + key }, STANDARD_FIELDS[key]),
      value: src[key],
      stale: newest - src.at > STALE_MS,
    }));
    if (tiles.length) groups.push({ id: profile.id, title: profile.title, hint: "read by the standard, no table needed", tiles });
  }
  return groups;
}

// The value a tile answers about: the last of a list, else the value.
function tileValue(tile) {
  return Array.isArray(tile.value) ? tile.value[tile.value.length - 1] : tile.value;
}

// The tile's value as the answers quote it.
function shownOf(tile) {
  return fmt(tileValue(tile), tile.f);
}

// The owner's latest answer for a tile in `capture`: {ok, text}, or null.
// Table values are answered by confirmations; every other value by a note
// "RIGHT: proto key (…" or "PROBLEM: proto key: …". The key must end there,
// or "power" would take the answers given on "power_balance".
function verdictFrom(capture, tile) {
  if (!capture) return null;
  if (tile.proto === "ivra") {
    const line = capture.confirms.findLast((confirm) => confirm.field === tile.key);
    if (!line) return null;
    const text = (line.ok ? "you said this is right" : "you said this is wrong")
      + (line.console !== undefined && line.console !== null ? " (display showed " + line.console + ")" : "");
    return { ok: Boolean(line.ok), text };
  }
  const said = tile.proto + " " + tile.key;
  const about = (text, tag) => {
    if (!text.startsWith(tag + said)) return false;
    const rest = text.slice(tag.length + said.length);
    return rest.startsWith(" (") || rest.startsWith(":");
  };
  const note = capture.notes.findLast((n) => about(String(n.text), "RIGHT: ") || about(String(n.text), "PROBLEM: "));
  if (!note) return null;
  return String(note.text).startsWith("RIGHT")
    ? { ok: true, text: "you said this is right" }
    : { ok: false, text: "you said this is wrong" };
}

// The number in the words of a "wrong" answer, or null. Only a finite
// number is a reading of the display: "Infinity" is words.
function consoleNumber(words) {
  if (words === "") return null;
  const number = Number(words);
  return Number.isFinite(number) ? number : null;
}

// The texts of the notes a Live answer writes.
const answerNotes = {
  right: (tile) => "RIGHT: " + tile.proto + " " + tile.key + " (showed " + shownOf(tile) + ")",
  wrong: (tile, words, shown) => "PROBLEM: " + tile.proto + " " + tile.key + ": " + (words || "wrong") + " (showed " + shown + ")",
  wrongTable: (tile, words, shown) => "PROBLEM: " + tile.f.name + ": " + words + " (showed " + shown + ")",
};

// The big status line of Live: {cls, big, small}. `quiet` is in whole
// seconds since the last packet, or null when none came yet.
function liveStatusOf({ hasSession, recording, advanced, quiet, groups }) {
  if (!hasSession || !recording) {
    return { cls: "stopped", big: "Stopped", small: advanced ? "Nothing is being read. Press \u201cStart again\u201d to listen." : "" };
  }
  if (quiet === null) {
    return advanced
      ? { cls: "listening", big: "Listening\u2026 nothing received yet", small: "Wake the device: pedal, press a button, put the strap on." }
      : { cls: "listening waiting", big: "Connecting to your device\u2026", small: "This can take up to 20 seconds. Keep it awake: pedal, press a button, or put the strap on." };
  }
  if (quiet > 8) return { cls: "quiet", big: "Nothing received for " + quiet + " s", small: "The device has gone quiet, or is out of range." };
  if (!groups.length) {
    return advanced
      ? { cls: "listening", big: "Receiving data, but nothing reads it yet", small: "No table and no standard profile knows these packets. See them in Record, and map them in Map." }
      : { cls: "listening", big: "We can hear your device, but Ivra can't read its numbers yet", small: "That is fine: keep it going for a minute, then send it to us below. That is how a device gets added." };
  }
  let reported = 0;
  for (const group of groups) reported += group.tiles.filter((tile) => tile.value !== undefined).length;
  return { cls: "receiving", big: "Receiving \u00b7 " + reported + " value" + (reported === 1 ? "" : "s") + " reported", small: "" };
}

// The name of a session's report: each run of characters other than ASCII
// letters and digits becomes one hyphen, ends included.
function reportName(name) {
  return String(name).replace(/[^A-Za-z0-9]+/g, "-") + "-report.txt";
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
    if (S.advanced && S.tab === "tester") renderTester();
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

// ---- Live values ----

// The newest packet time of the capture (any stream), 0 without one: the
// Tester's and the standard tiles' "now".
function testerNow() {
  const packets = S.capture ? S.capture.packets : [];
  return packets.length ? packets[packets.length - 1][0] : 0;
}

function liveGroups() {
  const current = session();
  return liveGroupsOf({
    source: S.live.source,
    values: S.live.values,
    stale: S.live.stale,
    tables: (S.state && S.state.registry && S.state.registry.tables) || [],
    hasDraft: Boolean(current && current.draft),
    profiles: Tester.state.src,
    newest: testerNow(),
  });
}

function currentTile(id) {
  for (const group of liveGroups()) {
    const tile = group.tiles.find((t) => t.id === id);
    if (tile) return tile;
  }
  return null;
}

function verdictOf(tile) {
  return verdictFrom(S.capture, tile);
}

async function sayRight(tile) {
  if (tile.proto === "ivra") await api("/api/confirm", { field: tile.key });
  else await api("/api/note", { text: answerNotes.right(tile) });
  toast(tile.f.name + ": right");
}

function sayWrong(tile) {
  const dialog = $("#dialog");
  const shown = shownOf(tile);
  const input = h("input", {
    class: "wide",
    placeholder: "e.g. the console shows about 70 \u00b7 it jumps around \u00b7 it is double",
  });
  const save = guard(async () => {
    const words = input.value.trim();
    const number = consoleNumber(words);
    if (tile.proto === "ivra") {
      const body = { field: tile.key, wrong: true };
      if (number !== null) body.console = number;
      await api("/api/confirm", body);
      if (words && number === null) await api("/api/note", { text: answerNotes.wrongTable(tile, words, shown) });
    } else {
      await api("/api/note", { text: answerNotes.wrong(tile, words, shown) });
    }
    dialog.close();
    toast("Saved. Tell your assistant: it can see what the device sent at that moment.");
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") save();
  });
  dialog.replaceChildren(
    h("h2", null, tile.f.name + " is wrong"),
    h("p", { class: "hint" }, "It showed " + shown + " " + (tile.f.unit || "") + " when you pressed. If you can, say what you saw on the device, in your own words. You can leave this empty."),
    input,
    h("div", { class: "row right" },
      h("button", { class: "ghost", onclick: () => dialog.close() }, "Cancel"),
      h("button", { class: "primary", onclick: save }, "Save \u201cwrong\u201d")),
  );
  if (!dialog.open) dialog.showModal();
  input.focus();
}

// Sets a text and classes only when they differ, so that nothing on screen
// is rewritten while it stays the same.
function setText(el, text, cls) {
  if (el.textContent !== text) el.textContent = text;
  if (el.className !== cls) el.className = cls;
}

function tileElement(tile) {
  const field = fieldOf(tile.key);
  const act = (fn) => guard(async () => {
    const now = currentTile(tile.id);
    if (now) await fn(now);
  });
  const answers = S.advanced
    ? [h("button", { class: "small yes", onclick: act(sayRight) }, "Yes, this is right"),
      h("button", { class: "small no", onclick: act(sayWrong) }, "No, this is wrong")]
    : [h("button", { class: "small yes", onclick: act(sayRight) }, "Looks right"),
      h("button", { class: "linkish wrong", onclick: act(sayWrong) }, "Looks wrong")];
  return h("div", { class: "tile", "data-id": tile.id },
    h("div", { class: "name" }, tile.f.name, tile.f.unit ? [" ", h("span", { class: "unit" }, tile.f.unit)] : null),
    h("div", { class: "value" }),
    h("div", { class: "desc" }, field && field.description ? field.description : ""),
    h("div", { class: "verdict muted" }),
    h("div", { class: "answers" }, answers));
}

function fillTile(el, tile) {
  el.classList.toggle("silent", Boolean(tile.stale));
  el.classList.toggle("list", Array.isArray(tile.value));
  const value = $(".value", el);
  if (tile.value === undefined) {
    setText(value, "nothing reported yet", "value none");
  } else {
    let text = fmt(tileValue(tile), tile.f);
    if (Array.isArray(tile.value) && tile.value.length > 1) text += "  (" + tile.value.length + " in the last packet)";
    setText(value, text, "value");
  }
  const verdict = verdictOf(tile);
  const line = $(".verdict", el);
  if (!verdict) setText(line, "not checked yet", "verdict muted");
  else setText(line, (verdict.ok ? "\u2713 " : "\u2717 ") + verdict.text, verdict.ok ? "verdict good" : "verdict bad");
}

function renderTiles() {
  const box = $("#tiles");
  if (!box) return;
  const groups = liveGroups();
  const current = session();
  const status = liveStatusOf({
    hasSession: Boolean(current),
    recording: Boolean(current && current.recording),
    advanced: S.advanced,
    quiet: S.lastPacketAt === null || S.lastPacketAt === undefined ? null : Math.round((Date.now() - S.lastPacketAt) / 1000),
    groups,
  });
  const line = $("#live-status");
  if (line) {
    const cls = "live-status " + status.cls;
    if (line.className !== cls) line.className = cls;
    const shown = status.big + "\n" + status.small;
    if (line.dataset.shown !== shown) {
      line.dataset.shown = shown;
      const small = status.small ? [h("div", { class: "muted" }, status.small)] : [];
      line.replaceChildren(h("div", { class: "big" }, status.big), ...small);
    }
  }

  if (!groups.length) {
    box.replaceChildren();
    delete box.dataset.signature;
    return;
  }
  // Rebuilt only when the set of tiles changes, so that the buttons stay
  // still under the pointer while the values move.
  const signature = groups.map((group) => group.id + "=" + group.tiles.map((tile) => tile.id).join(",")).join("|");
  if (box.dataset.signature !== signature) {
    box.dataset.signature = signature;
    box.replaceChildren(...groups.map((group) => h("div", { class: "group" },
      h("div", { class: "group-head" }, h("b", null, group.title), h("span", { class: "muted" }, " \u00b7 " + group.hint)),
      h("div", { class: "tiles" }, group.tiles.map(tileElement)))));
  }
  const byId = new Map();
  for (const group of groups) for (const tile of group.tiles) byId.set(tile.id, tile);
  for (const el of box.querySelectorAll(".tile")) {
    const tile = byId.get(el.dataset.id);
    if (tile) fillTile(el, tile);
  }
}

function liveRecordingRow(current) {
  if (current.from_file) {
    return h("p", { class: "problem" }, "This is a capture file. Live values need the device: choose it in Devices.");
  }
  if (!current.recording) {
    const file = current.file ? String(current.file).split(/[\\/]/).pop() : null;
    return h("div", { class: "row" },
      file ? h("span", { class: "good" }, "\u2713 Saved as " + file) : h("span", { class: "muted" }, "Stopped."),
      file ? h("a", { class: "btn", href: "/api/capture/file", download: true }, "Download it to send") : null,
      h("button", {
        class: "primary",
        onclick: guard(async () => {
          await api("/api/record/start", {});
          await reload();
        }),
      }, "Start again (a new recording)"));
  }
  return h("div", { class: "row" },
    h("span", { class: "dot rec" }),
    h("span", null, "Recording what the device sends"),
    h("button", {
      class: "danger",
      onclick: guard(async () => {
        await api("/api/record/stop", {});
        await reload();
        toast("Stopped and saved.");
      }),
    }, "Stop and save"));
}

function anythingElsePanel(current) {
  const input = h("input", { class: "fill", placeholder: "everything freezes for a few seconds now and then \u00b7 \u2026" });
  const save = guard(async () => {
    if (!input.value.trim()) return;
    await api("/api/note", { text: "PROBLEM: " + input.value });
    input.value = "";
    toast("Saved with the time.");
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") save();
  });
  const problems = ((S.capture && S.capture.notes) || [])
    .filter((note) => String(note.text).startsWith("PROBLEM:"))
    .slice(-5)
    .reverse();
  return h("section", { class: "panel" },
    h("h2", null, "Anything else?"),
    h("p", { class: "hint" }, "Something that is not about one value. Saved in the recording with the time."),
    h("div", { class: "row" }, input, h("button", { onclick: save, disabled: !current.recording }, "Save")),
    problems.length
      ? h("div", { class: "list" }, problems.map((note) =>
        h("div", null, h("span", { class: "muted mono" }, secs(note.t)), " ", String(note.text).slice(9))))
      : null);
}

function viewLive() {
  const current = session();
  if (!current) return needSession("Choose a device first.");
  return h("div", null,
    h("section", { class: "panel" },
      h("h2", null, "Live: " + current.name),
      h("p", { class: "hint" }, "What the device is sending right now, grouped by what reads it. Use the device normally and look at its own display: for each value, is this right? You do not need to match an exact number, they move. If something is wrong, say so here and then tell your assistant what you saw."),
      liveRecordingRow(current)),
    h("div", { id: "live-status", class: "live-status" }),
    h("div", { id: "tiles" }),
    anythingElsePanel(current));
}

// ---- The Tester ----

const MATRIX_ROWS = ["power", "cadence", "speed", "heartRate", "resistance"];
const MATRIX_COLUMNS = [["FTMS", "FTMS"], ["CPS", "Cycling Power"], ["CSC", "Speed & Cadence"], ["HR", "Heart Rate"]];

// Connected: recording with the connect flag, as an app holds the device.
function testerConnected() {
  const current = session();
  return Boolean(current && current.recording && current.connect);
}

function testerStatus() {
  if (testerConnected()) return "connected";
  return S.radio === "connecting" ? "connecting\u2026" : "not connected";
}

const writeChr = guard((chr, bytes) => api("/api/write", { chr, hex: Tester.toHex(bytes) }));

// Hands a text to the browser as a file to save.
function downloadText(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  const link = h("a", { href: url, download: name, hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function testerControlPanel(connected) {
  const off = !connected;
  const send = (frame) => () => writeChr("2ad9", frame());
  const number = (value, step) => h("input", { type: "number", value: String(value), step: String(step), class: "num-input" });
  const watts = number(200, 5);
  const slope = number(0, 0.5);
  const level = number(10, 1);
  const c = Tester.commands;
  return h("section", { class: "panel" },
    h("h2", null, "Control the trainer"),
    h("p", { class: "hint" }, "FTMS control point. Ask for control first; only one app can hold it."),
    h("div", { class: "row" },
      h("button", { disabled: off, onclick: send(c.requestControl) }, "Request control"),
      h("button", { disabled: off, onclick: send(c.start) }, "Start"),
      h("button", { disabled: off, onclick: send(c.pause) }, "Pause"),
      h("button", { disabled: off, onclick: send(c.stop) }, "Stop")),
    h("div", { class: "row control-row" },
      watts, "W", h("button", { disabled: off, onclick: send(() => c.power(Number(watts.value))) }, "Set power (ERG)")),
    h("div", { class: "row control-row" },
      slope, "%", h("button", { disabled: off, onclick: send(() => c.slope(Number(slope.value))) }, "Set slope")),
    h("div", { class: "row control-row" },
      level, h("button", { disabled: off, onclick: send(() => c.resistance(Number(level.value))) }, "Set resistance")),
    h("p", { id: "tester-control", class: "muted" }));
}

function testerServicesPanel(gatt) {
  const body = !gatt.length
    ? [h("p", { class: "hint" }, "Connect to list them.")]
    : gatt.map((service) => h("div", { class: "service" },
      h("h3", null, (Tester.SERVICE_NAMES[service.uuid] || "Unknown service") + " \u00b7 " + service.uuid),
      h("div", { class: "list" }, (service.characteristics || []).map((chr) => h("div", { class: "chr" },
        h("span", { class: "mono" }, chr.uuid.length > 8 ? chr.uuid.slice(0, 13) + "\u2026" : chr.uuid),
        h("span", null, Tester.CHAR_NAMES[chr.uuid] || ""),
        h("span", { class: "muted" }, (chr.properties || []).join(", ")))))));
  return h("section", { class: "panel" }, h("h2", null, "Services and characteristics"), body);
}

function viewTester() {
  const current = session();
  if (!current) return needSession("Choose the device to test first.");
  const connected = testerConnected();
  const gatt = Tester.gattOf(S.header);
  const connect = connected
    ? h("button", {
      class: "danger",
      onclick: guard(async () => {
        await api("/api/record/stop", {});
        await reload();
      }),
    }, "Disconnect")
    : h("button", {
      class: "primary",
      disabled: current.from_file || current.recording,
      onclick: guard(async () => {
        await api("/api/record/start", { connect: true });
        await loadState();
        render();
        toast("Connecting\u2026");
      }),
    }, "Connect");
  const report = () => {
    const now = session();
    downloadText(reportName(now.name), Tester.report(now, S.header, testerNow()));
  };
  const matrix = h("table", { id: "tester-matrix" },
    h("thead", null, h("tr", null, h("th", null, ""), MATRIX_COLUMNS.map(([, title]) => h("th", { class: "num" }, title)))),
    h("tbody", null, MATRIX_ROWS.map((key) => {
      const field = STANDARD_FIELDS[key];
      return h("tr", null,
        h("th", null, field.name + (field.unit ? " (" + field.unit + ")" : "")),
        MATRIX_COLUMNS.map(([id]) => h("td", { class: "num", "data-cell": id + ":" + key }, "\u2013")));
    })));
  return h("div", null,
    h("section", { class: "panel" },
      h("h2", null, "Test " + current.name),
      h("p", { class: "hint" }, "Connects the way an app would and shows what the device says in the standard Bluetooth profiles, with a log and a report for troubleshooting. Everything is recorded into the capture."
        + (current.from_file ? " This is a capture file: the readings below are replayed from it." : "")),
      h("div", { class: "row" }, connect, h("button", { onclick: report }, "Download report"), h("span", { id: "tester-status", class: "muted" }, testerStatus())),
      h("div", { id: "tester-findings", class: "findings" })),
    h("div", { class: "cols" },
      h("div", null,
        h("section", { class: "panel" },
          h("h2", null, "Live values, by where they come from"),
          h("p", { class: "hint" }, "The same number can arrive in more than one service. An app picks one; if they disagree, that explains \u201cmy watts are different in another app\u201d."),
          h("div", { class: "scroll" }, matrix)),
        Tester.hasChr(gatt, "2ad9") ? testerControlPanel(connected) : null),
      testerServicesPanel(gatt)),
    h("section", { class: "panel" },
      h("h2", null, "Log"),
      h("p", { class: "hint" }, "Newest at the bottom: time, direction, characteristic, bytes, and what they mean where a standard says so."),
      h("pre", { id: "tester-log", class: "log" })));
}

function renderTester() {
  const box = $("#tester-findings");
  if (!box || !session()) return;
  const now = testerNow();
  const mark = { bad: ["\u2717 ", "problem"], good: ["\u2713 ", "good"], warn: ["\u2022 ", ""] };
  const findings = Tester.findings(S.header, testerConnected(), now);
  const text = findings.map((f) => f.level + f.text).join("\n");
  if (box.dataset.shown !== text) {
    box.dataset.shown = text;
    box.replaceChildren(...findings.map((f) => h("div", { class: mark[f.level][1] || null }, mark[f.level][0] + f.text)));
  }

  const status = $("#tester-status");
  if (status) setText(status, testerStatus(), "muted");

  const src = Tester.state.src;
  for (const cell of document.querySelectorAll("#tester-matrix [data-cell]")) {
    const [id, key] = cell.dataset.cell.split(":");
    const value = src[id][key];
    if (value === undefined) setText(cell, "\u2013", "num");
    else setText(cell, value.toFixed(STANDARD_FIELDS[key].decimals), now - src[id].at > STALE_MS ? "num muted" : "num");
  }

  const control = $("#tester-control");
  if (control) {
    const state = Tester.state.control;
    setText(control, (state.granted ? "Control granted. " : "No control yet. ") + (state.last ? "Last answer: " + state.last : ""), "muted");
  }

  const log = $("#tester-log");
  if (log) {
    const entries = Tester.state.log.slice(-250);
    const lines = entries.length ? entries.map(Tester.logLine).join("\n") : "Nothing yet.";
    if (log.textContent !== lines) {
      const atBottom = log.scrollHeight - log.scrollTop - log.clientHeight <= 30;
      log.textContent = lines;
      if (atBottom) log.scrollTop = log.scrollHeight;
    }
  }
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

function viewSave() {
  if (!session()) return needSession("Choose a device or open a recording to write its table.");
  return placeholder("Save", "The table editor, its check against the recording and saving into the registry will be here.");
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
  module.exports = {
    compareVersions, fmt, secs, bytesOf, webAddress, querySetting, radioWord, radioToast, assistantPrompt,
    liveGroupsOf, shownOf, verdictFrom, consoleNumber, answerNotes, liveStatusOf, reportName,
  };
} else {
  start();
}
