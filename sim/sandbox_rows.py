"""Database rows that go with the sandbox seed: the service records of the
panel-made VMs (names with the owner prefix) and a few invoices, so that the
VM details and the dashboard show real-looking data. Prints SQL."""

import json
import sys

import seeds

# Identity-server user numbers of the engine accounts that own VMs.
UIDS = {"jdoe@IPA": "599200007", "asmith@IPA": "599200008"}


def quote(text):
    return "'" + str(text).replace("\\", "\\\\").replace("'", "''") + "'"


def details(vm):
    entries = [("Period", "1"), ("cpuThread", vm.get("cores", "1")),
               ("mem", str(int(vm.get("memory", "0")) // seeds.GIB)), ("Disk", "20"),
               ("nic", "1"), ("extraBW", "100"), ("coupon", ""),
               ("Template", vm.get("template", ""))]
    return json.dumps([{"name": n, "value": v, "type": "text"} for n, v in entries])


def main():
    engine = seeds.engine_seed("sandbox")
    ids = {a["login"]: a["id"] for a in engine["accounts"]}
    out = []
    for vm in engine["vms"]:
        owner = vm.get("owner", "")
        if owner not in UIDS or "-_-" not in vm["name"]:
            continue
        active = -2 if vm.get("status") == "suspended" else 1
        invoice = "inv-" + vm["id"][:8]
        out.append(
            "INSERT INTO service_profile (uuid, uid, type, note, customer_id, creation_date, "
            "modification_date, active, objectName, details, related_invoice) VALUES (%s, %s, 'VM', '', %s, NOW(), NOW(), %d, %s, %s, %s);"
            % (quote(vm["id"]), UIDS[owner], quote(ids[owner]), active, quote(vm["name"]),
               quote(details(vm)), quote(invoice)))
        out.append("INSERT INTO iaasinvoice (id, customer_id, is_paid) VALUES (%s, %s, 1);"
                   % (quote(invoice), quote(ids[owner])))
    out.append("INSERT INTO iaasinvoice (id, customer_id, is_paid) VALUES ('inv-open-1', %s, 0);"
               % quote(ids["jdoe@IPA"]))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
