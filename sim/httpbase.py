"""HTTPS server frame shared by the simulated peers, and their /_sim/ control interface.

A peer is a SimApp subclass: it gets a parsed Request and returns a Response.
The frame records every request, applies the configured latency and faults,
and writes each reply in one piece with a Content-Length, so keep-alive
clients never wait on Nagle or on a missing length.
"""

import collections
import fcntl
import json
import os
import socket
import ssl
import threading
import time
import traceback
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

LOG_LIMIT = 100000
KEEP_ALIVE_IDLE_SECONDS = 60


# Control calls that change a peer's state; with several workers they go
# through the ControlJournal so that every worker applies them.
CHANGING_CALLS = ("reset", "latency", "seed")


class Request:
    def __init__(self, method, target, headers, body, client):
        self.method = method
        self.target = target
        split = urlsplit(target)
        self.path = split.path or "/"
        self.query_text = split.query
        self.query = parse_qs(split.query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.client = client

    def header(self, name, default=None):
        lower = name.lower()
        for key, value in self.headers:
            if key.lower() == lower:
                return value
        return default

    def segments(self):
        """Path segments, each percent-decoded on its own, so "a%2Fb" stays one segment."""
        raw = self.path.split("/")[1:]
        if raw and raw[-1] == "":
            raw.pop()
        return [unquote(part) for part in raw]

    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def json(self):
        return json.loads(self.body.decode("utf-8"))


class Response:
    def __init__(self, status=200, body=b"", headers=None, reason=None, drop=False, truncate=False):
        self.status = status
        self.reason = reason
        self.body = body.encode("utf-8") if isinstance(body, str) else body
        self.headers = list(headers or [])
        self.drop = drop
        self.truncate = truncate


def json_response(doc, status=200):
    return Response(status, json.dumps(doc, ensure_ascii=False),
                    [("Content-Type", "application/json")])


def text_response(text, status=200, content_type="text/plain; charset=utf-8"):
    return Response(status, text, [("Content-Type", content_type)])


class SimServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, port, app, ssl_context):
        self.app = app
        self.ssl_context = ssl_context
        super().__init__(("127.0.0.1", port), SimHandler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # Several worker processes may share a non-blocking listening socket;
        # the connection itself is served blocking.
        sock.setblocking(True)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.ssl_context is not None:
            # The handshake runs on the connection's own thread (SimHandler.setup),
            # so a slow or broken client never holds up the accept loop.
            sock = self.ssl_context.wrap_socket(sock, server_side=True,
                                                do_handshake_on_connect=False)
        return sock, addr

    def handle_error(self, request, client_address):
        self.app.note("connection from %s failed:\n%s" % (client_address, traceback.format_exc()))


class SimHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An unparsable request line still gets a status line back, not an HTTP/0.9 reply.
    default_request_version = "HTTP/1.0"
    timeout = KEEP_ALIVE_IDLE_SECONDS

    def setup(self):
        super().setup()
        resumed = False
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()
            resumed = self.connection.session_reused
        self.server.app.count_connection(resumed)

    @property
    def server_version(self):
        return self.server.app.server_header

    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size_line = self.rfile.readline(1024)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline(3)
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0:
            raise ValueError("negative Content-Length")
        return self.rfile.read(length) if length else b""

    def _dispatch(self):
        app = self.server.app
        try:
            body = self._read_body()
        except (ValueError, OSError):
            self.close_connection = True
            self._write(Response(400, "Bad Request\n", [("Content-Type", "text/plain")]))
            return
        request = Request(self.command, self.path, list(self.headers.items()), body,
                          self.client_address)
        try:
            response = app.handle(request)
        except Exception:
            app.note("handler error for %s %s:\n%s" % (self.command, self.path,
                                                       traceback.format_exc()))
            response = Response(500, "Internal Server Error\n", [("Content-Type", "text/plain")])
        self._write(response)

    def _write(self, response):
        if response.drop:
            self.close_connection = True
            return
        reason = response.reason or self.responses.get(response.status, ("",))[0]
        lines = ["HTTP/1.1 %d %s" % (response.status, reason),
                 "Date: " + formatdate(usegmt=True),
                 "Server: " + self.server_version]
        lines += ["%s: %s" % header for header in response.headers]
        lines.append("Content-Length: %d" % len(response.body))
        if self.close_connection or response.truncate:
            lines.append("Connection: close")
        body = response.body if self.command != "HEAD" else b""
        if response.truncate:
            body = body[:len(body) // 2]
            self.close_connection = True
        head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        self.wfile.write(head + body)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _dispatch


class SimApp:
    """One simulated peer: its data, request log, latency and faults.

    Subclasses implement serve(request), apply_seed(doc), dump_state() and
    load_seed(name).
    """

    name = "peer"
    server_header = "Apache"

    def __init__(self, seed_name, note_file=None):
        self.lock = threading.RLock()
        self.seed_name = seed_name
        self.note_file = note_file
        self._note_lock = threading.Lock()
        self.log = collections.deque(maxlen=LOG_LIMIT)
        self.log_dropped = 0
        self.latency_ms = 0
        self.faults = []
        # Connections accepted, of them with a resumed TLS session, and
        # requests served (control calls aside): written to stats_path.
        self.counts = {"connections": 0, "resumed": 0, "requests": 0}
        self._counts_lock = threading.Lock()
        # Set on each worker when several processes serve the same peer.
        self.journal = None
        self.worker = None
        self.load_seed(seed_name)

    def note(self, text):
        if self.note_file is None:
            return
        with self._note_lock, open(self.note_file, "a") as out:
            out.write("[%s %s] %s\n" % (time.strftime("%H:%M:%S"), self.name, text))

    def count_connection(self, resumed):
        with self._counts_lock:
            self.counts["connections"] += 1
            self.counts["resumed"] += 1 if resumed else 0

    def write_stats(self, path, period=0.2):
        """Keeps this process's counts in the JSON file `path` (every worker
        its own), rewritten whole when they change, for load benchmarks."""
        def loop():
            written = None
            while True:
                with self._counts_lock:
                    counts = dict(self.counts)
                if counts != written:
                    tmp = "%s.%d.tmp" % (path, os.getpid())
                    with open(tmp, "w") as out:
                        json.dump(counts, out)
                    os.replace(tmp, str(path))
                    written = counts
                time.sleep(period)
        threading.Thread(target=loop, name=self.name + "-stats", daemon=True).start()

    def handle(self, request):
        if self.journal is not None:
            self.journal.catch_up(self.apply_control)
        if request.path.startswith("/_sim/"):
            return self.control(request)
        with self._counts_lock:
            self.counts["requests"] += 1
        self.record(request)
        with self.lock:
            delay = self.latency_ms
        if delay:
            time.sleep(delay / 1000.0)
        fault, served = self.take_fault(request)
        if fault is not None:
            if served:
                self.serve(request)
            return fault
        return self.serve(request)

    def record(self, request):
        entry = {"method": request.method, "path": request.target,
                 "headers": [[k, v] for k, v in request.headers],
                 "body": request.text(), "time": time.time()}
        with self.lock:
            if len(self.log) == LOG_LIMIT:
                self.log_dropped += 1
            self.log.append(entry)

    def fault_matches(self, fault, request):
        """Hook for peer-specific fault keys; the frame checks path and method."""
        return True

    def take_fault(self, request):
        with self.lock:
            for fault in self.faults:
                path = fault.get("path", "")
                target = request.target if "?" in path else request.path
                if path != target:
                    continue
                if fault.get("method") and fault["method"].upper() != request.method:
                    continue
                if not self.fault_matches(fault, request):
                    continue
                if "times" in fault:
                    if fault["times"] <= 0:
                        continue
                    fault["times"] -= 1
                return self.fault_response(fault), bool(fault.get("serve"))
        return None, False

    @staticmethod
    def fault_response(fault):
        headers = [(k, v) for k, v in (fault.get("headers") or {}).items()]
        if not any(k.lower() == "content-type" for k, _ in headers):
            headers.append(("Content-Type", fault.get("content_type", "application/json")))
        return Response(int(fault.get("status", 200)), fault.get("body", ""), headers,
                        drop=bool(fault.get("drop")), truncate=bool(fault.get("truncate")))

    def control(self, request):
        what = request.path[len("/_sim/"):].rstrip("/")
        try:
            doc = request.json() if request.body.strip() else {}
        except ValueError as err:
            return json_response({"error": "body is not JSON: %s" % err}, 400)
        if request.method == "GET" and what == "log":
            with self.lock:
                return json_response(list(self.log))
        if request.method == "GET" and what == "state":
            with self.lock:
                state = self.dump_state()
                state["latency_ms"] = self.latency_ms
                state["faults"] = self.faults
                state["log_dropped"] = self.log_dropped
                if self.worker is not None:
                    state["worker"] = {"index": self.worker, "pid": os.getpid()}
                return json_response(state)
        if request.method == "POST" and what in CHANGING_CALLS:
            if self.journal is not None:
                return self.journal.submit(what, doc, self.apply_control)
            return self.apply_control(what, doc)
        answer = self.peer_control(request.method, what, request)
        if answer is not None:
            return answer
        return json_response({"error": "unknown control call %s %s" % (request.method, what)}, 404)

    def apply_control(self, what, doc):
        """Carries out one state-changing control call (see CHANGING_CALLS)."""
        if what == "reset":
            with self.lock:
                self.log.clear()
                self.log_dropped = 0
                if isinstance(doc, dict) and doc.get("state"):
                    self.latency_ms = 0
                    self.faults = []
                    self.load_seed(self.seed_name)
            return json_response({"ok": True})
        if what == "latency":
            try:
                ms = float(doc.get("ms", 0))
            except (TypeError, ValueError, AttributeError):
                return json_response({"error": "expected {\"ms\": number}"}, 400)
            with self.lock:
                self.latency_ms = max(0.0, ms)
            return json_response({"ok": True, "ms": self.latency_ms})
        if what == "seed":
            if not isinstance(doc, dict):
                return json_response({"error": "seed document must be an object"}, 400)
            with self.lock:
                try:
                    if "faults" in doc:
                        self.faults = [dict(f) for f in doc["faults"]]
                    self.apply_seed(doc)
                except (KeyError, TypeError, ValueError) as err:
                    return json_response({"error": "bad seed document: %r" % (err,)}, 400)
            return json_response({"ok": True})
        raise ValueError("not a changing control call: %s" % what)

    # Subclass interface
    def peer_control(self, method, what, request):
        """A control call of this peer's own (read-only); None when unknown."""
        return None

    def serve(self, request):
        raise NotImplementedError

    def apply_seed(self, doc):
        raise NotImplementedError

    def dump_state(self):
        raise NotImplementedError

    def load_seed(self, name):
        raise NotImplementedError


class ControlJournal:
    """An append-only file of changing control calls, shared by the worker
    processes of one peer.

    The worker that receives a call appends it as one JSON line and applies
    the file up to and including that line; every worker applies the lines it
    has not seen yet before it handles any request. All workers thus apply
    the same calls in the same order, and a call a client has had its answer
    to is in effect for every request that client sends afterwards, whichever
    worker takes it. Open it in each worker after the fork: the lock is taken
    on the worker's own open file.
    """

    def __init__(self, path, note):
        self.fd = os.open(str(path), os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o600)
        self.offset = 0  # everything before it is applied in this process
        self.lock = threading.Lock()
        self.note = note

    def submit(self, what, doc, apply):
        line = (json.dumps({"what": what, "doc": doc}) + "\n").encode("utf-8")
        with self.lock:
            fcntl.flock(self.fd, fcntl.LOCK_EX)
            try:
                view = memoryview(line)
                while view:
                    view = view[os.write(self.fd, view):]
                end = os.lseek(self.fd, 0, os.SEEK_CUR)
            finally:
                fcntl.flock(self.fd, fcntl.LOCK_UN)
            return self._apply_new(apply, end)

    def catch_up(self, apply):
        if os.fstat(self.fd).st_size == self.offset:
            return
        with self.lock:
            self._apply_new(apply, None)

    def _apply_new(self, apply, own_end):
        """Applies the complete lines after self.offset; returns the answer
        to the line ending at own_end."""
        size = os.fstat(self.fd).st_size
        data = os.pread(self.fd, size - self.offset, self.offset) if size > self.offset else b""
        answer = None
        start = 0
        while True:
            newline = data.find(b"\n", start)
            if newline < 0:
                break  # a line still being written is taken up next time
            line = data[start:newline]
            start = newline + 1
            self.offset += len(line) + 1
            try:
                entry = json.loads(line)
                response = apply(entry["what"], entry["doc"])
            except Exception:
                # Every worker fails the same way; the line is passed over.
                self.note("control journal line at %d failed:\n%s"
                          % (self.offset - len(line) - 1, traceback.format_exc()))
                response = Response(500, "Internal Server Error\n",
                                    [("Content-Type", "text/plain")])
            if self.offset == own_end:
                answer = response
        return answer


def start_server(app, port, ssl_context):
    server = SimServer(port, app, ssl_context)
    thread = threading.Thread(target=server.serve_forever, name=app.name, daemon=True,
                              kwargs={"poll_interval": 0.2})
    thread.start()
    return server


def server_tls_context(cert_paths):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(str(cert_paths.cert), str(cert_paths.key))
    return context
