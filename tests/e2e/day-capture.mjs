// A day-long recording for the page tests, shaped like the one the day
// bench writes: a trainer seen through a vendor's 128-bit characteristic.
// Every quarter of a second a 20-byte notification (sequence, flags, power
// u16le[2], cadence u8[4], speed u16le[5], heart rate u8[7], then noise);
// every second an advertisement with 26 bytes of manufacturer data, name
// and signal strength; every minute a note of what the display showed.
// The same `hours` give the same text.
import { openSync, writeSync, closeSync } from "node:fs";

export const DAY_SERVICE = "f3a40001-5c2e-4b7a-9d61-2b8e0c7f4a10";
export const DAY_CHARACTERISTIC = "f3a40002-5c2e-4b7a-9d61-2b8e0c7f4a10";
const NAME = "VT Trainer 5A1B";

// A small deterministic generator (xorshift32): the figures only need to
// move like a ride, not to match the bench's byte for byte.
function randomSource(seed) {
  let x = seed >>> 0;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x;
  };
}

const hex = (bytes) => Buffer.from(bytes).toString("hex");

function header() {
  return JSON.stringify({
    type: "header", format: "ivra-capture", version: 1, tool: "ivra studio 0.2.3", host: "linux",
    started: "2026-05-01T06:00:00Z",
    device: { name: NAME, company_id: "ffff", services: [DAY_SERVICE] },
    gatt: [{
      uuid: DAY_SERVICE,
      characteristics: [
        { uuid: DAY_CHARACTERISTIC, properties: ["notify"] },
        { uuid: DAY_CHARACTERISTIC.replace("f3a40002", "f3a40003"), properties: ["write"] },
      ],
    }],
  });
}

// Writes the recording of `hours` hours to `file`; its size in bytes.
export function writeDayCapture(file, hours = 24) {
  const random = randomSource(20260501);
  const rider = { target: 180, power: 150, cadence: 80, speed: 3000, heartRate: 120 };
  const fd = openSync(file, "w");
  let size = 0;
  let lines = [header()];
  const flush = () => {
    const text = lines.join("\n") + "\n";
    size += writeSync(fd, text);
    lines = [];
  };
  const end = hours * 3_600_000;
  for (let t = 0; t < end; t += 250) {
    // Power drifts towards a target that changes every five minutes; the rest follows it.
    if (t % 300_000 === 0) rider.target = 120 + (random() % 220);
    rider.power = Math.max(0, rider.power + Math.trunc((rider.target - rider.power) / 16) + (random() % 11) - 5);
    rider.cadence = 60 + Math.trunc(rider.power / 8) + (random() % 5);
    rider.speed = 1500 + rider.power * 9 + (random() % 40);
    rider.heartRate = 85 + Math.trunc(rider.power / 4) + (random() % 3);
    const { power, cadence, speed, heartRate } = rider;
    const notification = [t / 250, 0x5c, power, power >> 8, cadence, speed, speed >> 8, heartRate];
    while (notification.length < 20) notification.push(random());
    lines.push(`{"type":"packet","t":${t},"kind":"notify","chr":"${DAY_CHARACTERISTIC}","data":"${hex(notification.map((b) => b & 0xff))}"}`);
    if (t % 1000 === 0) {
      const second = t / 1000;
      const mfr = [0xff, 0xff, 0x01, second, second >> 8, power, power >> 8, cadence];
      while (mfr.length < 26) mfr.push(random());
      const rssi = -50 - (random() % 26);
      lines.push(`{"type":"packet","t":${t + 100},"kind":"adv","name":"${NAME}","rssi":${rssi},"mfr":"${hex(mfr.map((b) => b & 0xff))}"}`);
    }
    // The display is read a little after the packet that shows the figures.
    if (t % 60_000 === 30_000) {
      lines.push(`{"type":"note","t":${t + 125},"text":"DISPLAY power=${power} cadence=${cadence}","values":{"cadence":${cadence},"power":${power}}}`);
    }
    if (lines.length >= 10_000) flush();
  }
  flush();
  closeSync(fd);
  return size;
}
