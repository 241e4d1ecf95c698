#!/usr/bin/env python3
"""Console requests at once: 32 POST /ovirtVNC at the same moment against the
real server and the simulated engine, beside one request alone measured in
the same run as the reference.

    bench/console_load.py [BUILD_DIR] [--rounds N]

Pass 1 uses a runner that takes 200 ms and leaves a real websockify relay
behind (detached, the shipped runner's command, a 3 s idle limit); pass 2
uses the shipped runner itself (deploy/novnc-runner). Each pass reports
every reply's outcome, p50 and max beside one request's time as ratios,
that every link's page is served, and that no relay is left running once
its idle time is over.
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlencode, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "sim"))

from client import Sims, accepts, end_process, free_port, wait_until  # noqa: E402
from seeds import WEB01_ID  # noqa: E402

AT_ONCE = 32
RELAY_IDLE = 3  # seconds a relay waits for its browser

STAND_IN = """#!/bin/sh
# Takes 200 ms, then leaves a relay behind as the shipped runner does.
sleep 0.2
setsid websockify --web "$NOVNC_WEB" --run-once --timeout "$NOVNC_RUNNER_TIMEOUT" \\
  "$3" "$2:$1" </dev/null >/dev/null 2>&1 &
"""


def post(port, path, fields, token=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if token:
        headers["Authorization"] = "Bearer " + token
    start = time.monotonic()
    connection.request("POST", path, urlencode(fields), headers)
    reply = connection.getresponse()
    body = reply.read()
    took = time.monotonic() - start
    connection.close()
    return reply.status, json.loads(body), took


def serves_page(link):
    parts = urlsplit(link)
    try:
        connection = http.client.HTTPConnection("127.0.0.1", parts.port, timeout=10)
        connection.request("GET", "/vnc.html")
        ok = connection.getresponse().status == 200
        connection.close()
        return ok
    except OSError:
        return False


def relays(marker):
    """Pids of the relays of this run: websockify serving the run's own web dir."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if any(b"websockify" in a for a in argv[:2]) and marker.encode() in argv:
            found.append(int(entry))
    return found


class Api:
    def __init__(self, binary, work, ready, runner, marker):
        self.port = free_port()
        env = dict(os.environ, QUILLON_CONFIG="/dev/null",
                   JWTSecret="bench-jwt-secret-0123456789abcdef0123", CipherKey="0123456789abcdef0123456789abcdef",
                   SyslogSockets=ready["syslog"], URL="https://localhost:%d" % ready["identity"],
                   OvirtURL="https://localhost:%d" % ready["engine"], TLSCAFile=ready["ca"],
                   PortalHost="127.0.0.1", ConsoleRunner=runner, HTTPThreads="128",
                   NOVNC_WEB=marker, NOVNC_RUNNER_TIMEOUT=str(RELAY_IDLE))
        self.log = open(os.path.join(work, "api-%d.log" % self.port), "wb")
        self.process = subprocess.Popen([binary, "127.0.0.1", str(self.port)], env=env,
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log)

        if not wait_until(lambda: accepts(self.port), 10):
            raise RuntimeError("the server did not start")
        status, tokens, _ = post(self.port, "/login", {"username": "jdoe",
                                                       "password": "Passw0rd!"})
        if status != 200:
            raise RuntimeError("login failed: %r" % tokens)
        self.token = tokens["access_token"]

    def console(self):
        return post(self.port, "/ovirtVNC", {"VmUUID": WEB01_ID}, self.token)

    def stop(self):
        end_process(self.process)
        self.log.close()


def at_once(api):
    results = [None] * AT_ONCE
    gate = threading.Barrier(AT_ONCE)

    def one(i):
        gate.wait()
        results[i] = api.console()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(AT_ONCE)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def run_pass(name, api, marker, rounds, pages):
    print("\n%s" % name)
    # The reference: one request alone, the median of seven, this run.
    alone = []
    for _ in range(7):
        status, reply, took = api.console()
        assert status == 200 and reply["code"] == 1000, reply
        alone.append(took)
    single = statistics.median(alone)
    print("  one request alone: %.0f ms (median of 7)" % (single * 1000))
    # Round 0 warms up: the server's threads, the engine's connections.
    for r in range(rounds + 1):
        results = at_once(api)
        ended_at = time.monotonic()
        answered = sum(1 for s, reply, _ in results if s == 200 and reply["code"] == 1000)
        times = sorted(t for _, _, t in results)
        links = [reply["message"] for _, reply, _ in results]
        ports = {urlsplit(link).port for link in links}
        # The shipped runner exits once its page is served; the stand-in does not wait.
        served = ", pages served %d/%d" % (sum(1 for link in links if serves_page(link)),
                                           AT_ONCE) if pages else ""
        p50 = statistics.median(times)
        print("  round %s: %d/%d answered 200 code 1000, %d distinct ports%s;"
              " p50 %.2fx one request, max %.2fx"
              % (r if r else "0 (warm-up)", answered, AT_ONCE, len(ports), served, p50 / single,
                 times[-1] / single))
        # Every relay is given its idle time plus 2 s from the last reply;
        # websockify checks its limit about once a second.
        wait_until(lambda: not relays(marker), RELAY_IDLE + 2 - (time.monotonic() - ended_at),
                   0.1)
        left = relays(marker)
        print("  relays running 2 s after their idle limit: %d" % len(left))
        for pid in left:
            os.kill(pid, signal.SIGTERM)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.join(args.build, "quillon-api")
    work = tempfile.mkdtemp(prefix="quillon-console-bench-")
    marker = os.path.join(work, "novnc")
    os.symlink("/usr/share/novnc", marker)
    stand_in = os.path.join(work, "runner-200ms")
    with open(stand_in, "w") as f:
        f.write(STAND_IN)
    os.chmod(stand_in, 0o755)
    print("%d console requests at once, %d cores; relays end after %d s idle"
          % (AT_ONCE, os.cpu_count(), RELAY_IDLE))
    with Sims(os.path.join(work, "peers"), "--seed", "test", "--syslog", "--identity",
              "--engine", "--engine-workers", str(min(8, os.cpu_count())), "--desktop") as sims:
        for name, runner, pages in (("runner taking 200 ms", stand_in, False),
                                    ("shipped runner (deploy/novnc-runner)",
                                     os.path.join(ROOT, "deploy", "novnc-runner"), True)):
            api = Api(binary, work, sims.ready, runner, marker)
            try:
                run_pass(name, api, marker, args.rounds, pages)
            finally:
                api.stop()
    shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
