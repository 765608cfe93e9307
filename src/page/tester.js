// The Tester for the standard Bluetooth fitness profiles comes with the
// full page.
"use strict";
