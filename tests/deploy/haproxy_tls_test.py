#!/usr/bin/env python3
"""The shipped TLS proxy example (deploy/haproxy-quillon-api.cfg) in front of
the API, as an operator would run it, on loopback ports: HTTPS reaches the
API, the audit trail names the client the proxy saw (a client's own
X-Forwarded-For is dropped), plain HTTP is redirected, and /metrics is not
served through the proxy.

    haproxy_tls_test.py QUILLON_API_BINARY
"""

import http.client
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "sim"))
from syslog_sink import SyslogSink  # noqa: E402

BINARY = None


def free_ports(n):
    """n distinct free ports: the sockets are bound side by side, since a
    port that is let go at once may be handed out again by the next bind."""
    sockets = []
    try:
        for _ in range(n):
            s = socket.socket()
            sockets.append(s)
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def wait_port(port, process, limit=30.0):
    """Whether the port takes connections while `process` still runs."""
    end = time.time() + limit
    while time.time() < end and process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return process.poll() is None
        except OSError:
            time.sleep(0.05)
    return False


class HaproxyTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # /readyz, the proxy's health check, needs the database scripts/test starts.
        if not os.environ.get("QUILLON_TEST_MYSQL_HOST"):
            raise unittest.SkipTest("no test database (run through scripts/test)")
        cls.dir = tempfile.mkdtemp(prefix="quillon-proxytest-")
        cls.sink = SyslogSink(os.path.join(cls.dir, "log.sock"), os.path.join(cls.dir, "syslog.jsonl"))
        cls.sink.start()
        cls.api = cls.proxy = None
        try:
            cls.start_processes(cls)
        except BaseException:
            cls.tearDownClass()
            raise

    def start_processes(cls):
        env = dict(os.environ, QUILLON_CONFIG="/dev/null",
                   JWTSecret="proxy-test-jwt-secret-0123456789abcdef",
                   CipherKey="0123456789abcdef0123456789abcdef",
                   SyslogSockets=cls.sink.path, TrustedProxies="127.0.0.1, ::1", AccessLog="off",
                   MySQLHOST=os.environ["QUILLON_TEST_MYSQL_HOST"],
                   MySQLUSER=os.environ["QUILLON_TEST_MYSQL_USER"],
                   MySQLPASS=os.environ["QUILLON_TEST_MYSQL_PASS"],
                   MySQLDB=os.environ["QUILLON_TEST_MYSQL_DB"])
        cert = os.path.join(cls.dir, "panel-api.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", cert, "-out", cert], check=True, capture_output=True)
        with open(cert) as f:
            cls.ca = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", f.read(),
                               re.S).group(0)
        cls.context = ssl.create_default_context(cadata=cls.ca)
        with open(os.path.join(ROOT, "deploy", "haproxy-quillon-api.cfg")) as f:
            shipped = f.read()
        # Another program may take a port between its pick and its bind (the
        # API or the proxy then exits, or the port answers for someone else):
        # the ports are picked again.
        for attempt in range(3):
            cls.api_port, cls.https_port, cls.http_port = free_ports(3)
            cls.api = subprocess.Popen([BINARY, "127.0.0.1", str(cls.api_port)], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The example as shipped, with this run's ports, certificate and no log socket.
            config = shipped.replace("bind :443 ssl crt /etc/haproxy/certs/panel-api.pem",
                                     "bind 127.0.0.1:%d ssl crt %s" % (cls.https_port, cert))
            config = config.replace("bind :80", "bind 127.0.0.1:%d" % cls.http_port)
            config = config.replace("127.0.0.1:8080", "127.0.0.1:%d" % cls.api_port)
            config = config.replace("log /dev/log local0", "")
            config = config.replace("log global", "")
            path = os.path.join(cls.dir, "haproxy.cfg")
            with open(path, "w") as f:
                f.write(config)
            with open(os.path.join(cls.dir, "haproxy-%d.log" % attempt), "w") as log:
                cls.proxy = subprocess.Popen(["haproxy", "-f", path, "-db"],
                                             stdout=subprocess.DEVNULL, stderr=log)
            if (wait_port(cls.api_port, cls.api) and wait_port(cls.https_port, cls.proxy)
                    and wait_port(cls.http_port, cls.proxy) and cls.serves(cls)):
                break
            cls.stop_processes(cls)
        else:
            raise AssertionError("API or proxy did not listen; see " + cls.dir)

    def serves(cls):
        """Whether the API answers through the proxy, once the proxy's health
        check has put it in the rotation (rise 2, 1 s apart)."""
        try:
            status, _, body = cls.get(cls, "/")
        except OSError:  # the port answered for another program
            return False
        running = cls.api.poll() is None and cls.proxy.poll() is None
        return running and (status, body) == (200, "Hello, World!")

    @classmethod
    def tearDownClass(cls):
        cls.stop_processes(cls)
        cls.sink.close()

    def stop_processes(cls):
        for p in (cls.proxy, cls.api):
            if p is not None and p.poll() is None:
                p.terminate()
                p.wait(timeout=30)
        cls.api = cls.proxy = None

    def get(self, path, headers=None, scheme="https", source="127.0.0.1"):
        """One request through the proxy, from the loopback address `source`.
        While the proxy itself has no server to offer (a health check that
        ran into its 1 s limit on a loaded machine takes the API out until
        two more pass), it is asked again, for up to 20 s."""
        port = self.https_port if scheme == "https" else self.http_port
        request = urllib.request.Request("%s://localhost:%d%s" % (scheme, port, path), headers=headers or {})
        opener = urllib.request.build_opener(FromAddress(self.context, source), NoRedirect())
        end = time.time() + 20
        while True:
            try:
                with opener.open(request, timeout=10) as reply:
                    return reply.status, reply.headers, reply.read().decode()
            except urllib.error.HTTPError as e:
                answer = (e.code, e.headers, e.read().decode())
            if answer[0] != 503 or "No server is available" not in answer[2] or time.time() > end:
                return answer
            time.sleep(0.2)

    def records(self):
        try:
            with open(self.sink.records_path) as f:
                return [json.loads(line)["record"] for line in f]
        except FileNotFoundError:
            return []

    def test_https_reaches_the_api_and_the_audit_names_the_proxied_client(self):
        # The client comes from 127.0.0.2, the proxy and its health checks
        # from 127.0.0.1: only the address the proxy saw names this client.
        status, _, body = self.get("/", {"X-Forwarded-For": "203.0.113.9"}, source="127.0.0.2")
        self.assertEqual((status, body), (200, "Hello, World!"))
        end = time.time() + 20
        while time.time() < end and not any("Recieved request from: 127.0.0.2" in r for r in self.records()):
            time.sleep(0.05)
        self.assertTrue(any("Recieved request from: 127.0.0.2\n" in r for r in self.records()),
                        self.records())
        self.assertFalse(any("203.0.113.9" in r for r in self.records()),
                         "the client's own X-Forwarded-For was believed")

    def test_plain_http_is_redirected_and_metrics_stay_inside(self):
        status, headers, _ = self.get("/readyz", scheme="http")
        self.assertEqual(status, 301)
        self.assertTrue(headers["Location"].startswith("https://"), headers["Location"])
        status, _, body = self.get("/metrics")
        self.assertEqual((status, body), (404, '{"message":"Not Found"}'))


class FromAddress(urllib.request.HTTPSHandler):
    """HTTPS connections from a given local address."""

    def __init__(self, context, source):
        super().__init__(context=context)
        self.source = source

    def https_open(self, req):
        return self.do_open(http.client.HTTPSConnection, req, context=self._context,
                            source_address=(self.source, 0))


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
