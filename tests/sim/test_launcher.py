"""run.py as a process: ready line, certificates, syslog sink, robustness, clean stop."""

import json
import os
import socket
import ssl
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from client import Sims, wait_until  # noqa: E402


def records(directory):
    with open(os.path.join(directory, "syslog.jsonl"), encoding="utf-8") as lines:
        return [json.loads(line) for line in lines]


class Launcher(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="quillon-sim-test-")
        self.dir = self.work.name

    def tearDown(self):
        self.work.cleanup()

    def test_ready_line_certificates_and_clean_stop(self):
        sims = Sims(self.dir, "--syslog", "--syslog-stream", "--identity", "--engine")
        try:
            ready = sims.ready
            self.assertEqual(list(ready), ["syslog", "syslog_stream", "identity", "engine", "ca"])
            self.assertEqual(ready["syslog"], os.path.join(os.path.realpath(self.dir), "log.sock"))
            self.assertEqual(ready["syslog_stream"], ready["syslog"] + ".stream")
            self.assertNotEqual(ready["identity"], ready["engine"])
            # Hostname checks pass for both names the product may use.
            for name in ("localhost", "127.0.0.1"):
                context = ssl.create_default_context(cafile=ready["ca"])
                with socket.create_connection(("127.0.0.1", ready["engine"]), 5) as raw:
                    with context.wrap_socket(raw, server_hostname=name) as tls:
                        self.assertEqual(tls.getpeercert()["subjectAltName"],
                                         (("IP Address", "127.0.0.1"), ("DNS", "localhost")))
            with open(ready["ca"], "rb") as pem:
                ca = pem.read()
        finally:
            self.assertEqual(sims.stop(), 0)
        self.assertFalse(os.path.exists(ready["syslog"]))
        self.assertFalse(os.path.exists(ready["syslog_stream"]))
        again = Sims(self.dir, "--engine")
        try:
            with open(again.ready["ca"], "rb") as pem:
                self.assertEqual(pem.read(), ca, "certificates are made once per directory")
            self.assertEqual(list(again.ready), ["engine", "ca"])
        finally:
            again.stop()

    def test_syslog_records_arrive_whole_and_separate(self):
        with Sims(self.dir, "--syslog", "--syslog-stream") as sims:
            senders, each = 8, 400

            def send(n):
                with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
                    sock.connect(sims.ready["syslog"])
                    for i in range(each):
                        sock.send(("<110>quillon-api: sender %d record %d %s" % (n, i, "x" * (i % 300)))
                                  .encode())
            threads = [threading.Thread(target=send, args=(n,)) for n in range(senders)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            expected = {"<110>quillon-api: sender %d record %d %s" % (n, i, "x" * (i % 300))
                        for n in range(senders) for i in range(each)}
            self.assertTrue(wait_until(lambda: len(records(self.dir)) >= len(expected), 10))
            got = [r["record"] for r in records(self.dir)]
            self.assertEqual(len(got), len(expected))
            self.assertEqual(set(got), expected)

            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
                sock.sendto(b"<110>multi\nline \xff", sims.ready["syslog"])
            # The two sockets are read apart: the datagram must be in before the stream starts.
            self.assertTrue(wait_until(lambda: len(records(self.dir)) == len(expected) + 1, 5))
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.connect(sims.ready["syslog_stream"])
                sock.sendall(b"<110>first\n<110>sec")
                sock.sendall(b"ond\n<110>last")
            self.assertTrue(wait_until(lambda: len(records(self.dir)) == len(expected) + 4, 5))
            tail = records(self.dir)[len(expected):]
            self.assertEqual(tail[0], {"record": "<110>multi\nline \u00ff",
                                       "hex": b"<110>multi\nline \xff".hex()})
            self.assertEqual([r["record"] for r in tail[1:]],
                             ["<110>first", "<110>second", "<110>last"])

    def test_engine_checks_ipa_logins_against_the_identity_sim(self):
        with Sims(self.dir, "--identity", "--engine") as sims:
            ipa, engine = sims.peer("identity"), sims.peer("engine")
            admin = ipa.ipa_cookie("admin", "Secret123")
            jdoe_id = engine.engine_get("", "jdoe@IPA", "Passw0rd!").json()["authenticated_user"]["id"]
            for options in ({"userpassword": "N3w-pass"}, {"krbpasswordexpiration": "2099-01-01Z"}):
                ipa.ipa_call(admin, "user_mod/1", ["jdoe"], dict(options, version="2.235"))
            ipa.ipa_call(admin, "user_add/1", ["newbie"], {"givenname": "N", "sn": "B",
                                                          "userpassword": "Fresh12!",
                                                          "krbpasswordexpiration": "2099-01-01Z"})
            engine.seed({"accounts": [{"login": "solo@IPA", "password": "Solo1!"}]})
            cases = [  # login, password, status
                ("jdoe@IPA", "Passw0rd!", 401),  # the old password is gone
                ("jdoe@IPA", "N3w-pass", 200),
                ("JDoe@IPA", "N3w-pass", 200),
                ("newbie@IPA", "Fresh12!", 200),
                ("newbie@IPA", "wrong", 401),
                ("solo@IPA", "Solo1!", 200),  # unknown to the identity sim: the seeded value decides
            ]
            for login, password, status in cases:
                with self.subTest(login=login, password=password):
                    self.assertEqual(engine.engine_get("/vms", login, password).status, status)
            root = engine.engine_get("", "JDoe@IPA", "N3w-pass").json()
            self.assertEqual(root["authenticated_user"]["id"], jdoe_id)
            self.assertEqual(engine.engine_get("/vms", "newbie@IPA", "Fresh12!").text, "{ }")
            ipa.ipa_call(admin, "user_disable/1", ["newbie"])
            self.assertEqual(engine.engine_get("/vms", "newbie@IPA", "Fresh12!").status, 401)
            ipa.close()
            engine.close()

    def test_broken_clients_do_not_stop_the_server(self):
        with Sims(self.dir, "--identity") as sims:
            port = sims.ready["identity"]
            context = ssl.create_default_context(cafile=sims.ready["ca"])
            # Plain text on the TLS port, a TLS client that leaves mid-handshake, garbage requests.
            with socket.create_connection(("127.0.0.1", port), 5) as raw:
                raw.sendall(b"GET / HTTP/1.1\r\n\r\n")
                raw.recv(100)
            socket.create_connection(("127.0.0.1", port), 5).close()
            for junk in (b"\x00\x01garbage\r\n\r\n", b"POST /ipa/session/json HTTP/1.1\r\n"
                         b"Content-Length: -5\r\n\r\n", b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n"):
                with socket.create_connection(("127.0.0.1", port), 5) as raw:
                    with context.wrap_socket(raw, server_hostname="localhost") as tls:
                        tls.sendall(junk)
                        self.assertTrue(tls.recv(100).startswith(b"HTTP/1."), junk[:20])

            # One keep-alive connection serves many requests; many clients at once all get answers.
            peer = sims.peer("identity")
            cookie = peer.ipa_cookie("jdoe", "Passw0rd!")
            connection = peer.connection
            for _ in range(3):
                self.assertIsNone(peer.ipa_call(cookie, "user_show", ["jdoe"]).json()["error"])
            self.assertIs(peer.connection, connection)
            peer.close()
            outcomes = []

            def client():
                other = sims.peer("identity")
                try:
                    c = other.ipa_cookie("jdoe", "Passw0rd!")
                    outcomes.append(other.ipa_call(c, "user_show", ["jdoe"]).json()["error"])
                finally:
                    other.close()
            threads = [threading.Thread(target=client) for _ in range(24)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(outcomes, [None] * 24)


if __name__ == "__main__":
    unittest.main()
