#!/usr/bin/env python3
"""A simulated Redfish service of the management controller: an HTTPS server on the loopback address.

Usage: redfish_sim.py --bind ADDR --cert PEM --key PEM --scenario JSON --record JSONL --ready FILE [--port N]

The scenario file is read afresh for every request, so a test may rewrite it between requests. Its form:

  {
    "routes": [
      {"method": "GET", "path": "/redfish/v1/Managers/bmc",
       "responses": [
         {"status": 503, "repeat": 2},
         {"status": 200, "headers": {"X-A": "b"}, "json": {"Oem": {}}}
       ]}
    ],
    "default": {"status": 404, "body": "not found"}
  }

A "job_queue" member simulates the controller's job queue: {"path": P, "jobs": [{"Id": "JID_1", "JobType":
"FirmwareUpdate", "delete_status": 200}, ...]}. GET P lists the jobs not yet deleted as "Members" of
{"@odata.id": P/Id}; GET P/Id answers the job (its members but "delete_status"); DELETE P/Id answers
"delete_status" (default 200) and, for a 2xx one, takes the job off the queue for the rest of the server's life.
Routes are looked at first, so a test may still answer a queue path its own way.

A route matches by method ("*" for any) and by exact path (the query is not part of it). Its responses are
used in order, each "repeat" times (default 1); the last one then answers every further request. A response
holds "status", optional "headers", and a body as "json" (serialised compactly) or "body" (text); a
"stall_seconds" value sends the headers and the first "stall_after_bytes" bytes (default 1) of the body, then
stays silent for that long before closing, as a controller that stops mid-transfer; "drop": true closes the
connection without any answer, as a controller that goes down while it is asked. Requests no route matches
get "default" (404 with an empty body when there is none). A response with "switch_identity": {"cert": PEM,
"key": PEM} (paths) makes the server show that certificate and key from the next connection on, as a controller
that comes back from a reset with a new key; the answer itself (or the drop) still goes out under the old one.

Every request is appended to the record file as one JSON line before its answer is sent:
  method, path, query, header_lines (raw, as received), headers ([name, value] pairs), body (text, bytes that
  are not UTF-8 replaced), body_length, body_sha256, and for multipart/form-data bodies "parts": name,
  filename, content_type, data, size, sha256 (hex SHA-256 of the exact bytes, so that a test can tell a binary
  upload arrived unchanged).

When the server listens it writes its port to the ready file (written under another name, then renamed).
TLS handshakes that fail (a client refusing the certificate) are not requests and are not recorded.
"""

import argparse
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

STATE_LOCK = threading.Lock()
ROUTE_USES = {}
DELETED_JOBS = set()


def load_scenario(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as error:
        sys.stderr.write("redfish_sim: scenario %s: %s\n" % (path, error))
        return {}


def choose_response(scenario, method, path):
    response = route_response(scenario, method, path)
    if response is not None:
        return response
    response = job_queue_response(scenario, method, path)
    if response is not None:
        return response
    return scenario.get("default", {"status": 404})


def route_response(scenario, method, path):
    for index, route in enumerate(scenario.get("routes", [])):
        if route.get("method", "*") not in ("*", method) or route.get("path") != path:
            continue
        responses = route.get("responses") or [{"status": 200}]
        with STATE_LOCK:
            used = ROUTE_USES.get(index, 0)
            ROUTE_USES[index] = used + 1
        for response in responses:
            repeat = int(response.get("repeat", 1))
            if used < repeat:
                return response
            used -= repeat
        return responses[-1]
    return None


def job_queue_response(scenario, method, path):
    """The job queue's answer to a request, or None when the request is not one of its paths."""
    queue = scenario.get("job_queue")
    if not queue:
        return None
    base = queue.get("path", "").rstrip("/")
    with STATE_LOCK:
        jobs = [job for job in queue.get("jobs", []) if job.get("Id") not in DELETED_JOBS]
    if path == base and method == "GET":
        members = [{"@odata.id": base + "/" + job["Id"]} for job in jobs]
        return {"status": 200, "json": {"@odata.id": base, "Members": members, "Members@odata.count": len(members)}}
    for job in jobs:
        if path != base + "/" + job["Id"]:
            continue
        if method == "GET":
            body = {key: value for key, value in job.items() if key != "delete_status"}
            body["@odata.id"] = path
            return {"status": 200, "json": body}
        if method == "DELETE":
            status = int(job.get("delete_status", 200))
            if 200 <= status < 300:
                with STATE_LOCK:
                    DELETED_JOBS.add(job["Id"])
            return {"status": status, "json": {}}
    return None


def parse_multipart(content_type, body):
    boundary = None
    for item in content_type.split(";")[1:]:
        name, _, value = item.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip('"')
    if not boundary:
        return None
    delimiter = b"--" + boundary.encode("latin-1")
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        part = {"name": None, "filename": None, "content_type": None, "headers": []}
        for line in head.decode("latin-1").split("\r\n"):
            key, _, value = line.partition(":")
            part["headers"].append([key, value.strip()])
            if key.lower() == "content-disposition":
                for item in value.split(";")[1:]:
                    k, _, v = item.strip().partition("=")
                    if k in ("name", "filename"):
                        part[k] = v.strip('"')
            elif key.lower() == "content-type":
                part["content_type"] = value.strip()
        part["data"] = data.decode("utf-8", "replace")
        part["size"] = len(data)
        part["sha256"] = hashlib.sha256(data).hexdigest()
        parts.append(part)
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        # Requests are in the record file; only errors reach the test's output.
        pass

    def log_error(self, fmt, *args):
        sys.stderr.write("redfish_sim: " + (fmt % args) + "\n")

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        body = self.read_body()
        url = urlsplit(self.path)
        record = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "header_lines": [line.rstrip("\r\n") for line in self.raw_header_lines],
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_length": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
        }
        content_type = self.headers.get("Content-Type", "")
        if content_type.lower().startswith("multipart/form-data"):
            record["parts"] = parse_multipart(content_type, body)
        # Recorded before the answer goes out, so a client that has its answer finds its request recorded.
        self.server.append_record(record)

        scenario = load_scenario(self.server.scenario_path)
        response = choose_response(scenario, self.command, url.path)
        if response.get("drop"):
            if "switch_identity" in response:
                self.server.switch_identity(response["switch_identity"])
            self.close_connection = True
            return
        if "json" in response:
            payload = json.dumps(response["json"], separators=(",", ":")).encode("utf-8")
        else:
            payload = str(response.get("body", "")).encode("utf-8")
        stall = float(response.get("stall_seconds", 0))
        if "switch_identity" in response:
            self.server.switch_identity(response["switch_identity"])

        self.send_response(int(response.get("status", 200)))
        for name, value in response.get("headers", {}).items():
            self.send_header(name, str(value))
        if "json" in response and "Content-Type" not in response.get("headers", {}):
            self.send_header("Content-Type", "application/json")
        # A stalling answer announces more than it sends, so the client keeps waiting for the rest.
        self.send_header("Content-Length", str(len(payload) + (64 if stall > 0 else 0)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if stall > 0:
            first = int(response.get("stall_after_bytes", 1))
            self.wfile.write(payload[:first])
            self.wfile.flush()
            time.sleep(stall)
            return
        self.wfile.write(payload)
        self.wfile.flush()

    def parse_request(self):
        # Keep the header lines exactly as they came, before the parser folds them into a message object.
        stream = self.rfile
        tee = LineTee(stream)
        self.rfile = tee
        try:
            ok = super().parse_request()
        finally:
            self.rfile = stream
        self.raw_header_lines = [line.decode("latin-1") for line in tee.lines if line not in (b"\r\n", b"\n")]
        return ok

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = handle_any


class LineTee:
    """Passes reads through to the request stream and keeps every line read, so the header block is recorded
    byte for byte (a space after the colon or not), which the message parser of http.server normalises."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self.stream, name)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, family, context, scenario_path, record_path):
        self.address_family = family
        self.context = context
        self.scenario_path = scenario_path
        self.record_path = record_path
        self.record_lock = threading.Lock()
        super().__init__(address, Handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a client that stops mid-handshake holds up nobody.
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            sys.stderr.write("redfish_sim: TLS handshake failed: %s\n" % error)
            return
        try:
            Handler(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def switch_identity(self, identity):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(identity["cert"], identity["key"])
        # Connections accepted from now on handshake with the new key; this one keeps the key it was opened with.
        self.context = context

    def append_record(self, record):
        with self.record_lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    server = Server((args.bind, args.port), family, context, args.scenario, args.record)
    open(args.record, "a").close()
    temporary = args.ready + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(temporary, args.ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
