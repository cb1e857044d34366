"""Record and replay through the programs: a simulator (the "platform",
behind HTTP basic authentication) is recorded by `tarvikws sim --record`
while the tarvikws command runs a whole session through it; the recording
holds none of the session's secrets; `tarvikws sim --replay` then gives the
tarvikws command and zeep the same results, with the platform gone.

usage: recording_session.py TARVIKWS_SIM TARVIKWS CONFIG
Prints "RECORDING OK" as its last line when every check passed."""
import atexit
import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

import requests
import zeep
import zeep.transports

sim_program, tarvikws, platform_config = sys.argv[1:4]
failures = []
GATEWAY_USER, GATEWAY_PASSWORD = "gateway", "gw-clave-8472"
PASSWORDS = {"ana": "ana-sim-1", "bruno": "bruno-sim-2"}
WRONG_PASSWORD = "not-the-password-316"
A, B = "A12345674", "B87654321"
BODY = b"Hola\r\nfin"
SINCE = "20000101000000"


def check(what, cond, detail=""):
    if not cond:
        failures.append(what)
        print(f"FAIL {what}: {detail}", file=sys.stderr)


started = []


@atexit.register
def clean_up():
    for p in started:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(tmp, ignore_errors=True)


def start(args):
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started.append(p)
    line = p.stdout.readline().strip()
    if not line.startswith("http://"):
        p.kill()
        sys.exit(f"FAIL {args}: no URL, {p.stderr.read()}")
    return p, line


def stop(p):
    p.send_signal(signal.SIGTERM)
    err = p.communicate(timeout=30)[1]
    check(f"{p.args[:3]} stops cleanly", p.returncode == 0, err)
    return err


tmp = tempfile.mkdtemp(prefix="tarvik-recording-")
pwfiles = {}
for name, pw in list(PASSWORDS.items()) + [("wrong", WRONG_PASSWORD), ("gateway", GATEWAY_PASSWORD)]:
    pwfiles[name] = os.path.join(tmp, name + ".pw")
    with open(os.open(pwfiles[name], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(pw + "\n")
body_file = os.path.join(tmp, "body.bin")
with open(body_file, "wb") as f:
    f.write(BODY)

# The session, as the command runs it: (user, password file, command words).
SESSION = [
    ("ana", "wrong", ["login"]),
    ("ana", "ana", ["login"]),
    ("ana", "ana", ["send", "--raw", B, "IFTSTA", "EDI", body_file]),
    ("ana", "ana", ["send", "--raw", B, "COPARN", "XML", body_file]),
    ("bruno", "bruno", ["pending", SINCE]),
    ("bruno", "bruno", ["get", "1001_1"]),
    ("bruno", "bruno", ["pending", SINCE]),
    ("bruno", "bruno", ["get", "999_1"]),
    ("ana", "ana", ["entregue", "E", A, "2026000123", "MSKU1234565"]),
    ("ana", "ana", ["manifest", "ESVLC26001"]),
    ("ana", "ana", ["escala", "ESVLC26002"]),
    ("ana", "ana", ["escala", "XXNOPE"]),
    ("ana", "ana", ["generic", "TARIFAS"]),
    ("ana", "ana", ["generic", "ECHO", "uno;dos"]),
]
ESNIF = {"ana": A, "bruno": B}


def run_session(wsdl):
    results = []
    for user, pw, words in SESSION:
        args = [tarvikws, "--json", "--wsdl", wsdl, "--retries", "1", "--user", user, "--esnif", ESNIF[user],
                "--password-file", pwfiles[pw], "--http-user", GATEWAY_USER,
                "--http-password-file", pwfiles["gateway"]] + words
        r = subprocess.run(args, capture_output=True, text=True, timeout=60)
        out = json.loads(r.stdout) if r.stdout.strip() else {"stderr": r.stderr}
        results.append((r.returncode, out))
    return results


platform, platform_wsdl = start([sim_program, "--config", platform_config])
endpoint = platform_wsdl.rsplit("/", 1)[0] + "/rpcrouter"
recording = os.path.join(tmp, "session.jsonl")
recorder, recorder_wsdl = start([tarvikws, "sim", "--record", recording, "--upstream", endpoint])
live = run_session(recorder_wsdl)
stop(recorder)
stop(platform)

tokens = [out["token"] for rc, out in live if "token" in out]
check("the platform answered", live[1][0] == 0 and len(tokens) == 1 and re.fullmatch(r"[0-9a-f]{48}", tokens[0]),
      live[:2])
check("the bad login failed", live[0][0] == 4 and "10|" in json.dumps(live[0][1]), live[0])
check("pending lists both", live[4][1].get("count") == 2, live[4])
check("the second list has one", live[6][1].get("count") == 1, live[6])
check("the failing fetch failed", live[7][0] == 3 and "20|Unknown message" in json.dumps(live[7][1]), live[7])

with open(recording, "rb") as f:
    text = f.read().decode("utf-8")
gateway_header = base64.b64encode(f"{GATEWAY_USER}:{GATEWAY_PASSWORD}".encode()).decode()
for secret in list(PASSWORDS.values()) + [WRONG_PASSWORD, GATEWAY_PASSWORD, gateway_header] + tokens:
    check(f"no secret {secret[:4]}... in the recording", secret not in text)
check("no token-like text in the recording", not re.search(r"[0-9a-f]{48}", text))
lines = [json.loads(line) for line in text.splitlines() if line.strip()]
# Every command logs in first; the two login commands make that one call only.
check("one line per call after the first", len(lines) == 1 + 2 * len(SESSION) - 2, len(lines))
check("the first line says what it is", lines[0].get("recording") == "tarvikws-sim recording", lines[0])


def replay_server():
    return start([tarvikws, "sim", "--replay", recording])


# The command against the replay: the same results (a login's token is the
# recording's mask).
replayer, replay_wsdl = replay_server()
replayed = run_session(replay_wsdl)
stop(replayer)
expected = [(rc, {"token": "********"} if "token" in out else out) for rc, out in live]
for i, (got, want) in enumerate(zip(replayed, expected)):
    check(f"command replay {i} {SESSION[i][2][0]}", got == want, f"{got} != {want}")

# zeep against a fresh replay: the same calls, any password, the same results.
replayer, replay_wsdl = replay_server()
client = zeep.Client(wsdl=replay_wsdl)
svc = client.service


def login(user, password):
    return svc.Authenticate(user, password, ESNIF[user])


def payload_of(reply):
    return reply[3:] if reply.startswith("00|") else None


b64 = base64.b64encode(BODY).decode()
r = login("ana", "anything at all")
check("zeep bad login", r.startswith("10|"), r)
r = login("ana", "ana-sim-1")
check("zeep login", r == "00|********", r)
tok = r[3:]
r1 = (login("ana", "x"), svc.SendMessage(tok, A, "IFTSTA", A, B, "EDI", b64, ""))[1]
check("zeep send 1", r1 == f"00|{live[2][1]['number']}", (r1, live[2]))
r2 = (login("ana", "x"), svc.SendMessage(tok, A, "COPARN", A, B, "XML", b64, ""))[1]
check("zeep send 2", r2 == f"00|{live[3][1]['number']}", (r2, live[3]))
for index, step in ((4, "pending"), (5, "get"), (6, "pending again"), (7, "get unknown")):
    login("bruno", "x")
    if step.startswith("pending"):
        r = svc.GetPendingMessages(tok, B, SINCE)
        want = "00|" + "".join(e["entry"] + "," for e in live[index][1]["entries"]) + live[index][1]["lastSync"]
        check(f"zeep {step}", r == want, (r, want))
    elif step == "get":
        r = svc.GetMessage(tok, B, "1001_1")
        check("zeep get", payload_of(r) is not None and base64.b64decode(payload_of(r)) == BODY
              and live[index][1]["messages"][0]["body"] == BODY.decode(), (r, live[index]))
    else:
        r = svc.GetMessage(tok, B, "999_1")
        check("zeep get unknown", r == live[index][1]["error"]["description"], (r, live[index]))
calls = [
    (8, lambda: svc.GetEntregueseAdmitase(tok, A, "E", A, "2026000123", "MSKU1234565")),
    (9, lambda: svc.GetImportManifest(tok, A, "ESVLC26001")),
    (10, lambda: svc.GetEscala(tok, A, "ESVLC26002")),
    (11, lambda: svc.GetEscala(tok, A, "XXNOPE")),
    (12, lambda: svc.GenericWS(tok, A, "TARIFAS", "", "", "")),
    (13, lambda: svc.GenericWS(tok, A, "ECHO", "uno;dos", "", "")),
]
for index, call in calls:
    login("ana", "x")
    r = call()
    rc, out = live[index]
    want = "00|" + out["payload"] if rc == 0 else out["error"]["description"]
    check(f"zeep {SESSION[index][2]}", r == want, (r, want))
# A call the recording does not hold is a Client fault that names it.
try:
    svc.GetEscala(tok, A, "ESVLC26001")
    check("zeep unrecorded call faults", False)
except zeep.exceptions.Fault as f:
    check("zeep unrecorded call faults", "no recorded reply for GetEscala(" in f.message and
          'portOfCall="ESVLC26001"' in f.message, f.message)
# The console's log says which entries answered.
log = requests.get(replay_wsdl.rsplit("/", 1)[0] + "/control/log", timeout=10).json()
answered = [e["recording"] for e in log["entries"]]
check("the log names the recording's entries",
      answered[0] == f"{recording} #1" and all(a and (a.startswith(recording + " #") or a == "not recorded")
                                               for a in answered), answered[:3])
stop(replayer)

if failures:
    print(f"{len(failures)} checks failed", file=sys.stderr)
    sys.exit(1)
print("RECORDING OK")
