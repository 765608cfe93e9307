// Ivra Studio: the page script. A thin client: the session lives in the
// studio, the page reads it over the JSON API, follows the event stream and
// redraws. Sections: settings; pure helpers; table-writing helpers; simple
// Studio helpers; building elements; state; the API and loading; the event
// stream; chrome; the assistant dialog; the update check; live values; the
// Tester; devices; recordings; the byte grid and the Record tab; Map; Save;
// the simple Studio; start-up.
//
// Every element is built with h(), and text always goes in as text nodes:
// names of devices, notes, file names, registry text and replies of outside
// services are untrusted, so none of it is ever parsed as markup.
"use strict";

// ---- Settings ----

// The project's outside addresses, each written only here. Until the
// project has them they stay under the reserved .invalid domain, which
// never resolves: no update notice shows and a send fails with a sentence.
// The query keys `updates` and `submit` of the page's own address replace
// the manifest and the endpoint.
// The project's web site, quoted to the apps a device owner uses.
const SITE = "https://ivra-studio.invalid";
// The download manifest the update check reads.
const MANIFEST_ADDRESS = SITE + "/download/latest.json";
// The submission endpoint recordings are sent to.
const SUBMIT_ADDRESS = SITE + "/api/submit";
// The new-issue form of the project's code repository.
const ISSUE_FORM = "https://github.invalid/ivra-studio/ivra-studio/issues/new";
const RESTARTED = "The Studio was restarted: choose the device again.";
// The largest request body the studio takes for an upload (128 MiB); a
// file sent from the Recordings tab travels escaped inside a JSON text, so
// a file somewhat smaller than this can still be refused.
const UPLOAD_LIMIT = 134_217_728;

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
// seconds since the last packet, or null when none came yet. A capture
// file has no "Start again": the view says what it needs instead.
function liveStatusOf({ hasSession, recording, fromFile, advanced, quiet, groups }) {
  if (!hasSession || !recording) {
    const advice = advanced && !fromFile ? "Nothing is being read. Press \u201cStart again\u201d to listen." : "";
    return { cls: "stopped", big: "Stopped", small: advice };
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

// ---- Table-writing helpers (pure) ----

// A listed device silent for longer than this is dimmed and cannot be chosen.
const DEVICE_QUIET_S = 20;

// The standard fitness services a device can be read by without a table,
// by their short UUID as the studio writes it.
const STANDARD_SERVICES = {
  "1826": "FTMS",
  "1818": "Cycling Power",
  "1816": "Speed and Cadence",
  "180d": "Heart Rate",
  "1814": "Running Speed and Cadence",
  "1809": "Thermometer",
};

// Words in a device name that mark fitness equipment or a sensor: kinds of
// machine and sensor first, then makers and products that make little else.
// It only decides where a device nothing reads yet is listed.
const FITNESS_WORDS = /bike|cycl|spin|trainer|treadmill|\brow(er|ing)?\b|\berg\b|ellip|stepper|fitness|\bgym|cadence|watt|\bhrm?\b|heart|strap|pedal|crank|breath|\bm3i?\b|keiser|wahoo|kickr|tickr|tacx|saris|wattbike|concept2|\bc2\b|pm5|peloton|echelon|schwinn|bowflex|nordictrack|ifit|proform|technogym|life ?fitness|precor|yesoul|stages|assioma|favero|quarq|4iiii|\bsrm\b|zwift|garmin|polar|suunto|coros|\bcore\b|tyme|moxy|stryd|magene|thinkrider|xoss|igpsport|bryton|hammerhead|domyos|kettler|bkool|jetblack|cyclops|van ?rysel|direto|suito|csc\b/i;

// What can read a device: the recognised table or standard, then each
// advertised standard service the recognised name does not already state.
function readsAs(device) {
  const labels = [];
  const known = typeof device.known === "string" && device.known ? device.known : null;
  const lower = known ? known.toLowerCase() : "";
  if (known) {
    if (known.startsWith("Fitness machine")) {
      const at = known.indexOf(" \u00b7 ");
      labels.push("Fitness machine (FTMS)" + (at >= 0 ? known.slice(at) : ""));
    } else {
      labels.push(known);
    }
  }
  for (const service of device.services || []) {
    const label = STANDARD_SERVICES[service];
    if (!label) continue;
    if (lower.startsWith("fitness machine") && service === "1826") continue;
    if (known && lower.startsWith(label.toLowerCase())) continue;
    labels.push(label);
  }
  return labels;
}

function looksLikeFitness(device) {
  return Boolean(device.name) && FITNESS_WORDS.test(String(device.name));
}

// The Devices group of a device: "readable", "maybe" or "others". The
// session's device stays on top whatever it is.
function deviceGroup(device, chosenId) {
  if (readsAs(device).length || (chosenId !== null && chosenId !== undefined && device.device_id === chosenId)) return "readable";
  return looksLikeFitness(device) ? "maybe" : "others";
}

// The "Read as" text of a device: its labels, or what it sends when nothing
// reads it.
function readAsText(device) {
  const labels = readsAs(device);
  if (labels.length) return labels.join(" \u00b7 ");
  const parts = [];
  const companies = device.companies || [];
  const services = device.services || [];
  if (companies.length) parts.push("sends data in its adverts (maker " + companies.map((id) => "0x" + id).join(", ") + ")");
  if (services.length) parts.push("services " + services.map((s) => (s.length > 8 ? s.slice(0, 8) + "\u2026" : s)).join(" "));
  return "nothing reads it yet" + (parts.length ? ": " + parts.join(" \u00b7 ") : "");
}

// How the Devices toggle names the devices it hides or shows.
function otherThings(count) {
  return count === 1 ? "the 1 other thing nearby" : "the " + count + " other things nearby";
}

// The empty Devices table's line for a radio status.
function noDevicesText(radio) {
  const status = String(radio);
  if (status.startsWith("error")) {
    const at = status.indexOf("error: ");
    return at >= 0 ? status.slice(at + 7) : status;
  }
  if (status === "off") return "This build has no Bluetooth: open a recording in the Recordings tab.";
  return "Listening\u2026 wake your device (pedal, press a button, put the strap on).";
}

// The selection after a click on byte `i` of the Map grid: a selected byte
// clears it, a neighbour of a single byte makes a pair (lower first), any
// other byte starts a new single selection.
function nextSelection(sel, i) {
  if (sel.includes(i)) return [];
  if (sel.length === 1 && Math.abs(sel[0] - i) === 1) return [Math.min(sel[0], i), Math.max(sel[0], i)];
  return [i];
}

// The readers offered for a selection, as [label, expression].
function readersFor(sel) {
  if (sel.length === 1) {
    const p = sel[0];
    return [["u8", "u8[" + p + "]"], ["i8", "i8[" + p + "]"]];
  }
  if (sel.length === 2) {
    const [p, q] = sel;
    return [["u16le", "u16le[" + p + "]"], ["u16be", "u16be[" + p + "]"], ["i16le", "i16le[" + p + "]"],
      ["min:sec", "u8[" + p + "] * 60 + u8[" + q + "]"]];
  }
  return [];
}

const SCALES = [["\u00d7 1", ""], ["\u00f7 10", " / 10"], ["\u00f7 100", " / 100"], ["\u00d7 10", " * 10"]];

// Whether the whole text is one parenthesised group, "(a) + (b)" not being one.
function oneGroup(text) {
  if (!text.startsWith("(") || !text.endsWith(")")) return false;
  let depth = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === "(") depth++;
    else if (text[i] === ")") depth--;
    if (depth === 0 && i < text.length - 1) return false;
  }
  return depth === 0;
}

// The reading without its trailing scale (" / 10", " * 10" …) and without
// the parentheses a scale put around it, so that a new scale replaces the
// old one rather than stacking on it.
function baseOf(expr) {
  let base = String(expr).trim().replace(/ [/*] \d+$/, "");
  if (base !== String(expr).trim() && oneGroup(base)) base = base.slice(1, -1);
  return base;
}

// A base with a scale suffix; a base with blanks is put in parentheses.
function scaled(base, suffix) {
  if (!suffix) return base;
  return (/\s/.test(base) ? "(" + base + ")" : base) + suffix;
}

// A complete copy of a table design with the defaults for missing or empty
// values. A mapping keeps a condition of its own, set by an assistant.
function designOf(raw) {
  const d = raw && typeof raw === "object" ? raw : {};
  const text = (value) => (typeof value === "string" ? value : "");
  const mappings = Array.isArray(d.mappings) ? d.mappings.map((m) => {
    const copy = { field: m.field, expr: m.expr };
    if (typeof m.only_when === "string" && m.only_when) copy.only_when = m.only_when;
    return copy;
  }) : [];
  const stale = Number(d.stale_after_ms);
  return {
    id: text(d.id),
    name: text(d.name),
    mappings,
    only_when: text(d.only_when),
    instance_label: text(d.instance_label),
    instance_expr: text(d.instance_expr),
    stale_after_ms: Number.isFinite(stale) && stale > 0 ? stale : 3000,
    provenance: text(d.provenance),
    verified_on: text(d.verified_on),
  };
}

// The mappings with `field` read by `expr`: one mapping per field, a
// replaced one moving to the end.
function withMapping(mappings, field, expr) {
  return mappings.filter((m) => m.field !== field).concat([{ field, expr }]);
}

// What a Map change would throw away in the table text of Save, or null
// when that text is the one the design writes. A change writes the text
// anew from the design alone, so anything else in it goes: "edited" for a
// text written from the design and then changed (in Save, checked or not),
// "other" for a text the Map step did not write (a table opened from the
// registry, or one written from nothing). `yaml` and `dirty` are the
// editor's text and whether it holds changes the studio has not seen.
function draftAtRisk(session, yaml, dirty) {
  const draft = session.draft || "";
  const kind = session.design ? "edited" : "other";
  if (dirty && String(yaml).trim() !== "" && yaml !== draft) return kind;
  if (!draft.trim()) return null;
  return !session.design || session.draft_edited ? kind : null;
}

// The table id a table text names, or "".
function tableIdOf(yaml) {
  const match = /^id:[ \t]*["']?([^"'\s#]+)/m.exec(String(yaml));
  return match ? match[1] : "";
}

// The words of the Map step about a table text it would replace: the
// warning in "The table so far", and the question asked before a change.
function rewriteTexts(kind, yaml, mappings) {
  const id = tableIdOf(yaml);
  const text = "The table text in Save" + (id ? " (\u201c" + id + "\u201d)" : "");
  const mapped = mappings.length
    ? "It will then map only " + mappings.map((m) => m.field + " \u2190 " + m.expr).join(", ") + "."
    : "It will then map nothing.";
  return kind === "edited"
    ? {
      warning: "The table text was edited by hand in Save: changing anything here rewrites it.",
      question: text + " was edited by hand. This change writes it again from what is mapped here, and the edits are lost. " + mapped,
    }
    : {
      warning: "The table text in Save was not written here: changing anything here rewrites it.",
      question: text + " was not written from this step: it is a table you opened, or one written by hand. This change replaces all of it with a text written from what is mapped here. " + mapped,
    };
}

// "Silent after (ms)" as the studio takes it: a whole number of
// milliseconds above zero, 3000 for anything else (an empty field, a
// negative number, words).
function staleAfter(text) {
  const n = Math.round(Number(String(text).trim()));
  return String(text).trim() !== "" && Number.isFinite(n) && n > 0 ? n : 3000;
}

// The line under the Map chart for a series reply.
function seriesText(series) {
  if (!series.count) return "No values.";
  return series.count + " values, from " + series.min + " to " + series.max;
}

// The muted line that describes a registry field.
function fieldText(field) {
  const number = field.type === "int"
    ? "whole number"
    : field.decimals + " decimal" + (field.decimals > 1 ? "s" : "");
  return number + " \u00b7 plausible " + field.min + "\u2013" + field.max + " " + (field.unit || "")
    + " \u00b7 " + field.kind + ". " + (field.description || "");
}

// The body of POST /api/field from the dialog's texts.
function fieldBody(form, confirmNew) {
  return {
    key: String(form.key).trim(),
    name: form.name,
    unit: form.unit,
    type: form.type,
    decimals: Number(form.decimals) || 1,
    min: Number(form.min) || 0,
    max: Number(form.max) || 0,
    kind: form.kind,
    description: form.description,
    confirm_new: Boolean(confirmNew),
  };
}

// A chart value label: at most two decimals, no trailing zeros.
function chartLabel(value) {
  return String(Math.round(value * 100) / 100);
}

// The frame of the Map chart: time and value ranges over points and
// markers together, a range of one time or one value widened so that a
// constant series draws a flat line in the middle. Values that are not
// numbers are left out.
function chartFrame(points, markers, width, height, pad) {
  const all = points.concat(markers).filter((p) => typeof p[1] === "number" && Number.isFinite(p[1]));
  let t0 = Math.min(...all.map((p) => p[0]));
  let t1 = Math.max(...all.map((p) => p[0]));
  let vlo = Math.min(...all.map((p) => p[1]));
  let vhi = Math.max(...all.map((p) => p[1]));
  if (t0 === t1) t1 = t0 + 1;
  if (vlo === vhi) {
    vhi = vlo + 1;
    vlo = vlo - 1;
  }
  return {
    t0, t1, vlo, vhi,
    x: (t) => pad + (t - t0) / (t1 - t0) * (width - pad - 12),
    y: (v) => height - 30 - (v - vlo) / (vhi - vlo) * (height - 52),
  };
}

// The tint of a byte cell from the number of distinct values it took.
function heatOf(distinct) {
  return Math.min(0.28, Math.log2(Math.max(1, distinct)) * 0.04).toFixed(3);
}

// What the byte grid shows of `packets` ([t, stream, hex]): the newest
// bytes, the ones before, the newest 150 packets' bytes and the number of
// distinct values per position, from at most about 1500 to 3000 packets.
function gridFigures(packets) {
  const last = bytesOf(packets[packets.length - 1][2]);
  const prev = packets.length > 1 ? bytesOf(packets[packets.length - 2][2]) : last;
  const recent = packets.slice(-150).map((packet) => bytesOf(packet[2]));
  const seen = last.map(() => new Set());
  const step = Math.max(1, Math.floor(packets.length / 1500));
  for (let k = 0; k < packets.length; k += step) {
    const bytes = bytesOf(packets[k][2]);
    for (let i = 0; i < Math.min(bytes.length, last.length); i++) seen[i].add(bytes[i]);
  }
  for (let i = 0; i < last.length; i++) seen[i].add(last[i]);
  return { last, prev, recent, distinct: seen.map((set) => set.size) };
}

// The five figures of the Record tab as [value, label, caveat]; the caveat
// is null, or says that the figure describes only the packets held. The
// page holds the newest packets of a long capture; `left` is how many of
// the stream's older ones it does not hold. The count and the rate are of
// the whole stream: its clock starts with the capture, at 0, so the span
// of a stream whose first packets are not held is taken from there.
function statsOf(packets, notes, left = 0) {
  const n = packets.length;
  const total = n + left;
  const first = left > 0 ? 0 : n ? packets[0][0] : 0;
  const span = n ? (packets[n - 1][0] - first) / 60000 : 0;
  let gap = 0;
  for (let i = 1; i < n; i++) gap = Math.max(gap, packets[i][0] - packets[i - 1][0]);
  return [
    [String(total), "packets", null],
    [total > 1 && span > 0 ? String(Math.round((total - 1) / span)) : "\u2013", "per minute", null],
    [(gap / 1000).toFixed(1) + " s", "longest gap", left > 0 ? "in the newest " + n + " packets only" : null],
    [n ? secs(packets[n - 1][0]) : "0:00", "recorded", null],
    [String(notes), "notes", null],
  ];
}

// How many packets of each stream the capture `reply` leaves out: the
// summary counts them all, the reply holds only the newest.
function packetsLeftOut(reply) {
  const held = {};
  for (const packet of reply.packets || []) held[packet[1]] = (held[packet[1]] || 0) + 1;
  const left = {};
  const streams = (reply.session && reply.session.streams) || [];
  for (const stream of streams) left[stream.key] = Math.max(0, Number(stream.packets) - (held[stream.key] || 0));
  return left;
}

// Whether Save may be pressed: the last check passed for exactly the text
// in the editor, and nothing is being recorded into the capture.
function canSave(checked, yaml, recording) {
  return Boolean(checked && checked.ok && checked.yaml === yaml && !recording);
}

// ---- Simple Studio helpers (pure) ----

// What a person calls a number, and the registry's key for it; the first
// row whose pattern matches all of the trimmed, lower-cased words wins.
const SAID_FIELD = [
  [/^(w|watts?|power)$/, "power"],
  [/^(rpm|cadence|revs?)$/, "cadence"],
  [/^(km\/?h|kph|speed)$/, "speed"],
  [/^(bpm|heart ?rate|hr|pulse)$/, "heart_rate"],
  [/^(level|resistance|gear)$/, "resistance"],
  [/^(kcal|cal|calories|energy)$/, "energy"],
  [/^(spm|strokes? ?(rate|per minute)?)$/, "stroke_rate"],
  [/^(incline|grade|%)$/, "incline"],
];

// A field key for the words a person gave a number: a known word's key,
// else the words made into a key, "value" when nothing is left.
function fieldFromWords(words) {
  const said = String(words || "").trim().toLowerCase();
  const row = SAID_FIELD.find(([pattern]) => pattern.test(said));
  if (row) return row[1];
  return said.replace(/[^a-z0-9]+/g, "_").replace(/^_/, "").replace(/_$/, "") || "value";
}

// A number typed from a display, a decimal comma allowed; null when the
// text is empty or not a finite number.
function displayNumber(text) {
  const typed = String(text).trim();
  if (typed === "") return null;
  const number = Number(typed.replace(",", "."));
  return Number.isFinite(number) ? number : null;
}

// The note of the hold-steady rows ({number, meaning} texts): "DISPLAY",
// the pairs the studio reads as values, and what was typed; null when no
// row holds a number.
function displayNote(rows) {
  const pairs = [];
  const said = [];
  for (const row of rows) {
    const number = displayNumber(row.number);
    if (number === null) continue;
    const meaning = String(row.meaning).trim();
    pairs.push(fieldFromWords(meaning) + "=" + number);
    said.push(String(row.number).trim() + " " + (meaning || "(no meaning given)"));
  }
  if (!pairs.length) return null;
  return "DISPLAY " + pairs.join(" ") + " (said: " + said.join("; ") + ")";
}

// The last component of a path, either slash counting.
function fileOf(path) {
  return String(path).split(/[\\/]/).pop();
}

// A size in bytes as people read it: megabytes with one decimal.
function megabytes(bytes) {
  return (bytes / 1e6).toFixed(1) + " MB";
}

// The captures folder as the recordings list shows it: the folder of a
// recording listed there, or null when it lists none.
function capturesFolder(entries) {
  const entry = (entries || []).find((e) => e && e.place === "captures" && typeof e.path === "string");
  return entry ? entry.path.replace(/[\\/][^\\/]*$/, "") : null;
}

// Why a picked file is not uploaded, and what to do instead. `size` is the
// file's. `packed` is absent when the file was refused unread; null when
// packing it passed the limit and stopped there; else the size of the
// request it became, which the studio refused as too long.
function uploadRefusal(name, size, packed, folder) {
  let why = name + " is " + megabytes(size);
  if (packed === undefined) why += "; files above " + megabytes(UPLOAD_LIMIT) + " cannot be sent here.";
  else if (packed === null) why += ", and over " + megabytes(UPLOAD_LIMIT) + " once packed for sending, the most the Studio takes.";
  else why += ", and " + megabytes(packed) + " once packed for sending: more than the Studio takes.";
  return why + " Copy it into " + (folder || "the Studio's captures folder") + " and open it from Recordings.";
}

// The file name of a recordings list entry: its `name`, or the last
// component of its path when the name could not be given.
function recordingName(entry) {
  return typeof entry.name === "string" && entry.name ? entry.name : fileOf(entry.path);
}

// The device and the time of a recording from its file name. The studio
// writes the stamp in UTC; it is shown in the viewer's local time.
function describeRecording(name) {
  const text = String(name);
  const match = /^(.+?)-(\d{4})(\d{2})(\d{2})-(\d{2})(\d{2})\d{2}(?:-.*)?\.capture\.jsonl$/.exec(text);
  if (!match) return { device: text.replace(/\.capture\.jsonl$/, ""), when: "" };
  const spaced = match[1].replace(/-received$/, "").replace(/-/g, " ");
  const device = spaced.charAt(0).toUpperCase() + spaced.slice(1);
  const [year, month, day, hour, minute] = match.slice(2).map(Number);
  const at = new Date(Date.UTC(year, month - 1, day, hour, minute));
  const when = Number.isNaN(at.getTime()) ? "" : at.toLocaleString(undefined, {
    day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit",
  });
  return { device, when };
}

// A characteristic's short UUID when it is one of the Bluetooth base.
function shortUuid(chr) {
  return String(chr).toLowerCase().replace(/^0000/, "").replace(/-0000-1000-8000-00805f9b34fb$/, "");
}

// Make and model as the device states them, from a capture's reads
// ([t, direction, chr, hex]): the first read of each, as Latin-1 text.
function deviceInfoOf(io) {
  const text = (short) => {
    const row = (io || []).find((entry) => entry[1] === "read" && shortUuid(entry[2]) === short);
    if (!row) return "";
    const chars = bytesOf(String(row[3]).replace(/\s+/g, "")).map((byte) => String.fromCharCode(byte)).join("");
    return chars.replace(/\0+$/, "").trim();
  };
  return { make: text("2a29"), model: text("2a24") };
}

// The name a sent recording goes by: make and model, or the session name.
function sentName(make, model, sessionName) {
  const name = [make.trim(), model.trim()].filter(Boolean).join(" ");
  return name || String(sessionName);
}

// Whether the owner said the values work: at least one confirmation of the
// capture, every one of them "right".
function worksOf(confirms) {
  return confirms.length > 0 && confirms.every((confirm) => confirm.ok === true);
}

// The body sent to the submission endpoint, its keys in the order the
// endpoint documents; make and model only when given (a later send has none).
function submissionBody({ recording, comment, email, make, model, version, device, readAs }) {
  const body = { recording, comment, email };
  if (make !== undefined) body.make = make;
  if (model !== undefined) body.model = model;
  return Object.assign(body, { version, device, read_as: readAs });
}

const SEND_FAILED = "Sending did not work. Check the internet connection and try again.";

// The endpoint's answer: {code} for a 2xx status with a code, else {error}.
function submissionResult(ok, value) {
  const reply = value && typeof value === "object" ? value : {};
  if (ok && typeof reply.code === "string" && reply.code) return { code: reply.code };
  return { error: typeof reply.error === "string" && reply.error ? reply.error : SEND_FAILED };
}

// The address of the issue form for a sent recording.
function issueLink(form, code, name) {
  return form + "?template=" + encodeURIComponent("device-request.yml")
    + "&title=" + encodeURIComponent("Recording " + code + ": " + name);
}

// The host recordings go to when `submit` is not the project's endpoint,
// else null. Any site can link to the page with its own `submit`; the owner
// has to see where a recording and an e-mail address would go.
function foreignHost(submit, standard, base) {
  if (submit === standard) return null;
  try {
    return new URL(submit, base).host || String(submit);
  } catch {
    return String(submit);
  }
}

// What a device card says reads it: the labels of `readsAs` without their
// details, FTMS by its short name, each once.
function cardLabels(device) {
  const labels = [];
  for (const label of readsAs(device)) {
    const at = label.indexOf(" \u00b7 ");
    let short = at >= 0 ? label.slice(0, at) : label;
    if (short === "Fitness machine (FTMS)") short = "FTMS";
    if (!labels.includes(short)) labels.push(short);
  }
  return labels;
}

// The line of a device card.
function cardLine(device, current) {
  if (current) return "Connected now";
  if (Number(device.silent_s) > DEVICE_QUIET_S) return "Not heard for a while: wake it up, then Connect";
  const labels = cardLabels(device);
  return labels.length ? "Ivra reads it: " + labels.join(", ") : "Ivra can't read it yet";
}

// The note under empty cards for a radio status.
function cardsEmptyText(radio) {
  const status = String(radio);
  if (status.startsWith("error")) return status.slice(7);
  if (status === "off") return "This build has no Bluetooth.";
  return "Looking for devices\u2026 wake yours up.";
}

// ---- Building elements ----

const $ = (selector, root = document) => root.querySelector(selector);

// The text each box was drawn with, to tell what was typed into it since.
const drawnValues = new WeakMap();

// One element: attributes (null, undefined and false skipped; "on…" adds a
// listener; value and the boolean states set properties) and children
// (flattened one level; elements as they are, anything else as text).
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "class") el.className = value;
    else if (key.startsWith("on")) el.addEventListener(key.slice(2), value);
    else if (key === "value") {
      el.value = value;
      drawnValues.set(el, el.value);
    }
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

// One request to the studio: a GET without a body, else a JSON POST of
// `body`, or of the JSON text a Blob holds (see jsonBlob). A refusal throws
// the studio's sentence, with the reply's `status`; one that says the
// session is gone while the page holds one means the studio was restarted.
async function api(path, body) {
  const response = body === undefined
    ? await fetch(path)
    : await fetch(path, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: body instanceof Blob ? body : JSON.stringify(body),
    });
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
    throw Object.assign(new Error(error || response.statusText || "HTTP " + response.status), { status: response.status });
  }
  return value;
}

// Bytes of a Blob read and escaped at a time by jsonBlob: a few
// milliseconds of work between two chances for the page to draw.
const BLOB_SLICE = 1 << 20;

// A JSON object as a Blob, for a body too large to hold as one text. The
// keys keep their order; a Blob value (a picked file, a recording read from
// the studio) becomes a JSON string, read and escaped a slice at a time
// while the page goes on drawing, so even a day-long recording never
// stops it; any other value is written by JSON.stringify. A request sends
// the Blob without the page touching its bytes again. Gives null, and
// reads no further, once the body would pass `limit` bytes: escaping can
// double a text and more, so only packing tells whether a file fits.
async function jsonBlob(object, limit = Infinity) {
  const parts = [];
  let size = 0;
  const add = (part) => {
    const blob = part instanceof Blob ? part : new Blob([part]);
    parts.push(blob);
    size += blob.size;
  };
  for (const [key, value] of Object.entries(object)) {
    if (value === undefined) continue;  // left out, as JSON.stringify leaves it
    add((parts.length ? "," : "{") + JSON.stringify(key) + ":");
    if (!(value instanceof Blob)) {
      add(JSON.stringify(value));
      continue;
    }
    // A streaming decoder: a character cut by a slice's end is completed
    // by the next slice.
    const decoder = new TextDecoder();
    const escaped = (text) => JSON.stringify(text).slice(1, -1);
    add("\"");
    for (let at = 0; at < value.size && size <= limit; at += BLOB_SLICE) {
      add(escaped(decoder.decode(await value.slice(at, at + BLOB_SLICE).arrayBuffer(), { stream: true })));
    }
    if (size > limit) return null;
    add(escaped(decoder.decode()) + "\"");
  }
  add(parts.length ? "}" : "{}");
  return size <= limit ? new Blob(parts, { type: "application/json" }) : null;
}

// The events that came while a read of the studio was on its way, one list
// per read. The studio may have answered before it sent them, and its
// answer would then take back what they said (the table's source is sent
// once, so its tiles would never show; a packet or a note would be missing
// until the next read): each read applies them again on top of its answer.
const reads = new Set();

// The reply to GET `path`, with the events that came while it was on its way.
async function readWithEvents(path) {
  const missed = [];
  reads.add(missed);
  try {
    return { reply: await api(path), missed };
  } finally {
    reads.delete(missed);
  }
}

// Events before a new session or recording belong to the one that ended.
function forgetMissedEvents() {
  for (const missed of reads) missed.length = 0;
}

function applyLive(event) {
  if (event.type === "source") {
    S.live.source = event.source;
    return;
  }
  Object.assign(S.live.values, event.fields || {});
  S.live.stale = Boolean(event.stale);
  for (const key of event.out_of_range || []) delete S.live.values[key];
}

function onLiveEvent(event) {
  applyLive(event);
  if (showingLive()) renderTiles();
}

async function loadState() {
  const { reply, missed } = await readWithEvents("/api/state");
  S.state = reply;
  S.radio = S.state.radio;
  const current = session();
  if (!current) return;
  if (!S.yamlDirty) S.yaml = current.draft || "";
  const live = current.live || {};
  S.live.source = live.source === undefined ? null : live.source;
  S.live.values = Object.assign({}, live.values);
  // A live event applied twice changes nothing.
  for (const event of missed) if (event.type === "source" || event.type === "values") applyLive(event);
  const keys = (current.streams || []).map((stream) => stream.key);
  if (!S.stream || !keys.includes(S.stream)) S.stream = keys.length ? keys[0] : null;
}

// The capture list an event adds a line to, and the line as the capture
// read lists it.
const captureLineOf = {
  packet: (event) => ["packets", [event.t, event.stream, event.hex]],
  note: (event) => ["notes", event],
  confirm: (event) => ["confirms", event],
};

function addCaptureLine(event) {
  if (!S.capture) return;
  const [list, line] = captureLineOf[event.type](event);
  S.capture[list].push(line);
}

// Adds to `capture` the lines of the `missed` events that its lists do
// not hold yet. Those they hold are the last of each list, in the order
// the events came, so each list takes what follows the longest run of
// its missed lines that it ends with.
function addMissedLines(capture, missed) {
  const added = { packets: [], notes: [], confirms: [] };
  for (const event of missed) {
    if (!Object.hasOwn(captureLineOf, event.type)) continue;
    const [list, line] = captureLineOf[event.type](event);
    added[list].push(line);
  }
  for (const [list, lines] of Object.entries(added)) {
    if (!lines.length) continue;
    const texts = lines.map((line) => JSON.stringify(line));
    const tail = capture[list].slice(-lines.length).map((line) => JSON.stringify(line));
    let held = tail.length;
    while (held > 0 && !texts.slice(0, held).every((text, i) => text === tail[tail.length - held + i])) held -= 1;
    capture[list].push(...lines.slice(held));
  }
}

async function loadCapture() {
  if (!session()) {
    S.capture = null;
    S.header = null;
    S.similar = null;
    Tester.rebuild(null);
    return;
  }
  const { reply, missed } = await readWithEvents("/api/capture");
  S.capture = {
    packets: reply.packets || [],
    notes: reply.notes || [],
    confirms: reply.confirms || [],
    io: reply.io || [],
    left: packetsLeftOut(reply),
  };
  addMissedLines(S.capture, missed);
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
  forgetMissedEvents();
}

const onEvent = {
  devices(event) {
    S.devices = event.devices || [];
    if (!S.advanced) renderDeviceCards();
    else if (S.tab === "devices") renderDevicesTable();
  },
  packet(event) {
    S.lastPacketAt = Date.now();
    addCaptureLine(event);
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
    addCaptureLine(event);
    if (showingLive()) renderTiles();
    else render();
  },
  confirm(event) {
    addCaptureLine(event);
    renderSoon();
  },
  source: onLiveEvent,
  values: onLiveEvent,
  async recording(event) {
    if (event.on) {
      // A recording that starts restarts the capture (a new header, the
      // clock at 0): everything the page held belongs to the old one.
      S.lastPacketAt = null;
      forgetMissedEvents();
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
    if (!handler) return;
    for (const missed of reads) missed.push(event);
    await handler(event);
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
  const typing = typingIn($("#main"));
  $("#main").replaceChildren(view);
  if (typing) resumeTyping(typing);
  renderLive();
}

function isTextBox(el) {
  return el instanceof HTMLTextAreaElement
    || (el instanceof HTMLInputElement && !["button", "checkbox", "file", "radio", "range", "submit"].includes(el.type));
}

// Events redraw the view whenever they come, also while someone types;
// the box being typed in is replaced like everything else. What it holds
// is taken before the redraw: its text and the text it was drawn with,
// the caret or selection and the scroll.
function typingIn(root) {
  const el = document.activeElement;
  if (!el || !el.id || !root.contains(el) || !isTextBox(el)) return null;
  return {
    id: el.id,
    value: el.value,
    drawn: drawnValues.get(el) ?? "",
    start: el.selectionStart,
    end: el.selectionEnd,
    direction: el.selectionDirection,
    top: el.scrollTop,
    left: el.scrollLeft,
  };
}

// The same box in the new view goes on where the old one was: it takes the
// focus, and the text typed into the old one, told to the view as typing
// is. Only a box the view now draws with other text shows that text: the
// view took what was typed itself, or has new text for it (a new draft).
function resumeTyping(typing) {
  const el = document.getElementById(typing.id);
  if (!el || !isTextBox(el) || el.disabled || el.readOnly) return;
  el.focus({ preventScroll: true });
  if ((drawnValues.get(el) ?? "") === typing.drawn && el.value !== typing.value) {
    el.value = typing.value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }
  if (el.value !== typing.value) return;
  if (typing.start !== null) el.setSelectionRange(typing.start, typing.end, typing.direction);
  el.scrollTop = typing.top;
  el.scrollLeft = typing.left;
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

// Shows the page's one dialog holding `children` in place of what it held.
function showDialog(dialog, ...children) {
  dialog.replaceChildren(...children);
  if (!dialog.open) dialog.showModal();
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
  showDialog(dialog,
    h("h2", null, "Work with an assistant"),
    h("p", { class: "hint" }, "This page and an AI assistant can work on the same session: what it finds or changes appears here as it happens, and you stay the one who reads the device and presses Save. Paste this into Claude Code (or any assistant that can call a local address):"),
    h("pre", null, prompt),
    h("div", { class: "row right" },
      h("button", { class: "ghost", onclick: () => dialog.close() }, "Close"),
      h("button", { class: "primary", onclick: copy }, "Copy")),
  );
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
  showDialog(dialog,
    h("h2", null, tile.f.name + " is wrong"),
    h("p", { class: "hint" }, "It showed " + shown + " " + (tile.f.unit || "") + " when you pressed. If you can, say what you saw on the device, in your own words. You can leave this empty."),
    input,
    h("div", { class: "row right" },
      h("button", { class: "ghost", onclick: () => dialog.close() }, "Cancel"),
      h("button", { class: "primary", onclick: save }, "Save \u201cwrong\u201d")),
  );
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
    fromFile: Boolean(current && current.from_file),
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
  const input = h("input", { class: "fill", id: "problem-text", placeholder: "everything freezes for a few seconds now and then \u00b7 \u2026" });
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
  const number = (id, value, step) => h("input", { type: "number", id, value: String(value), step: String(step), class: "num-input" });
  const watts = number("control-watts", 200, 5);
  const slope = number("control-slope", 0, 0.5);
  const level = number("control-level", 10, 1);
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

// ---- Devices ----

// Device id to its row in the Devices table, so rows are patched in place
// while the table is on screen; a new table starts a new map.
let deviceRows = new Map();
// Whether the devices nothing reads and that do not look like fitness
// equipment are shown; the simple Studio's device cards share it.
let showOthers = false;

function viewDevices() {
  const view = h("section", { class: "panel" },
    h("h2", null, "Devices in range"),
    h("p", { class: "hint" }, "Devices something can read are listed with what reads them: a standard Bluetooth profile, or an Ivra table. Wake your device (pedal, press a button) and it shows up within a few seconds. Click Use and you see its values."),
    h("div", { class: "scroll" }, h("table", { id: "devices-table" })));
  queueMicrotask(renderDevicesTable);
  return view;
}

function useDevice(id) {
  return guard(async () => {
    const current = session();
    if (!current || current.device_id !== id) {
      await api("/api/session", { device_id: id });
      await api("/api/record/start", {});
      await loadState();
    }
    setTab("live");
  });
}

function deviceRow(id) {
  const button = h("button", { class: "small primary", onclick: useDevice(id) }, "Use");
  const badge = h("span", { class: "badge good", hidden: true }, "chosen");
  const cells = [h("td"), h("td"), h("td", { class: "num" }), h("td", { class: "num" }), h("td", { class: "num" }),
    h("td", { class: "nowrap" }, button, " ", badge)];
  return { el: h("tr", null, cells), cells, button, badge };
}

function fillDeviceRow(row, device, chosenId) {
  const mine = chosenId !== null && chosenId !== undefined && device.device_id === chosenId;
  const quiet = Number(device.silent_s) > DEVICE_QUIET_S;
  const [name, reads, perMin, gap, signal] = row.cells;
  setText(name, device.name ? String(device.name) : "(no name)", device.name ? "" : "muted");
  setText(reads, readAsText(device), readsAs(device).length ? "" : "muted");
  setText(perMin, String(device.per_min), "num");
  setText(gap, device.longest_gap_s + " s", "num");
  const rssi = device.rssi === null || device.rssi === undefined ? "\u2013" : String(device.rssi);
  setText(signal, quiet ? "silent " + device.silent_s + " s" : rssi, "num");
  const opacity = quiet ? "0.45" : "";
  if (row.el.style.opacity !== opacity) row.el.style.opacity = opacity;
  const label = mine ? "Open" : "Use";
  if (row.button.textContent !== label) row.button.textContent = label;
  const disabled = quiet && !mine;
  if (row.button.disabled !== disabled) row.button.disabled = disabled;
  const title = quiet ? "Not heard for a while: wake the device" : "";
  if (row.button.title !== title) row.button.title = title;
  if (row.badge.hidden === mine) row.badge.hidden = !mine;
}

function devicesHead(table) {
  deviceRows = new Map();
  const toggle = h("button", {
    id: "others-button",
    class: "small",
    onclick: () => {
      showOthers = !showOthers;
      renderDevicesTable();
    },
  });
  table.append(
    h("thead", null, h("tr", null,
      h("th", null, "Device"), h("th", null, "Read as"), h("th", { class: "num" }, "Heard / min"),
      h("th", { class: "num" }, "Longest gap"), h("th", { class: "num" }, "Signal"), h("th"))),
    h("tbody", { id: "devices-readable" }),
    h("tbody", { id: "devices-maybe" }, h("tr", { class: "group" }, h("td", { colspan: 6 },
      h("b", null, "Looks like a fitness device, and nothing reads it yet. "),
      "Click Use to record what it sends: that is the first step of adding it."))),
    h("tbody", { id: "devices-toggle" }, h("tr", null, h("td", { colspan: 6 }, toggle))),
    h("tbody", { id: "devices-others" }));
}

// Keeps one view per device in `boxes` (a container per group), in the
// order of `grouped` ([device, group] pairs) within each group. `views` maps
// a device id to its view ({el, ...}), made by `make(id)` when missing and
// filled by `fill(view, device)`; views of devices gone are removed. Each
// view follows the one placed last in its group (or `start[group]`, an
// element the group's views go after); only a view out of place moves, so
// nothing under the pointer blinks.
function placeInGroups(grouped, boxes, start, views, make, fill) {
  const placed = { ...start };
  const listed = new Set();
  for (const [device, group] of grouped) {
    listed.add(device.device_id);
    let view = views.get(device.device_id);
    if (!view) {
      view = make(device.device_id);
      views.set(device.device_id, view);
    }
    const after = placed[group] || null;
    const box = boxes[group];
    const inPlace = view.el.parentNode === box
      && (after ? view.el.previousElementSibling === after : view.el === box.firstElementChild);
    if (!inPlace) {
      if (after) after.after(view.el);
      else box.prepend(view.el);
    }
    placed[group] = view.el;
    fill(view, device);
  }
  for (const [id, view] of views) {
    if (listed.has(id)) continue;
    view.el.remove();
    views.delete(id);
  }
}

// The button that shows or hides the devices nothing reads.
function setOthersToggle(button, count) {
  const things = otherThings(count);
  if (showOthers) {
    if (button.textContent !== "Hide " + things) button.textContent = "Hide " + things;
  } else if (button.textContent !== "Don't see your device? Show " + things) {
    button.replaceChildren(h("b", null, h("u", null, "Don't see your device?")), " Show " + things);
  }
}

function renderDevicesTable() {
  const table = $("#devices-table");
  if (!table) return;
  if (!table.tHead) devicesHead(table);
  const bodies = { readable: $("#devices-readable"), maybe: $("#devices-maybe"), others: $("#devices-others") };
  const current = session();
  const chosenId = current ? current.device_id : null;
  const grouped = S.devices.map((device) => [device, deviceGroup(device, chosenId)]);
  const counts = { readable: 0, maybe: 0, others: 0 };
  for (const [, group] of grouped) counts[group]++;

  let empty = $("#devices-empty");
  if (counts.readable + counts.maybe > 0) {
    if (empty) empty.remove();
  } else {
    if (!empty) {
      empty = h("tr", { id: "devices-empty" }, h("td", { colspan: 6, class: "empty" }));
      bodies.readable.prepend(empty);
    }
    setText(empty.firstChild, noDevicesText(S.radio), "empty");
  }

  // The rows of the "maybe" group go after its heading row.
  placeInGroups(grouped, bodies, { maybe: bodies.maybe.firstElementChild }, deviceRows, deviceRow,
    (row, device) => fillDeviceRow(row, device, chosenId));

  bodies.others.hidden = !showOthers;
  bodies.maybe.hidden = counts.maybe === 0;
  $("#devices-toggle").hidden = counts.others === 0;
  setOthersToggle($("#others-button"), counts.others);
}

// ---- Recordings ----

// The file the Recordings picker is sending, {name, size, picker}, while
// it goes; after a file too large for the studio {problem}, the sentence
// shown beside the picker until the next file is picked. Kept outside the
// view, which events redraw.
let upload = null;

// Sends a picked file to the studio, which stores and opens it. A file
// larger than the studio takes is refused before a byte of it is read, one
// whose packed request would be as soon as packing passes the limit;
// the studio's own 413 stays the last guard. Any other refusal is the
// studio's sentence, shown as every refusal is.
async function uploadFile(event) {
  const file = event.target.files && event.target.files[0];
  if (!file) return;
  const folder = capturesFolder(S.captures);
  const refuse = (packed) => {
    upload = { problem: uploadRefusal(file.name, file.size, packed, folder) };
    render();
  };
  if (file.size > UPLOAD_LIMIT) return refuse(undefined);
  upload = { name: file.name, size: file.size, picker: event.target };
  render();
  let body = null;
  try {
    body = await jsonBlob({ name: file.name, text: file }, UPLOAD_LIMIT);
    if (body === null) return refuse(null);
    await api("/api/capture/upload", body);
    upload = null;
  } catch (error) {
    if (error.status === 413) return refuse(body.size);
    upload = null;
    render();
    throw error;
  }
  toast("Opened " + file.name);
  await reload();
  setTab("live");
}

// Beside the picker: the file on its way, or why the last one was refused.
function uploadStatus() {
  if (!upload) return null;
  if (upload.problem) return h("p", { class: "problem", id: "upload-status" }, upload.problem);
  return h("p", { class: "upload-status sending", id: "upload-status" },
    "Uploading " + upload.name + " (" + megabytes(upload.size) + ")\u2026");
}

function openCapture(path) {
  return guard(async () => {
    await api("/api/session", { capture: path });
    await reload();
    setTab("map");
  });
}

function viewRecordings() {
  // The picker a file is on its way from stays, disabled and still naming
  // the file, through the redraws until the studio has answered.
  const picker = upload && upload.picker
    ? Object.assign(upload.picker, { disabled: true })
    : h("input", { type: "file", accept: ".jsonl,.txt", onchange: guard(uploadFile) });
  return h("section", { class: "panel" },
    h("h2", null, "Earlier recordings"),
    h("p", { class: "hint" }, "Every time you use a device it is recorded into its own file. Open one to look at it again, or to send it to someone."),
    S.captures.length ? null : h("p", { class: "muted" }, "None yet."),
    h("div", { class: "row" }, h("b", null, "A file someone sent you:"), picker),
    uploadStatus(),
    h("div", { class: "list", id: "captures-list" }, S.captures.map((entry) => h("div", { class: "row" },
      h("span", { class: "mono fill" }, entry.name === null || entry.name === undefined ? String(entry.path) : String(entry.name)),
      h("span", { class: "muted" }, entry.kb + " KB"),
      entry.place === "registry" ? h("span", { class: "badge" }, "ships with a table") : null,
      h("button", { class: "small", onclick: openCapture(entry.path) }, "Open")))));
}

// ---- The byte grid and the Record tab ----

function gridEl(selectable) {
  return h("div", { class: "grid", "data-grid": selectable ? "select" : "view" });
}

function cssColor(name) {
  return getComputedStyle(document.body).getPropertyValue(name).trim() || "#888";
}

function spark(canvas, values) {
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  const shown = values.filter((v) => v !== undefined && v !== null);
  if (shown.length < 2) return;
  const lo = Math.min(...shown);
  const hi = Math.max(...shown);
  if (lo === hi) return;
  ctx.strokeStyle = cssColor("--accent");
  ctx.lineWidth = 2;
  ctx.beginPath();
  shown.forEach((v, k) => {
    const x = k / (shown.length - 1) * canvas.width;
    const y = canvas.height - 2 - (v - lo) / (hi - lo) * (canvas.height - 4);
    if (k) ctx.lineTo(x, y);
    else ctx.moveTo(x, y);
  });
  ctx.stroke();
}

function byteCell(i, selectable) {
  return h("div", { class: "byte", title: "position " + i, onclick: selectable ? () => selectByte(i) : null },
    h("div", { class: "i" }, String(i)), h("div", { class: "h" }), h("div", { class: "d" }),
    h("canvas", { width: 80, height: 32 }));
}

function fillGrid(el) {
  const packets = streamPackets();
  if (!packets.length) {
    if (!el.firstElementChild || !el.firstElementChild.classList.contains("none")) {
      el.replaceChildren(h("p", { class: "muted none" }, "No packets yet."));
    }
    return;
  }
  const selectable = el.dataset.grid === "select";
  const { last, prev, recent, distinct } = gridFigures(packets);
  const first = el.firstElementChild;
  if (el.children.length !== last.length || !first || !first.classList.contains("byte")) {
    el.replaceChildren(...last.map((_, i) => byteCell(i, selectable)));
  }
  [...el.children].forEach((cell, i) => {
    const [, hex, dec, canvas] = cell.children;
    const hexText = last[i].toString(16).padStart(2, "0");
    if (hex.textContent !== hexText) hex.textContent = hexText;
    if (dec.textContent !== String(last[i])) dec.textContent = String(last[i]);
    cell.style.setProperty("--heat", heatOf(distinct[i]));
    cell.classList.toggle("flash", last[i] !== prev[i]);
    cell.classList.toggle("sel", selectable && S.sel.includes(i));
    spark(canvas, recent.map((bytes) => bytes[i]));
  });
}

function streamPicker() {
  const streams = (session() && session().streams) || [];
  if (streams.length < 2) return null;
  const select = h("select", {
    id: "stream-picker",
    onchange: (event) => {
      S.stream = event.target.value;
      // What was found for the old stream reads its bytes: Use would map
      // them onto this one.
      S.sel = [];
      S.series = null;
      S.solve = null;
      render();
    },
  }, streams.map((stream) => h("option", { value: stream.key, selected: stream.key === S.stream },
    (stream.key === "adv" ? "advertisements" : "characteristic " + stream.key) + " (" + stream.packets + ")")));
  return h("div", { class: "row" }, h("span", { class: "muted" }, "Stream"), select);
}

function fillStats(el) {
  const left = S.capture && S.capture.left && S.stream ? S.capture.left[S.stream] || 0 : 0;
  const figures = statsOf(streamPackets(), S.capture ? S.capture.notes.length : 0, left);
  const shown = figures.map(([value, , caveat]) => value + "/" + caveat).join("|");
  if (el.dataset.shown === shown) return;
  el.dataset.shown = shown;
  el.replaceChildren(...figures.map(([value, label, caveat]) => h("div", { class: "stat" },
    h("b", null, value), h("span", null, label), caveat ? h("small", { class: "caveat" }, caveat) : null)));
}

function recordButton(current) {
  if (current.recording) {
    return h("button", {
      class: "danger",
      onclick: guard(async () => {
        await api("/api/record/stop", {});
        await reload();
      }),
    }, "Stop recording");
  }
  return h("button", {
    class: "primary",
    disabled: current.from_file,
    onclick: guard(async () => {
      await api("/api/record/start", {});
      await reload();
    }),
  }, "Record again (a new file)");
}

function notePanel(current) {
  const input = h("input", { class: "fill", id: "note-text", placeholder: "power=150 cadence=82" });
  const save = guard(async () => {
    if (!input.value.trim()) return;
    await api("/api/note", { text: input.value });
    input.value = "";
    toast("Noted");
  });
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") save();
  });
  const keys = fields().map((field) => h("button", {
    class: "small ghost",
    title: field.description || "",
    onclick: () => {
      input.value = (input.value + " " + field.key + "=").replace(/^\s+/, "");
      input.focus();
    },
  }, field.key));
  const notes = ((S.capture && S.capture.notes) || []).slice().reverse();
  return h("section", { class: "panel" },
    h("h2", null, "What the device\u2019s own display shows"),
    h("p", { class: "hint" }, "Only needed for a device no table reads yet. Hold a steady effort until the numbers on the device settle, then type what you read and press Enter. \u201cFind it for me\u201d in the next step works from these. Two or three at clearly different efforts are enough. (For a device that is already read, use Live: it only asks right or wrong.)"),
    h("div", { class: "row" }, input, h("button", { onclick: save, disabled: !current.recording }, "Save note")),
    h("div", { class: "row" }, h("span", { class: "muted" }, "Fields:"), keys),
    notes.length
      ? h("div", { class: "list" }, notes.map((note) => h("div", null, h("span", { class: "muted mono" }, secs(note.t)), " ", String(note.text))))
      : null,
    h("div", { class: "row right" }, h("button", { onclick: () => setTab("map") }, "Next: find the bytes \u2192")));
}

function viewRecord() {
  const current = session();
  if (!current) return needSession("Choose the device to record first.");
  return h("div", null,
    h("section", { class: "panel" },
      h("h2", null, "Record " + current.name),
      h("p", { class: "hint" }, current.from_file
        ? "This is a capture file: it can be read and mapped, not recorded into. Choose the device in Devices to record more."
        : "Use the device as you normally would while this records: change effort, speed, gear, whatever it measures."),
      h("div", { class: "row" }, recordButton(current)),
      h("div", { id: "rec-stats", class: "stats" }),
      current.file ? h("p", { class: "muted mono" }, String(current.file)) : null),
    h("section", { class: "panel" },
      h("h2", null, "What it sends"),
      h("p", { class: "hint" }, "The latest packet, one box per byte. A byte that just changed is red; a blue tint means it changes often; the small line is its recent history."),
      streamPicker(),
      gridEl(false)),
    notePanel(current));
}

// ---- Map ----

function selectByte(i) {
  S.sel = nextSelection(S.sel, i);
  if (S.sel.length === 1) setExpr("u8[" + S.sel[0] + "]");
  else if (S.sel.length === 2) setExpr("u16le[" + S.sel[0] + "]");
  else render();
}

// Shows a reading and fetches its series over the whole capture; a reply
// that comes after the reading changed again is dropped.
async function setExpr(expr) {
  S.expr = expr;
  S.series = null;
  render();
  if (!String(expr).trim()) return;
  let series;
  try {
    series = await api("/api/series", { stream: S.stream, expr });
  } catch (error) {
    series = { error: error && error.message ? error.message : String(error) };
  }
  if (S.expr !== expr) return;
  S.series = series;
  render();
}

const design = () => designOf(session() && session().design);

async function saveDesign(next) {
  S.checked = null;
  await api("/api/table/design", Object.assign({}, next, { stream: S.stream }));
}

// Asks before a Map change replaces a table text the design did not write;
// true when the owner says yes. Closing the dialog any other way is a no.
function confirmRewrite(kind, next) {
  const dialog = $("#dialog");
  const { question } = rewriteTexts(kind, S.yaml, next.mappings);
  return new Promise((resolve) => {
    let answer = false;
    // Enter keeps the text: only a deliberate click replaces it.
    const cancel = h("button", { class: "ghost", onclick: () => dialog.close() }, "Cancel");
    dialog.addEventListener("close", () => resolve(answer), { once: true });
    showDialog(dialog,
      h("h2", null, "Replace the table text?"),
      h("p", { class: "hint", id: "rewrite-question" }, question),
      h("div", { class: "row right" },
        cancel,
        h("button", { class: "danger", onclick: () => { answer = true; dialog.close(); } }, "Replace the text")));
    cancel.focus();
  });
}

// A design change made on the Map step: it rewrites the table text, so a
// text the design did not write is replaced only after the owner agreed.
// True when the change was sent.
async function changeDesign(next) {
  const current = session();
  const kind = current ? draftAtRisk(current, S.yaml, S.yamlDirty) : null;
  if (kind && !(await confirmRewrite(kind, next))) return false;
  await saveDesign(next);
  return true;
}

async function addMapping(field, expr) {
  if (!field) {
    toast("Choose which field this is.", true);
    return;
  }
  const reading = String(expr || "").trim();
  if (!reading) {
    toast("Select a byte or type an expression first.", true);
    return;
  }
  const next = design();
  next.mappings = withMapping(next.mappings, field, reading);
  if (await changeDesign(next)) toast(field + " \u2190 " + reading);
}

function notesFor(key) {
  if (!key || !S.capture) return [];
  return S.capture.notes
    .filter((note) => note.values && Object.hasOwn(note.values, key))
    .map((note) => [note.t, note.values[key]]);
}

function drawChart(canvas, points, markers) {
  const ctx = canvas.getContext("2d");
  const { width, height } = canvas;
  const pad = 46;
  ctx.clearRect(0, 0, width, height);
  ctx.font = "22px system-ui";
  ctx.fillStyle = cssColor("--muted");
  const shown = points.filter((p) => typeof p[1] === "number");
  if (!shown.length) {
    ctx.fillText("Select a byte to see its values here.", pad, height / 2);
    return;
  }
  const f = chartFrame(shown, markers, width, height, pad);
  // The axes and a line at the middle value, so the scale reads at a glance.
  ctx.strokeStyle = cssColor("--line");
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(pad, f.y(f.vhi));
  ctx.lineTo(pad, f.y(f.vlo));
  ctx.lineTo(width - 12, f.y(f.vlo));
  ctx.moveTo(pad, f.y((f.vlo + f.vhi) / 2));
  ctx.lineTo(width - 12, f.y((f.vlo + f.vhi) / 2));
  ctx.moveTo(pad, f.y(f.vhi));
  ctx.lineTo(width - 12, f.y(f.vhi));
  ctx.stroke();
  ctx.fillText(chartLabel(f.vhi), 4, 26);
  ctx.fillText(chartLabel(f.vlo), 4, height - 30);
  ctx.fillText(chartLabel((f.vlo + f.vhi) / 2), 4, f.y((f.vlo + f.vhi) / 2) + 8);
  ctx.fillText(secs(f.t0), pad, height - 4);
  // The end time ends at the edge, however many digits its minutes take.
  ctx.textAlign = "right";
  ctx.fillText(secs(f.t1), width - 4, height - 4);
  ctx.strokeStyle = cssColor("--accent");
  ctx.lineWidth = 2.5;
  ctx.beginPath();
  shown.forEach(([t, v], k) => {
    if (k) ctx.lineTo(f.x(t), f.y(v));
    else ctx.moveTo(f.x(t), f.y(v));
  });
  ctx.stroke();
  ctx.fillStyle = cssColor("--bad");
  for (const [t, v] of markers) {
    ctx.beginPath();
    ctx.arc(f.x(t), f.y(v), 9, 0, 2 * Math.PI);
    ctx.fill();
  }
}

function fieldSelect() {
  const select = h("select", { id: "field-select" },
    h("option", { value: "" }, "Which field is this?"),
    fields().map((field) => h("option", { value: field.key, selected: field.key === S.field },
      field.name + (field.unit ? " (" + field.unit + ")" : ""))),
    h("option", { value: "+new" }, "+ A new field\u2026"));
  select.value = S.field;
  select.addEventListener("change", () => {
    if (select.value === "+new") {
      select.value = S.field;
      newFieldDialog();
      return;
    }
    S.field = select.value;
    render();
  });
  return select;
}

function pickPanel() {
  const base = baseOf(S.expr);
  const readers = readersFor(S.sel).map(([label, expr]) => h("button", {
    class: expr === base ? "small primary" : "small",
    onclick: () => setExpr(expr),
  }, label));
  const scales = S.sel.length ? SCALES.map(([label, suffix]) => h("button", {
    class: "small ghost",
    onclick: () => setExpr(scaled(baseOf(S.expr), suffix)),
  }, label)) : [];
  const reading = h("input", {
    id: "reading",
    class: "fill mono",
    value: S.expr,
    placeholder: "u16le[4] / 10",
    onchange: (event) => setExpr(event.target.value),
  });
  const field = fieldOf(S.field);
  let series = null;
  if (S.series && S.series.error) series = h("p", { class: "problem" }, S.series.error);
  else if (S.series) series = h("p", { class: "muted", id: "series-line" }, seriesText(S.series));
  const chart = h("canvas", { class: "chart", id: "chart", width: 1200, height: 380 });
  drawChart(chart, (S.series && S.series.points) || [], notesFor(S.field));
  return h("section", { class: "panel" },
    h("h2", null, "Pick the bytes"),
    h("p", { class: "hint" }, "Click a byte, or two neighbours for a two-byte number. The chart shows that reading over the whole capture; the dots are your notes for the chosen field."),
    streamPicker(),
    gridEl(true),
    h("div", { class: "row", id: "readers" }, readers, scales),
    h("label", { for: "reading" }, "Reading (the table language; edit freely)"),
    h("div", { class: "row" }, reading, fieldSelect(),
      h("button", { class: "primary", onclick: guard(() => addMapping(S.field, reading.value)) }, "Add to table")),
    field ? h("p", { class: "muted" }, fieldText(field)) : null,
    series,
    chart);
}

function showReading(field, expr) {
  if (fieldOf(field)) S.field = field;
  S.sel = [];
  setExpr(expr);
}

function solvePanel() {
  const find = h("button", {
    class: "primary",
    onclick: guard(async () => {
      S.solve = await api("/api/solve", { stream: S.stream });
      render();
    }),
  }, "Find the bytes from my notes");
  const found = S.solve ? Object.entries(S.solve.fields || {}).map(([key, entry]) => {
    const known = Boolean(fieldOf(key));
    const notes = entry.notes;
    const candidates = entry.candidates || [];
    return h("div", { class: "solve-field", "data-key": key },
      h("h3", null, key + " \u00b7 " + notes + " note" + (notes > 1 ? "s" : "") + (known ? "" : " \u00b7 not a registry field")),
      candidates.length
        ? candidates.map((c) => h("div", { class: "row candidate" },
          h("span", { class: "mono fill" }, c.expr),
          h("span", { class: c.fits === c.notes ? "badge good" : "badge" }, c.fits + " of " + c.notes),
          h("span", { class: "muted" }, "\u00b1" + Number(c.mean_error).toFixed(1)),
          h("button", { class: "small", onclick: () => showReading(key, c.expr) }, "Show"),
          known ? h("button", { class: "small primary", onclick: guard(() => addMapping(key, c.expr)) }, "Use") : null))
        : h("p", { class: "muted" }, "No reading of the packets gives these values."));
  }) : [];
  return h("section", { class: "panel", id: "solve" },
    h("h2", null, "Find it for me"),
    h("p", { class: "hint" }, "Tries every position, width and scale against the values you noted, best fit first."),
    find,
    found);
}

const DESIGN_TEXTS = [
  ["name", "Device name", null, false],
  ["id", "Table id (file name)", "made from the name", false],
  ["only_when", "Only read packets when\u2026 (optional)", "u8[2] == 0", true],
  ["instance_expr", "What tells two of these apart (optional)", "u8[3]", true],
  ["instance_label", "Called", "bike", false],
  ["stale_after_ms", "Silent after (ms)", "3000", false],
  ["provenance", "Where this knowledge comes from", "My own capture, compared with the device\u2019s display.", false],
  ["verified_on", "Device and firmware checked on", null, false],
];

function designField(current, d, [key, label, placeholder, mono]) {
  const input = h("input", {
    id: "design-" + key,
    class: mono ? "wide mono" : "wide",
    value: String(d[key]),
    placeholder: placeholder === null ? current.name : placeholder,
    onchange: guard(async (event) => {
      const next = design();
      next[key] = key === "stale_after_ms" ? staleAfter(event.target.value) : event.target.value;
      // A change not made shows what the design still holds.
      if (!(await changeDesign(next))) event.target.value = String(design()[key]);
    }),
  });
  return h("div", { class: key === "instance_label" ? "narrow" : "fill" }, h("label", { for: "design-" + key }, label), input);
}

function soFarPanel(current) {
  const d = design();
  const risk = draftAtRisk(current, S.yaml, S.yamlDirty);
  const texts = DESIGN_TEXTS.map((entry) => designField(current, d, entry));
  const [name, id, onlyWhen, instanceExpr, instanceLabel, ...rest] = texts;
  return h("section", { class: "panel", id: "so-far" },
    h("h2", null, "The table so far"),
    risk ? h("p", { class: "problem", id: "rewrite-warning" }, rewriteTexts(risk, S.yaml, d.mappings).warning) : null,
    d.mappings.length
      ? h("div", { class: "list", id: "mappings" }, d.mappings.map((m) => h("div", { class: "row" },
        h("b", null, m.field), h("span", { class: "mono fill" }, "\u2190 " + m.expr),
        h("button", { class: "small ghost", onclick: () => showReading(m.field, m.expr) }, "Show"),
        h("button", {
          class: "small ghost",
          onclick: guard(() => {
            const next = design();
            next.mappings = next.mappings.filter((other) => other.field !== m.field);
            return changeDesign(next);
          }),
        }, "Remove"))))
      : h("p", { class: "muted" }, "Nothing mapped yet."),
    h("div", { class: "form" }, name, id, onlyWhen, h("div", { class: "row" }, instanceExpr, instanceLabel), ...rest),
    h("div", { class: "row" },
      h("button", { onclick: () => setTab("live") }, "Next: watch it live \u2192"),
      h("button", { class: "ghost", onclick: () => setTab("save") }, "Check and save \u2192")));
}

function viewMap() {
  const current = session();
  if (!current) return needSession("Choose a device or open a capture first.");
  return h("div", { class: "cols" },
    h("div", null, pickPanel()),
    h("div", null, solvePanel(), soFarPanel(current)));
}

function newFieldDialog() {
  const dialog = $("#dialog");
  const input = (id, attrs) => h("input", Object.assign({ id, class: "wide" }, attrs));
  const choice = (id, options, preset) => h("select", { id, class: "wide" },
    options.map(([value, label]) => h("option", { value, selected: value === preset }, label)));
  const inputs = {
    key: input("nf-key", { placeholder: "body_temperature" }),
    name: input("nf-name", { placeholder: "Body temperature" }),
    unit: input("nf-unit", { placeholder: "\u00b0C" }),
    type: choice("nf-type", [["int", "whole number"], ["decimal", "decimal"]], "int"),
    decimals: input("nf-decimals", { type: "number", min: 1, max: 4, value: "1" }),
    min: input("nf-min", { type: "number", value: "0" }),
    max: input("nf-max", { type: "number", value: "100" }),
    kind: choice("nf-kind", [["instantaneous", "the value right now"], ["cumulative", "a running total"],
      ["event", "one thing that happened"], ["state", "a setting or state"]], "instantaneous"),
    description: input("nf-description", { placeholder: "Core body temperature right now, in degrees Celsius." }),
  };
  const labels = {
    key: "Key (lower case, _)", name: "Name", unit: "Unit", type: "Number", decimals: "Decimals",
    min: "Lowest plausible", max: "Highest plausible", kind: "Kind", description: "What it means, in a sentence",
  };
  const similarBox = h("div", { id: "nf-similar" });
  const submit = guard(async (confirmNew) => {
    const form = {};
    for (const [key, el] of Object.entries(inputs)) form[key] = el.value;
    const reply = await api("/api/field", fieldBody(form, confirmNew));
    if (reply.similar) {
      similarBox.replaceChildren(
        h("p", { class: "problem" }, "Fields like this already exist. Use one of them if it means the same thing:"),
        h("div", { class: "list" }, reply.similar.map((field) => h("div", { class: "row" },
          h("b", null, field.key),
          h("span", { class: "muted fill" }, field.name + " " + (field.unit ? "(" + field.unit + ")" : "") + " \u2014 " + (field.description || "")),
          h("button", {
            class: "small",
            onclick: () => {
              S.field = field.key;
              dialog.close();
              render();
            },
          }, "Use this")))),
        h("button", { onclick: () => submit(true) }, "Mine is different: add it"));
      return;
    }
    dialog.close();
    await loadState();
    S.field = reply.key;
    toast("Field " + reply.key + " added to registry/fields (experimental)");
    render();
  });
  showDialog(dialog,
    h("h2", null, "A new field"),
    h("p", { class: "hint" }, "Only for a measurement the registry has no field for. It starts as experimental."),
    h("div", { class: "form two" }, Object.entries(inputs).map(([key, el]) =>
      h("div", { class: key === "description" ? "span" : null }, h("label", { for: el.id }, labels[key]), el))),
    similarBox,
    h("div", { class: "row right" },
      h("button", { class: "ghost", onclick: () => dialog.close() }, "Cancel"),
      h("button", { class: "primary", onclick: () => submit(false) }, "Add field")));
  inputs.key.focus();
}

// ---- Save ----

// Checks the editor's text. Only a text that compiled became the session's
// draft: clearing the edit mark after one that did not would let the next
// state read put the old draft over the person's edits.
async function runCheck() {
  const yaml = S.yaml;
  const reply = await api("/api/table/check", { yaml });
  S.checked = Object.assign({}, reply, { yaml });
  if (reply.compiled === true && S.yaml === yaml) S.yamlDirty = false;
  await loadState();
  render();
}

// Why Save cannot be pressed, beside it; null when it can.
function saveHint(checked, yaml, recording) {
  if (!canSave(checked, yaml, false)) return "  after a check that passes";
  return recording ? "Stop the recording to save." : null;
}

function refreshSaveButton() {
  const button = $("#save-button");
  if (!button) return;
  const current = session();
  const recording = Boolean(current && current.recording);
  button.disabled = !canSave(S.checked, S.yaml, recording);
  const after = $("#save-after");
  if (!after) return;
  const hint = saveHint(S.checked, S.yaml, recording);
  after.hidden = hint === null;
  if (hint !== null && after.textContent !== hint) after.textContent = hint;
}

async function saveTable(overwrite) {
  S.saved = await api("/api/save", { yaml: S.yaml, overwrite });
  await loadState();
  render();
}

function checkPanel() {
  const checked = S.checked;
  let body;
  if (!checked) {
    body = [h("p", { class: "muted" }, "Not checked yet.")];
  } else {
    const badge = checked.ok
      ? h("span", { class: "badge good" }, "passes")
      : h("span", { class: "badge bad" }, checked.compiled === false ? "does not compile" : "does not pass");
    body = [
      h("p", { id: "check-result" }, badge, " ", h("span", { class: "muted" }, checked.summary || "")),
      ...(checked.problems || []).map((problem) => h("p", { class: "problem" }, String(problem))),
      ...Object.entries(checked.series || {}).map(([key, points]) => {
        const last = points.length ? points[points.length - 1][1] : null;
        const canvas = h("canvas", { class: "mini", width: 900, height: 120, "data-key": key });
        drawMini(canvas, points, notesFor(key));
        return h("div", { class: "check-series" },
          h("div", { class: "row" }, h("b", null, key),
            h("span", { class: "muted" }, points.length + " values \u00b7 last " + (last === null || last === undefined ? "\u2013" : String(last)))),
          canvas);
      }),
    ];
  }
  return h("section", { class: "panel", id: "check" },
    h("h2", null, "Check"),
    h("p", { class: "hint" }, "The same judgement the automated checks make: this capture is replayed through the table and compared with your notes and confirmations."),
    body);
}

function savePanel(current) {
  const saved = S.saved;
  let outcome = null;
  if (saved && saved.ok) {
    outcome = [
      h("p", { class: "good" }, "Saved: " + saved.table + " and " + saved.capture),
      h("p", { class: "muted" }, "To propose it for the official registry:"),
      h("pre", { id: "save-next" }, (saved.next || []).join("\n")),
    ];
  } else if (saved) {
    outcome = [
      ...(saved.problems || []).map((problem) => h("p", { class: "problem" }, String(problem))),
      saved.exists ? h("button", { class: "danger", onclick: guard(() => saveTable(true)) }, "Replace the existing table") : null,
    ];
  }
  const hint = saveHint(S.checked, S.yaml, current.recording);
  return h("section", { class: "panel", id: "save" },
    h("h2", null, "Save to the registry"),
    h("p", { class: "hint" }, "Writes the table and this capture into registry/tables and runs the full check. Nothing is committed or pushed."),
    h("div", { class: "row" },
      h("button", {
        id: "save-button",
        class: "primary",
        disabled: !canSave(S.checked, S.yaml, current.recording),
        onclick: guard(() => saveTable(false)),
      }, "Save"),
      h("span", { id: "save-after", class: "muted", hidden: hint === null }, hint || "")),
    outcome);
}

function viewSave() {
  const current = session();
  if (!current) return needSession("Choose a device or open a capture first.");
  const editor = h("textarea", {
    id: "yaml",
    class: "mono",
    spellcheck: "false",
    value: S.yaml,
    oninput: (event) => {
      S.yaml = event.target.value;
      S.yamlDirty = true;
      refreshSaveButton();
    },
  });
  return h("div", { class: "cols" },
    h("div", null, h("section", { class: "panel" },
      h("h2", null, "The table"),
      h("p", { class: "hint" }, "Written from the Map step; you can edit it here. This is the file that goes into the registry."),
      editor,
      h("div", { class: "row" },
        h("button", { class: "primary", onclick: guard(runCheck) }, "Check"),
        h("button", { class: "ghost", onclick: guard(() => saveDesign(design())) }, "Rewrite from the Map step")))),
    h("div", null, checkPanel(), savePanel(current)));
}

function drawMini(canvas, points, markers) {
  const ctx = canvas.getContext("2d");
  const { width, height } = canvas;
  ctx.clearRect(0, 0, width, height);
  const shown = points.filter((p) => typeof p[1] === "number");
  if (shown.length < 2) return;
  // Notes a moment after the last decoded packet still show: the time range
  // reaches over the markers too.
  const t0 = Math.min(shown[0][0], ...markers.map((m) => m[0]));
  const t1 = Math.max(shown[shown.length - 1][0] || 1, ...markers.map((m) => m[0]));
  const span = t1 - t0 || 1;
  const values = shown.concat(markers).map((p) => p[1]);
  let vlo = Math.min(...values);
  let vhi = Math.max(...values);
  if (vlo === vhi) {
    vlo -= 1;
    vhi += 1;
  }
  const x = (t) => (t - t0) / span * width;
  const y = (v) => height - 6 - (v - vlo) / (vhi - vlo) * (height - 12);
  ctx.strokeStyle = cssColor("--accent");
  ctx.lineWidth = 2;
  ctx.beginPath();
  shown.forEach(([t, v], k) => {
    if (k) ctx.lineTo(x(t), y(v));
    else ctx.moveTo(x(t), y(v));
  });
  ctx.stroke();
  ctx.fillStyle = cssColor("--bad");
  for (const [t, v] of markers) {
    ctx.beginPath();
    ctx.arc(x(t), y(v), 6, 0, 2 * Math.PI);
    ctx.fill();
  }
}

// ---- The simple Studio ----

// The device a Connect click waits for, or null.
let connectingId = null;
// Device id to its card while the Connect page is on screen.
let cardEls = new Map();
// What the owner typed on the Check page, kept across the redraws that
// rebuild it; forgotten when the session changes or after it was used.
let typed = { session: null };
// The hold-steady countdown: when it ends (ms since the epoch) and when its
// button is enabled again, or null. Kept outside the page, which may be
// redrawn while it runs.
let holdClock = null;

function typedFor(current) {
  const key = current.file || current.name;
  if (typed.session !== key) typed = { session: key };
  return typed;
}

// An input whose text survives redraws under `key`; `fallback` fills it
// until the owner types.
function keptInput(tag, key, attrs, fallback = "") {
  const store = typed;
  const el = h(tag, Object.assign({ id: "typed-" + key }, attrs, { value: Object.hasOwn(store, key) ? store[key] : fallback }));
  el.addEventListener("input", () => { store[key] = el.value; });
  return el;
}

function forgetTyped(...keys) {
  for (const key of keys) delete typed[key];
}

function sentCodes() {
  try {
    const value = JSON.parse(localStorage.getItem("ivra-sent") || "{}");
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

function rememberSent(file, code) {
  try {
    localStorage.setItem("ivra-sent", JSON.stringify(Object.assign(sentCodes(), { [file]: code })));
  } catch {
    // Without local storage the page still sends; it shows no Sent marks.
  }
}

// The file a studio file route gives, as a Blob: a day-long recording is
// sent on without the page ever holding it as text. A refusal throws its
// sentence, so that an error reply is never taken for a recording.
async function studioFile(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) {
    let value = {};
    try {
      value = await response.json();
    } catch {
      // The status says enough.
    }
    throw new Error(value && typeof value.error === "string" && value.error ? value.error : "HTTP " + response.status);
  }
  return response.blob();
}

// Posts `body` (its recording a Blob) to the submission endpoint; its
// code, or a throw with the endpoint's sentence. Nothing of the owner's
// (cookies, credentials) goes along. An endpoint that cannot be reached at all gives no sentence of its
// own, and the web view's words for that ("Failed to fetch") tell the owner
// nothing: that failure says what to check instead.
async function submit(body) {
  const payload = await jsonBlob(body);
  let response;
  try {
    response = await fetch(SUBMIT, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: payload,
      credentials: "omit",
      cache: "no-store",
    });
  } catch {
    throw new Error(SEND_FAILED);
  }
  let value;
  try {
    value = await response.json();
  } catch {
    value = {};
  }
  const result = submissionResult(response.ok, value);
  if (result.error) throw new Error(result.error);
  return result.code;
}

// Where a send goes when the page was told to send elsewhere, beside its
// Send button; nothing for the project's own endpoint.
function sendsElsewhere() {
  const host = foreignHost(SUBMIT, SUBMIT_ADDRESS, location.href);
  return host ? h("span", { class: "problem sends-to" }, "Sends to " + host + ", not to Ivra") : null;
}

function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(text).catch(() => copyBySelection(text));
  }
  return copyBySelection(text);
}

// Older web views refuse the clipboard: a hidden, selected text area.
function copyBySelection(text) {
  const area = h("textarea", { class: "offscreen", readonly: true }, text);
  document.body.append(area);
  area.select();
  const copied = document.execCommand("copy");
  area.remove();
  return copied ? Promise.resolve() : Promise.reject(new Error("Select the text and copy it"));
}

function copyButton(text) {
  const button = h("button", { class: "copy", title: "Copy " + text, "aria-label": "Copy " + text });
  button.addEventListener("click", guard(async (event) => {
    event.stopPropagation();
    event.preventDefault();
    await copyText(text);
    button.classList.add("done");
    setTimeout(() => button.classList.remove("done"), 1500);
    toast("Copied " + text);
  }));
  return button;
}

// The three step pills; each item is [number, label, attributes], a button
// when it has a click.
function stepPills(items) {
  return h("div", { class: "steps" }, items.map(([n, label, attrs]) =>
    h(attrs && attrs.onclick ? "button" : "span", attrs, h("b", null, String(n)), " " + label)));
}

function chooseAnother() {
  S.sent = null;
  simpleView = "connect";
  render();
}

function backToDevice() {
  simpleView = "check";
  render();
}

const disconnect = guard(async () => {
  await api("/api/session", {});
  S.sent = null;
  simpleView = "connect";
  await reload();
  toast("Disconnected.");
});

// Connect on a card: chooses the device and records it. The studio ends a
// session it had first; for the device already chosen it only starts
// recording again when stopped.
function connectDevice(id) {
  return guard(async () => {
    S.sent = null;
    simpleView = "check";
    connectingId = id;
    renderDeviceCards();
    try {
      const current = session();
      if (!current || current.device_id !== id) {
        await api("/api/session", { device_id: id });
        await api("/api/record/start", {});
      } else if (!current.recording) {
        await api("/api/record/start", {});
      }
    } finally {
      connectingId = null;
      renderDeviceCards();
    }
    await reload();
  });
}

function viewSimple() {
  const current = session();
  if (simpleView === "recordings") return viewMyRecordings();
  if (S.sent) return viewSent();
  if (!current || current.from_file || simpleView === "connect") return viewConnect(current && !current.from_file ? current : null);
  return viewCheck(current);
}

function viewConnect(current) {
  cardEls = new Map();
  const toggle = h("button", {
    id: "cards-toggle",
    class: "linkish",
    hidden: true,
    onclick: () => {
      showOthers = !showOthers;
      renderDeviceCards();
    },
  });
  const view = h("div", { class: "simple-page" },
    stepPills([
      [1, "Connect", { class: "on" }],
      current
        ? [2, "Check your numbers", { class: "done", title: "Back to " + current.name, onclick: backToDevice }]
        : [2, "Check your numbers", null],
      [3, "Send", null],
    ]),
    current
      ? h("p", { class: "connected-note" }, "Connected to ", h("b", null, current.name), ". ",
        h("button", { class: "linkish", onclick: backToDevice }, "Back to its numbers"), " \u00b7 ",
        h("button", { class: "linkish", onclick: disconnect }, "Disconnect"))
      : null,
    h("h2", null, "Connect your Bluetooth device"),
    h("p", { class: "lead" }, "Wake it up first: pedal, press a button, or put the strap on. It appears here within a few seconds."),
    h("div", { class: "cards", id: "cards-readable" }),
    h("div", { id: "cards-maybe-block", hidden: true },
      h("h3", null, "Looks like a fitness device"),
      h("p", { class: "muted" }, "Ivra can't read these yet. Connect yours anyway and send it to us: that is how it gets added."),
      h("div", { class: "cards", id: "cards-maybe" })),
    h("p", null, toggle),
    h("div", { class: "cards", id: "cards-others" }),
    h("p", { id: "cards-empty", class: "empty-note" }));
  queueMicrotask(renderDeviceCards);
  return view;
}

// The id of the device being recorded, the one that is connected now (or
// whose adverts are being recorded); null otherwise. The session's device
// that is not recorded is a device like any other: Connect records it again.
function recordedDevice() {
  const current = session();
  return current && current.device_id && current.recording ? current.device_id : null;
}

function deviceCard(id) {
  const name = h("div", { class: "name" });
  const line = h("div", { class: "muted" });
  const connect = connectDevice(id);
  // The card of the device being recorded only goes back to its numbers.
  const onclick = () => recordedDevice() === id ? backToDevice() : connect();
  const button = h("button", { class: "connect", onclick });
  return { el: h("div", { class: "device-card" }, name, line, button), name, line, button };
}

function fillCard(card, device, currentId) {
  const current = currentId !== null && device.device_id === currentId;
  const quiet = Number(device.silent_s) > DEVICE_QUIET_S;
  setText(card.name, device.name ? String(device.name) : "A device with no name", "name");
  setText(card.line, cardLine(device, current), "muted");
  const cls = "device-card" + (current ? " current" : quiet ? " quiet" : "");
  if (card.el.className !== cls) card.el.className = cls;
  const busy = connectingId === device.device_id;
  setText(card.button, busy ? "Connecting\u2026" : current ? "Show its numbers" : "Connect", busy ? "connect busy" : "connect");
  if (card.button.disabled !== busy) card.button.disabled = busy;
}

function renderDeviceCards() {
  const boxes = { readable: $("#cards-readable"), maybe: $("#cards-maybe"), others: $("#cards-others") };
  if (!boxes.readable) return;
  const currentId = recordedDevice();
  // The current device is not lifted into "readable" here: its card is
  // marked as the current one where it stands.
  const grouped = S.devices.map((device) => [device, deviceGroup(device, null)]);
  const counts = { readable: 0, maybe: 0, others: 0 };
  for (const [, group] of grouped) counts[group]++;
  placeInGroups(grouped, boxes, {}, cardEls, deviceCard, (card, device) => fillCard(card, device, currentId));
  $("#cards-maybe-block").hidden = counts.maybe === 0;
  boxes.others.hidden = !showOthers;
  const toggle = $("#cards-toggle");
  toggle.hidden = counts.others === 0;
  setOthersToggle(toggle, counts.others);
  const empty = $("#cards-empty");
  const searching = !String(S.radio).startsWith("error") && S.radio !== "off";
  if (counts.readable + counts.maybe > 0) setText(empty, "", "empty-note");
  else setText(empty, cardsEmptyText(S.radio), searching ? "empty-note searching" : "empty-note");
  empty.hidden = counts.readable + counts.maybe > 0;
}

function deviceInfo() {
  return deviceInfoOf(S.capture ? S.capture.io : []);
}

// Draws the hold-steady button from the countdown clock.
function showHoldClock() {
  const button = $("#hold-start");
  if (!button) return;
  const now = Date.now();
  if (!holdClock) {
    setText(button, "Start 20 seconds", "primary");
    button.disabled = false;
  } else if (now < holdClock.ends) {
    setText(button, "Hold it\u2026 " + Math.ceil((holdClock.ends - now) / 1000) + " s", "primary");
    button.disabled = true;
  } else if (now < holdClock.ends + 4000) {
    setText(button, "Now: what does the display show?", "primary");
    button.disabled = true;
  } else {
    setText(button, "Start 20 seconds again", "primary");
    button.disabled = false;
  }
}

function startHolding() {
  const ends = Date.now() + 20000;
  holdClock = { ends };
  showHoldClock();
  const tick = setInterval(() => {
    if (!holdClock || holdClock.ends !== ends) {
      clearInterval(tick);
      return;
    }
    showHoldClock();
    if (Date.now() >= ends && !holdClock.asked) {
      holdClock.asked = true;
      const first = $("#hold-rows input");
      if (first) first.focus();
    }
    if (Date.now() >= ends + 4000) clearInterval(tick);
  }, 250);
}

function holdSteady(current, open) {
  const rows = [0, 1, 2].map((i) => ({
    number: keptInput("input", "number" + i, { type: "text", inputmode: "decimal", placeholder: "150", class: "num-input" }),
    meaning: keptInput("input", "meaning" + i, { class: "fill", placeholder: "watts, rpm, level, km/h, \u2026" }),
  }));
  const save = guard(async () => {
    const text = displayNote(rows.map((row) => ({ number: row.number.value, meaning: row.meaning.value })));
    if (text === null) throw new Error("Type at least one number from the display.");
    await api("/api/note", { text });
    for (const [i, row] of rows.entries()) {
      row.number.value = "";
      row.meaning.value = "";
      forgetTyped("number" + i, "meaning" + i);
    }
    toast("Saved with the time. Hold another value and do it again if you can.");
  });
  const button = h("button", { id: "hold-start", class: "primary", onclick: startHolding });
  queueMicrotask(showHoldClock);
  // Opened or closed by the owner, it stays so through redraws.
  const store = typed;
  const shown = Object.hasOwn(store, "holdOpen") ? store.holdOpen : open;
  const panel = h("details", { class: "panel hold", open: shown },
    h("summary", null, h("b", null, shown ? "Help us read it: hold a steady value" : "A number missing or wrong? Tell us what your display shows")),
    h("p", { class: "hint" }, "Ride (or row, or run) at a steady effort for about 20 seconds, so the numbers on your device's own display stop moving. Then type what it shows, and what each number means."),
    h("p", null, button),
    h("div", { class: "said", id: "hold-rows" }, rows.map((row) => h("div", { class: "said-row" }, row.number, row.meaning))),
    h("p", null, h("button", { onclick: save, disabled: !current.recording }, "Save these numbers")));
  // The owner's clicks count, not the toggle a drawn-open panel reports.
  panel.firstChild.addEventListener("click", () => { store.holdOpen = !panel.open; });
  return panel;
}

function sendPanel(current) {
  const info = deviceInfo();
  const make = keptInput("input", "make", { class: "fill", placeholder: "e.g. Inspire, Yesoul, Concept2" }, info.make);
  const model = keptInput("input", "model", { class: "fill", placeholder: "e.g. IC2, G1M Plus, BikeErg" }, info.model);
  const comment = keptInput("textarea", "comment", { id: "send-comment", rows: 3, class: "wide", placeholder: "A number that is missing, one that is always 0, the display shows something else, \u2026" });
  const email = keptInput("input", "email", { id: "send-email", type: "email", class: "wide", placeholder: "you@example.com (optional)" });
  const button = h("button", { id: "send-button", class: "connect" }, "Send to Ivra");
  button.addEventListener("click", guard(async () => {
    button.disabled = true;
    button.textContent = "Sending\u2026";
    try {
      await sendFromCheck({ make: make.value.trim(), model: model.value.trim(), comment: comment.value.trim(), email: email.value.trim() });
    } catch (error) {
      button.disabled = false;
      button.textContent = "Send to Ivra";
      throw error;
    }
  }));
  const known = Boolean(S.live.source);
  return h("section", { class: "panel send" },
    h("h2", null, "3 Send it to us"),
    h("label", null, known ? "Which device is it?" : "Which device is it? Ivra doesn't know it yet, so this helps us most"),
    h("div", { class: "row" },
      h("label", { class: "fill" }, h("span", { class: "muted" }, "Make"), make),
      h("label", { class: "fill" }, h("span", { class: "muted" }, "Model"), model)),
    info.make || info.model
      ? h("p", { class: "small-print" }, "Filled in from what the device says about itself: correct it if it is wrong.")
      : null,
    h("label", { for: "send-comment" }, "Anything missing or wrong? Tell us"),
    comment,
    h("label", { for: "send-email" }, "Your email, only if you want us to reply"),
    email,
    h("p", { class: "small-print" }, "We receive what your device sent while it was connected, your answers above, your comment and your email if you give one. A recording can include your heart rate. It is kept privately for 90 days, read only by the people who maintain Ivra, and used only to add or fix your device."),
    h("div", { class: "row" }, button, sendsElsewhere()));
}

// Send from the Check page: the owner's words go into the recording while
// it still runs, then it is stopped, read and posted.
async function sendFromCheck({ make, model, comment, email }) {
  const before = session();
  if (comment) await api("/api/note", { text: "COMMENT: " + comment }).catch(() => {});
  if (make || model) await api("/api/note", { text: "DEVICE: make=" + make + " model=" + model }).catch(() => {});
  if (before.recording) await api("/api/record/stop", {});
  await loadState();
  const current = session() || before;
  const recording = await studioFile("/api/capture/file");
  const code = await submit(submissionBody({
    recording,
    comment,
    email,
    make,
    model,
    version: S.state.version,
    device: current.name,
    readAs: S.live.source ? S.live.source.name : "nothing reads it yet",
  }));
  S.sent = { code, name: sentName(make, model, current.name), works: worksOf(S.capture ? S.capture.confirms : []) };
  if (current.file) rememberSent(fileOf(current.file), code);
  typed = { session: null };
  await reload();
}

function viewCheck(current) {
  typedFor(current);
  const view = h("div", { class: "simple-page" },
    stepPills([
      [1, "Connect", { class: "done", title: "Choose a different device", onclick: chooseAnother }],
      [2, "Check your numbers", { class: "on" }],
      [3, "Send", { class: "next", onclick: () => $(".panel.send").scrollIntoView({ behavior: "smooth", block: "start" }) }],
    ]),
    h("div", { class: "row" },
      h("h2", { class: "fill" }, current.name),
      h("button", { class: "linkish", onclick: chooseAnother }, "Choose another device"),
      h("button", { class: "small disconnect", onclick: disconnect }, "Disconnect")),
    h("p", { class: "lead" }, "Use your device normally and compare with its own display. For each number: does it look right? They move, so close is right."),
    h("div", { id: "live-status", class: "live-status" }),
    h("div", { id: "tiles" }),
    holdSteady(current, !S.live.source),
    sendPanel(current));
  return view;
}

function tellYourApps(device) {
  const text = "My " + device + " works with Ivra: I checked its numbers in Ivra Studio. Could your app read it through Ivra? " + SITE;
  const copy = async () => {
    try {
      await copyText(text);
      toast("Copied");
    } catch {
      toast("Select the text and copy it", true);
    }
  };
  return h("section", { class: "panel tell" },
    h("h2", null, "\u2713 Your device works with Ivra"),
    h("p", null, "Apps that use Ivra can read it (a device new to Ivra reaches them with their next update of the library). If an app you use doesn't read your device, tell them. You can send this:"),
    h("pre", { class: "tell-text" }, text),
    h("button", { class: "small", onclick: copy }, "Copy"));
}

function viewSent() {
  const { code, name, works } = S.sent;
  return h("div", { class: "simple-page" },
    stepPills([[1, "Connect", { class: "done" }], [2, "Check your numbers", { class: "done" }], [3, "Send", { class: "done" }]]),
    h("section", { class: "panel" },
      h("h2", null, "Thank you"),
      h("p", { class: "lead" }, "Your recording is with us. Its code is"),
      h("div", { class: "code-row" }, h("span", { class: "code mono" }, code), copyButton(code)),
      h("p", null, "Keep the code: it is how we find your recording. If you want to follow along, ",
        h("a", { href: issueLink(ISSUE_FORM, code, name), target: "_blank", rel: "noopener noreferrer" }, "open an issue on GitHub"),
        " with the code in it. Someone (or an AI assistant) can now work out your device from what it sent, and you get it in a later version of Ivra Studio.")),
    works ? tellYourApps(name) : null,
    h("div", { class: "row" },
      h("button", { class: "primary", onclick: chooseAnother }, "Connect another device"),
      h("button", { class: "linkish", onclick: showRecordings }, "See my recordings")));
}

// Sends a recording from My recordings. It is fetched by its file name and
// the session is left alone: a device session's design and draft stay.
async function sendRecording(entry, button) {
  const current = session();
  if (current && current.recording) {
    toast("Disconnect your device first: a recording is still running.", true);
    return;
  }
  const name = recordingName(entry);
  button.disabled = true;
  button.textContent = "Sending\u2026";
  try {
    const recording = await studioFile("/api/captures/download?name=" + encodeURIComponent(name));
    const code = await submit(submissionBody({
      recording,
      comment: "",
      email: "",
      version: S.state.version,
      device: entry.device || describeRecording(name).device,
      readAs: "sent later from My recordings",
    }));
    rememberSent(name, code);
    toast("Sent. Its code is " + code);
  } catch (error) {
    button.disabled = false;
    button.textContent = "Send";
    await reload().catch(() => {});
    throw error;
  }
  await reload();
}

function recordingRow(entry, codes) {
  const name = recordingName(entry);
  const described = describeRecording(name);
  const details = [described.when, entry.kb ? entry.kb + " KB" : ""].filter(Boolean).join(" \u00b7 ");
  const code = Object.hasOwn(codes, name) ? String(codes[name]) : null;
  const send = code ? null : h("button", { class: "small" }, "Send");
  if (send) send.addEventListener("click", guard(() => sendRecording(entry, send)));
  return h("div", { class: "rec-row" },
    h("div", { class: "rec-what" },
      h("b", null, entry.device || described.device),
      details ? h("div", { class: "muted" }, details) : null),
    h("div", { class: "rec-actions" },
      h("a", {
        class: "btn small",
        href: "/api/captures/download?name=" + encodeURIComponent(name),
        download: name,
        onclick: () => toast("Saved to your Downloads folder"),
      }, "Download"),
      code ? h("span", { class: "rec-sent" }, "\u2713 Sent \u00b7 ", h("span", { class: "mono" }, code), copyButton(code)) : send,
      send ? sendsElsewhere() : null));
}

function viewMyRecordings() {
  const current = session();
  const entries = (S.captures || []).filter((entry) => entry && entry.place === "captures");
  const codes = sentCodes();
  return h("div", { class: "simple-page" },
    h("section", { class: "panel" },
      h("div", { class: "row" },
        h("h2", { class: "fill" }, "My recordings"),
        current && !current.from_file
          ? h("button", { class: "linkish", onclick: backToDevice }, "Back to my device")
          : h("button", { class: "linkish", onclick: chooseAnother }, "Connect a device")),
      h("p", { class: "lead" }, "Every time you connect a device, what it sends is saved on this computer. Send any of them to us, if you did not already."),
      entries.length
        ? h("div", { class: "rec-list" }, entries.map((entry) => recordingRow(entry, codes)))
        : h("p", { class: "muted" }, "Nothing yet. Connect a device and it appears here.")));
}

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
  RELEASES = querySetting(location.search, "updates", MANIFEST_ADDRESS);
  SUBMIT = querySetting(location.search, "submit", SUBMIT_ADDRESS);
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
    DEVICE_QUIET_S, readsAs, looksLikeFitness, deviceGroup, readAsText, otherThings, noDevicesText,
    nextSelection, readersFor, SCALES, baseOf, scaled, designOf, withMapping, staleAfter, seriesText, fieldText,
    fieldBody, draftAtRisk, tableIdOf, rewriteTexts, chartLabel, chartFrame, heatOf, gridFigures, statsOf, packetsLeftOut, canSave, saveHint,
    SAID_FIELD, fieldFromWords, displayNumber, displayNote, fileOf, recordingName, describeRecording, deviceInfoOf,
    sentName, worksOf, submissionBody, SEND_FAILED, submissionResult, issueLink, foreignHost, cardLabels, cardLine,
    cardsEmptyText, SUBMIT_ADDRESS, addMissedLines, jsonBlob, capturesFolder,
  };
} else {
  start();
}
