// The five page routes: their types, no-store, HEAD, 405 on POST, and
// bodies equal to the source files byte for byte.
import assert from "node:assert/strict";
import { request } from "node:http";
import { after, before, test } from "node:test";
import { folders, readPageFile, startServer } from "./harness.mjs";

const ROUTES = [
  ["/", "index.html", "text/html; charset=utf-8"],
  ["/studio.css", "studio.css", "text/css; charset=utf-8"],
  ["/studio.js", "studio.js", "text/javascript; charset=utf-8"],
  ["/tester.js", "tester.js", "text/javascript; charset=utf-8"],
  ["/api/guide", "guide.md", "text/markdown; charset=utf-8"],
];

let dirs;
let server;
before(async () => {
  dirs = folders();
  server = await startServer(dirs);
});
after(async () => {
  await server.stop();
  dirs.remove();
});

// One raw request, so that HEAD shows exactly what came on the wire.
function raw(method, path) {
  return new Promise((resolve, reject) => {
    const req = request(server.origin + path, { method, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    req.end();
  });
}

test("each page file is served as it is, with its type and no-store", async () => {
  for (const [route, file, type] of ROUTES) {
    const source = readPageFile(file);
    for (const target of [route, route + "?updates=http://u.test/x&submit=1"]) {
      const reply = await raw("GET", target);
      assert.equal(reply.status, 200, target);
      assert.equal(reply.headers["content-type"], type, target);
      assert.equal(reply.headers["cache-control"], "no-store", target);
      assert.equal(reply.headers.etag, undefined, target);
      assert.equal(reply.headers["last-modified"], undefined, target);
      assert.ok(reply.body.equals(source), `${target}: the body differs from src/page/${file}`);
    }
  }
});

test("HEAD answers the headers and the length without a body", async () => {
  for (const [route, file, type] of ROUTES) {
    const reply = await raw("HEAD", route);
    assert.equal(reply.status, 200, route);
    assert.equal(reply.headers["content-type"], type, route);
    assert.equal(reply.headers["cache-control"], "no-store", route);
    assert.equal(Number(reply.headers["content-length"]), readPageFile(file).length, route);
    assert.equal(reply.body.length, 0, route);
  }
});

test("other methods are refused with 405", async () => {
  for (const [route] of ROUTES) {
    for (const method of ["POST", "PUT", "DELETE"]) {
      const reply = await raw(method, route);
      assert.equal(reply.status, 405, `${method} ${route}`);
      assert.match(reply.headers.allow || "", /GET/, `${method} ${route}`);
    }
  }
});

test("the page files are plain UTF-8 text", () => {
  for (const [, file] of ROUTES) {
    const bytes = readPageFile(file);
    assert.doesNotThrow(() => new TextDecoder("utf-8", { fatal: true }).decode(bytes), file);
    assert.ok(!bytes.includes(0), file);
  }
});
