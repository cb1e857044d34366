"""The simulator run with tests/sim/gateway.conf, through zeep: the config's
settings hold, and SOAP calls need the gateway's HTTP basic credentials.

Prints "GATEWAY OK" as its last line when every check passed."""
import os
import sys

import requests
import zeep
import zeep.exceptions
import zeep.transports

url = sys.argv[1] if len(sys.argv) > 1 else os.environ["TARVIK_SIM_URL"]
failures = []


def check(what, cond, detail=""):
    if not cond:
        failures.append(what)
        print(f"FAIL {what}: {detail}", file=sys.stderr)


# The WSDL is readable without credentials; calls are not.
anonymous = zeep.Client(wsdl=url)
try:
    anonymous.service.Authenticate("quentin", "q-test-pass", "Q1")
    check("a call without credentials is refused", False, "answered")
except zeep.exceptions.TransportError as e:
    check("401 without credentials", e.status_code == 401, e.status_code)

wrong = requests.Session()
wrong.auth = ("pasarela", "otra")
try:
    zeep.Client(wsdl=url, transport=zeep.transports.Transport(session=wrong)).service.Authenticate(
        "quentin", "q-test-pass", "Q1")
    check("wrong credentials are refused", False, "answered")
except zeep.exceptions.TransportError as e:
    check("401 with wrong credentials", e.status_code == 401, e.status_code)

session = requests.Session()
session.auth = ("pasarela", "pasarela-clave")
svc = zeep.Client(wsdl=url, transport=zeep.transports.Transport(session=session)).service
r = svc.Authenticate("quentin", "q-test-pass", "Q2")
check("login for the second company", r[:3] == "00|", r)
t = r[3:]
r = svc.SendMessage(t, "Q2", "T", "Q2", "Q1", "F", "", "")
check("numbering starts at the config's first message", r == "00|70", r)
r = svc.GetEscala(t, "Q2", "P1")
check("config text with a here-document", r == "00|Único", r)
r = svc.GetEscala(t, "Q2", "ESVLC26001")
check("the sample is not loaded", r[:2] == "42", r)

if failures:
    sys.exit(1)
print("GATEWAY OK")
