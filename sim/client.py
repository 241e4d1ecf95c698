"""Helpers to start run.py and talk to the sims, for sim/selftest.py and tests/sim/."""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import time
from base64 import b64encode
from urllib.parse import urlencode

RUN_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")


class Sims:
    """A running run.py; .ready is its ready line, decoded."""

    def __init__(self, directory, *flags):
        self.directory = str(directory)
        self.process = subprocess.Popen([sys.executable, RUN_PY, "--dir", self.directory, *flags],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)
        line = self.process.stdout.readline()
        if not line:
            self.process.wait(10)
            raise RuntimeError("run.py exited: " + self.process.stderr.read().decode())
        self.ready = json.loads(line)
        self.context = None
        if "ca" in self.ready:
            self.context = ssl.create_default_context(cafile=self.ready["ca"])

    def peer(self, name):
        # The billing service speaks plain HTTP; the other peers HTTPS.
        return Peer(self.ready[name], None if name == "billing" else self.context)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Reply:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")


class Peer:
    """One sim on 127.0.0.1, reached over one keep-alive connection (HTTPS
    with a context, plain HTTP without one)."""

    def __init__(self, port, context):
        self.port = port
        self.host = "127.0.0.1:%d" % port
        self.base = ("https://" if context is not None else "http://") + self.host
        self.context = context
        self.connection = None

    def request(self, method, path, body=None, headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        # A kept-alive connection the server has closed meanwhile is retried once
        # on a fresh one; a fresh connection that fails is the server's answer.
        reused = self.connection is not None
        try:
            return self._exchange(method, path, body, headers)
        except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
            self.close()
            if not reused:
                raise
        return self._exchange(method, path, body, headers)

    def _exchange(self, method, path, body, headers):
        if self.connection is None:
            if self.context is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
            else:
                self.connection = http.client.HTTPSConnection("127.0.0.1", self.port,
                                                              context=self.context, timeout=20)
        try:
            self.connection.request(method, path, body=body, headers=headers or {})
            response = self.connection.getresponse()
            data = response.read()
        except Exception:
            self.close()
            raise
        if response.will_close:
            self.close()
        return Reply(response.status, response.reason, response.getheaders(), data)

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    # Control interface

    def control(self, method, what, doc=None):
        reply = self.request(method, "/_sim/" + what, doc)
        if reply.status != 200:
            raise RuntimeError("/_sim/%s answered %d: %s" % (what, reply.status, reply.text))
        return reply.json()

    def seed(self, doc):
        return self.control("POST", "seed", doc)

    def state(self):
        return self.control("GET", "state")

    def log(self):
        return self.control("GET", "log")

    def reset(self, state=False):
        return self.control("POST", "reset", {"state": True} if state else {})

    # Identity server

    def ipa_headers(self, extra=None):
        headers = {"Referer": self.base + "/ipa", "Accept": "text/plain"}
        headers.update(extra or {})
        return headers

    def ipa_login(self, user, password):
        return self.request("POST", "/ipa/session/login_password",
                            urlencode([("password", password), ("user", user)]),
                            self.ipa_headers({"Content-Type":
                                              "application/x-www-form-urlencoded"}))

    def ipa_cookie(self, user, password):
        reply = self.ipa_login(user, password)
        if reply.status != 200:
            raise RuntimeError("login of %s refused: %d" % (user, reply.status))
        return reply.header("Set-Cookie")

    def ipa_call(self, cookie, method, args=(), options=None):
        body = {"id": 0, "method": method, "params": [list(args), options or {"version": "2.235"}]}
        return self.request("POST", "/ipa/session/json", body,
                            self.ipa_headers({"Content-Type": "application/json",
                                              "Cookie": cookie}))

    # Engine

    def engine_get(self, path, login, password, accept="application/json"):
        return self.request("GET", "/ovirt-engine/api" + path,
                            headers=engine_headers(login, password, accept))

    def engine_post(self, path, login, password, body='{"async":"true"}'):
        headers = engine_headers(login, password)
        headers["Content-Type"] = "application/json"
        return self.request("POST", "/ovirt-engine/api" + path, body, headers)


def engine_headers(login, password, accept="application/json"):
    credential = b64encode(("%s:%s" % (login, password)).encode()).decode()
    return {"Version": "4", "Accept": accept, "Authorization": "Basic " + credential}


def wait_until(predicate, seconds=5.0, step=0.02):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


_given_ports = set()


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now, and that
    this process was not given before (the kernel may hand out a port it
    just let go again)."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _given_ports:
            _given_ports.add(port)
            return port


def accepts(port):
    """True when something on 127.0.0.1:port accepts a connection."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def end_process(process, grace=5):
    """SIGTERM, then SIGKILL after `grace` seconds; the process is reaped."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(grace)
