// The Tester: decodes the standard Bluetooth fitness profiles from the
// session's packets. Its decoders come with the Tester tab; until then the
// module takes what the page hands it (a whole capture to replay, each
// notification, each write) and keeps nothing, so the page can call it.
"use strict";

const Tester = {
  rebuild() {},
  onPacket() {},
  onTx() {},
};
