#!/usr/bin/env python3
"""The fault run of bench/fault-run: peers, the API under a restart loop,
client threads, and the faults one after another. Every process here is
one this script started, stopped and resumed by its pid.

Usage: fault_run.py QUILLON_API WORKDIR SECONDS (the database is already up:
QUILLON_TEST_MYSQL_* and QUILLON_FAULT_DB_PID in the environment)."""

import http.client
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time
from urllib.parse import urlencode

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
from client import Sims, accepts, end_process, free_port, wait_until  # noqa: E402

OUTBOUND_TIMEOUT = 3   # the API's OutboundTimeout for this run
CONNECT_TIMEOUT = 2    # its MySQLConnectTimeout
CLIENT_TIMEOUT = 45    # past this a client counts the reply as a hang
CLIENTS = 6


class Api:
    """The API restarted one second after it ends, like Restart=always."""

    def __init__(self, binary, env, port, log):
        self.binary, self.env, self.port, self.log = binary, env, port, log
        self.process, self.exits, self.stopping = None, [], False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stopping:
            with open(self.log, "ab") as out:
                self.process = subprocess.Popen([self.binary, "127.0.0.1", str(self.port)],
                                                env=self.env, stdin=subprocess.DEVNULL,
                                                stdout=out, stderr=out)
            code = self.process.wait()
            if self.stopping:
                return
            self.exits.append((time.monotonic(), code))
            time.sleep(1)

    def stop(self):
        self.stopping = True
        if self.process:
            end_process(self.process)


class Load:
    """Client threads calling a fixed mix of routes; every reply is kept."""

    def __init__(self, port, token):
        self.port, self.token = port, token
        self.results, self.lock, self.stop = [], threading.Lock(), threading.Event()
        self.routes = [
            ("GET /", "GET", "/", None, {}),
            ("POST /uuidgen (database)", "POST", "/uuidgen", urlencode({"resource": "fault-run"}),
             {"Content-Type": "application/x-www-form-urlencoded"}),
            ("GET /ovirtListVMs (engine)", "GET", "/ovirtListVMs", None,
             {"Authorization": "Bearer " + token}),
            ("GET /readyz", "GET", "/readyz", None, {}),
        ]
        self.threads = [threading.Thread(target=self.client, args=(i,), daemon=True)
                        for i in range(CLIENTS)]
        for t in self.threads:
            t.start()

    def client(self, i):
        n = i
        while not self.stop.is_set():
            name, method, path, body, headers = self.routes[n % len(self.routes)]
            n += 1
            start = time.monotonic()
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
                c.request(method, path, body=body, headers=headers)
                r = c.getresponse()
                payload = r.read()
                outcome = str(r.status)
                if r.status >= 400 or r.status == 200 and name.startswith("POST /uuidgen") \
                        and b'"code":1001' in payload:
                    outcome += " " + payload[:60].decode("utf-8", "replace")
                c.close()
            except (TimeoutError, OSError) as e:
                outcome = "hang" if isinstance(e, TimeoutError) else type(e).__name__
                if not isinstance(e, TimeoutError):
                    time.sleep(0.05)
            end = time.monotonic()
            with self.lock:
                self.results.append((start, end, name, outcome))
            time.sleep(0.02)

    def window(self, a, b):
        with self.lock:
            return [r for r in self.results if a <= r[0] < b]


def summary(rows):
    by_route = {}
    for start, end, name, outcome in rows:
        by_route.setdefault(name, []).append((end - start, outcome))
    lines = []
    for name, items in sorted(by_route.items()):
        times = [t for t, _ in items]
        counts = {}
        for _, o in items:
            counts[o] = counts.get(o, 0) + 1
        top = ", ".join("%s ×%d" % (o, c) for o, c in sorted(counts.items(), key=lambda kv: -kv[1]))
        lines.append("    %-28s n=%-4d p50 %6.0f ms  max %6.0f ms  %s" % (
            name, len(items), statistics.median(times) * 1000, max(times) * 1000, top))
    return "\n".join(lines)


def first_success_after(load, t, name, ok=("200",)):
    with load.lock:
        hits = [r[1] for r in load.results if r[0] >= t and r[2] == name and r[3] in ok]
    return min(hits) - t if hits else None


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def main(binary, work, seconds):
    db_pid = int(os.environ["QUILLON_FAULT_DB_PID"])
    sink_socket = os.path.join(work, "log.sock")
    sink = Sims(os.path.join(work, "sink"), "--syslog", "--syslog-socket", sink_socket,
                "--syslog-discard")
    peers = Sims(os.path.join(work, "peers"), "--identity", "--engine", "--engine-workers", "2",
                 "--billing", "--seed", "sandbox")
    engine_workers = children(peers.process.pid)
    port = free_port()
    env = dict(os.environ, QUILLON_CONFIG="/dev/null", JWTSecret="fault-run-jwt-secret-0123456789abcdef0123",
               CipherKey="fault-run-cipher-key-32-bytes-ok", SyslogSockets=sink_socket,
               URL="https://localhost:%d" % peers.ready["identity"],
               OvirtURL="https://localhost:%d" % peers.ready["engine"],
               BillingURL="http://127.0.0.1:%d" % peers.ready["billing"],
               TLSCAFile=peers.ready["ca"], OutboundTimeout=str(OUTBOUND_TIMEOUT),
               MySQLConnectTimeout=str(CONNECT_TIMEOUT), AccessLog="off",
               MySQLHOST=os.environ["QUILLON_TEST_MYSQL_HOST"],
               MySQLUSER=os.environ["QUILLON_TEST_MYSQL_USER"],
               MySQLPASS=os.environ["QUILLON_TEST_MYSQL_PASS"],
               MySQLDB=os.environ["QUILLON_TEST_MYSQL_DB"], HTTPThreads="64")
    api = Api(binary, env, port, os.path.join(work, "api.log"))
    load = None
    try:
        if not wait_until(lambda: accepts(port), 15):
            raise RuntimeError("the API did not start; see %s/api.log" % work)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("POST", "/login", body=urlencode({"username": "jdoe", "password": "Passw0rd!"}),
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        token = json.loads(c.getresponse().read())["access_token"]
        load = Load(port, token)
        print("fault run: %d clients; OutboundTimeout %d s, MySQLConnectTimeout %d s; "
              "a reply slower than %d s counts as a hang" % (
                  CLIENTS, OUTBOUND_TIMEOUT, CONNECT_TIMEOUT, CLIENT_TIMEOUT))

        def phase(title, start_fault, end_fault, watch, settle=10):
            t0 = time.monotonic()
            time.sleep(4)
            t1 = time.monotonic()
            start_fault()
            time.sleep(seconds)
            t2 = time.monotonic()
            end_fault()
            time.sleep(settle)
            t3 = time.monotonic()
            # Requests still under way when a window ends are kept in the next.
            time.sleep(1)
            print("\n%s" % title)
            print("  before:\n" + summary(load.window(t0, t1)))
            print("  during (%d s):\n" % seconds + summary(load.window(t1, t2)))
            print("  after:\n" + summary(load.window(t2, t3)))
            back = first_success_after(load, t2, watch)
            print("  first success of %s after the fault ended: %s" % (
                watch, "%.2f s" % back if back is not None else "none within %d s" % settle))

        phase("database frozen (SIGSTOP) and resumed (SIGCONT)",
              lambda: os.kill(db_pid, signal.SIGSTOP), lambda: os.kill(db_pid, signal.SIGCONT),
              "POST /uuidgen (database)")
        phase("engine frozen (SIGSTOP of its %d workers) and resumed" % len(engine_workers),
              lambda: [os.kill(p, signal.SIGSTOP) for p in engine_workers],
              lambda: [os.kill(p, signal.SIGCONT) for p in engine_workers],
              "GET /ovirtListVMs (engine)")

        def sink_gone():
            sink.stop()
            if os.path.exists(sink_socket):
                os.unlink(sink_socket)

        def sink_back():
            nonlocal sink
            sink = Sims(os.path.join(work, "sink"), "--syslog", "--syslog-socket", sink_socket,
                        "--syslog-discard")

        exits_before = len(api.exits)
        phase("syslog sink gone (ended, socket removed) and back", sink_gone, sink_back,
              "GET /", settle=12)
        exits = api.exits[exits_before:]
        print("  the API ended %d time(s) while the sink was gone (exit status %s) and was "
              "restarted by the loop" % (len(exits), ", ".join(str(c) for _, c in exits) or "-"))
        hangs = sum(1 for r in load.results if r[3] == "hang")
        print("\nreplies: %d in all, %d slower than %d s" % (len(load.results), hangs,
                                                            CLIENT_TIMEOUT))
    finally:
        if load:
            load.stop.set()
            for t in load.threads:
                t.join(CLIENT_TIMEOUT + 5)
        for p in engine_workers:
            try:
                os.kill(p, signal.SIGCONT)
            except OSError:
                pass
        os.kill(db_pid, signal.SIGCONT)
        api.stop()
        peers.stop()
        sink.stop()
    print("files (API output, peers' logs): %s" % work)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]))
