#!/usr/bin/python3
"""Loopback HTTP server for the transport tests run under Wine.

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
                    authorisation state, body length and a hash of the body
  /echo             the request body as it came, with the request's Content-Type
  /status/NNN       status NNN with a short text body
  /auth             basic authentication against --user/--password: 401 unless right
  /stall[ms]        waits before replying (at most 15 s)
  /drip[ms,count]   sends count body bytes, one every ms milliseconds
  /close[tag]       closes the connection without a reply; counted per tag
  /count[tag]       how many requests /close had with that tag
  /short            announces 100 bytes, sends 10 and closes
  /redirect[to,code]  answers code (default 302) with Location: to
  /loop             redirects to itself, for ever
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


def make_handler(args, proxy_credentials):
    expected_auth = "Basic " + base64.b64encode(f"{args.user}:{args.password}".encode()).decode()
    expected_proxy = None
    if proxy_credentials:
        expected_proxy = "Basic " + base64.b64encode(
            f"{args.proxy_user}:{args.proxy_password}".encode()).decode()

    closes = {}
    closes_lock = threading.Lock()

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

        def handle_any(self):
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
                self.reply(302, b"again", extra=[("Location", "/loop")])
            elif path == "/count":
                with closes_lock:
                    n = closes.get(query.get("tag", ""), 0)
                self.reply(200, str(n).encode())
            elif path == "/close":
                with closes_lock:
                    tag = query.get("tag", "")
                    closes[tag] = closes.get(tag, 0) + 1
                self.close_connection = True
                self.connection.shutdown(2)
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
    tls = Server(("127.0.0.1", 0), make_handler(args, False))
    other = Server(("127.0.0.1", 0), make_handler(args, False))
    wrong_name = Server(("127.0.0.1", 0), make_handler(args, False))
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
