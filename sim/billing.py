"""Simulated billing service: invoice search, one invoice, invoice creation (plain HTTP).

Invoices are kept in memory. A creation prices the order from a small
per-unit table (price per unit and 30 days) and a coupon table (percent off),
records the invoice unless it is transient, and answers the invoice with
its costs, `sum` (after the coupon) and `SumRaw` (before it).
"""

import copy
import json
import uuid
from datetime import datetime, timezone
from decimal import ROUND_HALF_UP, Decimal
from urllib.parse import quote

import seeds
from httpbase import SimApp, json_response

# The creation body's members, all JSON strings; the digits ones are counts.
CREATE_MEMBERS = ("customerId", "durationDay", "vCoreCount", "ramVolume", "storageVolume",
                  "extraIPCount", "extraBW", "isTransient", "coupon")
COUNT_MEMBERS = ("durationDay", "vCoreCount", "ramVolume", "storageVolume", "extraIPCount",
                 "extraBW", "coupon")

# Invoice members in the order the service writes them; the search leaves out `id`.
INVOICE_ORDER = ("createdAt", "updatedAt", "id", "uuid", "customerId", "plan", "durationDay",
                 "vcoreQuantity", "vcoreCost", "ramQuantity", "ramCost", "storageQuantity",
                 "storageCost", "extraIpCount", "extraIpCost", "extraBwQuantity", "extraBwCost",
                 "sum")
NUMBER_MEMBERS = ("durationDay", "vcoreQuantity", "vcoreCost", "ramQuantity", "ramCost",
                  "storageQuantity", "storageCost", "extraIpCount", "extraIpCost",
                  "extraBwQuantity", "extraBwCost", "sum")

SEARCH_PATH = "/iaaSInvoices/search/findByCustomerIdEquals"
GET_PATH = "/invoice/iaas/get"
CREATE_PATH = "/invoice/iaas/create"


def now_text():
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds")


def money(value):
    """Cents rounded half up, as a JSON number (an integral amount stays an integer)."""
    cents = Decimal(repr(value)).quantize(Decimal("0.01"), rounding=ROUND_HALF_UP)
    return int(cents) if cents == cents.to_integral_value() else float(cents)


class BadOrder(ValueError):
    pass


class BillingApp(SimApp):
    name = "billing"
    server_header = ""

    def load_seed(self, name):
        self.invoices = []  # in creation order
        self.by_uuid = {}
        self.by_customer = {}  # customer id: that customer's invoices, in creation order
        self.next_id = 1
        self.prices = {}
        self.coupons = {}
        self.apply_seed(seeds.billing_seed(name))

    def apply_seed(self, doc):
        for key, value in (doc.get("prices") or {}).items():
            self.prices[key] = float(value)
        for key, value in (doc.get("coupons") or {}).items():
            if value is None:
                self.coupons.pop(str(key), None)
            else:
                self.coupons[str(key)] = float(value)
        for item in doc.get("invoices", []):
            if not isinstance(item, dict):
                raise TypeError("an invoice must be an object")
            known = self.by_uuid.get(item.get("uuid"))
            if item.get("delete"):
                if known is not None:
                    self.invoices.remove(known)
                    del self.by_uuid[known["uuid"]]
                    self._index(known["customerId"])
                continue
            if known is None:
                # Ids are given here, in the order items are applied, so that
                # every worker process gives the same ones.
                invoice = self._blank()
                invoice["id"] = self.next_id
                invoice.update(item)
                self.invoices.append(invoice)
                self.by_uuid[invoice["uuid"]] = invoice
                self.by_customer.setdefault(invoice["customerId"], []).append(invoice)
            else:
                before = known["customerId"]
                known.update(item)
                if known["customerId"] != before:
                    self._index(before)
                    self._index(known["customerId"])
                invoice = known
            if isinstance(invoice["id"], int):
                self.next_id = max(self.next_id, invoice["id"] + 1)

    def _index(self, customer):
        self.by_customer[customer] = [i for i in self.invoices if i["customerId"] == customer]

    @staticmethod
    def _blank():
        invoice = {key: 0 for key in NUMBER_MEMBERS}
        stamp = now_text()
        invoice.update({"createdAt": stamp, "updatedAt": stamp, "id": 0,
                        "uuid": str(uuid.uuid4()), "customerId": "", "plan": "IaaS"})
        return invoice

    def dump_state(self):
        return {"invoices": copy.deepcopy(self.invoices), "prices": dict(self.prices),
                "coupons": dict(self.coupons)}

    # Requests

    def serve(self, request):
        if request.path == SEARCH_PATH and request.method == "GET":
            return self._search(request)
        if request.path == GET_PATH and request.method == "GET":
            return self._get(request)
        if request.path == CREATE_PATH and request.method == "POST":
            return self._create(request)
        return self._error(request, 404, "Not Found", "No endpoint %s %s" % (request.method,
                                                                             request.path))

    def _base(self, request):
        return "http://" + request.header("Host", "localhost")

    def _error(self, request, status, error, message):
        return json_response({"timestamp": now_text(), "status": status, "error": error,
                              "message": message, "path": request.path}, status)

    def _ordered(self, invoice, with_id=True):
        return {key: invoice[key] for key in INVOICE_ORDER if with_id or key != "id"}

    def _search(self, request):
        customer = request.query.get("customerId", [""])[0]
        base = self._base(request)
        with self.lock:
            found = self.by_customer.get(customer, []) if customer else []
            entries = []
            for invoice in found:
                entry = self._ordered(invoice, with_id=False)
                href = "%s/iaaSInvoices/%d" % (base, invoice["id"])
                entry["_links"] = {"self": {"href": href}, "iaaSInvoice": {"href": href}}
                entries.append(entry)
        return json_response({
            "_embedded": {"iaaSInvoices": entries},
            "_links": {"self": {"href": base + SEARCH_PATH + "?customerId=" +
                                quote(customer, safe="")}}})

    def _get(self, request):
        wanted = request.query.get("uuid", [""])[0]
        with self.lock:
            invoice = self.by_uuid.get(wanted) if wanted else None
            if invoice is not None:
                return json_response(self._ordered(invoice))
        return self._error(request, 404, "Not Found", "Invoice not found: " + wanted)

    def _create(self, request):
        content_type = request.header("Content-Type", "")
        if not content_type.lower().startswith("application/json"):
            return self._error(request, 415, "Unsupported Media Type",
                               "Content-Type '%s' is not supported" % content_type)
        try:
            order = self._read_order(request.body)
        except BadOrder as err:
            return self._error(request, 400, "Bad Request", str(err))
        with self.lock:
            invoice = self._priced(order)
            if order["isTransient"]:
                invoice["id"] = self.next_id  # priced, not kept
                reply = self._ordered(invoice)
        if not order["isTransient"]:
            del invoice["id"]
            if self.journal is not None:  # several worker processes: each one records it
                self.journal.submit("seed", {"invoices": [invoice]}, self.apply_control)
            else:
                self.apply_control("seed", {"invoices": [invoice]})
            with self.lock:
                reply = self._ordered(self.by_uuid[invoice["uuid"]])
        reply["SumRaw"] = invoice["SumRaw"]
        return json_response(reply)

    def _read_order(self, body):
        try:
            doc = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as err:
            raise BadOrder("body is not JSON: %s" % err)
        if not isinstance(doc, dict):
            raise BadOrder("body must be a JSON object")
        order = {}
        for key in CREATE_MEMBERS:
            value = doc.get(key)
            if not isinstance(value, str):
                raise BadOrder("%s must be a JSON string, got %s" % (key, json.dumps(value)))
            order[key] = value
        if order["customerId"] == "":
            raise BadOrder("customerId must not be empty")
        for key in COUNT_MEMBERS:
            text = order[key]
            digits = text[1:] if text.startswith("-") else text
            if not digits.isdigit() or not digits.isascii():
                raise BadOrder("%s must be decimal digits, got %s" % (key, json.dumps(text)))
            order[key] = int(text)
        if order["isTransient"] not in ("true", "false"):
            raise BadOrder("isTransient must be \"true\" or \"false\"")
        order["isTransient"] = order["isTransient"] == "true"
        return order

    def _priced(self, order):
        months = order["durationDay"] / 30.0
        items = {  # cost member: (quantity member, quantity, price key)
            "vcoreCost": ("vcoreQuantity", order["vCoreCount"], "vcore"),
            "ramCost": ("ramQuantity", order["ramVolume"], "ram"),
            "storageCost": ("storageQuantity", order["storageVolume"], "storage"),
            "extraIpCost": ("extraIpCount", order["extraIPCount"], "extraIp"),
            "extraBwCost": ("extraBwQuantity", order["extraBW"], "extraBw"),
        }
        invoice = self._blank()
        invoice["customerId"] = order["customerId"]
        invoice["durationDay"] = order["durationDay"]
        raw = 0.0
        for cost, (quantity_member, quantity, price) in items.items():
            amount = quantity * self.prices.get(price, 0.0) * months
            invoice[quantity_member] = quantity
            invoice[cost] = money(amount)
            raw += amount
        off = self.coupons.get(str(order["coupon"]), 0.0)
        invoice["sum"] = money(raw * (100.0 - off) / 100.0)
        invoice["SumRaw"] = money(raw)
        invoice["coupon"] = order["coupon"]
        invoice["transient"] = order["isTransient"]
        return invoice


def make_app(seed_name, note_file=None):
    return BillingApp(seed_name, note_file)

