"""The simulator's web console in a real browser (headless Chromium through
Selenium): a page of another origin (another loopback port) that posts forms
and requests to the simulator changes nothing; a message sent with our
command shows in its queue with its body decoded, a call shows in the log
with the password masked, a fault added in the form makes the next call
fail, the reset buttons work, hostile texts stay text, and the page loads
nothing from elsewhere. The view (company, message, call, page, filter) is
kept in the address, so a reload shows it again; a message is deleted from
the console; identifiers never wrap at 1280 px; empty tables say so. A
queue of 100,000 messages (seeded into a state file) shows its first page
quickly and pages on; a stopped simulator shows a banner until it is back.
Screenshots go to the folder given, and the README's ones are copied to
README_IMAGES as well, so the pictures the README shows are the console as it
is; TARVIK_UPDATE_SCREENSHOTS=0 in the environment leaves README_IMAGES alone.

usage: console_test.py TARVIKWS_SIM TARVIKWS SCREENSHOT_DIR [README_IMAGES]
Prints "CONSOLE OK" last when every check passed; exits 77 when the browser
or Selenium is missing.
"""
import http.server
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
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


# The screenshots sim/README.md shows.
README_SHOTS = ("console-queue.png", "console-log.png", "console-big-queue.png", "console-unreachable.png")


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


# Cells that wrap inside (their text takes more than one line box) or that
# are cut: identifiers must stay whole on one line.
WRAPPED_CELLS = """
const bad = [];
for (const td of document.querySelectorAll(arguments[0])) {
  if (!td.textContent || td.offsetParent === null) continue;
  const range = document.createRange();
  range.selectNodeContents(td);
  const lines = new Set(Array.from(range.getClientRects()).map(r => Math.round(r.top)));
  if (lines.size > 1 || td.scrollWidth > td.clientWidth + 1)
    bad.push(td.textContent + " (" + lines.size + " lines, " + td.scrollWidth + "/" + td.clientWidth + " px)");
}
return bad;
"""


# The texts of a table's first row, read at once (the rows are redrawn every
# second).
FIRST_ROW = """
const row = document.querySelector("#" + arguments[0] + " tbody tr");
return row ? Array.from(row.cells, c => c.textContent) : null;
"""


def check_no_wrapping(driver, what):
    if driver.execute_script("return window.innerWidth") > 1280:
        fail("the window is wider than 1280 px")
    bad = driver.execute_script(WRAPPED_CELLS, "td.id")
    if bad:
        fail(what + ": identifiers wrap or are cut at 1280 px: %r" % bad[:10])
    if not driver.execute_script("return document.querySelectorAll('td.id').length"):
        fail(what + ": no identifier cells to check")


def seed_state(path, count):
    """A state file as the simulator writes it, with count messages for B87654321."""
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
        CREATE TABLE messages (number INTEGER PRIMARY KEY, recipient TEXT NOT NULL, sender TEXT NOT NULL,
          type TEXT NOT NULL, format TEXT NOT NULL, body TEXT NOT NULL, received TEXT NOT NULL,
          fetched INTEGER NOT NULL DEFAULT 0);
        PRAGMA user_version = 1;
    """)
    db.executemany("INSERT INTO messages VALUES (?, 'B87654321', 'A12345674', ?, 'EDI', 'SGVsbG8sIHdvcmxk', ?, ?)",
                   ((1001 + i, "CUSCAR" if i % 1000 == 0 else "IFTMIN", "20260102%06d" % (i % 240000),
                     1 if i % 7 == 0 else 0) for i in range(count)))
    db.execute("INSERT INTO meta VALUES ('next-number', ?)", (1001 + count,))
    db.commit()
    db.close()


def start_sim(sim, *args):
    server = subprocess.Popen([sim, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    wsdl = server.stdout.readline().strip()
    if not wsdl.startswith("http://127.0.0.1:"):
        server.kill()
        fail("no WSDL URL from the simulator: " + wsdl)
    return server, wsdl[: -len("/TarvikWS.wsdl")]


def stop_sim(server):
    server.terminate()
    server.wait(timeout=10)


def text_of(driver, element_id):
    return driver.execute_script("return document.getElementById(arguments[0]).textContent", element_id)


def big_queue(driver, wait, sim, work, shots):
    """100,000 messages: the first page at once, paging, a filter, a reload;
    then the banner while the simulator is stopped, gone once it is back."""
    state = os.path.join(work, "big.db")
    seed_state(state, 100000)
    server, base = start_sim(sim, "--listen", "127.0.0.1:0", "--state", state)
    try:
        if get_json(base + "/control/companies")["companies"][1]["pending"] != 100000 - 14286:
            fail("the seeded queue: %r" % get_json(base + "/control/companies"))
        started = time.monotonic()
        driver.get(base + "/#company=B87654321")
        wait.until(lambda d: text_of(d, "queue-range") == "1–50 of 100,000 messages" and
                   len(d.find_elements(By.CSS_SELECTOR, "#messages tbody tr[data-number]")) == 50)
        first_view = time.monotonic() - started
        print("first view of a queue of 100,000 messages: %.2f s" % first_view)
        if first_view > 10:
            fail("the first view of 100,000 messages took %.1f s" % first_view)
        cells = driver.execute_script(FIRST_ROW, "messages")
        if cells[0] != "1001_1" or cells[1] != "CUSCAR" or cells[5] != "fetched":
            fail("the first row of the big queue: %r" % cells)
        if "No calls yet" not in text_of(driver, "log"):
            fail("the empty log says nothing: " + text_of(driver, "log"))
        check_no_wrapping(driver, "the big queue")
        driver.save_screenshot(os.path.join(shots, "console-big-queue.png"))

        # The next page, kept in the address across a reload.
        driver.find_element(By.ID, "queue-next").click()
        wait.until(lambda d: text_of(d, "queue-range") == "51–100 of 100,000 messages")
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#messages tbody tr[data-number='1051']"))
        if "queue-page=1" not in driver.current_url:
            fail("the page is not in the address: " + driver.current_url)
        driver.refresh()
        wait.until(lambda d: text_of(d, "queue-range") == "51–100 of 100,000 messages")

        # A filter: 100 messages of another type, the first page of them.
        box = driver.find_element(By.ID, "queue-filter")
        box.send_keys("cuscar")
        wait.until(lambda d: text_of(d, "queue-range") == "1–50 of 100 messages")
        types = set(driver.execute_script(
            "return Array.from(document.querySelectorAll('#messages tbody tr'), r => r.cells[1].textContent)"))
        if types != {"CUSCAR"}:
            fail("the filter let through: %r" % types)
        if "queue-filter=cuscar" not in driver.current_url:
            fail("the filter is not in the address: " + driver.current_url)
        box.send_keys("x")
        wait.until(lambda d: "No message of this queue matches" in text_of(d, "messages"))

        # The simulator stops: a banner says so, and goes once it is back.
        port = base.rsplit(":", 1)[1]
        stop_sim(server)
        wait.until(lambda d: d.find_element(By.ID, "banner").is_displayed())
        banner = driver.find_element(By.ID, "banner").text
        if "cannot be reached" not in banner or "keeps trying" not in banner:
            fail("the banner: " + banner)
        driver.save_screenshot(os.path.join(shots, "console-unreachable.png"))
        server, base = start_sim(sim, "--listen", "127.0.0.1:" + port, "--state", state)
        wait.until(lambda d: not d.find_element(By.ID, "banner").is_displayed())
    finally:
        stop_sim(server)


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
        second = command("send", "B87654321", "DELETEME", "EDI", body_file)
        if second.returncode != 0:
            fail("send: " + second.stderr)
        doomed = second.stdout.strip()

        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--window-size=1280,1000",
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
        wait.until(lambda d: "No faults queued" in text_of(d, "faults"))
        if "Choose a company" not in text_of(driver, "messages"):
            fail("the queue without a company says nothing: " + text_of(driver, "messages"))
        if text_of(driver, "wsdl-url") != base + "/TarvikWS.wsdl":
            fail("the description's address: " + text_of(driver, "wsdl-url"))

        # An empty queue says so.
        def click_empty(d):
            d.find_element(By.CSS_SELECTOR, "#companies tr[data-esnif='C11223344']").click()
            return True
        wait.until(click_empty)
        wait.until(lambda d: "No messages in this queue." in text_of(d, "messages"))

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
        check_no_wrapping(driver, "the queue")
        driver.save_screenshot(os.path.join(shots, "console-queue.png"))

        # The company and the message are in the address: a reload shows them.
        if "company=B87654321" not in driver.current_url or "message=" + number not in driver.current_url:
            fail("the view is not in the address: " + driver.current_url)
        driver.refresh()
        wait.until(lambda d: text_of(d, "viewer-body") == BODY)
        wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#messages tr.chosen[data-number='" + number + "']"))

        # One message deleted from the console.
        def click_doomed(d):
            d.find_element(By.CSS_SELECTOR, "#messages tr[data-number='" + doomed + "']").click()
            return True
        wait.until(click_doomed)
        wait.until(lambda d: text_of(d, "viewer-title").startswith(doomed + "_1 "))
        driver.find_element(By.ID, "viewer-delete").click()
        wait.until(expected_conditions.alert_is_present()).accept()
        wait.until(lambda d: text_of(d, "viewer-result") == "deleted " + doomed + "_1")
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "#messages tr[data-number='" + doomed + "']"))
        left = [m["number"] for m in get_json(base + "/control/messages?company=B87654321")["messages"]]
        if left != [int(number)]:
            fail("after the delete the queue holds %r" % left)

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
        if "\n    <" not in request:
            fail("the request is not indented: " + request)
        if not request.startswith("POST /rpcrouter HTTP/1.1\n") or "\nContent-Type: text/xml" not in request:
            fail("the request's line and headers: " + request)
        if not reply.startswith("HTTP/1.1 200 OK\nContent-Type: text/xml"):
            fail("the reply's status and headers: " + reply)

        def login_cells(d):
            rows = [r for r in d.find_elements(By.CSS_SELECTOR, "#log tbody tr") if "Authenticate" in r.text]
            return [c.text for c in rows[0].find_elements(By.TAG_NAME, "td")] if rows else None
        cells = wait.until(login_cells)
        if cells[3] != "A12345674" or cells[4] != "ana" or cells[5] != "00 OK":
            fail("the login's row: %r" % cells)
        check_no_wrapping(driver, "the log")
        driver.save_screenshot(os.path.join(shots, "console-log.png"))
        # The chosen call is in the address too.
        if "call=" not in driver.current_url:
            fail("the call is not in the address: " + driver.current_url)
        driver.get("about:blank")
        driver.get(base + "/#company=B87654321&call=" + cells[0])
        wait.until(lambda d: "Authenticate" in text_of(d, "call-title"))
        if "********" not in text_of(driver, "call-request") or PASSWORD in text_of(driver, "call-request"):
            fail("the linked call: " + text_of(driver, "call-request"))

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
        if failed.returncode != 3 or "97|Console fault" not in failed.stderr:
            fail("the call after the fault: %d %s %s" % (failed.returncode, failed.stdout, failed.stderr))
        again = command("escala", "ESVLC26001")
        if again.returncode != 0:
            fail("the fault applied to more than one call: " + again.stderr)
        wait.until(lambda d: [r for r in d.find_elements(By.CSS_SELECTOR, "#log tbody tr")
                              if "GetEscala" in r.text and "97 not a status of this simulator" in r.text] or None)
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
        wait.until(lambda d: "No messages in this queue." in text_of(d, "messages"))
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

        big_queue(driver, wait, sim, work, shots)
    finally:
        if driver is not None:
            driver.quit()
        if attacker is not None:
            attacker.shutdown()
        server.terminate()
        server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    if len(sys.argv) > 4 and os.environ.get("TARVIK_UPDATE_SCREENSHOTS", "1") != "0":
        os.makedirs(sys.argv[4], exist_ok=True)
        for name in README_SHOTS:
            shutil.copyfile(os.path.join(shots, name), os.path.join(sys.argv[4], name))
        print("screenshots copied to " + sys.argv[4])
    print("CONSOLE OK")


if __name__ == "__main__":
    main()
