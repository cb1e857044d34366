#!/usr/bin/env python3
"""trace_check.py FILE TOKEN LEVEL OBJECTS: reads the trace trace.vbs left
and checks what it holds: every line a JSON object with its time and ids,
the calls and attempts of the session in order with their statuses, sizes
and errors, the envelopes at the envelopes level, OBJECTS objects traced;
and never a password, the HTTP credentials or the session token. Prints
"trace ok" last when every check held."""
import base64
import json
import re
import sys

path, token, level, objects = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
raw = open(path, "rb").read()
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


lines = [json.loads(line) for line in raw.decode("utf-8").splitlines()]
check(len(lines) > 0, "the trace has lines")
for r in lines:
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", r.get("time", "")), f"time of {r}")
    for key in ("pid", "tid", "object"):
        check(isinstance(r.get(key), int) and r[key] > 0, f"{key} of {r}")
check(len({r["pid"] for r in lines}) == 1, "one process")
creates = [r for r in lines if r["event"] == "create"]
check(len(creates) == objects, f"{objects} objects traced, not {len(creates)}")
check(all(c["level"] == level for c in creates), f"level {level}")
calls = [(r["method"], r["result"]) for r in lines if r["event"] == "call"]
want = [("Init", "ok"), ("Authenticate", "error"), ("Authenticate", "ok"), ("GetEscala", "ok"),
        ("GetMessage", "error")]
check(calls == want, f"the calls: {calls}")
for r in lines:
    if r["event"] == "call" and r["result"] == "error":
        check(r["error"]["number"] == 1 and r["error"]["name"] == "ReplyStatus", f"error 1 named: {r}")
# Every attempt went through (a refusal is a reply): each call's line tells it.
check(not [r for r in lines if r["event"] == "attempt"], "no attempt failed")
for r in lines:
    if r["event"] != "call":
        continue
    remote = r["method"] != "Init"
    check(r.get("status") == 200 and r.get("received", 0) > 100 and r["ms"] >= 0, f"status and size of {r}")
    if remote:
        check(r["attempts"] == 1 and r.get("sent", 0) > 100 and 0 <= r["attemptMs"] <= r["ms"], f"the attempt of {r}")
envelopes = [r for r in lines if r["event"] in ("request", "reply")]
if level == "envelopes":
    check(len(envelopes) == 8, f"a request and a reply per attempt, not {len(envelopes)}")
    logins = [r["text"] for r in envelopes if r["event"] == "request" and "Authenticate" in r["text"]]
    check(len(logins) == 2 and all("********" in t for t in logins), "the logins, masked")
    check(any(r["event"] == "description reply" for r in lines), "the service description's fetch")
else:
    check(not envelopes, "no envelope at the calls level")
text = raw.decode("utf-8")
secrets = ["ana-sim-1", "not-the-password", "http-Secret-77", token,
           base64.b64encode(b"httpuser:http-Secret-77").decode()]
for secret in secrets:
    check(len(secret) > 8 and secret not in text, f"{secret[:3]}... is in the trace")
if failures:
    print(f"{len(failures)} checks failed")
    sys.exit(1)
print("trace ok")
