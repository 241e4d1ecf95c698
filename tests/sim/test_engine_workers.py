"""run.py --engine-workers: several engine processes behave as one engine to its clients,
control calls, created VMs and power actions alike."""

import json
import os
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from client import Peer, Sims, wait_until  # noqa: E402

JDOE = ("jdoe@IPA", "Passw0rd!")
NEW_VM = "5d6e7f80-1a2b-4c3d-8e4f-506172839401"


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class EngineWorkers(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="quillon-sim-test-")
        self.sims = Sims(self.work.name, "--engine", "--engine-workers", "3")
        self.workers = children(self.sims.process.pid)
        self.peers = []

    def tearDown(self):
        for peer in self.peers:
            peer.close()
        self.sims.stop()
        for pid in self.workers:  # in case the launcher failed to end them
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        self.work.cleanup()

    def connection_on_another_worker(self, worker):
        for _ in range(60):
            peer = self.sims.peer("engine")
            self.peers.append(peer)
            if peer.state()["worker"]["index"] != worker:
                return peer
        self.fail("every connection went to worker %d" % worker)

    def test_control_calls_apply_on_every_worker(self):
        self.assertEqual(len(self.workers), 3)
        first = self.sims.peer("engine")
        self.peers.append(first)
        worker = first.state()["worker"]["index"]
        first.control("POST", "latency", {"ms": 1500})
        first.seed({"vms": [{"id": NEW_VM, "name": "late", "owner": "jdoe@IPA"}]})
        other = self.connection_on_another_worker(worker)
        started = time.monotonic()
        reply = other.engine_get("/vms/" + NEW_VM, *JDOE)
        self.assertGreaterEqual(time.monotonic() - started, 1.45)
        self.assertEqual((reply.status, reply.json()["name"]), (200, "late"))
        # A reset through the other worker takes both back to the seed.
        other.reset(state=True)
        started = time.monotonic()
        self.assertEqual(first.engine_get("/vms/" + NEW_VM, *JDOE).status, 404)
        self.assertLess(time.monotonic() - started, 1.0)  # the latency went with the reset

    def test_created_and_started_vms_are_the_same_on_every_worker(self):
        first = self.sims.peer("engine")
        self.peers.append(first)
        worker = first.state()["worker"]["index"]
        first.seed({"create_delay_ms": 0, "start_delay_ms": 0})
        create = {"name": "shared01", "cluster": {"name": "Default"},
                  "template": {"name": "CloudUbuntu2404"}}
        made = first.engine_post("/vms", *JDOE, body=json.dumps(create))
        self.assertEqual(made.status, 202, made.text)
        vid = made.json()["id"]
        other = self.connection_on_another_worker(worker)
        self.assertEqual(other.engine_get("/vms/" + vid, *JDOE).json()["status"], "down")
        started = other.engine_post("/vms/%s/start" % vid, *JDOE)
        self.assertEqual(started.status, 200, started.text)
        # Every worker, the creating one included, sees the start and its body.
        for peer in (first, other):
            self.assertEqual(peer.engine_get("/vms/" + vid, *JDOE).json()["status"], "up")
            self.assertEqual([s["vm"] for s in peer.control("GET", "starts")], [vid])
        # The name stays taken everywhere.
        again = first.engine_post("/vms", *JDOE, body=json.dumps(create))
        self.assertEqual(again.status, 409, again.text)

    def test_sigterm_to_the_launcher_ends_every_worker(self):
        self.assertEqual(len(self.workers), 3)
        self.assertEqual(self.sims.stop(), 0)
        self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in self.workers), 5))

    def test_workers_end_when_the_launcher_is_killed(self):
        self.assertEqual(len(self.workers), 3)
        self.sims.process.kill()
        self.sims.process.wait(5)
        self.assertTrue(wait_until(lambda: not any(alive(pid) for pid in self.workers), 5))


if __name__ == "__main__":
    unittest.main()
