"""Simulated SMTP server: AUTH CRAM-MD5, LOGIN and PLAIN with one account,
STARTTLS with the sim CA, and every accepted message kept as an .eml file.

The SMTP side runs on aiosmtpd (Debian's python3-aiosmtpd); what it offers
is set through an HTTPS control port in the same /_sim/ shape as the other
peers, and each new connection picks up the current offer.
"""

import asyncio
import hmac
import secrets
import socket
import time
from pathlib import Path

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from httpbase import SimApp, text_response

ACCOUNT_USER = "noreply@quillon.test"
ACCOUNT_PASSWORD = "sim-mail-secret"
MECHANISMS = ("CRAM-MD5", "LOGIN", "PLAIN")


def free_port():
    # aiosmtpd's readiness probe needs a concrete port.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SmtpApp(SimApp):
    """The control side: what the server offers, and the messages it kept."""

    name = "smtp"
    server_header = "Quillon SMTP sim"

    def __init__(self, seed_name, note_file, mail_dir):
        self.mail_dir = Path(mail_dir)
        self.mail_dir.mkdir(parents=True, exist_ok=True)
        super().__init__(seed_name, note_file)

    def load_seed(self, name):
        self.mechanisms = list(MECHANISMS)
        self.starttls = True
        self.account = {"user": ACCOUNT_USER, "password": ACCOUNT_PASSWORD}
        self.reject_recipients = []
        self.messages = []
        self.attempts = []
        for old in self.mail_dir.glob("*.eml"):
            old.unlink()

    def apply_seed(self, doc):
        if "mechanisms" in doc:
            wanted = [str(m).upper() for m in doc["mechanisms"]]
            unknown = [m for m in wanted if m not in MECHANISMS]
            if unknown:
                raise ValueError("unknown mechanism %s" % ", ".join(unknown))
            self.mechanisms = wanted
        if "starttls" in doc:
            self.starttls = bool(doc["starttls"])
        if "account" in doc:
            self.account = {"user": str(doc["account"]["user"]),
                            "password": str(doc["account"]["password"])}
        if "reject_recipients" in doc:
            self.reject_recipients = [str(r).lower() for r in doc["reject_recipients"]]

    def dump_state(self):
        return {"mechanisms": list(self.mechanisms), "starttls": self.starttls,
                "account": dict(self.account), "reject_recipients": list(self.reject_recipients),
                "mail_dir": str(self.mail_dir), "messages": list(self.messages),
                "attempts": list(self.attempts)}

    def serve(self, request):
        return text_response("Not Found\n", 404)

    def offer(self):
        with self.lock:
            return list(self.mechanisms), self.starttls, self.latency_ms

    def check(self, mechanism, user, password):
        with self.lock:
            good = (hmac.compare_digest(user, self.account["user"].encode())
                    and hmac.compare_digest(password, self.account["password"].encode()))
            self.attempts.append({"mechanism": mechanism, "user": user.decode("utf-8", "replace"),
                                  "success": good})
            return good

    def check_cram(self, user, challenge, digest):
        with self.lock:
            expected = hmac.new(self.account["password"].encode(), challenge, "md5").hexdigest()
            good = (hmac.compare_digest(user, self.account["user"].encode())
                    and hmac.compare_digest(digest, expected.encode()))
            self.attempts.append({"mechanism": "CRAM-MD5", "user": user.decode("utf-8", "replace"),
                                  "success": good})
            return good

    def refuses(self, address):
        with self.lock:
            return address.lower() in self.reject_recipients

    def keep(self, session, envelope, tls):
        with self.lock:
            name = "%06d-%d.eml" % (len(self.messages) + 1, int(time.time() * 1000))
            (self.mail_dir / name).write_bytes(envelope.content)
            self.messages.append({"file": str(self.mail_dir / name),
                                  "mail_from": envelope.mail_from,
                                  "rcpt_tos": list(envelope.rcpt_tos),
                                  "mechanism": getattr(session, "quillon_mechanism", None),
                                  "user": getattr(session, "quillon_user", None),
                                  "tls": tls, "time": time.time()})


class MailHandler:
    def __init__(self, app):
        self.app = app

    async def auth_CRAM__MD5(self, server, args):
        challenge = ("<%s.%d@quillon-sim>" % (secrets.token_hex(8), time.time())).encode()
        answer = await server.challenge_auth(challenge)
        if not isinstance(answer, bytes) or b" " not in answer:
            return AuthResult(success=False, handled=False)
        user, digest = answer.rsplit(b" ", 1)
        if not self.app.check_cram(user, challenge, digest):
            return AuthResult(success=False, handled=False)
        server.session.quillon_mechanism = "CRAM-MD5"
        server.session.quillon_user = user.decode("utf-8", "replace")
        return AuthResult(success=True, auth_data=user)

    async def auth_LOGIN(self, server, args):
        # The prompts of common servers ("Username:", "Password:"); clients
        # look for them.
        user = await server.challenge_auth("Username:")
        if not isinstance(user, bytes):
            return AuthResult(success=False, handled=False)
        password = await server.challenge_auth("Password:")
        if not isinstance(password, bytes):
            return AuthResult(success=False, handled=False)
        if not self.app.check("LOGIN", user, password):
            return AuthResult(success=False, handled=False)
        server.session.quillon_mechanism = "LOGIN"
        server.session.quillon_user = user.decode("utf-8", "replace")
        return AuthResult(success=True, auth_data=user)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.app.refuses(address):
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        delay = self.app.offer()[2]
        if delay:
            await asyncio.sleep(delay / 1000.0)
        self.app.keep(session, envelope, server.quillon_tls())
        return "250 Message accepted for delivery"


class SimSMTP(SMTP):
    """One connection: a greeting that waits for the configured latency and no
    empty AUTH line when every mechanism is switched off."""

    def __init__(self, app, *args, **kwargs):
        self.app = app
        self._greeted = False
        super().__init__(*args, **kwargs)

    def quillon_tls(self):
        return self._tls_protocol is not None

    async def push(self, status):
        if not self._greeted:
            self._greeted = True
            delay = self.app.offer()[2]
            if delay:
                await asyncio.sleep(delay / 1000.0)
        text = status.decode() if isinstance(status, bytes) else status
        if text.rstrip() == "250-AUTH":
            return
        await super().push(status)


class SmtpController(Controller):
    def __init__(self, app, tls_context, port):
        self.app = app
        self.tls_context = tls_context
        super().__init__(MailHandler(app), hostname="127.0.0.1", port=port)

    def factory(self):
        mechanisms, starttls, _ = self.app.offer()
        return SimSMTP(self.app, self.handler,
                       hostname="quillon-sim",
                       tls_context=self.tls_context if starttls else None,
                       auth_require_tls=False,
                       auth_exclude_mechanism=[m for m in MECHANISMS if m not in mechanisms],
                       authenticator=self.authenticate)

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        if not self.app.check(mechanism, auth_data.login, auth_data.password):
            return AuthResult(success=False, handled=False)
        session.quillon_mechanism = mechanism
        session.quillon_user = auth_data.login.decode("utf-8", "replace")
        return AuthResult(success=True, auth_data=auth_data.login)


def start_smtp(app, tls_context, port=0):
    """Starts the SMTP server on its own thread; returns the controller."""
    controller = SmtpController(app, tls_context, port or free_port())
    controller.start()
    return controller

