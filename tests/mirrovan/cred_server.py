#!/usr/bin/env python3
"""Serves credential documents on 127.0.0.1 for the Mirrovan and Tressa tests.

usage: cred_server.py ROOT TOKEN [CERT KEY]

Binds a free port, prints "PORT <n>" and serves until killed (or for at most
five minutes, so that a lost server never lingers). With CERT and KEY it
speaks TLS.

  /<file>             the file under ROOT, 404 when there is none
  /auth/<file>        the same, but 401 unless "Authorization: TOKEN" was sent
  /nolength/<file>    the file without a Content-Length (ends at close)
  /status/<code>      an empty document with that status
  /redirect?to=<url>  302 to <url>
  /loop               302 to itself
"""
import http.server
import os
import ssl
import sys
import threading
import urllib.parse

LIFETIME_SECONDS = 300


def main():
    root = os.path.realpath(sys.argv[1])
    token = sys.argv[2]
    tls = sys.argv[3:5] if len(sys.argv) >= 5 else None

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def send_document(self, relative, with_length=True):
            path = os.path.realpath(os.path.join(root, relative))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if with_length:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            path = urllib.parse.unquote(url.path)
            if path.startswith("/auth/"):
                if self.headers.get("Authorization") != token:
                    self.send_error(401)
                    return
                self.send_document(path[len("/auth/"):])
            elif path.startswith("/nolength/"):
                self.send_document(path[len("/nolength/"):], with_length=False)
            elif path.startswith("/status/"):
                self.send_response(int(path[len("/status/"):]))
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif path == "/redirect":
                target = urllib.parse.parse_qs(url.query)["to"][0]
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif path == "/loop":
                self.send_response(302)
                self.send_header("Location", "/loop")
                self.send_header("Content-Length", "0")
                self.end_headers()
            else:
                self.send_document(path.lstrip("/"))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)

    stopper = threading.Timer(LIFETIME_SECONDS, lambda: os._exit(0))
    stopper.daemon = True
    stopper.start()

    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
