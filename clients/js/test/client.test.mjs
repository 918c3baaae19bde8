// The client's own logic with a stand-in browser (fetch, EventSource,
// timers): how answers become error kinds, the address space asked for, the
// back-off, and the event stream opened with a ticket, never the token.
import { test } from "node:test";
import assert from "node:assert/strict";

class FakeSource {
  static CLOSED = 2;
  static opened = [];
  constructor(url) { this.url = url; this.readyState = 0; this.handlers = {}; FakeSource.opened.push(this); }
  addEventListener(name, handler) { this.handlers[name] = handler; }
  close() { this.readyState = FakeSource.CLOSED; }
  fail() { this.readyState = FakeSource.CLOSED; return this.onerror(); }
}
globalThis.EventSource = FakeSource;
const requests = [];
let answer = () => ({ status: 200, body: { ticket: "t" + requests.length } });
globalThis.fetch = async (url, init = {}) => {
  requests.push({ url, init });
  const { status, body, down } = answer(url, init);
  if (down) throw new TypeError("Failed to fetch");
  return { ok: status < 300, status, json: async () => body };
};
const timers = [];
globalThis.setTimeout = (fn, ms) => timers.push({ fn, ms });
globalThis.clearTimeout = () => {};
const { default: RaroreDoziri } = await import("../raroredoziri.mjs");
const { kindOf, addressSpace, nextPause } = RaroreDoziri.internals;
const settle = () => new Promise((done) => setImmediate(done));

test("error kinds from the service's answers", () => {
  for (const [status, text, kind] of [
    [401, "missing or wrong token", "token"], [408, "", "timeout"], [503, "", "unavailable"],
    [403, "host not allowed: use localhost", "host"], [403, "origin not allowed", "origin"],
    [400, "Range check error", "http"], [404, "unknown scale", "http"]]) {
    assert.equal(kindOf(status, text), kind, `${status} ${text}`);
  }
});

test("the address space a request asks for", () => {
  for (const [base, space] of [
    ["http://127.0.0.1:8080", "loopback"], ["http://127.9.0.3", "loopback"],
    ["http://localhost:8080", "loopback"], ["http://[::1]:8080", "loopback"],
    ["http://192.168.1.20:8080", "local"], ["http://till.lan", "local"]]) {
    assert.equal(addressSpace(base), space, base);
  }
});

test("the back-off doubles up to 30 s", () => {
  const pauses = [1000];
  while (pauses.length < 8) pauses.push(nextPause(pauses.at(-1)));
  assert.deepEqual(pauses, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
});

test("with a token the stream opens with a fresh single-use ticket", async () => {
  requests.length = 0; FakeSource.opened.length = 0;
  const errors = [];
  const front = RaroreDoziri.scale("front", { base: "http://127.0.0.1:8080", token: "s3cret",
                                              onError: (e) => errors.push(e.kind) });
  await settle();
  assert.equal(requests[0].url, "http://127.0.0.1:8080/scales/front/event-ticket");
  assert.equal(requests[0].init.method, "POST");
  assert.equal(requests[0].init.headers.Authorization, "Bearer s3cret");
  assert.equal(FakeSource.opened[0].url, "http://127.0.0.1:8080/scales/front/events?ticket=t1");
  // The stream is refused (its ticket spent by the browser's own retry): a
  // new ticket, no error shown.
  await FakeSource.opened[0].fail();
  timers.shift().fn();
  await settle();
  assert.equal(FakeSource.opened[1].url, "http://127.0.0.1:8080/scales/front/events?ticket=t2");
  assert.deepEqual(errors, []);
  // The token refused: said once, tried again later.
  answer = () => ({ status: 401, body: { error: "missing or wrong token" } });
  await FakeSource.opened[1].fail();
  timers.shift().fn();
  await settle();
  assert.deepEqual(errors, ["token"]);
  assert.equal(FakeSource.opened.length, 2);
  assert.equal(timers.length, 1, "tried again later");
  front.close();
  assert.ok(FakeSource.opened.every((s) => !s.url.includes("s3cret")), "no token in a URL");
});

test("without a token no ticket; a service down is unreachable, a refused permission said", async () => {
  requests.length = 0; FakeSource.opened.length = 0; timers.length = 0;
  answer = () => ({ down: true });
  const errors = [];
  const back = RaroreDoziri.scale("back", { base: "http://127.0.0.1:8080",
                                            onError: (e) => errors.push(e.kind) });
  await settle();
  assert.equal(requests.length, 0);
  assert.equal(FakeSource.opened[0].url, "http://127.0.0.1:8080/scales/back/events");
  await FakeSource.opened[0].fail();
  assert.deepEqual(errors, ["unreachable"]);
  await assert.rejects(back.command("SetGoods", { Goods: "Milk" }), { kind: "unreachable" });
  // The cashier refused the browser's local network question.
  Object.defineProperty(globalThis, "navigator", { configurable: true, value: { permissions: {
    query: async ({ name }) => ({ state: name === "local-network-access" ? "denied" : "prompt" }) } } });
  await assert.rejects(back.command("SetGoods", { Goods: "Milk" }), { kind: "permission" });
  back.close();
});
