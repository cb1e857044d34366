#!/usr/bin/python3
"""Loopback HTTP server for the transport tests (libcurl natively, WinHTTP
under Wine).

Listens on six loopback ports and prints them on the first line of stdout
as "ORIGIN AUTHPROXY TLS OTHER TLSWRONGNAME TUNNEL":
  ORIGIN     an origin server that also acts as an open proxy (a request whose
             target is an absolute URL is answered as if forwarded);
  AUTHPROXY  the same, but a proxied request needs basic proxy credentials;
  TLS        HTTPS with a self-signed certificate (given by --cert/--key);
  OTHER      a second origin server, for redirects to another host:port;
  TLSWRONGNAME  HTTPS with a certificate for another host name
             (--wrong-name-cert/--wrong-name-key);
  TUNNEL     like ORIGIN, for CONNECT tunnels only.

Routes (query parameters in brackets):
  /info             key=value lines: method, path, peer port, proxy use,
                    authorisation state, body length and a hash of the body,
                    the encodings the client accepts, its Connection header
  /echo             the request body as it came, with the request's Content-Type
  /status/NNN       status NNN with a short text body
  /auth             basic authentication against --user/--password: 401 unless right
  /stall[ms]        waits before replying (at most 15 s)
  /drip[ms,count]   sends count body bytes, one every ms milliseconds
  /close[tag]       closes the connection without a reply; counted per tag
  /count[tag]       how many requests with that tag this port saw
  /short            announces 100 bytes, sends 10 and closes
  /length[value,code]  answers code (default 200) with "Content-Length: value"
                    as given (a Location: /info with it), sends "hello" and closes
  /redirect[to,code]  answers code (default 302) with Location: to
  /loop[code]       redirects to itself (code, default 302), for ever
  /big[bytes,encoding,chunked,damage]  a body of that many bytes, lines
                    "%08d tarvik\n"; encoding gzip, deflate (zlib-wrapped),
                    deflate-raw, gzip-members (two gzip members), br (the bytes
                    as they are, labelled br) (sent whatever the client accepts),
                    auto (what the client accepts, gzip first) or none; chunked=1
                    sends it without a length; damage=corrupt alters bytes in the
                    middle of the encoded body, damage=cut drops its last quarter
  /encoding[tag]    the encoding /big used for that tag
  /garbage          answers a line that is not HTTP and closes
  /wsdl[service]    an rpc description whose address is this server's service
                    path (default /soap), as the request named the host
  /desc[tag,to,chain,also,stall,pad,top]  a description that imports: one
                    document /desc[tag,stall,pad,n] from each loopback port of the
                    list to (wsdl:import and xsd:import in turn), or with chain=N
                    one /desc[tag,chain=N-1,stall,pad] from this port, and the
                    path also of this port; top=1 adds
                    the service of /wsdl. Waits stall ms first, pads itself with
                    a comment of pad bytes
  /auths[tag]       the authorisation each request with that tag carried, in
                    order: none, right or wrong, comma-separated
  /soap[auth]       an rpc SOAP service: answers "00|" and the request's trkId;
                    auth=1: only with the basic credentials (401 otherwise)
  /fault            HTTP 500 with a SOAP fault
  /refuse[status,after,ms]  answers status (default 413) as soon as the
                    headers are in, without reading the body, and closes: at
                    once (after=close), after reading on for a second or
                    1 MiB, whichever comes first, as the simulator does
                    (after=linger, the default), or after keeping the
                    connection open unread for ms milliseconds (after=stall,
                    default 2000, at most 15 s)
  CONNECT host:port a tunnel to a loopback port (the proxies)
The server ends by itself after --lifetime seconds.
"""
import argparse
import base64
import hashlib
import http.server
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib


WSDL = """<?xml version="1.0"?>
<definitions targetNamespace="urn:t" xmlns="http://schemas.xmlsoap.org/wsdl/"
  xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/" xmlns:tns="urn:t" xmlns:xsd="http://www.w3.org/2001/XMLSchema">
  <message name="In"><part name="token" type="xsd:string"/><part name="esnif" type="xsd:string"/>
    <part name="trkId" type="xsd:string"/></message>
  <message name="Out"><part name="return" type="xsd:string"/></message>
  <portType name="P"><operation name="GetMessage"><input message="tns:In"/><output message="tns:Out"/></operation></portType>
  <binding name="B" type="tns:P"><soap:binding style="rpc" transport="http://schemas.xmlsoap.org/soap/http"/>
    <operation name="GetMessage"><soap:operation soapAction="urn:t#GetMessage"/>
      <input><soap:body use="encoded" namespace="urn:t" encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></input>
      <output><soap:body use="encoded" namespace="urn:t" encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"/></output>
    </operation></binding>
  <service name="S"><port name="rpcrouter" binding="tns:B"><soap:address location="ADDRESS"/></port></service>
</definitions>
"""

FAULT = ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>'
         '<faultcode>s:Server</faultcode><faultstring>Base de datos caida</faultstring></s:Fault></s:Body></s:Envelope>')


def make_handler(args, proxy_credentials, scheme="http"):
    expected_auth = "Basic " + base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
    expected_proxy = None
    if proxy_credentials:
        expected_proxy = "Basic " + base64.b64encode(
            f"{args.proxy_user}:{args.proxy_password}".encode()).decode()

    hits = {}
    auths = {}
    encodings = {}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reply(self, status, body, content_type="text/plain; charset=utf-8", extra=()):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def refuse(self, status, after, hold):
            text = b"the request is too large\n"
            self.wfile.write(b"HTTP/1.1 %d Refused\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (status, len(text), text))
            self.wfile.flush()
            self.close_connection = True
            conn = self.connection
            try:
                conn.shutdown(socket.SHUT_WR)
                if after == "linger":
                    conn.settimeout(0.1)
                    until, taken = time.monotonic() + 1.0, 0
                    while time.monotonic() < until and taken < (1 << 20):
                        try:
                            data = conn.recv(65536)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        taken += len(data)
                elif after == "stall":
                    time.sleep(hold)
            except OSError:
                pass

        def handle_any(self):
            if urllib.parse.urlsplit(self.path).path == "/refuse":
                query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
                self.refuse(int(query.get("status", "413")), query.get("after", "linger"),
                            min(int(query.get("ms", "2000")), 15000) / 1000.0)
                return
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            target = self.path
            proxied = False
            target_host = ""
            if target.startswith("http://") or target.startswith("https://"):
                proxied = True
                parts = urllib.parse.urlsplit(target)
                target_host = parts.netloc
                target = urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, ""))
                if expected_proxy is not None and self.headers.get("Proxy-Authorization") != expected_proxy:
                    self.reply(407, b"proxy credentials needed",
                               extra=[("Proxy-Authenticate", 'Basic realm="tarvik-proxy"')])
                    return
            elif expected_proxy is not None:
                self.reply(400, b"this port is a proxy only")
                return
            url = urllib.parse.urlsplit(target)
            query = dict(urllib.parse.parse_qsl(url.query))
            path = url.path
            auth = self.headers.get("Authorization")
            if "tag" in query and path not in ("/count", "/encoding", "/auths"):
                with lock:
                    hits[query["tag"]] = hits.get(query["tag"], 0) + 1
                    auths.setdefault(query["tag"], []).append(
                        "none" if auth is None else "right" if auth == expected_auth else "wrong")
            if path == "/info" or path == "/auth":
                if path == "/auth" and auth != expected_auth:
                    self.reply(401, b"who are you", extra=[("WWW-Authenticate", 'Basic realm="tarvik"')])
                    return
                lines = [
                    f"method={self.command}",
                    f"path={target}",
                    f"peer={self.client_address[1]}",
                    f"proxied={'yes' if proxied else 'no'}",
                    f"target={target_host}",
                    "auth=" + ("none" if auth is None else "right" if auth == expected_auth else "wrong"),
                    f"length={len(body)}",
                    f"sha256={hashlib.sha256(body).hexdigest()}",
                    f"soapaction={self.headers.get('SOAPAction', '')}",
                    f"accept-encoding={self.headers.get('Accept-Encoding', '')}",
                    f"agent={', '.join(self.headers.get_all('User-Agent') or [])}",
                    f"connection={', '.join(self.headers.get_all('Connection') or [])}",
                ]
                self.reply(200, ("\n".join(lines) + "\n").encode(), "text/plain; charset=utf-8")
            elif path == "/echo":
                self.reply(200, body, self.headers.get("Content-Type", "application/octet-stream"))
            elif path.startswith("/status/"):
                status = int(path[len("/status/"):])
                self.reply(status, f"status {status}".encode(), "text/xml; charset=utf-8")
            elif path == "/stall":
                time.sleep(min(int(query.get("ms", "5000")), 15000) / 1000.0)
                self.reply(200, b"late")
            elif path == "/drip":
                count = min(int(query.get("count", "20")), 200)
                pause = min(int(query.get("ms", "300")), 2000) / 1000.0
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(count))
                self.end_headers()
                self.wfile.flush()
                try:
                    for _ in range(count):
                        time.sleep(pause)
                        self.wfile.write(b"x")
                        self.wfile.flush()
                except OSError:
                    pass
            elif path == "/redirect":
                self.reply(int(query.get("code", "302")), b"moved", extra=[("Location", query.get("to", "/info"))])
            elif path == "/loop":
                code = query.get("code", "302")
                self.reply(int(code), b"again", extra=[("Location", "/loop?code=" + code)])
            elif path == "/count":
                with lock:
                    n = hits.get(query.get("tag", ""), 0)
                self.reply(200, str(n).encode())
            elif path == "/encoding":
                with lock:
                    used = encodings.get(query.get("tag", ""), "")
                self.reply(200, used.encode())
            elif path == "/big":
                self.big(int(query.get("bytes", "0")), query.get("encoding", "none"),
                         query.get("chunked") == "1", query.get("tag", ""), query.get("damage", ""))
            elif path == "/garbage":
                self.wfile.write(b"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n")
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_WR)
                time.sleep(0.2)
            elif path == "/wsdl":
                host = target_host or self.headers.get("Host", "")
                address = f"{scheme}://{host}{query.get('service', '/soap')}"
                self.reply(200, WSDL.replace("ADDRESS", address).encode(), "text/xml; charset=utf-8")
            elif path == "/desc":
                self.description(query, target_host or self.headers.get("Host", ""))
            elif path == "/auths":
                with lock:
                    seen = ",".join(auths.get(query.get("tag", ""), []))
                self.reply(200, seen.encode())
            elif path == "/fault":
                self.reply(500, FAULT.encode(), "text/xml; charset=utf-8")
            elif path == "/soap" and query.get("auth") == "1" and auth != expected_auth:
                self.reply(401, b"who are you", extra=[("WWW-Authenticate", 'Basic realm="tarvik"')])
            elif path == "/soap":
                text = body.decode("utf-8", "replace")
                end = text.rfind("</trkId>")
                start = text.rfind(">", 0, end) + 1
                envelope = ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
                            '<m:R xmlns:m="urn:tarvik"><return>00|' + text[start:end] +
                            '</return></m:R></s:Body></s:Envelope>')
                self.reply(200, envelope.encode(), "text/xml; charset=utf-8")
            elif path == "/close":
                self.close_connection = True
                self.connection.shutdown(2)
            elif path == "/length":
                # Connection: close, as the connection ends here: a client
                # that kept it for the next request would find it closed.
                head = (f"HTTP/1.1 {int(query.get('code', '200'))} Whatever\r\nContent-Type: text/plain\r\n"
                        f"Location: /info\r\nConnection: close\r\n"
                        f"Content-Length: {query.get('value', '5')}\r\n\r\n")
                self.wfile.write(head.encode("latin-1") + b"hello")
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_WR)
            elif path == "/short":
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"0123456789")
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
            else:
                self.reply(404, b"no such route")

        def description(self, query, host):
            time.sleep(min(int(query.get("stall", "0")), 15000) / 1000.0)
            tag = urllib.parse.quote(query.get("tag", ""))
            stall, pad = query.get("stall", "0"), int(query.get("pad", "0"))
            leaf = f"/desc?tag={tag}&amp;stall={stall}&amp;pad={pad}"
            imports = []
            if "chain" in query:
                if int(query["chain"]) > 0:
                    imports.append(f"{scheme}://{host}/desc?tag={tag}&amp;chain={int(query['chain']) - 1}"
                                   f"&amp;stall={stall}&amp;pad={pad}")
            else:
                imports = [f"{scheme}://127.0.0.1:{int(port)}{leaf}&amp;n={i}"
                           for i, port in enumerate(query.get("to", "").split(",")) if port]
            if "also" in query:
                imports.append(f"{scheme}://{host}" + query["also"].replace("&", "&amp;"))
            wsdl_imports = "".join(f'<import namespace="urn:i{i}" location="{url}"/>'
                                   for i, url in enumerate(imports) if i % 2 == 0)
            schema_imports = "".join(f'<xsd:import namespace="urn:i{i}" schemaLocation="{url}"/>'
                                     for i, url in enumerate(imports) if i % 2 == 1)
            body = (WSDL if query.get("top") == "1" else
                    '<definitions targetNamespace="urn:t" xmlns="http://schemas.xmlsoap.org/wsdl/" '
                    'xmlns:xsd="http://www.w3.org/2001/XMLSchema">\n</definitions>\n')
            body = body.replace("ADDRESS", f"{scheme}://{host}/soap")
            at = body.index(">", body.index("<definitions")) + 1
            types = f'<types><xsd:schema targetNamespace="urn:t">{schema_imports}</xsd:schema></types>'
            body = (body[:at] + wsdl_imports + types + "<!--" + "x" * pad + "-->" + body[at:]).encode()
            self.reply(200, body, "text/xml; charset=utf-8")

        def big(self, size, encoding, chunked, tag, damage):
            lines = size // 16 + 1
            body = b"".join(b"%08d tarvik\n" % i for i in range(lines))[:size]
            accepted = [e.strip().split(";")[0] for e in self.headers.get("Accept-Encoding", "").split(",")]
            if encoding == "auto":
                encoding = next((e for e in ("gzip", "deflate") if e in accepted), "none")
            if encoding == "gzip":
                packer = zlib.compressobj(6, zlib.DEFLATED, 31)
                body = packer.compress(body) + packer.flush()
            elif encoding == "deflate":
                body = zlib.compress(body, 6)
            elif encoding == "deflate-raw":
                packer = zlib.compressobj(6, zlib.DEFLATED, -15)
                body = packer.compress(body) + packer.flush()
            elif encoding == "gzip-members":
                half = len(body) // 2
                parts = []
                for part in (body[:half], body[half:]):
                    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
                    parts.append(packer.compress(part) + packer.flush())
                body = b"".join(parts)
            if damage == "corrupt":
                middle = len(body) // 2
                body = body[:middle] + bytes(b ^ 0x55 for b in body[middle:middle + 64]) + body[middle + 64:]
            elif damage == "cut":
                body = body[:len(body) * 3 // 4]
            with lock:
                encodings[tag] = encoding
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            if encoding != "none":
                self.send_header("Content-Encoding", {"deflate-raw": "deflate", "gzip-members": "gzip"}.get(encoding, encoding))
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                if not chunked:
                    self.wfile.write(body)
                else:
                    for at in range(0, len(body), 65536):
                        piece = body[at:at + 65536]
                        self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except OSError:
                # The client stopped reading (a reply past its limit).
                self.close_connection = True

        do_GET = do_POST = do_PUT = do_HEAD = handle_any

        def do_CONNECT(self):
            """A proxy tunnel, to loopback ports only."""
            if expected_proxy is not None and self.headers.get("Proxy-Authorization") != expected_proxy:
                self.reply(407, b"proxy credentials needed",
                           extra=[("Proxy-Authenticate", 'Basic realm="tarvik-proxy"')])
                return
            host, _, port = self.path.rpartition(":")
            if host not in ("localhost", "127.0.0.1"):
                self.reply(403, b"loopback only")
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
            except OSError:
                self.reply(502, b"no upstream")
                return
            self.send_response(200, "Connection established")
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            client = self.connection
            client.settimeout(30)
            upstream.settimeout(30)

            def pump(src, dst):
                try:
                    while True:
                        data = src.recv(65536)
                        if not data:
                            break
                        dst.sendall(data)
                except OSError:
                    pass
                finally:
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass

            back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
            back.start()
            pump(client, upstream)
            back.join(30)
            upstream.close()

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--proxy-user", required=True)
    p.add_argument("--proxy-password", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--wrong-name-cert", required=True)
    p.add_argument("--wrong-name-key", required=True)
    p.add_argument("--lifetime", type=int, default=600)
    args = p.parse_args()

    origin = Server(("127.0.0.1", 0), make_handler(args, False))
    auth_proxy = Server(("127.0.0.1", 0), make_handler(args, True))
    tls = Server(("127.0.0.1", 0), make_handler(args, False, "https"))
    other = Server(("127.0.0.1", 0), make_handler(args, False))
    wrong_name = Server(("127.0.0.1", 0), make_handler(args, False, "https"))
    tunnel = Server(("127.0.0.1", 0), make_handler(args, False))
    for server, cert, key in ((tls, args.cert, args.key), (wrong_name, args.wrong_name_cert, args.wrong_name_key)):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    servers = (origin, auth_proxy, tls, other, wrong_name, tunnel)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(*(s.server_address[1] for s in servers), flush=True)
    time.sleep(args.lifetime)
    sys.exit(0)


if __name__ == "__main__":
    main()
