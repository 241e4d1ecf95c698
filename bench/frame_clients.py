#!/usr/bin/python3
"""Hostile and idle clients for bench/frame-limits, each beside a prober
that opens a fresh connection for one GET / every 20 ms and records how long
the reply took.

    frame_clients.py slow  PORT N SECONDS   N clients that send half a request
                                            line, then one byte every 10 s
    frame_clients.py idle  PORT N SECONDS   N keep-alive connections, each
                                            used once every 4 s
    frame_clients.py heads PORT N SECONDS   N connections that send a head
                                            declaring a 16 MiB body, and no body
    frame_clients.py forms PORT N FIELDS    N concurrent urlencoded bodies of
                                            FIELDS fields each
    frame_clients.py parts PORT N PARTS     N concurrent multipart bodies of
                                            PARTS parts each, with an empty
                                            boundary parameter
    frame_clients.py logins PORT N CONC     N logins of one user with wrong
                                            passwords, CONC at a time
    frame_clients.py slowlogins PORT N SECONDS  N logins at once (for a slow
                                            identity server), the prober on
                                            GET /healthz for SECONDS meanwhile

Prints one JSON object with the figures. Loopback only; every loop is bounded
by SECONDS or by the number of clients.
"""

import asyncio
import json
import random
import resource
import socket
import sys
import threading
import time

GET = b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n"
HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n"


def percentile(values, q):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


async def read_reply_body(reader):
    """One reply with a Content-Length; returns its status and body."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    return status, await reader.readexactly(length)


async def read_reply(reader):
    """One reply with a Content-Length; returns its status."""
    status, _ = await read_reply_body(reader)
    return status


async def prober(port, until, latencies, failures, request=GET):
    while time.monotonic() < until:
        start = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 10)
            writer.write(request)
            status = await asyncio.wait_for(read_reply(reader), 10)
            writer.close()
            if status == 200:
                latencies.append((time.monotonic() - start) * 1000)
            else:
                failures.append(status)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            failures.append(type(e).__name__)
        await asyncio.sleep(max(0, 0.02 - (time.monotonic() - start)))


def prober_figures(latencies, failures):
    return {"fresh_requests": len(latencies), "fresh_failures": len(failures),
            "fresh_p50_ms": percentile(latencies, 0.5), "fresh_p99_ms": percentile(latencies, 0.99),
            "fresh_max_ms": max(latencies) if latencies else None}


async def slow(port, n, seconds):
    until = time.monotonic() + seconds
    line = b"GET /" + b"a" * 200 + b" HTTP/1.1\r\nHost: bench\r\n\r\n"
    closed_after = []  # seconds from the first byte to the server's close
    got_408 = [0]
    opened = [0]

    async def client():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            return
        opened[0] += 1
        writer.write(line[:8])  # half a request line
        first = time.monotonic()
        sent = 8
        try:
            while time.monotonic() < until:
                try:
                    data = await asyncio.wait_for(reader.read(4096), 10)
                except asyncio.TimeoutError:
                    data = None
                if data == b"":
                    closed_after.append(time.monotonic() - first)
                    return
                if data:
                    if data.startswith(b"HTTP/1.1 408"):
                        got_408[0] += 1
                    continue
                writer.write(line[sent:sent + 1])
                sent += 1
        except OSError:
            closed_after.append(time.monotonic() - first)
        finally:
            writer.close()

    latencies, failures = [], []
    clients = []
    for _ in range(n):
        clients.append(asyncio.ensure_future(client()))
        await asyncio.sleep(0.001)  # 2,000 clients arrive within about 2 s
    await asyncio.gather(prober(port, until, latencies, failures), *clients)
    out = {"slow_clients": n, "opened": opened[0], "closed_by_server": len(closed_after),
           "answered_408": got_408[0],
           "closed_after_first_byte_p50_s": percentile(closed_after, 0.5),
           "closed_after_first_byte_max_s": max(closed_after) if closed_after else None}
    out.update(prober_figures(latencies, failures))
    return out


async def start_in_batches(client, n, batch):
    """Starts N copies of the coroutine function CLIENT, pausing 50 ms after
    each BATCH of them so the listener's backlog keeps up."""
    clients = []
    for i in range(n):
        clients.append(asyncio.ensure_future(client()))
        if i % batch == batch - 1:
            await asyncio.sleep(0.05)
    return clients


async def idle(port, n, seconds):
    until = time.monotonic() + seconds
    alive = [0]
    dropped = [0]

    async def client():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            dropped[0] += 1
            return
        try:
            # Spread over the 4 s, so that the connections are idle alike
            # rather than busy all at once.
            await asyncio.sleep(random.uniform(0, 4))
            while time.monotonic() < until:
                writer.write(GET)
                await asyncio.wait_for(read_reply(reader), 30)
                alive[0] += 1
                await asyncio.sleep(4)
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            dropped[0] += 1
        finally:
            writer.close()

    clients = await start_in_batches(client, n, 500)
    await asyncio.sleep(5)  # all open and used once before the prober starts
    latencies, failures = [], []
    await asyncio.gather(prober(port, until, latencies, failures), *clients)
    out = {"idle_connections": n, "replies_on_them": alive[0], "dropped": dropped[0]}
    out.update(prober_figures(latencies, failures))
    return out


async def heads(port, n, seconds):
    """N connections that each send a head declaring a 16 MiB body and no
    body byte, held for SECONDS beside the prober."""
    until = time.monotonic() + seconds
    head = (b"POST /uuidgen HTTP/1.1\r\nHost: bench\r\nContent-Type: "
            b"application/x-www-form-urlencoded\r\nContent-Length: 16777216\r\n\r\n")
    opened = [0]
    answered = {}

    async def client():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            return
        opened[0] += 1
        try:
            writer.write(head)
            left = until - time.monotonic()
            status = await asyncio.wait_for(read_reply(reader), max(0.1, left))
            answered[status] = answered.get(status, 0) + 1
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    clients = await start_in_batches(client, n, 200)
    latencies, failures = [], []
    await asyncio.gather(prober(port, until, latencies, failures), *clients)
    out = {"head_only_connections": opened[0], "answered_meanwhile": answered}
    out.update(prober_figures(latencies, failures))
    return out


def forms(port, n, fields, multipart=False):
    if multipart:
        body = "".join("--B\r\nContent-Disposition: form-data; name=\"f%06d\"\r\n\r\nabcdef\r\n" % i
                       for i in range(fields)) + "--B--\r\n"
        content_type = 'multipart/form-data; boundary=""'
    else:
        body = "&".join("f%06d=abcdef" % i for i in range(fields))
        content_type = "application/x-www-form-urlencoded"
    body = body.encode()
    head = ("POST /uuidgen HTTP/1.1\r\nHost: bench\r\nContent-Type: %s\r\n"
            "Content-Length: %d\r\n\r\n" % (content_type, len(body))).encode()
    statuses = []
    lock = threading.Lock()
    start = threading.Barrier(n)

    def one():
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(60)
        start.wait()
        try:
            s.sendall(head + body)
            reply = b""
            while b"\r\n" not in reply:
                data = s.recv(4096)
                if not data:
                    break
                reply += data
            status = reply.split(b" ", 2)[1].decode() if reply else "none"
        except OSError as e:
            status = type(e).__name__
        s.close()
        with lock:
            statuses.append(status)

    threads = [threading.Thread(target=one) for _ in range(n)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"bodies": n, "body_bytes": len(body), "fields": fields,
            "statuses": {s: statuses.count(s) for s in set(statuses)},
            "seconds": round(time.monotonic() - t0, 2)}


def logins(port, n, concurrency):
    import http.client
    from urllib.parse import urlencode
    statuses = []
    lock = threading.Lock()
    left = [n]

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        while True:
            with lock:
                if left[0] == 0:
                    break
                left[0] -= 1
                i = left[0]
            body = urlencode({"username": "jdoe", "password": "guess-%d" % i})
            try:
                conn.request("POST", "/login", body=body,
                             headers={"Content-Type": "application/x-www-form-urlencoded"})
                reply = conn.getresponse()
                reply.read()
                status = str(reply.status)
            except (OSError, http.client.HTTPException) as e:
                status = type(e).__name__
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            with lock:
                statuses.append(status)
        conn.close()

    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"attempts": n, "concurrent": concurrency,
            "statuses": {s: statuses.count(s) for s in set(statuses)},
            "seconds": round(time.monotonic() - t0, 2)}


async def slowlogins(port, n, seconds):
    from urllib.parse import urlencode
    body = urlencode({"username": "jdoe", "password": "Passw0rd!"})
    login = ("POST /login HTTP/1.1\r\nHost: bench\r\n"
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
             % (len(body), body)).encode()
    statuses, took = [], []
    latencies, failures = [], []

    async def one():
        start = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 30)
            writer.write(login)
            statuses.append(str(await asyncio.wait_for(read_reply(reader), seconds + 60)))
            writer.close()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            statuses.append(type(e).__name__)
        took.append(time.monotonic() - start)

    t0 = time.monotonic()
    await asyncio.gather(prober(port, t0 + seconds, latencies, failures, HEALTHZ),
                         *(one() for _ in range(n)))
    out = {"logins": n, "statuses": {s: statuses.count(s) for s in set(statuses)},
           "login_p50_s": percentile(took, 0.5), "login_max_s": max(took),
           "seconds": round(time.monotonic() - t0, 2)}
    out.update({k.replace("fresh", "healthz"): v
                for k, v in prober_figures(latencies, failures).items()})
    return out


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    what, port, n, arg = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    if what == "slow":
        out = asyncio.run(slow(port, n, arg))
    elif what == "idle":
        out = asyncio.run(idle(port, n, arg))
    elif what == "heads":
        out = asyncio.run(heads(port, n, arg))
    elif what == "logins":
        out = logins(port, n, arg)
    elif what == "slowlogins":
        out = asyncio.run(slowlogins(port, n, arg))
    elif what == "parts":
        out = forms(port, n, arg, multipart=True)
    else:
        out = forms(port, n, arg)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
