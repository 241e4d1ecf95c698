"""The engine sim as the product sees it: credentials, visibility, documents, VM life cycle."""

import http.client
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from client import Sims, wait_until  # noqa: E402

SIMS = None
JDOE = ("jdoe@IPA", "Passw0rd!")
ADMIN = ("admin@internal", "AdminPass1")
HELPDESK = ("helpdesk@IPA", "Helpdesk1!")
JDOE_ID = "9805366c-dc6a-4bc3-9852-94f496fc4d0b"
WEB01 = "9e846cae-af91-4b58-a80f-af498a85dfc4"
WEB1 = "0b6f3c2d-8e1a-4d7b-b5c9-3a2e1f0d9c84"
CUSTOMER_VM = "7b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"


def setUpModule():
    global SIMS, WORK
    WORK = tempfile.TemporaryDirectory(prefix="quillon-sim-test-")
    SIMS = Sims(WORK.name, "--engine")


def tearDownModule():
    SIMS.stop()
    WORK.cleanup()


class EngineCase(unittest.TestCase):
    def setUp(self):
        self.engine = SIMS.peer("engine")
        self.engine.reset(state=True)
        # A second customer with one VM, to check that customers see only their own.
        self.engine.seed({
            "accounts": [{"login": "mm@IPA", "password": "Pw1!", "id": "11111111-2222-4333-8444-555555555555"}],
            "vms": [{"id": CUSTOMER_VM, "name": "mm-vm", "owner": "mm@IPA", "status": "up"}],
            "create_delay_ms": 300, "start_delay_ms": 0})

    def tearDown(self):
        self.engine.close()

    def get(self, path, account=JDOE, **kw):
        return self.engine.engine_get(path, *account, **kw)

    def post(self, path, body='{"async":"true"}', account=JDOE):
        return self.engine.engine_post(path, *account, body=body)

    def status_of(self, vid, account=JDOE):
        return self.get("/vms/" + vid, account).json()["status"]


class Credentials(EngineCase):
    def test_only_exact_basic_values_of_accounts_pass(self):
        cases = [
            ({"Authorization": "Basic " + "amRvZUBJUEE6UGFzc3cwcmQh"}, 200),
            ({}, 401),
            ({"Authorization": "Basic amRvZUBJUEE6d3Jvbmc="}, 401),  # jdoe@IPA:wrong
            ({"Authorization": "Basic SkRvZUBJUEE6UGFzc3cwcmQh"}, 401),  # JDoe@IPA:Passw0rd!
            ({"Authorization": "Bearer abc"}, 401),
            ({"Authorization": "Basic !!!"}, 401),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                headers = dict(headers, Accept="application/json")
                reply = self.engine.request("GET", "/ovirt-engine/api/vms", headers=headers)
                self.assertEqual(reply.status, status)
                if status == 401:
                    self.assertEqual(reply.header("WWW-Authenticate"), 'Basic realm="RESTAPI"')
                    self.assertTrue(reply.text.startswith("<html><head><title>Error</title>"))

    def test_root_names_the_caller(self):
        for path in ("", "/"):
            for account, uid in ((JDOE, JDOE_ID), (ADMIN, "fdfc627c-d875-11e0-90f0-83df133b58cc")):
                with self.subTest(path=path, account=account[0]):
                    doc = self.get(path, account).json()
                    self.assertEqual(doc["authenticated_user"]["id"], uid)
                    self.assertEqual(doc["authenticated_user"]["href"],
                                     "/ovirt-engine/api/users/" + uid)
                    self.assertIsInstance(doc["time"], int)


class Visibility(EngineCase):
    def test_customers_see_their_own_vms_and_admins_all(self):
        names = {account[0]: sorted(v["name"] for v in self.get("/vms", account).json().get("vm", []))
                 for account in (JDOE, ADMIN, ("mm@IPA", "Pw1!"))}
        self.assertEqual(names["jdoe@IPA"], [JDOE_ID + "-_-web01", "web1"])
        self.assertEqual(names["mm@IPA"], ["mm-vm"])
        self.assertEqual(names["admin@internal"], sorted(names["jdoe@IPA"] + names["mm@IPA"]))

    def test_unknown_and_foreign_vms(self):
        for vid in ("nosuch", CUSTOMER_VM, "a%2Fb", WEB01 + "%2Fnics"):
            with self.subTest(vid=vid):
                whole = self.get("/vms/" + vid)
                self.assertEqual((whole.status, whole.body), (404, b""))
                for sub in ("/nics", "/diskattachments", "/statistics", "/graphicsconsoles"):
                    reply = self.get("/vms/%s%s" % (vid, sub))
                    self.assertEqual(reply.status, 404)
                    self.assertEqual(set(reply.json()), {"detail", "reason"})
                    self.assertTrue(reply.json()["detail"].startswith("Entity not found"))
                action = self.post("/vms/%s/start" % vid)
                self.assertEqual(action.status, 404)
        self.assertEqual(self.get("/vms/" + CUSTOMER_VM, ADMIN).status, 200)
        # An id holding "/" arrives percent-encoded and is one segment, decoded.
        self.engine.seed({"vms": [{"id": "a/b", "name": "slashed", "owner": "jdoe@IPA"}]})
        self.assertEqual(self.get("/vms/a%2Fb").json()["name"], "slashed")

    def test_empty_lists_are_written_as_braces(self):
        for path in ("/vms", "/templates?filter=true&search=NoSuchTemplate"):
            with self.subTest(path=path):
                reply = self.get(path, HELPDESK)
                self.assertEqual((reply.status, reply.text), (200, "{ }"))
        self.engine.seed({"vms": [{"id": WEB1, "nics": [], "disks": []}]})
        for sub in ("/nics", "/diskattachments"):
            self.assertEqual(self.get("/vms/" + WEB1 + sub).text, "{ }")


class Documents(EngineCase):
    def test_vm_members_the_product_reads(self):
        vm = [v for v in self.get("/vms").json()["vm"] if v["id"] == WEB01][0]
        self.assertEqual(vm["fqdn"], "web01.example.com")
        self.assertEqual(vm["status"], "up")
        self.assertIsInstance(vm["start_time"], int)
        self.assertIsInstance(vm["creation_time"], int)
        self.assertEqual(vm["cpu"]["topology"], {"cores": "2", "sockets": "1", "threads": "1"})
        self.assertEqual(vm["memory"], "4294967296")
        self.assertEqual(vm["href"], "/ovirt-engine/api/vms/" + WEB01)
        self.assertEqual(self.get("/vms/" + WEB01).json(), vm)

    def test_reported_devices_only_when_followed(self):
        plain = self.get("/vms/%s/nics" % WEB01).json()["nic"]
        followed = self.get("/vms/%s/nics?follow=reported_devices" % WEB01).json()["nic"]
        self.assertEqual([n["mac"]["address"] for n in plain],
                         ["56:6f:4a:2b:00:01", "56:6f:4a:2b:00:02"])
        self.assertTrue(all("reported_devices" not in n for n in plain))
        device = followed[0]["reported_devices"]["reported_device"][0]
        self.assertEqual(device["mac"]["address"], "56:6f:4a:2b:00:01")
        self.assertEqual([ip["address"] for ip in device["ips"]["ip"]],
                         ["192.0.2.15", "2001:db8:0:15::15"])
        self.assertNotIn("reported_devices", followed[1])  # nic2 reports nothing
        # A VM that is down has no guest agent reporting.
        down = self.get("/vms/%s/nics?follow=reported_devices" % WEB1).json()["nic"]
        self.assertNotIn("reported_devices", down[0])

    def test_disks_through_their_attachments(self):
        self.engine.seed({"vms": [{"id": WEB01, "disks": [
            {"id": "d0000000-0000-4000-8000-000000000001", "alias": "a", "provisioned_size": 10 * 2 ** 30},
            {"id": "d0000000-0000-4000-8000-000000000002", "alias": "b", "provisioned_size": 20 * 2 ** 30,
             "actual_size": 5}]}]})
        attachments = self.get("/vms/%s/diskattachments" % WEB01).json()["disk_attachment"]
        sizes = [self.get("/disks/" + a["disk"]["id"]).json() for a in attachments]
        self.assertEqual([(d["alias"], d["provisioned_size"], d["actual_size"]) for d in sizes],
                         [("a", "10737418240", "2147483648"), ("b", "21474836480", "5")])
        self.assertEqual(self.get("/disks/" + attachments[0]["disk"]["id"], ("mm@IPA", "Pw1!")).status,
                         404)

    def test_statistics_order_ids_and_steering(self):
        first = self.get("/vms/%s/statistics" % WEB01).json()["statistic"]
        other = self.get("/vms/%s/statistics" % WEB1).json()["statistic"]
        self.assertEqual(len(first), 16)
        self.assertEqual([s["name"] for s in first[:5]],
                         ["memory.installed", "memory.used", "cpu.current.guest",
                          "cpu.current.hypervisor", "cpu.current.total"])
        self.assertEqual([s["id"] for s in first], [s["id"] for s in other])
        self.assertEqual(first[0]["id"], "5a89a1d2-32be-33f7-a0d1-f8b5bc974ff6")
        self.assertEqual(first[0]["values"]["value"][0]["datum"], 4294967296)

        self.engine.seed({"vms": [{"id": WEB01, "stats": {
            "memory.installed": 4294967296, "memory.used": 1073741824,
            "cpu.current.total": 12.3456789, "cpu.usage.history": [42, 0.5]}}]})
        datums = {}
        for index in (0, 1, 4, 13):
            sid = first[index]["id"]
            doc = self.get("/vms/%s/statistics/%s" % (WEB01, sid)).json()
            datums[doc["name"]] = [v["datum"] for v in doc["values"]["value"]]
        self.assertEqual(datums, {"memory.installed": [4294967296], "memory.used": [1073741824],
                                  "cpu.current.total": [12.3456789],
                                  "cpu.usage.history": [42, 0.5]})

        self.engine.seed({"vms": [{"id": WEB01, "stats404": True}]})
        self.assertEqual(self.get("/vms/%s/statistics" % WEB01).status, 404)

    def test_consoles_and_connection_file(self):
        self.engine.seed({"vms": [{"id": WEB01, "console_password": "V5kNGgCR"}]})
        consoles = self.get("/vms/%s/graphicsconsoles" % WEB01).json()["graphics_console"]
        self.assertEqual([(c["protocol"], c["id"]) for c in consoles],
                         [("spice", "7370696365"), ("vnc", "766e63")])
        reply = self.post("/vms/%s/graphicsconsoles/766e63/remoteviewerconnectionfile" % WEB01,
                          "{\n}")
        lines = reply.json()["remote_viewer_connection_file"].split("\n")
        self.assertEqual(lines[:5], ["[virt-viewer]", "type=vnc", "host=127.0.0.1", "port=5902",
                                     "password=V5kNGgCR"])
        self.assertEqual(self.post("/vms/%s/graphicsconsoles/%s/remoteviewerconnectionfile"
                                   % (WEB1, "7370696365"), "{\n}").status, 409)

    def test_templates_search(self):
        for search, names in (("Cloud", ["CloudUbuntu2404", "CloudDebian12"]),
                              ("cloud", ["CloudUbuntu2404", "CloudDebian12"]),
                              ("Windows", ["WindowsServer"])):
            with self.subTest(search=search):
                doc = self.get("/templates?filter=true&search=" + search).json()
                self.assertEqual([t["name"] for t in doc["template"]], names)

    def test_xml_when_json_is_not_asked_for(self):
        reply = self.get("/vms/" + WEB01, accept="*/*")
        self.assertEqual(reply.header("Content-Type"), "application/xml")
        self.assertTrue(reply.text.startswith("<?xml"))
        with self.assertRaises(ValueError):
            json.loads(reply.text)


class LifeCycle(EngineCase):
    CREATE = {"name": JDOE_ID + "-_-new01", "description": "d", "comment": "c",
              "cluster": {"name": "Default"}, "template": {"name": "CloudUbuntu2404"},
              "cpu": {"topology": {"sockets": "1", "cores": "1", "threads": "2"}},
              "memory": "2147483648",
              "memory_policy": {"ballooning": "true", "guaranteed": "2147483648",
                                "over_commit": {"percent": "10"}}}

    def test_created_vm_is_locked_then_down_then_started_with_cloud_init(self):
        reply = self.post("/vms", json.dumps(self.CREATE))
        self.assertEqual(reply.status, 202, reply.text)
        doc = reply.json()
        vid = doc["id"]
        self.assertEqual((doc["status"], doc["name"]), ("image_locked", self.CREATE["name"]))
        self.assertEqual(doc["cpu"]["topology"]["threads"], "2")
        self.assertEqual(self.post("/vms/%s/start" % vid).status, 409)
        self.assertIn(self.CREATE["name"], [v["name"] for v in self.get("/vms").json()["vm"]])
        self.assertNotIn(vid, [v["id"] for v in self.get("/vms", ("mm@IPA", "Pw1!")).json()["vm"]])
        self.assertTrue(wait_until(lambda: self.status_of(vid) == "down", 5))

        start = {"async": "true", "use_cloud_init": "true", "vm": {"initialization": {
            "authorized_ssh_keys": "ssh-ed25519 AAAA \"q\"", "host_name": "new01.example.com",
            "user_name": "root", "root_password": "r\\p",
            "nic_configurations": {"nic_configuration": [{
                "name": "eth0", "on_boot": "true", "boot_protocol": "static",
                "ip": {"address": "192.0.2.77", "netmask": "255.255.255.0",
                       "gateway": "192.0.2.1"}}]},
            "dns_servers": "192.0.2.53"}}}
        self.engine.seed({"start_delay_ms": 300})
        text = json.dumps(start)
        action = self.post("/vms/%s/start" % vid, text)
        self.assertEqual(action.status, 200, action.text)
        self.assertEqual(set(action.json()), {"async", "job", "status", "vm"})
        self.assertEqual(self.status_of(vid), "powering_up")
        self.assertTrue(wait_until(lambda: self.status_of(vid) == "up", 5))
        # The start request as it arrived, byte for byte, for the tests of its sender.
        starts = self.engine.control("GET", "starts")
        self.assertEqual([(s["vm"], s["name"], s["body"]) for s in starts],
                         [(vid, self.CREATE["name"], text)])
        nic = self.get("/vms/%s/nics?follow=reported_devices" % vid).json()["nic"][0]
        ips = nic["reported_devices"]["reported_device"][0]["ips"]["ip"]
        self.assertEqual(ips[0]["address"], "192.0.2.77")
        kept = [v for v in self.engine.state()["vms"] if v["id"] == vid][0]
        self.assertEqual(kept["initialization"]["root_password"], "r\\p")

    def test_created_vm_belongs_to_its_creator_and_its_name_stays_taken(self):
        vid = self.post("/vms", json.dumps(self.CREATE)).json()["id"]
        other = ("mm@IPA", "Pw1!")
        self.assertEqual(self.get("/vms/" + vid, other).status, 404)
        for action in ("start", "stop", "shutdown", "reboot", "suspend"):
            with self.subTest(action=action):
                self.assertEqual(self.post("/vms/%s/%s" % (vid, action), account=other).status,
                                 404)
        self.assertEqual(self.get("/vms/" + vid, ADMIN).status, 200)
        # The name is the engine's key: neither the creator nor anyone else gets it twice.
        for account in (JDOE, other):
            with self.subTest(account=account[0]):
                again = self.post("/vms", json.dumps(self.CREATE), account=account)
                self.assertEqual(again.status, 409)
                self.assertIn("already in use", again.json()["detail"])
        found = self.get("/vms?search=name=" + self.CREATE["name"]).json()["vm"]
        self.assertEqual([v["id"] for v in found], [vid])

    def test_refused_creations(self):
        cases = [
            ({"name": "x"}, 400),
            (dict(self.CREATE, template={"name": "NoSuch"}), 400),
            (dict(self.CREATE, cluster={"name": "Elsewhere"}), 404),
            (dict(self.CREATE, name="web1"), 409),
            (dict(self.CREATE, name="with space"), 409),
            (dict(self.CREATE, name="caf\u00e9"), 409),
            (dict(self.CREATE, name="n" * 256), 409),
            (dict(self.CREATE, memory="lots"), 400),
        ]
        for body, status in cases:
            with self.subTest(body={k: body[k] for k in ("name", "template", "cluster")
                                    if k in body}):
                reply = self.post("/vms", json.dumps(body))
                self.assertEqual(reply.status, status, reply.text)
                self.assertEqual(set(reply.json()), {"detail", "reason"})
        self.assertEqual(self.post("/vms", "{not json").status, 400)

    def test_power_actions_follow_the_vm_state(self):
        steps = [  # action, status afterwards (None: refused with 409)
            ("start", None), ("reboot", "up"), ("suspend", "suspended"), ("suspend", None),
            ("shutdown", None), ("start", "up"), ("shutdown", "down"), ("stop", None),
            ("reboot", None), ("start", "up"), ("stop", "down"), ("start", "up"),
            ("suspend", "suspended"), ("start", "up"), ("suspend", "suspended"),
            ("stop", "down"),
        ]
        for action, after in steps:
            with self.subTest(action=action, after=after):
                before = self.status_of(WEB01)
                reply = self.post("/vms/%s/%s" % (WEB01, action))
                if after is None:
                    self.assertEqual(reply.status, 409)
                    self.assertEqual(self.status_of(WEB01), before)
                else:
                    self.assertEqual(reply.status, 200, reply.text)
                    self.assertEqual(reply.json()["vm"]["id"], WEB01)
                    self.assertEqual(self.status_of(WEB01), after)


class Control(EngineCase):
    def test_faults_replace_replies_of_one_path(self):
        path = "/ovirt-engine/api/vms/%s/nics" % WEB01
        self.engine.seed({"faults": [{"path": path, "body": "<html>oops", "status": 200,
                                      "content_type": "text/html"}]})
        self.assertEqual(self.get("/vms/%s/nics" % WEB01).text, "<html>oops")
        self.assertEqual(self.get("/vms/%s/diskattachments" % WEB01).status, 200)
        broken = [({"truncate": True, "body": '{"nic": []}'}, http.client.IncompleteRead),
                  ({"drop": True, "times": 1}, http.client.RemoteDisconnected)]
        for fault, error in broken:
            with self.subTest(fault=fault):
                self.engine.seed({"faults": [dict(fault, path=path)]})
                self.engine.close()  # on a fresh connection, so the client does not retry
                with self.assertRaises(error):
                    self.get("/vms/%s/nics" % WEB01)
        self.assertIn("nic", self.get("/vms/%s/nics" % WEB01).json())  # "times" ran out
        # "serve": the request is carried out, only its answer is lost.
        self.engine.seed({"faults": [{"path": "/ovirt-engine/api/vms", "method": "POST",
                                      "drop": True, "serve": True}]})
        self.engine.close()
        with self.assertRaises(http.client.RemoteDisconnected):
            self.post("/vms", json.dumps(LifeCycle.CREATE))
        self.assertIn(LifeCycle.CREATE["name"], [v["name"] for v in self.get("/vms").json()["vm"]])

    def test_latency_delays_replies_but_not_control_calls(self):
        # Long enough that a delayed control call stands out on a loaded machine.
        self.engine.control("POST", "latency", {"ms": 1500})
        started = time.monotonic()
        self.get("/vms")
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        started = time.monotonic()
        self.engine.state()
        self.assertLess(time.monotonic() - started, 1.0)

    def test_log_keeps_method_target_headers_and_body(self):
        self.engine.reset()
        self.post("/vms/%s/shutdown" % WEB01)
        self.get("/vms/%s/nics?follow=reported_devices" % WEB01)
        log = self.engine.log()
        self.assertEqual([(e["method"], e["path"]) for e in log],
                         [("POST", "/ovirt-engine/api/vms/%s/shutdown" % WEB01),
                          ("GET", "/ovirt-engine/api/vms/%s/nics?follow=reported_devices" % WEB01)])
        self.assertEqual(log[0]["body"], '{"async":"true"}')
        self.assertIn(["Version", "4"], log[0]["headers"])


if __name__ == "__main__":
    unittest.main()
