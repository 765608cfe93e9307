// Minimal page script until the full page arrives: shows the radio status
// and every event the studio sends.
"use strict";
(function () {
  const radio = document.getElementById("radio");
  const log = document.getElementById("events");
  fetch("/api/state").then((r) => (r.ok ? r.json() : null)).then((s) => {
    if (s && s.radio) radio.textContent = s.radio;
  }).catch(() => {});
  const events = new EventSource("/api/events");
  events.onmessage = (e) => {
    const event = JSON.parse(e.data);
    if (event.type === "radio") radio.textContent = event.status;
    log.textContent = (e.data + "\n" + log.textContent).slice(0, 20000);
  };
})();
