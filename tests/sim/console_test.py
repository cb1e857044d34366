"""The simulator's web console in a real browser (headless Chromium through
Selenium): a page of another origin (another loopback port) that posts forms
and requests to the simulator changes nothing; a message sent with our
command shows in its queue with its body decoded, a call shows in the log
with the password masked, a fault added in the form makes the next call
fail, the reset buttons work, hostile texts stay text, and the page loads
nothing from elsewhere. Screenshots go to the folder given.

usage: console_test.py TARVIKWS_SIM TARVIKWS SCREENSHOT_DIR
Prints "CONSOLE OK" last when every check passed; exits 77 when the browser
or Selenium is missing.
"""
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    print("SKIP: python3-selenium is not installed")
    sys.exit(77)

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
PASSWORD = "ana-sim-1"
BODY = "Café, ñandú y piñas: 20 € <script>document.title='pwned'</script>\nsecond line"
HOSTILE_TYPE = "<img src=x onerror=document['title']='pwned'>"


def fail(what):
    print("FAIL " + what)
    sys.exit(1)


# A page of another origin that tries what a hostile site could: forms and
# no-cors requests that empty every queue, queue a fault and log in, and a
# request with the console's header (which needs the simulator's consent).
ATTACK = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>loading</title></head><body>
<iframe name="sink" id="sink"></iframe>
<form id="reset" method="POST" action="SIM/control/reset" target="sink">
<input name="messages" value="1"></form>
<script>
const sim = "SIM";
const login = '<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>' +
  '<m:Authenticate xmlns:m="urn:TarvikWS"><user>ana</user><pass>ana-sim-1</pass><esnif>A12345674</esnif>' +
  '</m:Authenticate></s:Body></s:Envelope>';
const tries = [
  () => fetch(sim + "/control/fail?mode=status&status=66%7CForged&count=5", {method: "POST", mode: "no-cors"}),
  () => fetch(sim + "/control/reset?messages=1", {method: "POST", mode: "no-cors",
    headers: {"Content-Type": "application/x-www-form-urlencoded"}, body: "messages=1"}),
  () => fetch(sim + "/rpcrouter", {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"},
    body: login}),
  () => fetch(sim + "/control/fail?mode=drop&count=5", {method: "POST", headers: {"X-Tarvik-Control": "1"}}),
];
(async () => {
  const results = [];
  for (const t of tries) {
    try { await t(); results.push("sent"); } catch (e) { results.push("blocked"); }
  }
  document.getElementById("sink").addEventListener("load", () => { document.title = "done " + results.join(","); });
  document.getElementById("reset").submit();
})();
</script></body></html>
"""


def serve_attack_page(sim_base):
    """Serves ATTACK on a loopback port of its own; returns its URL and the server."""
    page = ATTACK.replace("SIM", sim_base).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d/" % server.server_address[1], server


def get_json(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read().decode())


def main():
    sim, tarvikws, shots = sys.argv[1:4]
    for path in (CHROMIUM, DRIVER):
        if not os.path.exists(path):
            print("SKIP: " + path + " is not installed")
            sys.exit(77)
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarvik-console-")
    server = subprocess.Popen([sim, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    driver = None
    attacker = None
    try:
        wsdl = server.stdout.readline().strip()
        if not wsdl.startswith("http://127.0.0.1:"):
            fail("no WSDL URL from the simulator: " + wsdl)
        base = wsdl[: -len("/TarvikWS.wsdl")]
        password_file = os.path.join(work, "ana.pw")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(password_file, 0o600)
        body_file = os.path.join(work, "body.txt")
        with open(body_file, "w", encoding="utf-8") as f:
            f.write(BODY)

        def command(*args):
            return subprocess.run([tarvikws, "--wsdl", wsdl, "--user", "ana", "--esnif", "A12345674",
                                   "--password-file", password_file, "--retries", "1", *args],
                                  capture_output=True, text=True, timeout=60)

        sent = command("send", "B87654321", HOSTILE_TYPE, "EDI", body_file)
        if sent.returncode != 0:
            fail("send: " + sent.stderr)
        number = sent.stdout.strip()

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--window-size=1400,1100",
                     "--user-data-dir=" + os.path.join(work, "profile")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        wait = WebDriverWait(driver, 20, ignored_exceptions=[StaleElementReferenceException])

        # A page of another origin changes nothing.
        before = (get_json(base + "/control/messages?company=B87654321"), get_json(base + "/control/calls"))
        attack_url, attacker = serve_attack_page(base)
        driver.get(attack_url)
        wait.until(lambda d: d.title.startswith("done"))
        if not driver.title.endswith(",blocked"):
            fail("the request with the console's header left another origin: " + driver.title)
        after = (get_json(base + "/control/messages?company=B87654321"), get_json(base + "/control/calls"))
        if after != before:
            fail("a page of another origin changed the simulator: %r -> %r" % (before, after))
        if get_json(base + "/control/faults") != {"faults": []}:
            fail("a page of another origin queued a fault: %r" % get_json(base + "/control/faults"))
        driver.save_screenshot(os.path.join(shots, "console-other-origin.png"))

        driver.get(base + "/")

        # The tables are redrawn as the console refreshes (every row is
        # replaced each second): a row is found and clicked in one go, again
        # when it was redrawn in between, never clicked from an earlier find.
        def click_company(d):
            d.find_element(By.CSS_SELECTOR, "#companies tr[data-esnif='B87654321']").click()
            return True
        wait.until(click_company)

        # The queue: the message with its body decoded through Windows-1252.
        def queue_row(d, click=False):
            row = d.find_element(By.CSS_SELECTOR, "#messages tr[data-number='" + number + "']")
            if click:
                row.click()
                return True
            return [c.text for c in row.find_elements(By.TAG_NAME, "td")]
        cells = wait.until(queue_row)
        if cells[0] != number + "_1" or cells[1] != HOSTILE_TYPE or cells[5] != "pending":
            fail("queue row: %r" % cells)
        wait.until(lambda d: queue_row(d, click=True))
        viewer = wait.until(lambda d: d.find_element(By.ID, "viewer-body") if d.find_element(
            By.ID, "viewer-body").text else None)
        shown = driver.execute_script("return document.getElementById('viewer-body').textContent")
        if shown != BODY:
            fail("decoded body: %r" % shown)
        if "Windows-1252" not in driver.find_element(By.ID, "viewer-kind").text:
            fail("the body is not said to be decoded through Windows-1252")
        download = driver.find_element(By.ID, "viewer-download").get_attribute("href")
        if not download.startswith(base + "/control/message?") or "download=1" not in download:
            fail("download link: " + download)
        driver.save_screenshot(os.path.join(shots, "console-queue.png"))

        # The log: the login with its password and token masked.
        def click_login(d):
            rows = [r for r in d.find_elements(By.CSS_SELECTOR, "#log tbody tr") if "Authenticate" in r.text]
            if not rows:
                return None
            rows[0].click()
            return True
        wait.until(click_login)
        request = wait.until(lambda d: d.find_element(By.ID, "call-request").text or None)
        reply = driver.find_element(By.ID, "call-reply").text
        if "<pass xsi:type=\"xsd:string\">********</pass>" not in request or PASSWORD in request:
            fail("login request not masked: " + request)
        if "00|********" not in reply:
            fail("token not masked in the reply: " + reply)
        driver.save_screenshot(os.path.join(shots, "console-log.png"))

        # A fault from the form makes the next call fail.
        Select(driver.find_element(By.ID, "fault-mode")).select_by_value("status")
        status = driver.find_element(By.ID, "fault-status")
        status.clear()
        status.send_keys("97|Console fault")
        Select(driver.find_element(By.ID, "fault-operation")).select_by_visible_text("GetEscala")
        driver.find_element(By.ID, "fault-add").click()
        wait.until(lambda d: d.find_element(By.ID, "fault-result").text == "added")
        wait.until(lambda d: "97|Console fault" in d.find_element(By.ID, "faults").text)
        driver.save_screenshot(os.path.join(shots, "console-fault.png"))
        failed = command("escala", "ESVLC26001")
        if failed.returncode != 1 or "97|Console fault" not in failed.stderr:
            fail("the call after the fault: %d %s %s" % (failed.returncode, failed.stdout, failed.stderr))
        again = command("escala", "ESVLC26001")
        if again.returncode != 0:
            fail("the fault applied to more than one call: " + again.stderr)
        wait.until(lambda d: [r for r in d.find_elements(By.CSS_SELECTOR, "#log tbody tr")
                              if "GetEscala" in r.text and "97" in r.text] or None)
        wait.until(lambda d: "97|Console fault" not in d.find_element(By.ID, "faults").text)

        # The buttons: a fault and the counters reset, then every queue emptied.
        Select(driver.find_element(By.ID, "fault-mode")).select_by_value("drop")
        driver.find_element(By.ID, "fault-add").click()
        wait.until(lambda d: "drop" in d.find_element(By.ID, "faults").text)
        driver.find_element(By.ID, "reset").click()
        wait.until(lambda d: "drop" not in d.find_element(By.ID, "faults").text)
        if get_json(base + "/control/faults") != {"faults": []} or get_json(base + "/control/calls") != {"total": 0}:
            fail("the reset button left faults or counters")
        if not get_json(base + "/control/messages?company=B87654321")["messages"]:
            fail("the reset button emptied the queues")
        driver.find_element(By.ID, "reset-messages").click()
        wait.until(expected_conditions.alert_is_present()).accept()
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "#messages tbody tr"))
        if get_json(base + "/control/messages?company=B87654321")["messages"]:
            fail("the reset-messages button left the queue")

        # Hostile texts stayed text; the password is nowhere on the page.
        if driver.title == "pwned" or driver.find_elements(By.CSS_SELECTOR, "main img, main script"):
            fail("markup from the platform's data was run")
        if PASSWORD in driver.page_source:
            fail("the password is on the page")
        # Nothing was loaded from anywhere but the simulator.
        loaded = driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)"
            ".concat(performance.getEntriesByType('navigation').map(e => e.name))")
        foreign = [u for u in loaded if not u.startswith(base + "/")]
        if foreign or not any(u.endswith("/console.js") for u in loaded):
            fail("resources: %r" % loaded)
        refs = driver.execute_script(
            "return Array.from(document.querySelectorAll('[src],[href]'))"
            ".map(e => e.src || e.href)")
        foreign = [u for u in refs if not u.startswith(base + "/")]
        if foreign:
            fail("references outside the simulator: %r" % foreign)
        driver.save_screenshot(os.path.join(shots, "console.png"))
    finally:
        if driver is not None:
            driver.quit()
        if attacker is not None:
            attacker.shutdown()
        server.terminate()
        server.wait(timeout=10)
    print("CONSOLE OK")


if __name__ == "__main__":
    main()
