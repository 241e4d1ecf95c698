#!/usr/bin/python3
"""Clients of bench/panel-day: the panel's mixed load, its routes one call at
a time, and the peer round trips each route depends on.

    panel_load.py mix PORT CONNECTIONS SECONDS TOKEN VM
        CONNECTIONS keep-alive connections (spread over processes) each
        sending, one after another for SECONDS, GET /ovirtListVMs (70 %),
        POST /ListServices (15 %), POST /vmDetails (10 %) and POST /login
        (5 %) in a fixed random order
    panel_load.py single PORT N TOKEN VM
        each route N times, one call at a time
    panel_load.py trips ENGINE IDENTITY CA N VM
        the peer exchanges each route waits for one after another, N times
        each, by a plain keep-alive client: the least each route can take

Prints one JSON object. Loopback only; every loop is bounded by SECONDS or N.
"""

import asyncio
import base64
import http.client
import json
import multiprocessing
import random
import ssl
import statistics
import sys
import time
import urllib.parse

from frame_clients import percentile, read_reply_body

LOGIN = urllib.parse.urlencode({"username": "jdoe", "password": "Passw0rd!"})
MIX = (("listVM", 70), ("ListServices", 15), ("vmDetails", 10), ("login", 5))


def request(route, token, vm):
    auth = "Authorization: Bearer %s\r\n" % token
    form = "Content-Type: application/x-www-form-urlencoded\r\n"
    if route == "listVM":
        return ("GET /ovirtListVMs HTTP/1.1\r\nHost: bench\r\n%s\r\n" % auth).encode()
    if route == "ListServices":
        return ("POST /ListServices HTTP/1.1\r\nHost: bench\r\n%sContent-Length: 0\r\n\r\n"
                % auth).encode()
    if route == "vmDetails":
        body = "uuid=" + vm
        return ("POST /vmDetails HTTP/1.1\r\nHost: bench\r\n%s%sContent-Length: %d\r\n\r\n%s"
                % (auth, form, len(body), body)).encode()
    return ("POST /login HTTP/1.1\r\nHost: bench\r\n%sContent-Length: %d\r\n\r\n%s"
            % (form, len(LOGIN), LOGIN)).encode()


async def mix_clients(port, connections, seconds, token, vm, seed):
    rng = random.Random(seed)
    names = [n for n, w in MIX for _ in range(w)]
    samples, errors, kinds = [], [0], {}
    until = time.monotonic() + seconds

    async def client():
        reader = writer = None
        while time.monotonic() < until:
            route = rng.choice(names)
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection("127.0.0.1", port)
                started = time.monotonic()
                writer.write(request(route, token, vm))
                status, body = await read_reply_body(reader)
                took = time.monotonic() - started
                ok = status == 200 and (route != "login" or b"access_token" in body)
                if not ok:
                    errors[0] += 1
                    kind = "%s %d" % (route, status)
                    kinds[kind] = kinds.get(kind, 0) + 1
                samples.append((route, took, ok))
            except (OSError, asyncio.IncompleteReadError, ValueError) as e:
                errors[0] += 1
                kind = "%s %s" % (route, type(e).__name__)
                kinds[kind] = kinds.get(kind, 0) + 1
                if writer is not None:
                    writer.close()
                reader = writer = None
        if writer is not None:
            writer.close()

    await asyncio.gather(*(client() for _ in range(connections)))
    return samples, errors[0], kinds


def mix_process(args):
    return asyncio.run(mix_clients(*args))


def mix(port, connections, seconds, token, vm):
    procs = max(1, min(8, connections // 32))
    shares = [connections // procs + (1 if i < connections % procs else 0) for i in range(procs)]
    started = time.monotonic()
    with multiprocessing.Pool(procs) as pool:
        results = pool.map(mix_process,
                           [(port, n, seconds, token, vm, 1000 + i) for i, n in enumerate(shares)])
    elapsed = time.monotonic() - started
    samples = [s for r in results for s in r[0]]
    errors = sum(r[1] for r in results)
    kinds = {}
    for r in results:
        for k, n in r[2].items():
            kinds[k] = kinds.get(k, 0) + n
    ms = [s[1] * 1000 for s in samples]
    out = {"requests": len(samples), "seconds": elapsed, "rps": len(samples) / seconds,
           "p50_ms": percentile(ms, 0.5), "p99_ms": percentile(ms, 0.99), "errors": errors,
           "error_kinds": kinds, "routes": {}}
    for name, _ in MIX:
        mine = [s[1] * 1000 for s in samples if s[0] == name]
        out["routes"][name] = {"n": len(mine), "p50_ms": percentile(mine, 0.5)}
    return out


def single(port, n, token, vm):
    out = {}
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for name, _ in MIX:
        took, errors = [], 0
        for _ in range(n):
            raw = request(name, token, vm)
            started = time.perf_counter()
            conn.sock or conn.connect()
            conn.sock.sendall(raw)
            reply = http.client.HTTPResponse(conn.sock, method="GET" if name == "listVM" else "POST")
            reply.begin()
            reply.read()
            took.append((time.perf_counter() - started) * 1000)
            errors += reply.status != 200
        out[name] = {"p50_ms": statistics.median(took), "errors": errors}
    return out


def trips(engine_port, identity_port, ca, n, vm):
    context = ssl.create_default_context(cafile=ca)
    engine = http.client.HTTPSConnection("127.0.0.1", engine_port, context=context)
    identity = http.client.HTTPSConnection("127.0.0.1", identity_port, context=context)
    auth = "Basic " + base64.b64encode(b"jdoe@IPA:Passw0rd!").decode()
    headers = {"Version": "4", "Accept": "application/json", "Authorization": auth}

    def get(path):
        engine.request("GET", "/ovirt-engine/api" + path, headers=headers)
        return json.loads(engine.getresponse().read() or b"{}")

    disk = get("/vms/%s/diskattachments" % vm)["disk_attachment"][0]["disk"]["id"]
    stats = get("/vms/%s/statistics" % vm)["statistic"]

    def median_of(fn):
        took = []
        for _ in range(n):
            started = time.perf_counter()
            fn()
            took.append((time.perf_counter() - started) * 1000)
        return statistics.median(took)

    def login():
        identity.request("POST", "/ipa/session/login_password",
                         urllib.parse.urlencode({"user": "jdoe", "password": "Passw0rd!"}),
                         {"Content-Type": "application/x-www-form-urlencoded",
                          "Accept": "text/plain", "Referer": "https://127.0.0.1/ipa"})
        reply = identity.getresponse()
        reply.read()
        cookie = reply.getheader("Set-Cookie", "").split(";")[0]
        body = json.dumps({"id": 0, "method": "user_show",
                           "params": [["jdoe"], {"all": True, "version": "2.215"}]})
        identity.request("POST", "/ipa/session/json", body,
                         {"Content-Type": "application/json", "Accept": "text/plain",
                          "Referer": "https://127.0.0.1/ipa", "Cookie": cookie})
        identity.getresponse().read()

    one = {"vms": median_of(lambda: get("/vms")),
           "vm": median_of(lambda: get("/vms/" + vm)),
           "diskattachments": median_of(lambda: get("/vms/%s/diskattachments" % vm)),
           "disk": median_of(lambda: get("/disks/" + disk)),
           "statistics": median_of(lambda: get("/vms/%s/statistics" % vm)),
           "statistic": median_of(lambda: get("/vms/%s/statistics/%s" % (vm, stats[0]["id"]))),
           "login": median_of(login)}
    # The exchanges each route waits for one after another (others run beside them).
    return {"one": one, "routes": {
        "listVM": one["vms"] + one["diskattachments"] + one["disk"],
        "vmDetails": one["vm"] + one["diskattachments"] + one["disk"],
        "ListServices": one["statistics"] + 3 * one["statistic"],
        "login": one["login"]}}


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "mix":
        result = mix(int(args[0]), int(args[1]), float(args[2]), args[3], args[4])
    elif mode == "single":
        result = single(int(args[0]), int(args[1]), args[2], args[3])
    else:
        result = trips(int(args[0]), int(args[1]), args[2], int(args[3]), args[4])
    print(json.dumps(result))


if __name__ == "__main__":
    main()
