"""A whole session against the simulator through a standard SOAP client (zeep),
starting from the simulator's WSDL URL (argv[1] or TARVIK_SIM_URL).

Prints "SESSION OK" as its last line when every check passed."""
import base64
import os
import re
import sys
import time
import urllib.parse
import urllib.request

import zeep
import zeep.exceptions

url = sys.argv[1] if len(sys.argv) > 1 else os.environ["TARVIK_SIM_URL"]
base = url.rsplit("/", 1)[0]
failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(f"{what}: {detail}")
        print(f"FAIL {what}: {detail}", file=sys.stderr)


def status(reply):
    return reply[:2]


def control(path, method="POST", **fields):
    data = urllib.parse.urlencode(fields).encode() if method == "POST" else None
    # The simulator takes a control request only with this header.
    req = urllib.request.Request(base + path, data=data, method=method, headers={"X-Tarvik-Control": "1"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return r.read().decode()


client = zeep.Client(wsdl=url)
svc = client.service

# The address in the WSDL points back at the simulator.
address = client.wsdl.services["TarvikWS"].ports["rpcrouter"].binding_options["address"]
check("WSDL address", address.startswith(base) and address.endswith("/rpcrouter"), address)
ops = sorted(client.wsdl.bindings[list(client.wsdl.bindings)[0]]._operations)
check("operations", ops == sorted(["Authenticate", "SendMessage", "GetPendingMessages", "GetMessage",
                                   "GetEntregueseAdmitase", "GetImportManifest", "GetEscala", "GenericWS"]), ops)

# Logins.
r = svc.Authenticate("ana", "wrong", "A12345674")
check("bad password", r == "10|Invalid user or password", r)
r = svc.Authenticate("nobody", "ana-sim-1", "A12345674")
check("unknown user answers as a bad password", r == "10|Invalid user or password", r)
r = svc.Authenticate("ana", "ana-sim-1", "B87654321")
check("company not allowed", status(r) == "13", r)
ra = svc.Authenticate("ana", "ana-sim-1", "A12345674")
check("ana logs in", status(ra) == "00" and re.fullmatch(r"[0-9a-f]{48}", ra[3:]), ra)
rb = svc.Authenticate("bruno", "bruno-sim-2", "B87654321")
check("bruno logs in", status(rb) == "00", rb)
ra2 = svc.Authenticate("ana", "ana-sim-1", "A12345674")
check("each login a fresh token", ra2[3:] != ra[3:], ra2)
ta, tb = ra[3:], rb[3:]
A, B = "A12345674", "B87654321"

# Bad tokens.
r = svc.GetEscala("not-a-token", A, "ESVLC26001")
check("bad token", r == "11|Invalid or expired token", r)
r = svc.GetEscala(ta, B, "ESVLC26001")
check("token of another company", status(r) == "12", r)

# Send from ana to bruno, with non-ASCII bytes in the body.
body = "Línea 1\r\nEÑE €".encode("cp1252")
b64 = base64.b64encode(body).decode()
before = time.strftime("%Y%m%d%H%M%S", time.localtime(time.time() - 2))
r1 = svc.SendMessage(ta, A, "IFTSTA", A, B, "EDI", b64, "")
check("send", re.fullmatch(r"00\|\d+", r1 or ""), r1)
r2 = svc.SendMessage(ta, A, "COPARN", A, B, "XML", "", "")
check("send empty body", re.fullmatch(r"00\|\d+", r2 or ""), r2)
n1, n2 = int(r1[3:]), int(r2[3:])
check("numbers increase", n2 > n1, (n1, n2))
r = svc.SendMessage(ta, A, "IFTSTA", A, B, "EDI", "not base64!", "")
check("body not Base64", status(r) == "21", r)
r = svc.SendMessage(ta, A, "IF,TSTA", A, B, "EDI", b64, "")
check("comma in type", status(r) == "23", r)
r = svc.SendMessage(ta, A, "IFTSTA", B, B, "EDI", b64, "")
check("forged sender", status(r) == "24", r)
r = svc.SendMessage(ta, A, "IFTSTA", A, "Z00000000", "EDI", b64, "")
check("unknown recipient", status(r) == "22", r)

# Bruno's pending list.
r = svc.GetPendingMessages(tb, B, before)
check("pending status", status(r) == "00", r)
pieces = r[3:].split(",")
check("pending entries", pieces[:-1] == [f"{n1}_1.IFTSTA.EDI.{A}", f"{n2}_1.COPARN.XML.{A}"], pieces)
check("last sync is a date text", re.fullmatch(r"\d{14}", pieces[-1]), pieces[-1])
r = svc.GetPendingMessages(tb, B, "20991231235959")
check("nothing pending from the future", re.fullmatch(r"00\|\d{14}", r), r)
for bad in ["2026-01-01", "20261301000000", "", "2026010100000x"]:
    r = svc.GetPendingMessages(tb, B, bad)
    check(f"malformed date {bad!r}", status(r) == "30", r)
r = svc.GetPendingMessages(ta, A, before)
check("sender's own queue is empty", re.fullmatch(r"00\|\d{14}", r), r)

# Fetch: the body as sent; then it leaves the pending list, yet can be fetched again.
r = svc.GetMessage(tb, B, f"{n1}_1")
check("get", r == "00|" + b64, r)
check("body round trip", base64.b64decode(r[3:]) == body, r)
r = svc.GetPendingMessages(tb, B, before)
check("fetched leaves the list", r[3:].split(",")[:-1] == [f"{n2}_1.COPARN.XML.{A}"], r)
r = svc.GetMessage(tb, B, f"{n1}_1")
check("fetch again", r == "00|" + b64, r)
r = svc.GetMessage(tb, B, f"{n2}_1")
check("empty body", r == "00|", r)
r = svc.GetMessage(ta, A, f"{n1}_1")
check("another company's message", status(r) == "20", r)
r = svc.GetMessage(tb, B, "999999_1")
check("unknown message", status(r) == "20", r)

# Document queries and generic calls.
r = svc.GetEntregueseAdmitase(ta, A, "E", "A12345674", "2026000123", "MSKU1234565")
check("delivery order", status(r) == "00" and "Ñandú" in r and "\n" in r, r)
r = svc.GetEntregueseAdmitase(ta, A, "E", "A12345674", "2026000123", "")
check("delivery order without reference", status(r) == "00", r)
r = svc.GetEntregueseAdmitase(ta, A, "E", "A12345674", "2026000999", "")
check("no such order", status(r) == "40", r)
r = svc.GetImportManifest(ta, A, "ESVLC26001")
check("import manifest", r.startswith("00|MANIFIESTO DE IMPORTACIÓN ESVLC26001\n"), r)
r = svc.GetEscala(ta, A, "ESVLC26002")
check("port call", r.startswith("00|ESCALA ESVLC26002\n") and "NIÑA" in r, r)
r = svc.GetEscala(ta, A, "XXXXX")
check("unknown port call", status(r) == "42", r)
r = svc.GenericWS(ta, A, "ECHO", "a=1;b=Ñ <&>", "", "")
check("generic echo", r == "00|a=1;b=Ñ <&>", r)
r = svc.GenericWS(ta, A, "ECHO", " a\r\nb\rc\n ", "", "")
check("generic echo keeps blanks and line breaks", r == "00| a\r\nb\rc\n ", repr(r))
r = svc.GenericWS(ta, A, "HORA", "", "", "")
check("generic time", re.fullmatch(r"00\|\d{14}", r), r)
r = svc.GenericWS(ta, A, "LISTAESCALAS", "", "", "")
check("generic list", r[3:].split("\n")[0].startswith("ESVLC26001;"), r)
r = svc.GenericWS(ta, A, "TARIFAS", "", "", "")
check("generic config text", "€" in r, r)
r = svc.GenericWS(ta, A, "NOPE", "", "", "")
check("unknown function", status(r) == "41", r)

# A failure status injected through the control endpoint, then normal again.
control("/control/reset")
control("/control/fail", mode="status", status="99|Servicio no disponible", operation="GetEscala")
r = svc.GetEscala(ta, A, "ESVLC26001")
check("injected status", r == "99|Servicio no disponible", r)
r = svc.GetEscala(ta, A, "ESVLC26001")
check("fault used up", status(r) == "00", r)
control("/control/fail", mode="http500")
try:
    svc.GetEscala(ta, A, "ESVLC26001")
    check("http500 raises a fault", False, "no fault")
except zeep.exceptions.Fault as f:
    check("http500 fault text", "injected" in f.message, f.message)
calls = control("/control/calls", method="GET")
check("call counter", calls.strip() == '{"total": 3, "GetEscala": 3}', calls)

if failures:
    print(f"{len(failures)} check(s) failed", file=sys.stderr)
    sys.exit(1)
print("SESSION OK")
