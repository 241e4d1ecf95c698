#!/usr/bin/env python3
"""Quick check that run.py starts every peer and that each answers its basic calls.

Exits 0 when every check passes and prints "N passed, M failed".
"""

import json
import os
import socket
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from client import Sims, wait_until  # noqa: E402

JDOE = ("jdoe@IPA", "Passw0rd!")


def check_login_and_user_show(sims):
    identity = sims.peer("identity")
    cookie = identity.ipa_cookie("jdoe", "Passw0rd!")
    assert cookie.startswith("ipa_session=MagBearerToken=") and cookie.endswith(
        ";path=/ipa;httponly;secure;"), cookie
    # The product sends the whole credential text as Cookie: session cookie, engine credential, ";".
    reply = identity.ipa_call(cookie + "Basic amRvZUBJUEE6UGFzc3cwcmQh;", "user_show", ["jdoe"],
                              {"all": True, "version": "2.215"})
    doc = reply.json()
    assert reply.status == 200 and doc["error"] is None, reply.text
    assert doc["result"]["value"] == "jdoe"
    assert doc["result"]["result"]["uidnumber"] == ["599200007"]
    assert doc["principal"] == "jdoe@EXAMPLE.COM"


def check_engine_lists_own_vms(sims):
    engine = sims.peer("engine")
    root = engine.engine_get("", *JDOE).json()
    owner = root["authenticated_user"]["id"]
    reply = engine.engine_get("/vms", *JDOE)
    names = sorted(vm["name"] for vm in reply.json()["vm"])
    assert reply.status == 200
    assert names == sorted([owner + "-_-web01", "web1"]), names


def check_refused_credential(sims):
    reply = sims.peer("engine").engine_get("/vms", "jdoe@IPA", "wrong")
    assert reply.status == 401, reply.status
    assert reply.header("WWW-Authenticate") == 'Basic realm="RESTAPI"'
    assert reply.header("Content-Type").startswith("text/html")
    assert reply.text.startswith("<html>"), reply.text


def check_percent_encoded_segment(sims):
    engine = sims.peer("engine")
    web01 = [vm for vm in engine.engine_get("/vms", *JDOE).json()["vm"]
             if vm["name"].endswith("-_-web01")][0]
    assert engine.engine_get("/vms/" + web01["id"], *JDOE).status == 200
    # "%2F" is part of the id, so this names no VM instead of the VM's NIC list.
    reply = engine.engine_get("/vms/%s%%2Fnics" % web01["id"], *JDOE)
    assert reply.status == 404 and reply.body == b"", (reply.status, reply.text)


def check_syslog_record(sims):
    record = b"<110>Dec 20 10:15:30 quillon-api[42]: Recieved Login request from: 127.0.0.1"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.sendto(record, sims.ready["syslog"])
    path = os.path.join(sims.directory, "syslog.jsonl")

    def landed():
        with open(path) as lines:
            return [json.loads(line)["record"] for line in lines] == [record.decode()]
    assert wait_until(landed), open(path).read()


CHECKS = [check_login_and_user_show, check_engine_lists_own_vms, check_refused_credential,
          check_percent_encoded_segment, check_syslog_record]


def main():
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="quillon-sim-selftest-") as directory:
        started = time.monotonic()
        with Sims(directory, "--syslog", "--identity", "--engine") as sims:
            print("started in %.2f s: %s" % (time.monotonic() - started, json.dumps(sims.ready)))
            for check in CHECKS:
                try:
                    check(sims)
                    passed += 1
                except Exception:
                    failed += 1
                    print("FAIL %s\n%s" % (check.__name__, traceback.format_exc()))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
