// The Tester: checks a device the way a fitness app sees it. It decodes
// the standard Bluetooth fitness profiles (Fitness Machine, Cycling Power,
// Speed and Cadence, Heart Rate) from the session's packets, compares them,
// words what looks wrong, builds the Fitness Machine control point frames,
// keeps a log and writes a plain-text report. Loaded before studio.js; its
// state always equals a replay of the capture plus the events since.
"use strict";

const Tester = (() => {
  // Wheel circumference in metres, to turn wheel revolutions into speed.
  const WHEEL_M = 2.105;
  const LOG_LIMIT = 3000;

  const CP_REQUESTS = {
    0x00: "Request control",
    0x01: "Reset",
    0x04: "Set resistance",
    0x05: "Set target power",
    0x07: "Start",
    0x08: "Stop / pause",
    0x11: "Set slope",
  };
  const CP_RESULTS = {
    0x01: "success",
    0x02: "not supported",
    0x03: "invalid parameter",
    0x04: "operation failed",
    0x05: "control not permitted",
  };
  const SERVICE_NAMES = {
    "1826": "Fitness Machine (FTMS)",
    "1818": "Cycling Power",
    "1816": "Cycling Speed and Cadence",
    "180d": "Heart Rate",
    "180a": "Device Information",
    "180f": "Battery",
    "1814": "Running Speed and Cadence",
  };
  const CHAR_NAMES = {
    "2ad2": "Indoor Bike Data",
    "2ad9": "Fitness Machine Control Point",
    "2ada": "Fitness Machine Status",
    "2acc": "Fitness Machine Feature",
    "2ad6": "Supported Resistance Range",
    "2ad8": "Supported Power Range",
    "2acd": "Treadmill Data",
    "2ad1": "Rower Data",
    "2ace": "Cross Trainer Data",
    "2ad3": "Training Status",
    "2a63": "Cycling Power Measurement",
    "2a65": "Cycling Power Feature",
    "2a5d": "Sensor Location",
    "2a66": "Cycling Power Control Point",
    "2a64": "Cycling Power Vector",
    "2a5b": "CSC Measurement",
    "2a5c": "CSC Feature",
    "2a37": "Heart Rate Measurement",
    "2a38": "Body Sensor Location",
    "2a19": "Battery Level",
    "2a29": "Manufacturer Name",
    "2a24": "Model Number",
    "2a26": "Firmware Revision",
    "2a27": "Hardware Revision",
    "2a28": "Software Revision",
    "2a25": "Serial Number",
  };
  const PROFILE_OF = { "2ad2": "FTMS", "2a63": "CPS", "2a5b": "CSC", "2a37": "HR" };
  const TEXT_READS = new Set(["2a29", "2a24", "2a26", "2a27", "2a28", "2a25"]);
  // Characteristics that speak only when something happens: silence is normal.
  const EVENT_ONLY = new Set(["2ad9", "2a66", "2ada", "2ad3"]);
  // Data characteristics that a device sends all the time once awake.
  const STREAMING = new Set(["2ad2", "2a63", "2a5b", "2a37", "2acd", "2ad1"]);
  const STANDARD_SERVICES = ["1826", "1818", "1816", "180d"];

  // ---- Bytes ----

  function bytesOf(hex) {
    const bytes = [];
    const text = String(hex || "");
    for (let i = 0; i + 1 < text.length; i += 2) bytes.push(parseInt(text.slice(i, i + 2), 16));
    return bytes;
  }

  function toHex(bytes) {
    return Array.from(bytes, (b) => (b & 0xff).toString(16).padStart(2, "0")).join("");
  }

  const u8 = (b, i) => b[i];
  const u16 = (b, i) => b[i] | (b[i + 1] << 8);
  const s16 = (b, i) => (u16(b, i) << 16) >> 16;
  const u24 = (b, i) => u16(b, i) + b[i + 2] * 65536;
  const u32 = (b, i) => u16(b, i) + u16(b, i + 2) * 65536;
  const le16 = (n) => [n & 0xff, (n >> 8) & 0xff];

  // ---- State ----

  function fresh() {
    return {
      src: { FTMS: {}, CPS: {}, CSC: {}, HR: {} },
      seen: new Map(),
      log: [],
      control: { granted: false, last: "" },
      prev: {},
      ftmsFlags: null,
      compared: 0,
      mismatch: 0,
      zeroPowerSince: null,
      zeroPowerWorst: 0,
      failures: [],
    };
  }

  let st = fresh();

  // Revolutions per minute from a revolution counter and its event time, or
  // null for no new value. A sensor repeats its last event while nothing
  // turns, so the packet time of a sample is kept until the event time
  // moves: "no new event for 3 s" then means 3 s since the last real event,
  // not since the last (repeated) packet.
  function rate(key, revs, eventTime, ticksPerSecond, range, t) {
    const prev = st.prev[key];
    const unchanged = prev !== undefined && prev.eventTime === eventTime;
    st.prev[key] = { revs, eventTime, t: unchanged ? prev.t : t };
    if (prev === undefined) return null;
    const dRevs = (revs - prev.revs + range) % range;
    const dTime = ((eventTime - prev.eventTime + 65536) % 65536) / ticksPerSecond;
    if (dTime === 0) return t - prev.t > 3000 ? 0 : null;
    if (dRevs === 0 || dRevs > 200) return null;
    return (dRevs / dTime) * 60;
  }

  const speedOf = (rpm) => (rpm * WHEEL_M * 60) / 1000;

  // ---- Decoders: each gives the values found, or null ----

  // Indoor Bike Data: flags, then the fields the flags announce in the
  // Fitness Machine Service's order. A field cut short is not read, but the
  // position still moves past it.
  function indoorBike(b) {
    if (b.length < 2) return null;
    const flags = u16(b, 0);
    const out = { flags };
    let pos = 2;
    const field = (present, size, read) => {
      if (!present) return;
      if (read && pos + size <= b.length) read(pos);
      pos += size;
    };
    const bit = (n) => (flags & (1 << n)) !== 0;
    field(!bit(0), 2, (i) => { out.speed = u16(b, i) / 100; });
    field(bit(1), 2);
    field(bit(2), 2, (i) => { out.cadence = u16(b, i) / 2; });
    field(bit(3), 2);
    field(bit(4), 3, (i) => { out.distance = u24(b, i); });
    field(bit(5), 2, (i) => { out.resistance = s16(b, i); });
    field(bit(6), 2, (i) => { out.power = s16(b, i); });
    field(bit(7), 2);
    field(bit(8), 5, (i) => { out.energy = u16(b, i); });
    field(bit(9), 1, (i) => { out.heartRate = u8(b, i); });
    field(bit(10), 1);
    field(bit(11), 2, (i) => { out.elapsed = u16(b, i); });
    return out;
  }

  function cyclingPower(b, t) {
    if (b.length < 4) return null;
    const flags = u16(b, 0);
    const out = { power: s16(b, 2) };
    let pos = 4;
    if (flags & 0x01) pos += 1;
    if (flags & 0x04) pos += 2;
    if (flags & 0x10) {
      if (pos + 6 <= b.length) {
        const rpm = rate("cps-wheel", u32(b, pos), u16(b, pos + 4), 2048, 2 ** 32, t);
        if (rpm !== null) out.speed = speedOf(rpm);
      }
      pos += 6;
    }
    if (flags & 0x20 && pos + 4 <= b.length) {
      const rpm = rate("cps-crank", u16(b, pos), u16(b, pos + 2), 1024, 65536, t);
      if (rpm !== null) out.cadence = Math.round(rpm);
    }
    return out;
  }

  function speedCadence(b, t) {
    if (b.length < 1) return null;
    const flags = b[0];
    const out = {};
    let pos = 1;
    if (flags & 0x01) {
      if (pos + 6 <= b.length) {
        const rpm = rate("csc-wheel", u32(b, pos), u16(b, pos + 4), 1024, 2 ** 32, t);
        if (rpm !== null) out.speed = speedOf(rpm);
      }
      pos += 6;
    }
    if (flags & 0x02 && pos + 4 <= b.length) {
      const rpm = rate("csc-crank", u16(b, pos), u16(b, pos + 2), 1024, 65536, t);
      if (rpm !== null) out.cadence = Math.round(rpm);
    }
    return out;
  }

  function heartRate(b) {
    if (b.length < 2) return null;
    if (b[0] & 0x01) return b.length < 3 ? null : { heartRate: u16(b, 1) };
    return { heartRate: b[1] };
  }

  // What the values mean, as the log and the report word them.
  function valueText(v) {
    const parts = [];
    if (v.power !== undefined) parts.push(v.power + " W");
    if (v.cadence !== undefined) parts.push(v.cadence + " rpm");
    if (v.speed !== undefined) parts.push(v.speed.toFixed(1) + " km/h");
    if (v.heartRate !== undefined) parts.push(v.heartRate + " bpm");
    if (v.resistance !== undefined) parts.push("resistance " + v.resistance);
    return parts.join(" \u00b7 ");
  }

  const hexByte = (n) => n.toString(16);

  function controlResponse(b, t) {
    const request = b[1];
    const result = b[2];
    const text = (CP_REQUESTS[request] || "request 0x" + hexByte(request)) + ": "
      + (CP_RESULTS[result] || "result 0x" + hexByte(result));
    st.control.last = text;
    if (request === 0x00 && result === 0x01) st.control.granted = true;
    if (result !== 0x01) st.failures.push({ t, text });
    return text;
  }

  function pushLog(entry) {
    st.log.push(entry);
    // One at a time with shift, which drops the oldest without moving the
    // rest: a splice moved the whole log for every packet, and a long
    // capture's replay took the better part of a second.
    if (st.log.length > LOG_LIMIT) st.log.shift();
  }

  function comparePower() {
    const ftms = st.src.FTMS;
    const cps = st.src.CPS;
    if (!(ftms.power > 20 && cps.power > 20)) return;
    if (Math.abs(ftms.at - cps.at) >= 1500) return;
    st.compared += 1;
    if (Math.abs(ftms.power - cps.power) > Math.max(10, 0.1 * cps.power)) st.mismatch += 1;
  }

  function trackZeroPower(t) {
    const { FTMS: ftms, CPS: cps, CSC: csc } = st.src;
    const power = ftms.power !== undefined ? ftms.power : cps.power;
    const cadence = [ftms.cadence, cps.cadence, csc.cadence].find((c) => c !== undefined);
    if (power === 0 && cadence > 30) {
      if (st.zeroPowerSince === null) st.zeroPowerSince = t;
      st.zeroPowerWorst = Math.max(st.zeroPowerWorst, t - st.zeroPowerSince);
    } else {
      st.zeroPowerSince = null;
    }
  }

  // ---- Feeding ----

  function onPacket(t, chr, hex, dir = "rx") {
    const c = String(chr).toLowerCase();
    const b = bytesOf(hex);
    let seen = st.seen.get(c);
    if (!seen) {
      seen = { count: 0, first: t, last: t, gap: 0 };
      st.seen.set(c, seen);
    }
    if (dir === "rx") {
      if (seen.count > 0) seen.gap = Math.max(seen.gap, t - seen.last);
      seen.count += 1;
      seen.last = t;
    }

    let text = "";
    const profile = PROFILE_OF[c];
    if (profile) {
      const decode = { FTMS: indoorBike, CPS: cyclingPower, CSC: speedCadence, HR: heartRate }[profile];
      const values = decode(b, t);
      if (values) {
        Object.assign(st.src[profile], values, { at: t });
        if (profile === "FTMS") st.ftmsFlags = values.flags;
        text = valueText(values);
      }
      if (profile === "FTMS" || profile === "CPS") comparePower();
    } else if (c === "2ad9" && b[0] === 0x80 && b.length >= 3) {
      text = controlResponse(b, t);
    } else if (c === "2ada") {
      text = "machine status 0x" + hexByte(b.length ? b[0] : 0);
    } else if (dir === "read" && TEXT_READS.has(c)) {
      text = String.fromCharCode(...b.filter((x) => x >= 32 && x <= 126));
    } else if (c === "2a19" && b.length >= 1) {
      text = b[0] + " % battery";
    }
    trackZeroPower(t);
    pushLog({ t, dir, chr: c, hex: String(hex || ""), text });
  }

  function onTx(event) {
    const c = String(event.chr).toLowerCase();
    const hex = String(event.hex || "");
    const b = bytesOf(hex);
    let text = "";
    if (c === "2ad9" && b.length) {
      const op = b[0];
      text = CP_REQUESTS[op] || "command 0x" + hexByte(op);
      if (op === 0x05 && b.length >= 3) text += " " + s16(b, 1) + " W";
      if (op === 0x11 && b.length >= 5) text += " " + (s16(b, 3) / 100).toFixed(1) + " %";
    }
    if (event.error) {
      text += " \u2014 FAILED: " + event.error;
      st.failures.push({ t: event.t, text });
    }
    pushLog({ t: event.t, dir: "tx", chr: c, hex, text });
  }

  // Resets, then replays a capture as the page holds it: its notifications
  // and its reads and writes in time order, packets first at equal times.
  function rebuild(capture) {
    st = fresh();
    if (!capture) return;
    const items = [];
    for (const [t, stream, hex] of capture.packets || []) {
      if (stream !== "adv") items.push({ t, dir: "rx", chr: stream, hex });
    }
    for (const [t, kind, chr, hex] of capture.io || []) items.push({ t, dir: kind, chr, hex });
    items.sort((a, b) => a.t - b.t);
    for (const item of items) {
      if (item.dir === "write") onTx({ t: item.t, chr: item.chr, hex: item.hex, error: null });
      else onPacket(item.t, item.chr, item.hex, item.dir);
    }
  }

  // ---- Reading the GATT list ----

  function gattOf(header) {
    return header && Array.isArray(header.gatt) ? header.gatt : [];
  }

  function hasChr(gatt, chr) {
    return gatt.some((service) => (service.characteristics || []).some((c) => c.uuid === chr));
  }

  // ---- Findings ----

  function findings(header, connected, now) {
    const gatt = gattOf(header);
    if (!gatt.length) return [];
    const out = [];
    const add = (level, text) => out.push({ level, text });
    const services = new Set(gatt.map((s) => s.uuid));

    const standard = STANDARD_SERVICES.filter((uuid) => services.has(uuid));
    if (!standard.length) {
      add("warn", "No standard fitness service (FTMS, Cycling Power, Speed and Cadence, Heart Rate). An app needs a table (or its own code) to read this device: use Record and Map.");
    } else {
      add("good", "Standard services: " + standard.map((uuid) => SERVICE_NAMES[uuid]).join(", ") + ".");
    }

    if (services.has("1826")) {
      if (!hasChr(gatt, "2ad9")) {
        add("warn", "FTMS without a control point: the machine can be read but not controlled (no ERG mode, no slope).");
      } else if (!st.control.granted && st.log.some((e) => e.dir === "tx")) {
        add("bad", "Control was asked for but not granted" + (st.control.last ? " (" + st.control.last + ")" : "")
          + ". Another app may be controlling the trainer: close it and reconnect.");
      }
      if (st.ftmsFlags !== null) {
        if (!(st.ftmsFlags & 0x40)) {
          add("warn", "The FTMS data has no power in it. Apps reading only FTMS will show no watts"
            + (services.has("1818") ? "; Cycling Power has it." : "."));
        }
        if (!(st.ftmsFlags & 0x04)) {
          const elsewhere = st.src.CPS.cadence !== undefined || st.src.CSC.cadence !== undefined;
          add("warn", "The FTMS data has no cadence in it" + (elsewhere ? "; another service has it." : "."));
        }
      }
    }

    for (const service of gatt) {
      for (const chr of service.characteristics || []) {
        const props = chr.properties || [];
        if (!props.includes("notify") && !props.includes("indicate")) continue;
        if (EVENT_ONLY.has(chr.uuid)) continue;
        const name = CHAR_NAMES[chr.uuid] || chr.uuid;
        const seen = st.seen.get(chr.uuid);
        if (!seen || seen.count === 0) {
          if (now > 10000 && STREAMING.has(chr.uuid)) {
            add("bad", name + ": subscribed, but nothing has arrived. Is the device awake (pedalling, strap on skin)?");
          }
          continue;
        }
        const span = (seen.last - seen.first) / 1000;
        if (span > 10 && seen.count / span < 0.8) {
          add("warn", name + ": only " + (seen.count / span).toFixed(1) + " messages a second (about 1 or more is normal).");
        }
        if (seen.gap > 3500) {
          add("warn", name + ": a gap of " + (seen.gap / 1000).toFixed(1)
            + " s with no data. Apps show a dropout after about 3 s. Usually distance, interference, or a weak battery.");
        }
        if (connected && now - seen.last > 5000) {
          add("bad", name + ": silent for " + Math.round((now - seen.last) / 1000) + " s.");
        }
      }
    }

    if (st.compared > 10 && st.mismatch / st.compared > 0.3) {
      add("warn", "FTMS and Cycling Power disagree on the watts in " + Math.round((st.mismatch / st.compared) * 100)
        + " % of readings (now " + st.src.FTMS.power + " vs " + st.src.CPS.power + " W).");
    }
    if (st.zeroPowerWorst > 10000) {
      add("warn", "Cadence but 0 W for " + Math.round(st.zeroPowerWorst / 1000)
        + " s: the power meter may need waking or calibrating.");
    }
    for (const failure of st.failures.slice(-3)) add("bad", failure.text);
    return out;
  }

  // ---- Control point frames (written to 2ad9) ----

  const commands = {
    requestControl: () => [0x00],
    start: () => [0x07],
    stop: () => [0x08, 0x01],
    pause: () => [0x08, 0x02],
    power: (watts) => [0x05, ...le16(Math.trunc(Number(watts)))],
    resistance: (level) => [0x04, ...le16(Math.trunc(Number(level)))],
    // Wind speed 0, grade in 0.01 %, rolling resistance 0.004, wind resistance 0.51 kg/m.
    slope: (percent) => [0x11, 0x00, 0x00, ...le16(Math.round(Number(percent) * 100)), 0x28, 0x33],
  };

  // ---- Report ----

  const seconds = (t) => (t / 1000).toFixed(1).padStart(8);
  const RULE = "=".repeat(37);

  function report(session, header, now) {
    const lines = [
      "IVRA STUDIO \u2014 DEVICE REPORT",
      "Generated: " + new Date().toISOString(),
      "Device: " + (session && session.name ? session.name : "?"),
      "Recorded: " + Math.round(now / 1000) + " s",
    ];
    const section = (title, body) => lines.push("", RULE, title, RULE, ...body);
    const mark = { good: "[ok]   ", bad: "[FAIL] ", warn: "[note] " };
    section("WHAT WE FOUND", findings(header, false, now).map((f) => mark[f.level] + f.text));

    const services = [];
    for (const service of gattOf(header)) {
      services.push("\u25cf " + (SERVICE_NAMES[service.uuid] || "Unknown service") + "  (" + service.uuid + ")");
      for (const chr of service.characteristics || []) {
        services.push("    - " + chr.uuid + "  " + (CHAR_NAMES[chr.uuid] || "") + "  [" + (chr.properties || []).join(", ") + "]");
      }
    }
    section("SERVICES AND CHARACTERISTICS", services);

    const latest = [];
    for (const key of ["FTMS", "CPS", "CSC", "HR"]) {
      const src = st.src[key];
      if (src.at === undefined) continue;
      latest.push(key + ": " + (valueText(src) || "(no values)"));
    }
    section("LATEST VALUES BY SOURCE", latest);

    const rates = [];
    for (const [chr, seen] of st.seen) {
      const span = Math.max(1, (seen.last - seen.first) / 1000);
      rates.push(chr + " " + (CHAR_NAMES[chr] || "") + ": " + seen.count + " messages, " + (seen.count / span).toFixed(1)
        + "/s, longest gap " + (seen.gap / 1000).toFixed(1) + " s");
    }
    section("DATA RATES", rates);

    const sent = st.log.filter((e) => e.dir === "tx").map((e) => seconds(e.t) + " s  " + e.chr + "  " + e.hex + "  " + e.text);
    section("COMMANDS SENT (TX)", sent.length ? sent : ["(none)"]);
    section("LOG (last 500 lines)", st.log.slice(-500).map((e) => seconds(e.t) + " s  " + logRest(e)));
    return lines.join("\n");
  }

  // A log entry after its time: direction, characteristic, bytes, meaning.
  function logRest(e) {
    return e.dir.toUpperCase().padEnd(4) + " " + e.chr.padEnd(6) + " " + e.hex + (e.text ? "   " + e.text : "");
  }

  // A log entry as the Tester tab shows it.
  function logLine(e) {
    return seconds(e.t) + "  " + logRest(e);
  }

  return {
    onPacket,
    onTx,
    rebuild,
    findings,
    commands,
    report,
    toHex,
    gattOf,
    hasChr,
    logLine,
    get state() { return st; },
    SERVICE_NAMES,
    CHAR_NAMES,
  };
})();

if (typeof module === "object" && module.exports) module.exports = Tester;
