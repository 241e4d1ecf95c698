"""The SMTP sim as a mail client sees it: what EHLO offers, each mechanism
with the sim account, STARTTLS with the sim CA, and the kept messages."""

import email
import os
import smtplib
import ssl
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from client import Sims  # noqa: E402

SIMS = None
USER, PASSWORD = "noreply@quillon.test", "sim-mail-secret"


def setUpModule():
    global SIMS, WORK
    WORK = tempfile.TemporaryDirectory(prefix="quillon-sim-test-")
    SIMS = Sims(WORK.name, "--smtp")


def tearDownModule():
    SIMS.stop()
    WORK.cleanup()


class SmtpCase(unittest.TestCase):
    def setUp(self):
        self.control = SIMS.peer("smtp_control")
        self.control.reset(state=True)

    def tearDown(self):
        self.control.close()

    def offer(self, **doc):
        self.control.seed(doc)

    def state(self):
        return self.control.state()

    def connect(self):
        return smtplib.SMTP("127.0.0.1", SIMS.ready["smtp"], timeout=10)

    def send(self, client, to="someone@example.org", body="Subject: hi\r\n\r\nhello\r\n"):
        client.sendmail(USER, [to], body)


class Offer(SmtpCase):
    def test_ehlo_follows_the_switches(self):
        cases = [  # mechanisms, starttls, expected AUTH words (None: no AUTH line), STARTTLS
            (["CRAM-MD5", "LOGIN", "PLAIN"], True, {"CRAM-MD5", "LOGIN", "PLAIN"}, True),
            (["PLAIN"], False, {"PLAIN"}, False),
            (["LOGIN"], True, {"LOGIN"}, True),
            ([], True, None, True),
        ]
        for mechanisms, starttls, auth, tls in cases:
            with self.subTest(mechanisms=mechanisms, starttls=starttls):
                self.offer(mechanisms=mechanisms, starttls=starttls)
                with self.connect() as c:
                    c.ehlo()
                    self.assertEqual(c.has_extn("starttls"), tls)
                    if auth is None:
                        self.assertFalse(c.has_extn("auth"))
                    else:
                        self.assertEqual(set(c.esmtp_features["auth"].split()), auth)

    def test_unknown_mechanism_is_refused(self):
        with self.assertRaisesRegex(RuntimeError, "answered 400"):
            self.control.seed({"mechanisms": ["XOAUTH2"]})


class Auth(SmtpCase):
    def test_each_mechanism_with_the_account_and_a_wrong_password(self):
        for mechanism in ("CRAM-MD5", "LOGIN", "PLAIN"):
            with self.subTest(mechanism=mechanism):
                self.control.reset(state=True)
                self.offer(mechanisms=[mechanism], starttls=False)
                with self.connect() as c:
                    c.ehlo()
                    with self.assertRaises(smtplib.SMTPAuthenticationError):
                        c.auth(mechanism, lambda challenge=None, p="wrong": self._answer(
                            c, mechanism, challenge, p), initial_response_ok=False)
                with self.connect() as c:
                    c.ehlo()
                    c.auth(mechanism, lambda challenge=None: self._answer(
                        c, mechanism, challenge, PASSWORD), initial_response_ok=False)
                    self.send(c)
                state = self.state()
                self.assertEqual([a["success"] for a in state["attempts"]], [False, True])
                self.assertEqual(len(state["messages"]), 1)
                self.assertEqual(state["messages"][0]["mechanism"], mechanism)
                self.assertEqual(state["messages"][0]["user"], USER)

    @staticmethod
    def _answer(client, mechanism, challenge, password):
        client.user, client.password = USER, password
        if mechanism == "CRAM-MD5":
            return client.auth_cram_md5(challenge)
        if mechanism == "LOGIN":
            return client.auth_login(challenge)
        return client.auth_plain(challenge)


class Tls(SmtpCase):
    def test_starttls_with_the_sim_ca_then_auth(self):
        context = ssl.create_default_context(cafile=SIMS.ready["ca"])
        with self.connect() as c:
            c.ehlo()
            c.starttls(context=context)
            c.ehlo()
            c.login(USER, PASSWORD)
            self.send(c)
        message = self.state()["messages"][0]
        self.assertTrue(message["tls"])

    def test_certificate_is_not_trusted_without_the_sim_ca(self):
        with self.connect() as c:
            c.ehlo()
            with self.assertRaises(ssl.SSLError):
                c.starttls(context=ssl.create_default_context())


class Messages(SmtpCase):
    def test_each_message_is_kept_as_eml_with_its_envelope(self):
        with self.connect() as c:
            c.login(USER, PASSWORD)
            self.send(c, to="a@example.org", body="Subject: one\r\n\r\nfirst\r\n")
            self.send(c, to="b@example.org", body="Subject: two\r\n\r\nsecond\r\n")
        messages = self.state()["messages"]
        self.assertEqual([m["rcpt_tos"] for m in messages], [["a@example.org"], ["b@example.org"]])
        self.assertEqual({m["mail_from"] for m in messages}, {USER})
        parsed = [email.message_from_bytes(open(m["file"], "rb").read()) for m in messages]
        self.assertEqual([p["Subject"] for p in parsed], ["one", "two"])
        self.assertEqual(os.path.dirname(messages[0]["file"]), SIMS.ready["mail_dir"])

    def test_refused_recipient_and_reset_clears_the_folder(self):
        self.offer(reject_recipients=["nobody@example.org"])
        with self.connect() as c:
            c.login(USER, PASSWORD)
            with self.assertRaises(smtplib.SMTPRecipientsRefused):
                self.send(c, to="nobody@example.org")
            self.send(c)
        self.assertEqual(len(self.state()["messages"]), 1)
        self.control.reset(state=True)
        self.assertEqual(self.state()["messages"], [])
        self.assertEqual([n for n in os.listdir(SIMS.ready["mail_dir"]) if n.endswith(".eml")], [])


if __name__ == "__main__":
    unittest.main()
