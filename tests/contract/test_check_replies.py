"""The contract checker against docs/openapi.yaml: replies it must accept
and replies it must refuse, one table."""

import json
import os
import sys
import unittest

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_replies  # noqa: E402

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "openapi.yaml")
JSON = "application/json; charset=UTF-8"
TEXT = "text/plain; charset=UTF-8"


def reply(method, path, status, body, content_type=JSON, raw=False):
    """A recorded reply; a body for a JSON media type is written as JSON."""
    if content_type == JSON and not raw:
        body = json.dumps(body)
    return {"method": method, "path": path, "status": status, "contentType": content_type,
            "body": body}


def env(message, origin, code):
    return {"message": message, "origin": origin, "code": code}


ACCEPTED = [
    reply("GET", "/", 200, "Hello, World!", TEXT),
    reply("POST", "/uuidgen", 200, env("0f3c1a2e-9b1d-4c8e-a2f0-1b2c3d4e5f60", "uuidgen", 1000)),
    reply("POST", "/uuidgen", 200, env("Error in DB Layer", "uuidgen", 1001)),
    reply("GET", "/ovirtListVMs", 200, {"vm": None, "message": "Done", "origin": "ListVMs",
                                        "code": 1000}),
    reply("POST", "/ovirtAddVM", 400, json.dumps(
        env("Error on Invoice Calculation", "ovirt-addvm", 1001), indent=2), TEXT),
    reply("POST", "/disableUser", 200, "Error: connection refused"),
    reply("GET", "/verifyUser", 404, "User NOT Found"),
    reply("POST", "/addUser", 401, {"message": "Unauthorized"}),
    reply("GET", "/no/such/path", 404, {"message": "Not Found"}),
    reply("POST", "/verifyUser", 405, {"message": "Method Not Allowed"}),
    reply("OPTIONS", "/addUser", 204, "", ""),
    reply("HEAD", "/no/such/path", 404, "", raw=True),
    reply("HEAD", "/", 200, "", TEXT),
    reply("GET", "http://x/", 200, "Hello, World!", TEXT),
    reply("POST", "/uuidgen", 503, {"message": "Service Unavailable"}),
    reply("POST", "/vmHistory", 500, {"message": "Internal Server Error"}),
]

REFUSED = [
    # wrong origin
    reply("POST", "/uuidgen", 200, env("Error in DB Layer", "UUIDGEN", 1001)),
    # success code with an error text
    reply("POST", "/uuidgen", 200, env("Error in DB Layer", "uuidgen", 1000)),
    # an empty list written as [] instead of null
    reply("GET", "/ovirtListVMs", 200, {"vm": [], "message": "Done", "origin": "ListVMs",
                                        "code": 1000}),
    # an undocumented member
    reply("POST", "/ovirtPayment", 200, dict(env("Done", "ovirt-ovirtPayment", 1000), extra=1)),
    # a status the route does not have
    reply("POST", "/ovirtPayment", 404, env("Done", "ovirt-ovirtPayment", 1000)),
    # the indented envelope with a wrong text inside
    reply("POST", "/ovirtAddVM", 400, json.dumps(env("oops", "ovirt-addvm", 1001), indent=2),
          TEXT),
    # JSON where plain text is documented, and the reverse
    reply("GET", "/", 200, "Hello, World!", JSON),
    reply("POST", "/ovirtPayment", 200, json.dumps(env("Done", "ovirt-ovirtPayment", 1000)), TEXT),
    # a body on a preflight
    reply("OPTIONS", "/x", 204, "{}", raw=True),
    # numbers where strings of digits are documented
    reply("POST", "/PriceCalc", 200, {"message": {"TotalPrice": 125}, "origin": "PriceCalc",
                                      "code": 1000}),
    reply("POST", "/login", 200, "not json", raw=True),
    # a body on a HEAD reply, and a HEAD status the GET route does not have
    reply("HEAD", "/", 200, "Hello, World!", TEXT),
    reply("HEAD", "/", 201, "", TEXT),
]


class CheckerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DOC, encoding="utf-8") as f:
            cls.contract = check_replies.Contract(yaml.safe_load(f))

    def test_accepts_documented_replies(self):
        for r in ACCEPTED:
            with self.subTest(r=r):
                self.assertIsNone(self.contract.check(r)[1])

    def test_refuses_undocumented_replies(self):
        for r in REFUSED:
            with self.subTest(r=r):
                self.assertIsNotNone(self.contract.check(r)[1])

    def test_coverage_counts_only_documented_operations(self):
        pair, _ = self.contract.check(ACCEPTED[1])
        self.assertEqual(pair, ("POST", "/uuidgen", "200"))
        pair, _ = self.contract.check(reply("GET", "/no/such/path", 404, {"message": "Not Found"}))
        self.assertIsNone(pair)


if __name__ == "__main__":
    unittest.main()
