#!/usr/bin/env python3
"""The service's answers against its own OpenAPI description: the service
(with a token, units, one event stream at most) and simulated scales are
started, every route of /openapi.json is called in its success and error
cases, and each answer's status, content type and body must be what the
description says (JSON Schema draft 2020-12, Debian's python3-jsonschema).
Every operation of the description must have been called.

contract_test.py --service PATH --sim PATH
"""
import argparse
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from children import free_port, stop_all, wait_line, wait_port  # noqa: E402

try:
    from jsonschema import Draft202012Validator
except ImportError:
    print("python3-jsonschema is not installed")
    sys.exit(77)

HOST = "127.0.30.10"
STEADY, MOVING, NOBODY = "127.0.30.1", "127.0.30.2", "127.0.30.3"
TOKEN = "contract-token"
OWN = None  # the service's own origin, set in main
AUTH = {"Authorization": "Bearer " + TOKEN}
JSON = {"Content-Type": "application/json"}


class Contract:
    def __init__(self, doc):
        self.doc = doc
        self.called = set()
        self.failures = []
        self.templates = [(re.compile("^" + re.sub(r"\{[^}]+\}", "[^/]+", p) + "$"), p)
                          for p in doc["paths"]]

    def ref(self, node):
        while isinstance(node, dict) and "$ref" in node and node["$ref"].startswith("#/components/responses/"):
            node = self.doc["components"]["responses"][node["$ref"].rsplit("/", 1)[1]]
        return node

    def validate(self, schema, value, what):
        root = {"$schema": "https://json-schema.org/draft/2020-12/schema",
                "components": self.doc["components"], "allOf": [schema]}
        errors = sorted(Draft202012Validator(root).iter_errors(value), key=str)
        if errors:
            self.failures.append(f"{what}: {errors[0].message} (at {list(errors[0].absolute_path)})")

    def check(self, method, path, status, ctype, body, what):
        """One answer against the description."""
        bare = path.split("?")[0]
        template = next((t for r, t in self.templates if r.match(bare)), None)
        if template is None or method.lower() not in self.doc["paths"][template]:
            # A path of no route: 404 and the error every route answers with.
            if status != 404:
                self.failures.append(f"{what}: {method} {bare} is not described")
            self.validate({"$ref": "#/components/schemas/Error"}, json.loads(body), what)
            return
        self.called.add((method.lower(), template))
        responses = self.doc["paths"][template][method.lower()]["responses"]
        answer = self.ref(responses.get(str(status)) or responses.get("default") or {})
        if not answer:
            self.failures.append(f"{what}: status {status} is not described for {method} {template}")
            return
        media = (ctype or "").split(";")[0].strip()
        content = answer.get("content", {})
        if media not in content:
            self.failures.append(f"{what}: {status} {media!r} is not described ({list(content)})")
            return
        schema = content[media].get("schema", {})
        if media == "application/json":
            try:
                value = json.loads(body)
            except ValueError:
                self.failures.append(f"{what}: the body is not JSON: {body[:80]!r}")
                return
            self.validate(schema, value, what)
        elif media == "text/event-stream":
            data = [l[5:].strip() for l in body.split("\n") if l.startswith("data:")]
            if not data:
                self.failures.append(f"{what}: no event")
            for d in data:
                self.validate(schema["x-event-data"], json.loads(d), what + " (event)")


def request(method, path, headers=None, body=None, stream=False):
    """(status, content type, body text); a stream gives its first event."""
    conn = http.client.HTTPConnection(HOST, PORT, timeout=10)
    conn.request(method, path, body=body, headers={"Host": f"{HOST}:{PORT}", **(headers or {})})
    res = conn.getresponse()
    if stream and res.status == 200:
        text = ""
        while "\ndata:" not in text or not text.endswith("\n\n"):
            text += res.fp.readline().decode()
        return res.status, res.getheader("Content-Type"), text, (conn, res)
    text = res.read().decode()
    conn.close()
    return res.status, res.getheader("Content-Type"), text, None


def example(schema):
    """A value a command's body field takes."""
    return "Contract" if schema["type"] == "string" else 1


def main():
    global PORT, OWN
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    ap.add_argument("--sim", required=True)
    args = ap.parse_args()
    procs = []
    work = tempfile.mkdtemp(prefix="rd-contract-")
    try:
        for addr, extra in ((STEADY, ["--weight", "1200", "--tare", "20"]),
                            (MOVING, ["--weight", "300", "--stable", "0"])):
            sim = subprocess.Popen([args.sim, "--tcp", addr, *extra],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            procs.append(sim)
            wait_line(sim, "ready", 10)
            # a line per request: read on, so that it never stalls on a full pipe
            threading.Thread(target=sim.stdout.read, daemon=True).start()
        PORT = free_port(HOST)
        OWN = f"http://{HOST}:{PORT}"
        config = os.path.join(work, "service.json")
        with open(config, "w") as f:
            json.dump({"token": TOKEN, "max_streams": 1, "listen": HOST, "port": PORT,
                       "scales": [{"name": "front", "connection": STEADY, "capacity": 100000,
                                   "units": {"1": {"name": "g", "decimals": 0}}},
                                  {"name": "moving", "connection": MOVING},
                                  {"name": "gone", "connection": NOBODY}]}, f)
        procs.append(subprocess.Popen([args.service, "--config", config, "--poll-rate", "20"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_port(PORT, 20, HOST):
            raise RuntimeError("the service did not listen")
        status, _, text, _ = request("GET", "/openapi.json", AUTH)
        assert status == 200, status
        contract = Contract(json.loads(text))

        def call(what, method, path, headers=None, body=None, want=200):
            status, ctype, text, _ = request(method, path, headers, body)
            if status != want:
                contract.failures.append(f"{what}: status {status}, not {want}: {text[:120]}")
            contract.check(method, path, status, ctype, text, what)
            return text

        # Wait for the scales' first readings (the moving one never settles).
        for _ in range(200):
            scales = json.loads(request("GET", "/scales", AUTH)[2])["scales"]
            states = {s["name"]: s["state"] for s in scales}
            if states["front"] == states["moving"] == "connected":
                break
            time.sleep(0.05)
        cases = [
            ("the description", "GET", "/openapi.json", AUTH, None, 200),
            ("the page", "GET", "/", AUTH, None, 200),
            ("the client script", "GET", "/raroredoziri.js", {}, None, 200),
            ("health", "GET", "/health", AUTH, None, 200),
            ("the figures", "GET", "/metrics", AUTH, None, 200),
            ("the figures for another site", "GET", "/metrics",
             {**AUTH, "Origin": "https://pos.example"}, None, 403),
            ("the scales", "GET", "/scales", AUTH, None, 200),
            ("a reading with units", "GET", "/scales/front/weight", AUTH, None, 200),
            ("a reading of a scale not there", "GET", "/scales/gone/weight", AUTH, None, 200),
            ("a stable reading", "GET", "/scales/front/weight?stable=true&timeout=2000", AUTH, None, 200),
            ("a weight that never settles", "GET", "/scales/moving/weight?stable=true&timeout=300",
             AUTH, None, 408),
            ("a stable reading of a scale not there", "GET", "/scales/gone/weight?stable=true",
             AUTH, None, 503),
            ("a timeout out of range", "GET", "/scales/front/weight?stable=true&timeout=30001",
             AUTH, None, 400),
            ("an unknown scale", "GET", "/scales/nope/weight", AUTH, None, 404),
            ("an unknown path", "GET", "/nope", AUTH, None, 404),
            ("the settings", "GET", "/scales/front/settings", AUTH, None, 200),
            ("no token", "GET", "/scales", {}, None, 401),
            ("the token in the URL", "GET", "/scales?access_token=" + TOKEN, {}, None, 200),
            ("a wrong token", "GET", "/openapi.json", {"Authorization": "Bearer no"}, None, 401),
            ("another site", "GET", "/openapi.json", {**AUTH, "Origin": "https://evil.example"}, None, 403),
            ("another host", "GET", "/scales", {**AUTH, "Host": "evil.example"}, None, 403),
            ("a range check", "POST", "/scales/front/commands/SetTape", {**AUTH, **JSON},
             '{"Tape": 500}', 400),
            ("a body that is no object", "POST", "/scales/front/commands/SetGoods", {**AUTH, **JSON},
             "[1]", 400),
            ("a command not JSON", "POST", "/scales/front/commands/SetGoods",
             {**AUTH, "Content-Type": "text/plain"}, '{"Goods": "x"}', 415),
            ("an unknown command", "POST", "/scales/front/commands/SetNothing", {**AUTH, **JSON},
             "{}", 404),
            ("a body too large", "POST", "/scales/front/commands/SetGoods", {**AUTH, **JSON},
             '{"Goods": "' + "x" * 70000 + '"}', 413),
            ("the allowed sites", "GET", "/allowed-sites", AUTH, None, 200),
            ("a site added", "POST", "/allowed-sites/add", {**AUTH, **JSON},
             '{"origin": "https://pos.example"}', 200),
            ("a site removed", "POST", "/allowed-sites/remove", {**AUTH, **JSON},
             '{"origin": "https://pos.example"}', 200),
            ("a site that is no origin", "POST", "/allowed-sites/add", {**AUTH, **JSON},
             '{"origin": "pos"}', 400),
            ("the sites from another site", "POST", "/allowed-sites/add",
             {**AUTH, **JSON, "Origin": "https://pos.example"}, '{"origin": "https://x.example"}', 403),
        ]
        # Every command of the description, with a value for each field.
        for template, item in contract.doc["paths"].items():
            if template.startswith("/scales/{name}/commands/"):
                name = template.rsplit("/", 1)[1]
                schema = item["post"]["requestBody"]["content"]["application/json"]["schema"]
                fields = contract.doc["components"]["schemas"][schema["$ref"].rsplit("/", 1)[1]]
                body = {k: example(v) for k, v in fields["properties"].items()}
                cases.append((name, "POST", "/scales/front/commands/" + name, {**AUTH, **JSON},
                              json.dumps(body), 200))
        for case in cases:
            call(*case)
        # The event stream, opened with a ticket instead of the token: its
        # first event; a second stream is one too many; a ticket opens once.
        ticket = json.loads(call("a ticket", "POST", "/scales/front/event-ticket",
                                 {**AUTH, **JSON}, "{}"))["ticket"]
        call("a ticket for another scale's stream", "GET", "/scales/moving/events?ticket=" +
             json.loads(call("a ticket", "POST", "/scales/front/event-ticket",
                             {**AUTH, **JSON}))["ticket"], {}, None, 401)
        status, ctype, text, held = request("GET", "/scales/front/events?ticket=" + ticket, {},
                                            stream=True)
        contract.check("GET", "/scales/front/events", status, ctype, text, "the event stream")
        call("one stream too many", "GET", "/scales/front/events", AUTH, None, 503)
        held[1].close()
        held[0].close()
        call("a ticket used twice", "GET", "/scales/front/events?ticket=" + ticket, {}, None, 401)

        described = {(m, p) for p, item in contract.doc["paths"].items()
                     for m in item if m in ("get", "post", "put", "delete", "patch")}
        for m, p in sorted(described - contract.called):
            contract.failures.append(f"not called: {m.upper()} {p}")
        for f in contract.failures:
            print("FAIL", f)
        print(f"{len(cases) + 6} answers, {len(described)} operations, "
              f"{len(contract.failures)} failures")
        return 1 if contract.failures else 0
    finally:
        stop_all(procs)


if __name__ == "__main__":
    sys.exit(main())
