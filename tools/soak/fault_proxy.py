"""The soak's server side between the worker and the development server: a plain HTTP proxy on
127.0.0.1 that forwards every request to the development server over HTTPS, records what the
worker claimed and which finishes the server accepted, plays the dashboard's cancel and a short
task time-out, and injects the faults the soak arms: a connection closed before any answer or in
the middle of one, bursts of 5xx and 429 answers, an answer that stalls past the worker's limit,
and a server that cannot be reached for a while."""

import http.client
import http.server
import json
import re
import socket
import ssl
import threading
import time

JSON_ENDPOINTS = re.compile(r"^/api/worker/v1/(heartbeat|jobs/claim|tasks/\d+/(events|finish))$")
FINISH = re.compile(r"^/api/worker/v1/tasks/(\d+)/finish$")
EVENTS = re.compile(r"^/api/worker/v1/tasks/(\d+)/events$")
CLAIM = "/api/worker/v1/jobs/claim"


class Record:
    """What went over the wire, for the soak's checks. Guarded by lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.claims = {}  # task id -> {"job", "index", "attempts": [attempt...], "lost": answers lost}
        self.accepted = {}  # task id -> finishes the server accepted
        self.status = {}  # task id -> status of the accepted finish
        self.error = {}  # task id -> error text of the accepted finish
        self.refused_finishes = 0
        self.requests = 0
        self.faults = {}  # fault name -> times injected

    def done(self):
        with self.lock:
            return sum(1 for count in self.accepted.values() if count > 0)

    def in_flight(self):
        with self.lock:
            return {task for task in self.claims if self.accepted.get(task, 0) == 0}

    def count_fault(self, name):
        with self.lock:
            self.faults[name] = self.faults.get(name, 0) + 1


class Faults:
    """Armed faults, taken by the requests that match them. Guarded by lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.close_before = 0
        self.close_mid = []  # path patterns; the next request matching the first is cut
        self.burst = []  # statuses still to answer without forwarding
        self.stall = 0
        self.down_until = 0.0
        self.stall_seconds = 35

    def take(self, path):
        """The fault this request gets: None, "down", "close_before", "close_mid", "stall" or a status."""
        with self.lock:
            if time.monotonic() < self.down_until:
                return "down"
            if self.burst:
                return self.burst.pop(0)
            if self.close_before:
                self.close_before -= 1
                return "close_before"
            if self.stall and JSON_ENDPOINTS.match(path):
                self.stall -= 1
                return "stall"
            if self.close_mid and re.match(self.close_mid[0], path):
                self.close_mid.pop(0)
                return "close_mid"
        return None


class Proxy:
    def __init__(self, upstream_port, ca_file, record, faults, cancel_indexes, timeout_indexes):
        self.upstream_port = upstream_port
        self.context = ssl.create_default_context(cafile=ca_file)
        self.record = record
        self.faults = faults
        self.cancel_indexes = set(cancel_indexes)
        self.timeout_indexes = set(timeout_indexes)
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                proxy.handle(self)

            def do_POST(self):
                proxy.handle(self)

            def do_PUT(self):
                proxy.handle(self)

            def do_DELETE(self):
                proxy.handle(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()

    # ---- one request ----

    def handle(self, handler):
        handler.close_connection = True
        path = handler.path
        with self.record.lock:
            self.record.requests += 1
        fault = self.faults.take(path) if not path.startswith("/api/worker/v1/pair") else None
        if fault == "down":
            self.record.count_fault("server unreachable")
            self.cut(handler)
            return
        body = self.read_body(handler)
        if fault == "close_before":
            self.record.count_fault("closed before the answer")
            self.cut(handler)
            return
        if fault == "stall":
            self.record.count_fault("stalled past the limit")
            time.sleep(self.faults.stall_seconds)
            self.cut(handler)
            return
        if isinstance(fault, int):
            self.record.count_fault("%d burst" % fault)
            self.answer(handler, fault, b'{"error": "busy", "message": "Injected by the soak."}',
                        "application/json", {"Retry-After": "1"} if fault == 429 else {})
            return
        try:
            status, answer, content_type, extra = self.forward(handler, path, body)
        except (OSError, http.client.HTTPException):
            self.cut(handler)
            return
        answer = self.observe(path, body, status, answer)
        if fault == "close_mid":
            self.record.count_fault("closed in the middle of the answer")
            self.answer(handler, status, answer, content_type, extra, cut_after=max(1, len(answer) // 2))
            return
        self.answer(handler, status, answer, content_type, extra)

    def read_body(self, handler):
        if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
            parts = []
            while True:
                size = int(handler.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    handler.rfile.readline()
                    return b"".join(parts)
                parts.append(handler.rfile.read(size))
                handler.rfile.readline()
        length = int(handler.headers.get("Content-Length") or 0)
        return handler.rfile.read(length) if length else b""

    def forward(self, handler, path, body):
        connection = http.client.HTTPSConnection("127.0.0.1", self.upstream_port, context=self.context, timeout=300)
        headers = {name: value for name, value in handler.headers.items()
                   if name.lower() in ("authorization", "content-type", "user-agent", "accept")}
        headers["Content-Length"] = str(len(body))
        connection.request(handler.command, path, body=body, headers=headers)
        response = connection.getresponse()
        answer = response.read()
        extra = {}
        if response.getheader("Retry-After"):
            extra["Retry-After"] = response.getheader("Retry-After")
        connection.close()
        return response.status, answer, response.getheader("Content-Type") or "application/octet-stream", extra

    def cut(self, handler):
        try:
            handler.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self, handler, status, body, content_type, extra, cut_after=None):
        try:
            handler.send_response(status)
            handler.send_header("Content-Type", content_type)
            handler.send_header("Content-Length", str(len(body)))
            for name, value in extra.items():
                handler.send_header(name, value)
            handler.send_header("Connection", "close")
            handler.end_headers()
            handler.wfile.write(body if cut_after is None else body[:cut_after])
            handler.wfile.flush()
        except OSError:
            pass
        if cut_after is not None:
            self.cut(handler)

    # ---- what the soak records and plays ----

    def observe(self, path, body, status, answer):
        """Records claims and finishes; the dashboard's cancel and a short time-out go into answers."""
        if path == CLAIM and 200 <= status < 300:
            return self.observe_claim(answer)
        finish = FINISH.match(path)
        if finish:
            task = int(finish.group(1))
            with self.record.lock:
                if 200 <= status < 300:
                    self.record.accepted[task] = self.record.accepted.get(task, 0) + 1
                    try:
                        finished = json.loads(body)
                        self.record.status[task] = finished.get("status", "?")
                        self.record.error[task] = finished.get("error", "")
                    except (ValueError, AttributeError):
                        self.record.status[task] = "?"
                else:
                    self.record.refused_finishes += 1
            return answer
        events = EVENTS.match(path)
        if events and 200 <= status < 300:
            task = int(events.group(1))
            with self.record.lock:
                claim = self.record.claims.get(task)
            if claim and claim["block"] and claim["index"] in self.cancel_indexes:
                try:
                    document = json.loads(answer)
                    document["cancel"] = True
                    return json.dumps(document).encode()
                except ValueError:
                    return answer
        return answer

    def observe_claim(self, answer):
        try:
            document = json.loads(answer)
        except ValueError:
            return answer
        if not isinstance(document, dict) or not isinstance(document.get("task"), dict):
            return answer
        task = document["task"]
        job = document.get("job", {})
        block = isinstance(document.get("block"), dict)
        with self.record.lock:
            claim = self.record.claims.setdefault(task["id"], {"job": job.get("id"), "index": task.get("index"),
                                                               "attempts": [], "block": block})
            claim["attempts"].append(task.get("attempt", 1))
        if block and task.get("index") in self.timeout_indexes:
            job["max_runtime_min"] = 1
            return json.dumps(document).encode()
        return answer
