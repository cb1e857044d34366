#!/usr/bin/python3
"""SOAP services on a loopback port, for the client's interoperability tests.

    interop_service.py MODE

MODE is one of:
  doc-wrapped, doc-wrapped-12, doc-bare   services built with spyne, which
                                          writes their WSDL (document/literal)
  rpc-encoded, rpc-literal                a WSDL written here, served by a
                                          plain WSGI server that checks every
                                          request strictly (spyne writes no
                                          rpc-style WSDL)

  zeep-check                              checks the strict rpc/literal server
                                          itself with zeep, a standard client,
                                          so that the checker and our client
                                          cannot share a mistake unseen

Prints "PORT <n>" once it listens, then serves until its standard input
closes or two minutes have passed. The WSDL is at http://127.0.0.1:<n>/?wsdl.
"""
import sys
import threading
from wsgiref.simple_server import WSGIRequestHandler, make_server

from lxml import etree

LIFETIME = 120.0

SOAP11 = "http://schemas.xmlsoap.org/soap/envelope/"
SOAPENC = "http://schemas.xmlsoap.org/soap/encoding/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSD = "http://www.w3.org/2001/XMLSchema"
RPC_NS = "urn:interop:rpc"


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


def spyne_app(mode):
    import logging
    logging.getLogger("spyne").setLevel(logging.CRITICAL)  # faults are part of the tests
    from spyne import Application, Fault, ServiceBase, Unicode, rpc
    from spyne.protocol.soap import Soap11, Soap12
    from spyne.server.wsgi import WsgiApplication

    class Interop(ServiceBase):
        @rpc(Unicode, Unicode, _returns=Unicode)
        def Echo(ctx, first, second):
            return "00|%s|%s" % (first or "", second or "")

        @rpc(Unicode, _returns=Unicode, _body_style="bare")
        def Shout(ctx, text):
            return (text or "").upper()

        @rpc(Unicode, _returns=Unicode)
        def Fail(ctx, why):
            raise Fault(faultcode="Client.Refused", faultstring=why)

        @rpc(Unicode, _returns=Unicode)
        def Nothing(ctx, x):
            return None

    proto = Soap12 if mode.endswith("-12") else Soap11
    app = Application([Interop], tns="urn:interop:doc", name="Interop",
                      in_protocol=proto(validator="lxml"), out_protocol=proto())
    return WsgiApplication(app)


# rpc style ---------------------------------------------------------------

OPERATIONS = {
    # name: (parts in message order, parameterOrder or None)
    "Authenticate": (["esnif", "user", "pass"], ["user", "pass", "esnif"]),
    "GetMessage": (["token", "esnif", "trkId"], None),
    "Fail": (["why"], None),
}


def rpc_wsdl(address, encoded):
    if encoded:
        body = '<soap:body use="encoded" namespace="%s" encodingStyle="%s"/>' % (RPC_NS, SOAPENC)
    else:
        body = '<soap:body use="literal" namespace="%s"/>' % RPC_NS
    messages, ops, bops = [], [], []
    for name, (parts, order) in OPERATIONS.items():
        messages.append('<message name="%sRequest">%s</message>' % (
            name, "".join('<part name="%s" type="xsd:string"/>' % p for p in parts)))
        messages.append('<message name="%sResponse"><part name="return" type="xsd:string"/></message>' % name)
        po = ' parameterOrder="%s"' % " ".join(order) if order else ""
        ops.append('<operation name="%s"%s><input message="tns:%sRequest"/><output message="tns:%sResponse"/>'
                   '</operation>' % (name, po, name, name))
        bops.append('<operation name="%s"><soap:operation soapAction="%s#%s"/><input>%s</input><output>%s</output>'
                    '</operation>' % (name, RPC_NS, name, body, body))
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<definitions name="Rpc" targetNamespace="urn:interop:wsdl" xmlns="http://schemas.xmlsoap.org/wsdl/" '
            'xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="urn:interop:wsdl" '
            'xmlns:xsd="%s">%s<portType name="RpcPort">%s</portType>'
            '<binding name="RpcBinding" type="tns:RpcPort"><soap:binding style="rpc" '
            'transport="http://schemas.xmlsoap.org/soap/http"/>%s</binding>'
            '<service name="RpcService"><port name="rpcrouter" binding="tns:RpcBinding">'
            '<soap:address location="%s"/></port></service></definitions>'
            % (XSD, "".join(messages), "".join(ops), "".join(bops), address))


class Refused(Exception):
    pass


def qname_value(node, text):
    prefix, _, local = text.rpartition(":")
    return node.nsmap.get(prefix or None), local


def check_rpc(environ, body, encoded):
    """Returns (operation, values in call order) or raises Refused."""
    ctype = environ.get("CONTENT_TYPE", "")
    if not ctype.startswith("text/xml"):
        raise Refused("content type %r" % ctype)
    try:
        env = etree.fromstring(body)
    except etree.XMLSyntaxError as e:
        raise Refused("not XML: %s" % e)
    if env.tag != "{%s}Envelope" % SOAP11:
        raise Refused("root %s" % env.tag)
    bodies = [c for c in env if c.tag == "{%s}Body" % SOAP11]
    if len(bodies) != 1 or len(bodies[0]) != 1:
        raise Refused("Body must hold one element")
    call = bodies[0][0]
    ns, _, name = call.tag[1:].partition("}") if call.tag.startswith("{") else ("", "", call.tag)
    if ns != RPC_NS or name not in OPERATIONS:
        raise Refused("unexpected call element %s" % call.tag)
    action = environ.get("HTTP_SOAPACTION", "")
    if action != '"%s#%s"' % (RPC_NS, name):
        raise Refused("SOAPAction %r" % action)
    style = None
    for node in (call, bodies[0], env):
        style = style or node.get("{%s}encodingStyle" % SOAP11)
    if encoded and style != SOAPENC:
        raise Refused("encodingStyle %r" % style)
    if not encoded and style is not None:
        raise Refused("literal use with encodingStyle %r" % style)
    parts, order = OPERATIONS[name]
    expected = order or parts
    got = [c.tag for c in call]
    if got != expected:
        raise Refused("accessors %r, expected %r" % (got, expected))
    values = []
    for c in call:
        xtype = c.get("{%s}type" % XSI)
        if encoded:
            if xtype is None or qname_value(c, xtype) != (XSD, "string"):
                raise Refused("accessor %s has xsi:type %r" % (c.tag, xtype))
        elif xtype is not None:
            raise Refused("literal accessor %s has xsi:type" % c.tag)
        if len(c):
            raise Refused("accessor %s is not a text" % c.tag)
        values.append(c.text or "")
    return name, values


def rpc_reply(name, text, encoded):
    env = etree.Element("{%s}Envelope" % SOAP11, nsmap={"soapenv": SOAP11, "xsi": XSI, "xsd": XSD,
                                                         "soapenc": SOAPENC})
    body = etree.SubElement(env, "{%s}Body" % SOAP11)
    resp = etree.SubElement(body, "{%s}%sResponse" % (RPC_NS, name), nsmap={"ns1": RPC_NS})
    if encoded:
        # Multi-reference form, as older toolkits answer.
        resp.set("{%s}encodingStyle" % SOAP11, SOAPENC)
        ret = etree.SubElement(resp, "return")
        ret.set("href", "#id0")
        ref = etree.SubElement(body, "multiRef")
        ref.set("id", "id0")
        ref.set("{%s}type" % XSI, "xsd:string")
        ref.text = text
    else:
        ret = etree.SubElement(resp, "return")
        ret.text = text
    return etree.tostring(env, xml_declaration=True, encoding="UTF-8")


def fault(code, text):
    env = etree.Element("{%s}Envelope" % SOAP11, nsmap={"soapenv": SOAP11})
    f = etree.SubElement(etree.SubElement(env, "{%s}Body" % SOAP11), "{%s}Fault" % SOAP11)
    etree.SubElement(f, "faultcode").text = code
    etree.SubElement(f, "faultstring").text = text
    return etree.tostring(env, xml_declaration=True, encoding="UTF-8")


def rpc_app(encoded):
    def app(environ, start_response):
        host = "http://%s:%s/" % (environ["SERVER_NAME"], environ["SERVER_PORT"])
        if environ["REQUEST_METHOD"] == "GET":
            start_response("200 OK", [("Content-Type", "text/xml; charset=utf-8")])
            return [rpc_wsdl(host.replace("localhost", "127.0.0.1"), encoded).encode()]
        length = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(length)
        try:
            name, values = check_rpc(environ, body, encoded)
        except Refused as e:
            start_response("500 Internal Server Error", [("Content-Type", "text/xml; charset=utf-8")])
            return [fault("soapenv:Client", "request refused: %s" % e)]
        if name == "Fail":
            start_response("500 Internal Server Error", [("Content-Type", "text/xml; charset=utf-8")])
            return [fault("soapenv:Server", values[0])]
        start_response("200 OK", [("Content-Type", "text/xml; charset=utf-8")])
        return [rpc_reply(name, "00|" + "|".join(values), encoded)]
    return app


def zeep_check():
    import zeep
    server = make_server("127.0.0.1", 0, rpc_app(False), handler_class=QuietHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        client = zeep.Client("http://127.0.0.1:%d/?wsdl" % server.server_port)
        # zeep sends the parts in message order and ignores parameterOrder,
        # so the check uses an operation without one.
        got = client.service.GetMessage("t", "e", "x\r\ny & <z>")
        if got != "00|t|e|x\r\ny & <z>":
            print("zeep check failed: %r" % got)
            return 1
        try:
            client.service.Fail("why not")
            print("zeep check failed: no fault")
            return 1
        except zeep.exceptions.Fault as f:
            if f.message != "why not":
                print("zeep check failed: fault %r" % f.message)
                return 1
    finally:
        server.shutdown()
    print("zeep check passed")
    return 0


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "zeep-check":
        return zeep_check()
    if mode in ("doc-wrapped", "doc-wrapped-12", "doc-bare"):
        app = spyne_app(mode)
    elif mode in ("rpc-encoded", "rpc-literal"):
        app = rpc_app(mode == "rpc-encoded")
    else:
        print("ERROR unknown mode %r" % mode, flush=True)
        return 2
    server = make_server("127.0.0.1", 0, app, handler_class=QuietHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_port, flush=True)
    done = threading.Event()

    def wait_stdin():
        sys.stdin.read()
        done.set()

    threading.Thread(target=wait_stdin, daemon=True).start()
    done.wait(LIFETIME)
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
