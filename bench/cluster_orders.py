#!/usr/bin/env python3
"""One trial of bench/cluster-orders: several API instances on one database
(every node of a Galera cluster, or one server), orders placed and paid
through random instances, a database node and an instance SIGKILLed while
the orders go on, then the books are checked against the simulated engine.

Started by bench/cluster-orders, which gives it the database and the peers
in the environment (QUILLON_TEST_MYSQL_*, GALERA_NODE_PIDS, PEERS_READY)."""

import argparse
import collections
import json
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import http.client


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Peers:
    def __init__(self, ready):
        self.doc = json.loads(ready)
        self.ctx = ssl.create_default_context(cafile=self.doc["ca"])

    def engine(self, method, what, body=None):
        c = http.client.HTTPSConnection("localhost", self.doc["engine"], context=self.ctx, timeout=60)
        c.request(method, "/_sim/" + what, json.dumps(body) if body is not None else None,
                  {"Content-Type": "application/json"})
        r = c.getresponse()
        return json.loads(r.read().decode())


def post(port, path, fields, token=None, timeout=60):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    if token:
        headers["Authorization"] = "Bearer " + token
    c.request("POST", path, urllib.parse.urlencode(fields), headers)
    r = c.getresponse()
    return r.status, r.read().decode("utf-8", "replace")


def settled_lines(work):
    """Transactions the instances found committed, ran again or gave up after a lost connection."""
    counts = collections.Counter()
    for name in os.listdir(work):
        if name.startswith("api-") and name.endswith(".log"):
            for line in open(os.path.join(work, name), errors="replace"):
                if "Database: a transaction met" in line:
                    if "had committed" in line:
                        counts["had committed"] += 1
                    elif "runs again" in line:
                        counts["ran again"] += 1
                    else:
                        counts["gave up"] += 1
    return dict(counts)


class Instance:
    def __init__(self, index, env, binary, work):
        self.index = index
        self.env = env
        self.binary = binary
        self.port = free_port()
        self.out = os.path.join(work, "api-%d.log" % index)
        self.proc = None
        self.alive = False
        self.inflight = 0
        self.lock = threading.Lock()

    def start(self):
        self.proc = subprocess.Popen([self.binary, "127.0.0.1", str(self.port)], env=self.env,
                                     stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        for _ in range(200):
            if "http server started on" in open(self.out).read():
                self.alive = True
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("instance %d did not start; see %s" % (self.index, self.out))

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


def sql(args, query):
    """The first live node answers (mariadb client, admin account)."""
    for host in args.db_hosts:
        h, p = host.rsplit(":", 1)
        r = subprocess.run(["mariadb", "--no-defaults", "-h", h, "-P", p, "-u",
                            os.environ["QUILLON_TEST_MYSQL_ADMIN_USER"], "-N", "-B",
                            os.environ["QUILLON_TEST_MYSQL_DB"], "-e", query],
                           env=dict(os.environ, MYSQL_PWD=os.environ["QUILLON_TEST_MYSQL_ADMIN_PASS"]),
                           capture_output=True, text=True)
        if r.returncode == 0:
            return [line.split("\t") for line in r.stdout.splitlines()]
    raise RuntimeError("no database node answers: " + r.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--orders", type=int, default=300)
    ap.add_argument("--clients", type=int, default=12)
    ap.add_argument("--instances", type=int, default=3)
    ap.add_argument("--start", choices=["together", "offsets"], default="together")
    ap.add_argument("--kill-node", type=int, default=0, help="SIGKILL this node (1-based) mid-run")
    ap.add_argument("--kill-instance", type=int, default=0, help="SIGKILL this instance mid-run")
    ap.add_argument("--lease", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--settle", type=float, default=150, help="seconds to wait for the machines")
    ap.add_argument("--pace", type=float, default=1.2,
                    help="a client waits up to this many seconds (at random) between orders")
    ap.add_argument("--engine-ms", type=float, default=150, help="the engine's latency per call")
    args = ap.parse_args()
    rnd = random.Random(args.seed)
    args.db_hosts = os.environ["QUILLON_TEST_MYSQL_HOST"].split(",")
    peers = Peers(os.environ["PEERS_READY"])
    node_pids = [int(p) for p in os.environ.get("GALERA_NODE_PIDS", "").split()]

    base = {
        "QUILLON_CONFIG": "/dev/null", "PATH": os.environ["PATH"],
        "JWTSecret": "cluster-bench-jwt-secret-0123456789abcdef",
        "CipherKey": "0123456789abcdef0123456789abcdef",
        "SyslogSockets": peers.doc["syslog"],
        "URL": "https://localhost:%d" % peers.doc["identity"],
        "OvirtURL": "https://localhost:%d" % peers.doc["engine"],
        "BillingURL": "http://127.0.0.1:%d" % peers.doc["billing"],
        "OvirtAdminUser": "admin@internal", "OvirtAdminPassword": "AdminPass1",
        "TLSCAFile": peers.doc["ca"], "HTTPThreads": "64", "MySQLPoolSize": "32",
        "MySQLUSER": os.environ["QUILLON_TEST_MYSQL_USER"],
        "MySQLPASS": os.environ["QUILLON_TEST_MYSQL_PASS"],
        "MySQLDB": os.environ["QUILLON_TEST_MYSQL_DB"],
        "TaskClaimLease": str(args.lease),
    }
    instances = []
    for i in range(args.instances):
        env = dict(base)
        # Each instance on a node of its own first, the others after it.
        hosts = args.db_hosts[i % len(args.db_hosts):] + args.db_hosts[:i % len(args.db_hosts)]
        env["MySQLHOST"] = ",".join(hosts)
        instances.append(Instance(i + 1, env, args.binary, args.work))

    peers.engine("POST", "reset", {"state": True})
    peers.engine("POST", "latency", {"ms": args.engine_ms})
    try:
        if args.start == "together":
            for inst in instances:
                inst.start()
        else:
            for inst in instances:
                time.sleep(rnd.uniform(0, 5))
                inst.start()
        return trial(args, rnd, peers, instances, node_pids)
    finally:
        for inst in instances:
            inst.stop()


def trial(args, rnd, peers, instances, node_pids):
    status, body = post(instances[0].port, "/login", {"username": "jdoe", "password": "Passw0rd!"})
    token = json.loads(body)["access_token"]
    results = []  # per order: dict
    results_lock = threading.Lock()
    counter = iter(range(args.orders))
    counter_lock = threading.Lock()
    events = []
    started = time.monotonic()

    def pick():
        live = [i for i in instances if i.alive]
        return rnd.choice(live)

    def call(inst, path, fields):
        with inst.lock:
            inst.inflight += 1
        try:
            return post(inst.port, path, fields, token)
        except OSError as err:
            return 0, "connection: %s" % err
        finally:
            with inst.lock:
                inst.inflight -= 1

    def client():
        while True:
            with counter_lock:
                n = next(counter, None)
            if n is None:
                return
            name = "cl%d-%03d" % (args.seed, n)
            a = pick()
            s1, b1 = call(a, "/ovirtAddVM", {
                "VmName": name, "VmDescr": "cluster bench", "VmTempl": "CloudDebian12",
                "VmCPU": "1", "VmMem": "1073741824", "VmDisk": "10737418240", "VmPeriod": "1",
                "VmNIC": "0", "extraBW": "0", "sshKey": "ssh-ed25519 AAAA bench",
                "rootpass": "Bench-pw1", "coupon": "0"})
            rec = {"name": name, "order_at": a.index, "order_status": s1, "order_body": b1}
            invoice = ""
            try:
                invoice = json.loads(b1)["data"]["invoiceUUID"]
            except (ValueError, KeyError, TypeError):
                pass
            rec["invoice"] = invoice
            if invoice:
                b = pick()
                s2, b2 = call(b, "/ovirtPayment", {"invoiceUuid": invoice})
                rec.update(pay_at=b.index, pay_status=s2, pay_body=b2)
            with results_lock:
                results.append(rec)
            time.sleep(rnd.uniform(0, args.pace))

    def chaos():
        # One third of the way: a database node dies; two thirds: an
        # instance, after the clients stop sending to it (as a load
        # balancer's health check would), with its runs mid-way.
        while len(results) < args.orders // 3:
            time.sleep(0.05)
        if args.kill_node and node_pids:
            os.kill(node_pids[args.kill_node - 1], signal.SIGKILL)
            events.append("%.1f s: database node %d SIGKILLed" % (time.monotonic() - started,
                                                                 args.kill_node))
        while len(results) < 2 * args.orders // 3:
            time.sleep(0.05)
        if args.kill_instance:
            inst = instances[args.kill_instance - 1]
            inst.alive = False
            for _ in range(100):
                if inst.inflight == 0:
                    break
                time.sleep(0.05)
            inst.kill()
            events.append("%.1f s: instance %d SIGKILLed" % (time.monotonic() - started,
                                                            args.kill_instance))

    threads = [threading.Thread(target=client) for _ in range(args.clients)]
    chaos_thread = threading.Thread(target=chaos)
    chaos_thread.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    chaos_thread.join()
    placed = time.monotonic() - started

    def ok(status, body, origin):
        return status == 200 and '"code":1000' in body.replace(" ", "")

    failed = [r for r in results if not ok(r["order_status"], r["order_body"], "")
              or not ok(r.get("pay_status", 0), r.get("pay_body", ""), "")]
    paid = {r["invoice"]: r["name"] for r in results if r["invoice"] and ok(r.get("pay_status", 0), r.get("pay_body", ""), "")}

    # Every paid order recorded and its machine started, or the wait ends.
    deadline = time.monotonic() + args.settle
    quoted = ",".join("'%s'" % i for i in paid) or "''"
    while True:
        rows = sql(args, "SELECT p.related_invoice, p.uuid, p.objectName, p.active FROM service_profile p "
                         "WHERE p.related_invoice IN (%s)" % quoted)
        pending = sql(args, "SELECT COUNT(*) FROM scheduler s JOIN service_profile p "
                            "ON p.related_invoice = s.related_uuid OR p.uuid = s.related_uuid "
                            "WHERE p.related_invoice IN (%s) AND s.active <> 0" % quoted)[0][0]
        recorded = [r for r in rows if r[3] == "1" and r[1] != r[0]]
        if (len(recorded) == len(paid) and pending == "0") or time.monotonic() > deadline:
            break
        time.sleep(1)
    settled = time.monotonic() - started

    log = peers.engine("GET", "log")
    state = peers.engine("GET", "state")
    posts = collections.Counter()
    status_calls = collections.Counter()
    for e in log:
        path = e["path"].split("?")[0]
        if e["method"] == "POST" and path == "/ovirt-engine/api/vms":
            try:
                posts[json.loads(e["body"]).get("name", "")] += 1
            except ValueError:
                posts["(unreadable)"] += 1
        elif e["method"] == "GET" and path.startswith("/ovirt-engine/api/vms/") and path.count("/") == 4:
            status_calls[path.rsplit("/", 1)[1]] += 1
    vms = state.get("vms") or state.get("vm") or []
    by_name = collections.defaultdict(list)
    by_id = {}
    for vm in vms if isinstance(vms, list) else vms.values():
        by_name[vm.get("name", "")].append(vm.get("id", ""))
        by_id[vm.get("id", "")] = vm.get("name", "")

    row_of = {r[0]: r for r in rows}
    lost = [inv for inv in paid if inv not in row_of or row_of[inv][3] != "1" or row_of[inv][1] == inv]
    misrecorded = [inv for inv, r in row_of.items()
                   if r[3] == "1" and r[1] != inv and by_id.get(r[1]) != r[2]]
    ids = collections.Counter(r[1] for r in rows if r[3] == "1")
    misrecorded += [inv for inv, r in row_of.items() if r[3] == "1" and ids[r[1]] > 1]
    ours = [n for n in by_name if any(n.endswith("-_-" + name) for name in paid.values())]
    duplicated = [n for n in ours if len(by_name[n]) > 1]
    twice = {n: c for n, c in posts.items() if c > 1}
    still = sql(args, "SELECT COUNT(*) FROM scheduler WHERE active <> 0")[0][0]

    report = {
        "orders": len(results), "paid": len(paid),
        "failed_attempts": len(failed),
        "settled_after_lost_commit": settled_lines(args.work),
        "lost": len(lost), "duplicated": len(duplicated), "misrecorded": len(misrecorded),
        "creations_sent_twice": len(twice), "creation_posts": sum(posts.values()),
        "tasks_still_active": int(still),
        "orders_placed_s": round(placed, 1), "all_settled_s": round(settled, 1),
        "status_calls": sum(status_calls.values()),
        "events": events,
    }
    if failed:
        report["failed_examples"] = [{k: r.get(k) for k in ("name", "order_at", "order_status", "order_body",
                                                          "pay_at", "pay_status", "pay_body")}
                                     for r in failed[:5]]
    if twice:
        report["sent_twice_examples"] = dict(list(twice.items())[:5])
    if lost:
        report["lost_examples"] = lost[:5]
    print(json.dumps(report))
    bad = len(failed) + len(lost) + len(duplicated) + len(misrecorded) + len(twice)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
