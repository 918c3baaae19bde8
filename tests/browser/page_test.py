#!/usr/bin/env python3
"""The scale page in headless Chromium: live digits that follow the simulated
weight, one command sent through the form answered with "done", a refused
value showing the error; a web POS page from another local origin (a static
server on 127.0.0.58) using /raroredoziri.js: refused while its origin is
not listed (nothing reaches the scale), working once the origin is added on
the page's "Allowed sites" panel, without a restart or a reload, taking a
stable weight before it sells; the weight state in words and colour, "—"
while the stream is lost, the live weight coming back after the service
restarts, and the page working with a token (/?access_token=...) and a
second scale under zero shown in its configured unit. Then, natively, the
guide's POS page from a *public* https origin (Chromium's local network
access: --ip-address-space-overrides, the permission set over DevTools):
refused -> kind "permission" within 5 s; granted with the service started
3 s after the page -> the weight without a reload, and a command with the
token (event streams on tickets); the packaged ES module works too.

page_test.py --service PATH --sim PATH [--screenshot PNG] [--run WINE...]
"""
import argparse
import functools
import http.server
import os
import re
import ssl
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from children import free_port, stop_all, wait_line, wait_port  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

SIM_ADDR = "127.0.0.57"
POS_ADDR = "127.0.0.58"
SHELF_ADDR = "127.0.0.59"
PUBLIC_ADDR = "127.0.30.20"  # the public POS site, as Chromium is told to see it
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

POS_PAGE = """<!doctype html><meta charset="utf-8"><title>POS</title>
<p>Weight <b id="weight">-</b></p><p id="error"></p>
<button id="sell">Sell apples</button> <span id="answer"></span>
<script src="http://127.0.0.1:%PORT%/raroredoziri.js"></script>
<script>
const front = RaroreDoziri.scale("front", {
  onWeight: w => { document.getElementById("weight").textContent = w.weight;
                   document.getElementById("error").textContent = ""; },
  onError: e => { document.getElementById("error").textContent = e.kind + ": " + e.message; },
});
document.getElementById("sell").onclick = async () => {
  const out = document.getElementById("answer");
  out.textContent = "";
  try {
    const w = await front.stableWeight(3000);
    if (w.weight_state !== "stable") throw { kind: "state " + w.weight_state };
    out.textContent = (await front.command("SetGoods", { Goods: "PosApples" })).meaning;
  }
  catch (e) { out.textContent = "error " + e.kind; }
};
</script>
"""


def serve_pos_page(directory, service_port):
    """A tiny static server for the POS page on a loopback address of its own."""
    with open(os.path.join(directory, "pos.html"), "w") as f:
        f.write(POS_PAGE.replace("%PORT%", str(service_port)))
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=directory)
    server = http.server.ThreadingHTTPServer((POS_ADDR, 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://{POS_ADDR}:{server.server_address[1]}"


MODULE_PAGE = """<!doctype html><meta charset="utf-8"><title>POS module</title>
<p>Weight <b id="weight">-</b></p>
<script type="module">
import RaroreDoziri from "./raroredoziri.mjs";
RaroreDoziri.scale("front", { base: "%SERVICE%", token: "%TOKEN%",
  onWeight: w => { document.getElementById("weight").textContent = w.weight; } });
</script>
"""


def guide_page():
    """The POS page of docs/user-guide.md (the html block after its marker)."""
    with open(os.path.join(ROOT, "docs", "user-guide.md"), encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- the page tests/browser/page_test.py loads from a public origin -->\n"
                      r"```html\n(.*?)```", text, re.S)
    assert found, "the guide's POS page is missing"
    return found.group(1)


def serve_public_site(directory, port, service, token):
    """The guide's page, the packaged client beside it and a page importing its
    ES module, over https with a certificate of its own."""
    page = guide_page().replace('"http://127.0.0.1:8080"', f'"{service}"')
    page = page.replace('const TOKEN = "";', f'const TOKEN = "{token}";')
    os.makedirs(directory)
    with open(os.path.join(directory, "pos.html"), "w", encoding="utf-8") as f:
        f.write(page)
    with open(os.path.join(directory, "module.html"), "w") as f:
        f.write(MODULE_PAGE.replace("%SERVICE%", service).replace("%TOKEN%", token))
    for name in ("raroredoziri.js", "raroredoziri.mjs"):
        shutil.copy(os.path.join(ROOT, "clients", "js", name), directory)
    key, cert = os.path.join(directory, "..", "key.pem"), os.path.join(directory, "..", "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=pos.example", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                          ".mjs": "text/javascript", ".js": "text/javascript"}

        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=directory)
    server = http.server.ThreadingHTTPServer((PUBLIC_ADDR, port), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"https://{PUBLIC_ADDR}:{port}"


def public_origin(driver, args, procs, profile, public_port):
    """The guide's page from a public site, the permission refused then granted."""
    port = free_port()
    token = "public-site-token"
    server, origin = serve_public_site(os.path.join(profile, "public"), public_port,
                                       f"http://127.0.0.1:{port}", token)
    config = os.path.join(profile, "public.json")
    with open(config, "w") as f:
        f.write('{"token": "%s", "cors_origins": ["%s"]}' % (token, origin))

    def permission(setting):
        # Chromium keeps loopback and local networks apart behind the one
        # name: a refusal is remembered for each.
        for name in ("local-network-access", "loopback-network", "local-network"):
            driver.execute_cdp_cmd("Browser.setPermission", {
                "permission": {"name": name}, "setting": setting, "origin": origin})

    try:
        svc = start_service(args.service, port, "--config", config)
        procs.append(svc)
        permission("denied")
        driver.get(origin + "/pos.html")
        problem = driver.find_element(By.ID, "problem")
        WebDriverWait(driver, 5).until(lambda d: "local network access" in problem.text)
        # Granted, and the service starts 3 s after the page opened.
        svc.terminate()
        svc.wait(5)
        procs.remove(svc)
        permission("granted")
        driver.get(origin + "/pos.html")
        problem = driver.find_element(By.ID, "problem")
        WebDriverWait(driver, 5).until(lambda d: "does not answer" in problem.text,
                                       f"service down: {problem.text!r}")
        time.sleep(3)
        procs.append(start_service(args.service, port, "--config", config))
        weight = driver.find_element(By.ID, "weight")
        WebDriverWait(driver, 20).until(lambda d: weight.text.strip().isdigit())
        assert problem.text == "", problem.text
        driver.find_element(By.ID, "milk").click()
        answer = driver.find_element(By.ID, "answer")
        WebDriverWait(driver, 10).until(lambda d: answer.text.endswith(": done"))
        driver.get(origin + "/module.html")
        weight = driver.find_element(By.ID, "weight")
        WebDriverWait(driver, 10).until(lambda d: weight.text.strip().isdigit())
    finally:
        server.shutdown()


RUN = []  # --run: the runner of a Windows build (wine), which sees / as Z:


def start_service(path, port, *extra):
    if RUN:
        extra = ["Z:" + e.replace("/", "\\") if e.startswith("/") else e for e in extra]
    svc = subprocess.Popen([*RUN, path, "--scale", f"front={SIM_ADDR}", "--port", str(port),
                            "--poll-rate", "5", *extra],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, 60 if RUN else 10)
    return svc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--screenshot")
    ap.add_argument("--run", nargs="+", default=[], help="runner of a Windows build and its args")
    args = ap.parse_args()
    RUN.extend(args.run)

    procs = []
    profile = tempfile.mkdtemp(prefix="rd-page-")
    driver = None
    try:
        sim = subprocess.Popen([args.sim, "--tcp", SIM_ADDR, "--weight", "1200", "--weight-step", "5",
                                "--stable", "1", "--tare", "20"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(sim)
        wait_line(sim, "ready", 10)
        # It prints a line per request: keep them (and never let it stall on a
        # full pipe).
        sim_lines = []
        threading.Thread(target=lambda: [sim_lines.append(l) for l in sim.stdout],
                         daemon=True).start()
        port = free_port()
        svc = start_service(args.service, port)
        procs.append(svc)
        public_port = free_port(PUBLIC_ADDR)

        opts = webdriver.ChromeOptions()
        # The public POS site: a public address to Chromium, its certificate
        # its own.
        opts.add_argument(f"--ip-address-space-overrides={PUBLIC_ADDR}:{public_port}=public")
        opts.set_capability("acceptInsecureCerts", True)
        for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage", f"--user-data-dir={profile}", "--window-size=900,1000"):
            opts.add_argument(a)
        chromium = shutil.which("chromium")
        if chromium:
            opts.binary_location = chromium
        driver = webdriver.Chrome(service=DriverService(shutil.which("chromedriver")), options=opts)
        driver.set_page_load_timeout(15)
        driver.get(f"http://127.0.0.1:{port}/")
        wait = WebDriverWait(driver, 10)

        card = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '.card[data-scale="front"]'))
        digits = card.find_element(By.CSS_SELECTOR, ".weight")
        wait.until(lambda d: digits.text.strip().isdigit())
        first = int(digits.text)
        assert first >= 1200, f"weight {first} below the simulated start"
        # The simulated weight grows with every reading: the digits follow.
        wait.until(lambda d: digits.text.strip().isdigit() and int(digits.text) > first)
        assert card.find_element(By.CSS_SELECTOR, ".state").text == "connected"
        wstate = card.find_element(By.CSS_SELECTOR, ".wstate")
        assert wstate.text == "stable"
        assert wstate.value_of_css_property("color") == "rgba(27, 127, 58, 1)", \
            wstate.value_of_css_property("color")
        assert "tare 20" in card.find_element(By.CSS_SELECTOR, ".tare").text
        health = card.find_element(By.CSS_SELECTOR, ".health").text
        assert health == "reconnects: 0 · no failed exchange", health

        form = card.find_element(By.TAG_NAME, "form")
        Select(form.find_element(By.NAME, "command")).select_by_value("SetGoods")
        goods = form.find_element(By.NAME, "Goods")
        goods.clear()
        goods.send_keys("Apples")
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        out = form.find_element(By.CSS_SELECTOR, ".out")
        wait.until(lambda d: "done" in out.text or "err" in out.get_attribute("class"))
        assert out.text == "SetGoods: done (0)", f"command answer: {out.text!r}"
        answered = out.text

        # A refused value shows the service's error text.
        Select(form.find_element(By.NAME, "command")).select_by_value("SetTape")
        tape = form.find_element(By.NAME, "Tape")
        # (past the browser's own check of the field, as another client would)
        driver.execute_script("arguments[0].value = '500';"
                              "arguments[1].dispatchEvent(new Event('submit', {cancelable: true}))",
                              tape, form)
        wait.until(lambda d: out.text.startswith("400"))

        # A web POS from another origin: refused while not listed, and nothing
        # of its reaches the scale.
        pos_server, pos_origin = serve_pos_page(profile, port)
        page_tab = driver.current_window_handle
        driver.switch_to.new_window("tab")
        pos_tab = driver.current_window_handle
        driver.get(pos_origin + "/pos.html")
        error = driver.find_element(By.ID, "error")
        wait.until(lambda d: error.text.startswith("origin:"))
        driver.find_element(By.ID, "sell").click()
        answer = driver.find_element(By.ID, "answer")
        wait.until(lambda d: answer.text == "error origin")
        assert not any("PosApples" in line for line in sim_lines), "a refused page reached the scale"

        # The person at the till adds the origin on the service's page; the
        # POS page, left open, starts working.
        driver.switch_to.window(page_tab)
        add = driver.find_element(By.ID, "site-add")
        add.find_element(By.NAME, "origin").send_keys(pos_origin)
        add.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, f'#site-list li[data-origin="{pos_origin}"]'))
        driver.switch_to.window(pos_tab)
        weight = driver.find_element(By.ID, "weight")
        WebDriverWait(driver, 40).until(lambda d: weight.text.strip().isdigit())
        driver.find_element(By.ID, "sell").click()
        wait.until(lambda d: answer.text == "done")
        wait.until(lambda d: any("PosApples" in line for line in sim_lines))
        pos_server.shutdown()
        driver.close()
        driver.switch_to.window(page_tab)

        # The service goes away and comes back: the card says so, then follows
        # the weight again without a reload.
        svc.terminate()
        svc.wait(5)
        state = card.find_element(By.CSS_SELECTOR, ".state")
        wait.until(lambda d: state.text == "connecting")
        assert digits.text == "—", f"a lost stream still shows {digits.text!r}"
        procs.remove(svc)
        svc = start_service(args.service, port)
        procs.append(svc)
        # The page's reconnects back off while the service is away (longer under wine).
        WebDriverWait(driver, 40 if RUN else 10).until(
            lambda d: state.text == "connected" and digits.text.strip().isdigit())
        again = int(digits.text)
        wait.until(lambda d: digits.text.strip().isdigit() and int(digits.text) != again)

        # With a token the page comes as /?access_token=... and passes it on
        # to its requests and event streams.
        svc.terminate()
        svc.wait(5)
        procs.remove(svc)
        config = os.path.join(profile, "service.json")
        # A second scale with a unit for its division code, weighing under zero.
        shelf = subprocess.Popen([args.sim, "--tcp", SHELF_ADDR, "--weight", "-250", "--division",
                                  "1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(shelf)
        wait_line(shelf, "ready", 10)
        threading.Thread(target=lambda: [None for _ in shelf.stdout], daemon=True).start()
        with open(config, "w") as f:
            f.write('{"token": "page-test-secret", "scales": [{"name": "shelf", "connection": "%s",'
                    ' "units": {"1": {"name": "kg", "decimals": 3}}}]}' % SHELF_ADDR)
        svc = start_service(args.service, port, "--config", config)
        procs.append(svc)
        driver.get(f"http://127.0.0.1:{port}/?access_token=page-test-secret")
        card = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '.card[data-scale="front"]'))
        digits = card.find_element(By.CSS_SELECTOR, ".weight")
        wait.until(lambda d: digits.text.strip().isdigit())
        form = card.find_element(By.TAG_NAME, "form")
        out = form.find_element(By.CSS_SELECTOR, ".out")
        shelf_card = driver.find_element(By.CSS_SELECTOR, '.card[data-scale="shelf"]')
        shelf_weight = shelf_card.find_element(By.CSS_SELECTOR, ".weight")
        wait.until(lambda d: shelf_weight.text == "-0.250 kg")
        shelf_state = shelf_card.find_element(By.CSS_SELECTOR, ".wstate")
        assert shelf_state.text == "under zero", shelf_state.text
        assert shelf_state.value_of_css_property("color") == "rgba(179, 38, 30, 1)"

        if args.screenshot:
            Select(form.find_element(By.NAME, "command")).select_by_value("SetGoods")
            form.find_element(By.NAME, "Goods").send_keys("Apples")
            form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
            wait.until(lambda d: "done" in out.text)
            driver.set_window_size(int(os.environ.get("RD_PAGE_WIDTH", "900")), 700)
            driver.save_screenshot(args.screenshot)
        last = digits.text
        if not RUN:
            svc.terminate()
            svc.wait(5)
            procs.remove(svc)
            public_origin(driver, args, procs, profile, public_port)
        print("page test: digits", first, "->", last, "; command:", answered)
        return 0
    finally:
        if driver is not None:
            driver.quit()
        stop_all(procs)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
