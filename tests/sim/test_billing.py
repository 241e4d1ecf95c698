"""The billing sim as the product sees it: creation and pricing, search, one invoice, controls."""

import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from client import Sims  # noqa: E402

SIMS = None
JSON = {"Content-Type": "application/json"}
SEARCH = "/iaaSInvoices/search/findByCustomerIdEquals?customerId="


def setUpModule():
    global SIMS, WORK
    WORK = tempfile.TemporaryDirectory(prefix="quillon-sim-test-")
    SIMS = Sims(WORK.name, "--billing")


def tearDownModule():
    SIMS.stop()
    WORK.cleanup()


def order(**changes):
    body = {"customerId": "cust-1", "durationDay": "90", "vCoreCount": "2", "ramVolume": "4",
            "storageVolume": "50", "extraIPCount": "1", "extraBW": "10", "isTransient": "false",
            "coupon": "0"}
    body.update(changes)
    return body


class BillingCase(unittest.TestCase):
    def setUp(self):
        self.billing = SIMS.peer("billing")
        self.billing.reset(state=True)

    def tearDown(self):
        self.billing.close()

    def create(self, body, headers=JSON):
        return self.billing.request("POST", "/invoice/iaas/create", body, headers)

    def search(self, customer):
        reply = self.billing.request("GET", SEARCH + customer)
        self.assertEqual(reply.status, 200)
        return reply.json()["_embedded"]["iaaSInvoices"]


class Creation(BillingCase):
    def test_prices_come_from_the_unit_table_and_the_coupon(self):
        # 90 days = 3 months: 2 cores at 5, 4 GiB at 2.5, 50 GiB at 0.1, 1 IP at 3, 10 BW at 0.05.
        reply = self.create(order(coupon="25"))
        self.assertEqual(reply.status, 200, reply.text)
        doc = reply.json()
        self.assertEqual(list(doc)[-2:], ["sum", "SumRaw"])
        self.assertEqual([doc[k] for k in ("vcoreCost", "ramCost", "storageCost", "extraIpCost",
                                           "extraBwCost", "SumRaw", "sum")],
                         [30, 30, 15, 9, 1.5, 85.5, 64.13])
        self.assertEqual((doc["vcoreQuantity"], doc["ramQuantity"], doc["durationDay"]), (2, 4, 90))
        self.billing.seed({"prices": {"vcore": 7}})
        self.assertEqual(self.create(order(coupon="999")).json()["vcoreCost"], 42)

    def test_invoices_are_kept_unless_transient(self):
        first = self.create(order()).json()
        self.create(order(isTransient="true"))
        self.create(order(customerId="someone-else"))
        second = self.create(order()).json()
        self.assertEqual([i["uuid"] for i in self.search("cust-1")],
                         [first["uuid"], second["uuid"]])
        shown = self.billing.request("GET", "/invoice/iaas/get?uuid=" + first["uuid"]).json()
        self.assertEqual(shown["customerId"], "cust-1")
        self.assertEqual(shown["id"], first["id"])
        self.assertNotIn("SumRaw", shown)
        self.assertEqual([e["path"] for e in self.billing.log()][:2],
                         ["/invoice/iaas/create"] * 2)

    def test_refusals(self):
        cases = [  # body, headers, status, text in the message
            (order(vCoreCount=2), JSON, 400, "vCoreCount must be a JSON string"),
            (order(ramVolume="2.5"), JSON, 400, "ramVolume must be decimal digits"),
            (order(customerId=""), JSON, 400, "customerId must not be empty"),
            (order(isTransient="no"), JSON, 400, "isTransient"),
            ({k: v for k, v in order().items() if k != "coupon"}, JSON, 400, "coupon"),
            ("{not json", JSON, 400, "not JSON"),
            (order(), {"Content-Type": "text/plain"}, 415, "not supported"),
        ]
        for body, headers, status, text in cases:
            with self.subTest(body=body, headers=headers):
                reply = self.create(body, headers)
                self.assertEqual(reply.status, status, reply.text)
                self.assertIn(text, reply.json()["message"])
        self.assertEqual(self.billing.state()["invoices"], [])


class Reading(BillingCase):
    def test_search_matches_the_decoded_customer_id_exactly(self):
        self.billing.seed({"invoices": [
            {"uuid": "u-1", "customerId": "a&b", "createdAt": "2026-01-02T03:04:05+02:00",
             "sum": 12.5},
            {"uuid": "u-2", "customerId": "a"},
        ]})
        found = self.search("a%26b")
        self.assertEqual([i["uuid"] for i in found], ["u-1"])
        self.assertEqual(found[0]["createdAt"], "2026-01-02T03:04:05+02:00")
        self.assertNotIn("id", found[0])
        self.assertEqual(set(found[0]["_links"]), {"self", "iaaSInvoice"})
        self.assertEqual([i["uuid"] for i in self.search("a")], ["u-2"])
        self.assertEqual(self.search(""), [])

    def test_unknown_invoice_is_a_404_without_customer(self):
        reply = self.billing.request("GET", "/invoice/iaas/get?uuid=nope")
        self.assertEqual(reply.status, 404)
        self.assertNotIn("customerId", reply.json())


class Controls(BillingCase):
    def test_faults_and_latency(self):
        self.billing.seed({"faults": [
            {"path": "/invoice/iaas/create", "status": 500, "body": "<html>oops</html>",
             "content_type": "text/html", "times": 1},
            {"path": "/invoice/iaas/get", "drop": True},
        ]})
        self.assertEqual(self.create(order()).status, 500)
        self.assertEqual(self.create(order()).status, 200)
        with self.assertRaises(Exception):
            self.billing.request("GET", "/invoice/iaas/get?uuid=x")
        self.billing.control("POST", "latency", {"ms": 300})
        start = time.monotonic()
        self.search("x")
        self.assertGreaterEqual(time.monotonic() - start, 0.3)


class SeveralWorkers(unittest.TestCase):
    def test_every_worker_sees_every_invoice_with_one_id_each(self):
        with tempfile.TemporaryDirectory(prefix="quillon-sim-test-") as work:
            with Sims(work, "--billing", "--billing-workers", "3") as sims:
                made, pids = [], set()
                for n in range(12):
                    billing = sims.peer("billing")  # a fresh connection: any worker may take it
                    reply = billing.request("POST", "/invoice/iaas/create",
                                            order(customerId="c%d" % (n % 2)), JSON)
                    self.assertEqual(reply.status, 200, reply.text)
                    made.append(reply.json())
                    pids.add(billing.state()["worker"]["pid"])
                    billing.close()
                self.assertEqual(sorted(i["id"] for i in made), list(range(1, 13)))
                for _ in range(6):
                    billing = sims.peer("billing")
                    found = billing.request("GET", SEARCH + "c1").json()["_embedded"]["iaaSInvoices"]
                    self.assertEqual([i["uuid"] for i in found], [i["uuid"] for i in made[1::2]])
                    billing.close()
                self.assertGreater(len(pids), 1)


if __name__ == "__main__":
    unittest.main()
