"""The identity sim as the product sees it: login, referer rule, session cookie, commands."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from client import Sims  # noqa: E402

SIMS = None


def setUpModule():
    global SIMS, WORK
    WORK = tempfile.TemporaryDirectory(prefix="quillon-sim-test-")
    SIMS = Sims(WORK.name, "--identity")


def tearDownModule():
    SIMS.stop()
    WORK.cleanup()


class IdentityCase(unittest.TestCase):
    def setUp(self):
        self.ipa = SIMS.peer("identity")
        self.ipa.reset(state=True)
        self.admin = self.ipa.ipa_cookie("admin", "Secret123")

    def tearDown(self):
        self.ipa.close()

    def call(self, method, args=(), options=None, cookie=None):
        reply = self.ipa.ipa_call(cookie or self.admin, method, args, options)
        self.assertEqual(reply.status, 200, reply.text)
        doc = reply.json()
        self.assertEqual(set(doc), {"result", "error", "id", "principal", "version"})
        return doc

    def assertRefused(self, doc, code, name):
        self.assertIsNone(doc["result"])
        self.assertEqual((doc["error"]["code"], doc["error"]["name"]), (code, name), doc)
        self.assertEqual(set(doc["error"]), {"code", "message", "data", "name"})

    def can_log_in(self, user, password):
        return self.ipa.ipa_login(user, password).status == 200


class Login(IdentityCase):
    def test_outcomes(self):
        self.ipa.seed({"users": [{"uid": "amp", "password": "a&b=c d%", "givenname": "A",
                                  "sn": "B"}]})
        cases = [  # user, password, status, rejection reason
            ("jdoe", "Passw0rd!", 200, None),
            ("JDoe", "Passw0rd!", 200, None),
            ("amp", "a&b=c d%", 200, None),
            ("jdoe", "passw0rd!", 401, "invalid-password"),
            ("jdoe", "", 401, "invalid-password"),
            ("nosuch", "Passw0rd!", 401, "invalid-password"),
        ]
        for user, password, status, reason in cases:
            with self.subTest(user=user, password=password):
                reply = self.ipa.ipa_login(user, password)
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.header("X-IPA-Rejection-Reason"), reason)
                if status == 200:
                    self.assertEqual(reply.reason, "Success")
                    self.assertEqual(reply.body, b"")
                    cookies = reply.header_all("Set-Cookie")
                    self.assertEqual(len(cookies), 1)
                    self.assertRegex(cookies[0], r"^ipa_session=MagBearerToken=[^;]+"
                                                 r";path=/ipa;httponly;secure;$")
                else:
                    self.assertTrue(reply.header("Content-Type").startswith("text/html"))
                    self.assertIn("<h1>Invalid Authentication</h1>", reply.text)

    def test_typed_case_gets_the_stored_uid(self):
        cookie = self.ipa.ipa_cookie("JDOE", "Passw0rd!")
        doc = self.call("user_show", ["JDoe"], {"all": True, "version": "2.215"}, cookie)
        self.assertEqual(doc["result"]["value"], "jdoe")
        self.assertEqual(doc["principal"], "jdoe@EXAMPLE.COM")

    def test_referer_must_name_the_host(self):
        body = "password=Passw0rd%21&user=jdoe"
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        cases = [
            ({}, 400),
            ({"Referer": "https://evil.example/ipa"}, 400),
            ({"Referer": "https://%s/other" % self.ipa.host}, 400),
            ({"Referer": "https://%s/ipa/ui" % self.ipa.host}, 200),
        ]
        for extra, status in cases:
            with self.subTest(referer=extra.get("Referer")):
                for path in ("/ipa/session/login_password", "/ipa/session/json"):
                    reply = self.ipa.request("POST", path, body, dict(form, **extra))
                    expected = status if path.endswith("password") or status == 400 else 401
                    self.assertEqual(reply.status, expected, path)
                    if status == 400:
                        self.assertTrue(reply.header("Content-Type").startswith("text/plain"))


class Session(IdentityCase):
    def test_cookie_is_found_inside_the_credential_text(self):
        cookie = self.ipa.ipa_cookie("jdoe", "Passw0rd!")
        for text in (cookie, cookie + "Basic amRvZUBJUEE6UGFzc3cwcmQh;",
                     "other=1; " + cookie.split(";")[0]):
            with self.subTest(cookie=text[:40]):
                doc = self.call("user_show", ["jdoe"], cookie=text)
                self.assertIsNone(doc["error"])

    def test_without_a_live_session_the_answer_is_401_html(self):
        cookie = self.ipa.ipa_cookie("jdoe", "Passw0rd!")
        self.ipa.seed({"drop_sessions": True})
        for text in ("", "ipa_session=MagBearerToken=made-up;", cookie):
            with self.subTest(cookie=text[:40]):
                reply = self.ipa.ipa_call(text, "user_show", ["jdoe"])
                self.assertEqual(reply.status, 401)
                self.assertTrue(reply.header("Content-Type").startswith("text/html"))

    def test_sessions_of_one_user_can_be_ended(self):
        jdoe = self.ipa.ipa_cookie("jdoe", "Passw0rd!")
        self.ipa.seed({"end_sessions": ["ADMIN"]})
        self.assertEqual(self.ipa.ipa_call(self.admin, "user_show", ["jdoe"]).status, 401)
        self.assertIsNone(self.call("user_show", ["jdoe"], cookie=jdoe)["error"])
        fresh = self.ipa.ipa_cookie("admin", "Secret123")
        self.assertIsNone(self.call("user_show", ["jdoe"], cookie=fresh)["error"])


class Commands(IdentityCase):
    def test_refusals_are_http_200_error_objects(self):
        doc = self.call("user_show", ["nosuch"], {"all": True, "version": "2.215"})
        self.assertRefused(doc, 4001, "NotFound")
        self.assertEqual(doc["error"]["message"], "nosuch: user not found")
        self.assertRefused(self.call("no_such_command/1"), 905, "CommandError")
        self.assertRefused(self.call("user_mod/1", ["jdoe"], {"colour": "red", "version": "2.235"}),
                           3005, "OptionError")
        reply = self.ipa.request("POST", "/ipa/session/json", "{not json",
                                 self.ipa.ipa_headers({"Cookie": self.admin}))
        self.assertEqual(reply.json()["error"]["name"], "JSONError")

    def test_account_creation_as_the_product_sends_it(self):
        options = {"givenname": "Alice", "sn": "Smith", "cn": "Alice Smith",
                   "displayname": "Alice Smith", "loginshell": "/usr/sbin/nologin",
                   "krbpasswordexpiration": "", "mail": "asmith@example.com", "random": "true",
                   "gidnumber": "599200001", "telephonenumber": "+1 202 555 0168",
                   "mobile": "+12025550199", "pager": "CD7654321", "version": "2.235"}
        doc = self.call("user_add/1", ["asmith"], options)
        self.assertIsNone(doc["error"], doc)
        entry = doc["result"]["result"]
        self.assertEqual(doc["result"]["summary"], 'Added user "asmith"')
        self.assertEqual(doc["result"]["value"], "asmith")
        self.assertEqual(entry["uidnumber"], ["599200008"])
        self.assertEqual(entry["pager"], ["CD7654321"])
        self.assertEqual(entry["memberof_group"], ["ipausers"])
        self.assertIn("randompassword", entry)
        self.assertNotIn("userpassword", entry)

        again = self.call("user_add/1", ["asmith"], options)
        self.assertRefused(again, 4002, "DuplicateEntry")
        self.assertEqual(again["error"]["message"], 'user with name "asmith" already exists')

        member = self.call("group_add_member/1", ["svcaccounts"],
                           {"user": ["asmith", "jdoe", "ghost"], "version": "2.235"})
        self.assertEqual(member["result"]["completed"], 1)
        self.assertEqual(member["result"]["failed"]["member"]["user"],
                         [["jdoe", "This entry is already a member"], ["ghost", "no such entry"]])
        shown = self.call("user_show", ["asmith"], {"all": True, "version": "2.215"})
        self.assertEqual(shown["result"]["result"]["memberof_group"], ["ipausers", "svcaccounts"])

    def test_customers_cannot_administer(self):
        jdoe = self.ipa.ipa_cookie("jdoe", "Passw0rd!")
        for method, args, options in [
                ("user_add/1", ["x1"], {"givenname": "X", "sn": "Y", "version": "2.235"}),
                ("user_mod/1", ["helpdesk"], {"givenname": "Z", "version": "2.235"}),
                ("user_disable/1", ["helpdesk"], {"version": "2.235"})]:
            with self.subTest(method=method):
                self.assertRefused(self.call(method, args, options, jdoe), 2100, "ACIError")
        own = self.call("user_mod/1", ["jdoe"], {"givenname": "Johnny", "version": "2.235"}, jdoe)
        self.assertIsNone(own["error"])
        helpdesk = self.ipa.ipa_cookie("helpdesk", "Helpdesk1!")
        edit = self.call("user_mod/1", ["jdoe"], {"sn": "Doe-Smith", "version": "2.235"}, helpdesk)
        self.assertIsNone(edit["error"])

    def test_edit_user(self):
        options = {"cn": "Johnathan Doe", "givenname": "Johnathan", "mail": ["jdoe@example.com"],
                   "mobile": [""], "pager": ["AB1234567"], "sn": "Doe",
                   "telephonenumber": ["+1 202 555 0143"], "version": "2.235"}
        doc = self.call("user_mod/1", ["jdoe"], options)
        self.assertIsNone(doc["error"], doc)
        self.assertEqual(doc["result"]["summary"], 'Modified user "jdoe"')
        entry = self.call("user_show", ["jdoe"], {"all": True})["result"]["result"]
        self.assertEqual(entry["givenname"], ["Johnathan"])
        self.assertNotIn("mobile", entry)  # an empty value deletes the attribute
        self.assertRefused(self.call("user_mod/1", ["jdoe"], options), 4202, "EmptyModlist")
        self.assertRefused(self.call("user_mod/1", ["nosuch"], options), 4001, "NotFound")

    def test_password_reset_needs_the_expiry_moved(self):
        set_password = self.call("user_mod/1", ["jdoe"], {"userpassword": "N3w&Pass=",
                                                          "version": "2.235"})
        self.assertIsNone(set_password["error"])
        reply = self.ipa.ipa_login("jdoe", "N3w&Pass=")
        self.assertEqual((reply.status, reply.header("X-IPA-Rejection-Reason")),
                         (401, "password-expired"))
        for date, stored in (("2099-02-17Z", "20990217000000Z"),
                             ("20990301120000Z", "20990301120000Z")):
            with self.subTest(date=date):
                doc = self.call("user_mod/1", ["jdoe"], {"krbpasswordexpiration": date,
                                                         "version": "2.235"})
                self.assertIsNone(doc["error"], doc)
                entry = self.call("user_show", ["jdoe"], {"all": True})["result"]["result"]
                self.assertEqual(entry["krbpasswordexpiration"], [{"__datetime__": stored}])
                self.assertTrue(self.can_log_in("jdoe", "N3w&Pass="))
                self.assertFalse(self.can_log_in("jdoe", "Passw0rd!"))
        self.call("user_mod/1", ["jdoe"], {"userpassword": "", "version": "2.235"})
        self.assertFalse(self.can_log_in("jdoe", ""))
        bad = self.call("user_mod/1", ["jdoe"], {"krbpasswordexpiration": "17.02.2099",
                                                 "version": "2.235"})
        self.assertRefused(bad, 3008, "ConversionError")

    def test_password_policy_refuses_short_passwords(self):
        cases = [  # min length, password, refused
            (8, "Short1!", True),
            (8, "Long3nough", False),
            (12, "Long3nough", True),
        ]
        for minlength, password, refused in cases:
            with self.subTest(minlength=minlength, password=password):
                self.ipa.seed({"pwpolicy": {"minlength": minlength}})
                doc = self.call("user_mod/1", ["jdoe"], {"userpassword": password,
                                                         "version": "2.235"})
                if refused:
                    self.assertRefused(doc, 4203, "DatabaseError")
                    self.assertEqual(doc["error"]["message"],
                                     "Constraint violation: Password is too short")
                else:
                    self.assertIsNone(doc["error"], doc)
        added = self.call("user_add/1", ["newbie"], {"givenname": "N", "sn": "B",
                                                     "userpassword": "Sh0rt", "version": "2.235"})
        self.assertRefused(added, 4203, "DatabaseError")
        self.assertNotIn("newbie", [u["uid"] for u in self.ipa.state()["users"]])

    def test_disabled_users_cannot_log_in(self):
        doc = self.call("user_disable/1", ["jdoe"], {"version": "2.235"})
        self.assertIsNone(doc["error"])
        self.assertFalse(self.can_log_in("jdoe", "Passw0rd!"))
        shown = self.call("user_show", ["jdoe"], {"all": True})["result"]["result"]
        self.assertIs(shown["nsaccountlock"], True)
        self.assertRefused(self.call("user_disable/1", ["jdoe"], {"version": "2.235"}),
                           4010, "AlreadyInactive")

    def test_user_find(self):
        self.ipa.seed({"users": [{"uid": "jdoe2", "password": "x", "givenname": "Jane",
                                  "sn": "Doe", "mail": "JDOE@example.com",
                                  "mobile": "+12025550187"}]})
        cases = [  # positional, options, uids found
            ([], {"mail": ["jdoe@example.com"]}, ["jdoe", "jdoe2"]),
            ([], {"mail": ["nobody@example.com"]}, []),
            (["helpdesk"], {}, ["helpdesk"]),
            (["doe"], {}, ["jdoe", "jdoe2"]),
            ([], {"mobile": ["+12025550187"]}, ["jdoe", "jdoe2"]),
            ([], {"uid": "jdoe"}, ["jdoe"]),
        ]
        for args, options, uids in cases:
            with self.subTest(args=args, options=options):
                doc = self.call("user_find/1", args, dict(options, version="2.235"))
                result = doc["result"]
                self.assertEqual([e["uid"][0] for e in result["result"]], uids)
                self.assertEqual(result["count"], len(uids))
                self.assertIs(result["truncated"], False)
                self.assertEqual(result["summary"], "%d user%s matched"
                                 % (len(uids), "" if len(uids) == 1 else "s"))

    def test_dns_records(self):
        args = ["example.com.", {"__dns_name__": "web01"}]
        options = {"a_part_ip_address": "192.0.2.15", "raw": True, "version": "2.235"}
        doc = self.call("dnsrecord_add/1", args, options)
        self.assertIsNone(doc["error"], doc)
        self.assertEqual(doc["result"]["result"]["arecord"], ["192.0.2.15"])
        self.assertEqual(doc["result"]["value"], {"__dns_name__": "web01"})
        self.assertRefused(self.call("dnsrecord_add/1", args, options), 4002, "DuplicateEntry")
        self.assertRefused(self.call("dnsrecord_add/1", args, dict(options,
                                                                   a_part_ip_address="x\"y")),
                           3009, "ValidationError")
        self.assertRefused(self.call("dnsrecord_add/1", ["example.org", {"__dns_name__": "a"}],
                                     options), 4001, "NotFound")
        zones = self.ipa.state()["dnszones"]
        self.assertEqual(zones["example.com."]["web01"]["arecord"], ["192.0.2.15"])


class Control(IdentityCase):
    def test_log_records_requests_in_order_and_faults_apply_per_command(self):
        self.ipa.reset()
        self.ipa.seed({"faults": [{"path": "/ipa/session/json", "rpc": "user_add/1",
                                   "body": "<html>oops", "content_type": "text/html",
                                   "times": 1}]})
        first = self.ipa.ipa_call(self.admin, "user_add/1", ["zz"], {"givenname": "Z", "sn": "Z"})
        self.assertEqual(first.text, "<html>oops")
        self.assertIsNone(self.call("user_show", ["jdoe"])["error"])
        second = self.call("user_add/1", ["zz"], {"givenname": "Z", "sn": "Z"})
        self.assertIsNone(second["error"])
        log = self.ipa.log()
        self.assertEqual([e["path"] for e in log], ["/ipa/session/json"] * 3)
        self.assertIn('"user_show"', log[1]["body"])
        self.assertIn(["Cookie", self.admin], log[0]["headers"])


if __name__ == "__main__":
    unittest.main()
