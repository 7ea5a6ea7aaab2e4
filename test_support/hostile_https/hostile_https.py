#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 that misbehaves in one chosen way, as a hostile or broken controller would.

Usage: hostile_https.py --cert PEM --key PEM --record JSONL --behaviour B [--path P] [--amount N]

It prints the port it listens on as one line on its standard output, then serves until it is ended.

Behaviours, for requests to P (every path when --path is not given); any other path is answered 200 with "{}":
  flood    answers 200 with a body of N bytes, its length announced
  trickle  answers 200 announcing a body of 1 MiB and sends N bytes a second of it
  late     reads the whole request, waits N seconds, then answers 200 with "{}"
  silent   accepts connections and never answers, not even the TLS handshake (every path)
  redirect answers 302 with a Location of the same path, N times for one chain of requests and then 200 with
           "{}"; for ever (a circle) when N is 0. The hop count travels in the query ("?hop=K").

Every request that gets through the TLS handshake is appended to the record file as one JSON line (method, path,
headers as [name, value] pairs) before it is answered.
"""

import argparse
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length > 0:
            self.rfile.read(length)
        path = urlsplit(self.path).path
        self.server.append_record({"method": self.command, "path": path,
                                   "headers": [[k, v] for k, v in self.headers.items()]})
        self.close_connection = True
        options = self.server.options
        if options.path is not None and path != options.path:
            self.answer(200, b"{}")
            return
        try:
            if options.behaviour == "flood":
                self.send_response(200)
                self.send_header("Content-Length", str(options.amount))
                self.send_header("Connection", "close")
                self.end_headers()
                block = b"x" * 65536
                left = options.amount
                while left > 0:
                    piece = block[:min(left, len(block))]
                    self.wfile.write(piece)
                    left -= len(piece)
                self.wfile.flush()
            elif options.behaviour == "trickle":
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 20))
                self.send_header("Connection", "close")
                self.end_headers()
                while True:
                    self.wfile.write(b"x" * options.amount)
                    self.wfile.flush()
                    time.sleep(1)
            elif options.behaviour == "late":
                time.sleep(options.amount)
                self.answer(200, b"{}")
            elif options.behaviour == "redirect":
                hop = int(parse_qs(urlsplit(self.path).query).get("hop", ["0"])[0])
                if options.amount > 0 and hop >= options.amount:
                    self.answer(200, b"{}")
                    return
                self.send_response(302)
                self.send_header("Location", "%s?hop=%d" % (path, hop + 1))
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.flush()
        except OSError:
            # The client gave up, as it should.
            pass

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, options, context):
        self.options = options
        self.record_lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)
        if options.behaviour != "silent":
            # The handshake runs on each connection's own thread (finish_request), not in the accepting loop.
            self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def finish_request(self, request, client_address):
        if self.options.behaviour == "silent":
            # Keeps the connection open and unanswered until the client gives up.
            try:
                while request.recv(4096):
                    pass
            except OSError:
                pass
            return
        try:
            request.settimeout(30)
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        Handler(request, client_address, self)

    def append_record(self, record):
        with self.record_lock:
            with open(self.options.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--behaviour", required=True, choices=["flood", "trickle", "late", "silent", "redirect"])
    parser.add_argument("--path")
    parser.add_argument("--amount", type=int, default=0)
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server = Server(options, context)
    print(server.server_address[1], flush=True)
    # Until the harness ends it (SIGTERM).
    server.serve_forever()


if __name__ == "__main__":
    main()
