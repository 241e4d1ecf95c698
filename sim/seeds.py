"""Seed data of the simulated peers: "test" for the integration tests, "sandbox" for
scripts/sandbox. Both are documents in the shape that POST /_sim/seed takes."""

from datetime import datetime, timedelta, timezone

SEEDS = ("test", "sandbox")

JDOE_ENGINE_ID = "9805366c-dc6a-4bc3-9852-94f496fc4d0b"
ASMITH_ENGINE_ID = "3c1f2a5e-7d4b-4e0a-9f6c-2b8d1e4a7c90"
HELPDESK_ENGINE_ID = "e2a9c4b7-1f3d-4a6e-8b5c-9d0f7e3a1b24"
ADMIN_INTERNAL_ID = "fdfc627c-d875-11e0-90f0-83df133b58cc"
ADMIN_IPA_ENGINE_ID = "58d1a7e0-4c2b-4f9e-a3d6-7b0c5e8f2a13"

WEB01_ID = "9e846cae-af91-4b58-a80f-af498a85dfc4"
WEB1_ID = "0b6f3c2d-8e1a-4d7b-b5c9-3a2e1f0d9c84"

UBUNTU_TEMPLATE_ID = "ff59a0cc-9bfb-45a4-bb29-aae38f6f1c7d"
DEBIAN_TEMPLATE_ID = "6a3e9d12-5b7c-4f80-9e21-c4d8b7a6f053"
WINDOWS_TEMPLATE_ID = "c7d2e8f1-3a4b-4c5d-8e6f-0a1b2c3d4e5f"
ROCKY_TEMPLATE_ID = "82d6084c-f335-4389-93ef-3e971c3ecd20"

GIB = 1024 ** 3


def _expiry(days):
    moment = datetime.now(timezone.utc) + timedelta(days=days)
    return moment.strftime("%Y%m%d000000Z")


def identity_seed(name):
    if name not in SEEDS:
        raise ValueError("unknown seed %r" % name)
    groups = [
        {"cn": "admins", "description": "Account administrators group", "gidnumber": "599200000"},
        {"cn": "trust admins", "description": "Trusts administrators group"},
        {"cn": "ipausers", "description": "Default group for all users"},
        {"cn": "svcaccounts", "description": "Self-service cloud customers",
         "gidnumber": "599200001"},
        {"cn": "usermodifier", "description": "Panel helpdesk: may edit customer accounts",
         "gidnumber": "599200002"},
    ]
    users = [
        {"uid": "admin", "password": "Secret123", "sn": "Administrator", "cn": "Administrator",
         "gecos": "Administrator", "homedirectory": "/home/admin", "loginshell": "/bin/bash",
         "uidnumber": "599200000", "gidnumber": "599200000",
         "ipauniqueid": "3d8a2f61-5c1e-11f0-9b7a-52540012ab01",
         "krbpasswordexpiration": _expiry(180), "groups": ["admins", "trust admins"]},
        {"uid": "jdoe", "password": "Passw0rd!", "givenname": "John", "sn": "Doe",
         "cn": "John Doe", "displayname": "John Doe", "initials": "JD", "gecos": "John Doe",
         "homedirectory": "/home/jdoe", "loginshell": "/usr/sbin/nologin",
         "mail": "jdoe@example.com", "telephonenumber": "+1 202 555 0143",
         "mobile": "+12025550187", "pager": "AB1234567", "uidnumber": "599200007",
         "gidnumber": "599200001", "ipauniqueid": "07b7e46c-678e-49b7-8c3f-9de678e79c80",
         "ipantsecurityidentifier": "S-1-5-21-1802734629-3562934901-2893045168-1007",
         "krbpasswordexpiration": _expiry(60), "groups": ["ipausers", "svcaccounts"]},
        {"uid": "helpdesk", "password": "Helpdesk1!", "givenname": "Helen", "sn": "Desk",
         "cn": "Helen Desk", "displayname": "Helen Desk", "initials": "HD",
         "gecos": "Helen Desk", "homedirectory": "/home/helpdesk", "loginshell": "/bin/bash",
         "mail": "helpdesk@example.com", "telephonenumber": "+1 202 555 0100",
         "uidnumber": "599200003", "gidnumber": "599200003",
         "ipauniqueid": "a41c0e9b-2f7d-4e55-9c3b-6d1e8f2a7b40",
         "krbpasswordexpiration": _expiry(90), "groups": ["ipausers", "usermodifier"]},
    ]
    if name == "sandbox":
        users.append(
            {"uid": "asmith", "password": "Alice123!", "givenname": "Alice", "sn": "Smith",
             "cn": "Alice Smith", "displayname": "Alice Smith", "initials": "AS",
             "gecos": "Alice Smith", "homedirectory": "/home/asmith",
             "loginshell": "/usr/sbin/nologin", "mail": "asmith@example.com",
             "telephonenumber": "+1 202 555 0168", "mobile": "+12025550199",
             "pager": "CD7654321", "uidnumber": "599200008", "gidnumber": "599200001",
             "ipauniqueid": "b87df9e0-2375-418e-986f-d29860ad0ec7",
             "krbpasswordexpiration": _expiry(60), "groups": ["ipausers", "svcaccounts"]})
    return {"groups": groups, "users": users, "dnszones": ["example.com."]}


def _disk(disk_id, alias, size_gib, used_gib):
    return {"id": disk_id, "alias": alias, "provisioned_size": str(int(size_gib * GIB)),
            "actual_size": str(int(used_gib * GIB))}


def engine_seed(name):
    if name not in SEEDS:
        raise ValueError("unknown seed %r" % name)
    accounts = [
        {"login": "admin@internal", "password": "AdminPass1", "id": ADMIN_INTERNAL_ID,
         "admin": True},
        {"login": "admin@IPA", "password": "Secret123", "id": ADMIN_IPA_ENGINE_ID,
         "admin": True},
        {"login": "jdoe@IPA", "password": "Passw0rd!", "id": JDOE_ENGINE_ID},
        {"login": "helpdesk@IPA", "password": "Helpdesk1!", "id": HELPDESK_ENGINE_ID},
    ]
    templates = [
        {"id": UBUNTU_TEMPLATE_ID, "name": "CloudUbuntu2404",
         "description": "Ubuntu 24.04 cloud image", "os_type": "other_linux"},
        {"id": DEBIAN_TEMPLATE_ID, "name": "CloudDebian12",
         "description": "Debian 12 cloud image", "os_type": "debian_12"},
        {"id": WINDOWS_TEMPLATE_ID, "name": "WindowsServer",
         "description": "Windows Server 2022", "os_type": "windows_2022",
         "memory": str(4 * GIB), "cores": "2"},
    ]
    vms = [
        {"id": WEB01_ID, "name": JDOE_ENGINE_ID + "-_-web01", "owner": "jdoe@IPA",
         "description": "customer web server", "status": "up", "fqdn": "web01.example.com",
         "cores": "2", "sockets": "1", "threads": "1", "memory": str(4 * GIB),
         "template": "CloudUbuntu2404", "creation_time": 1780993307903,
         "start_time": 1797577331250, "stop_time": 1797536732771,
         "nics": [{"id": "632be8d7-d73f-4ed0-8bc6-30e52f94a110", "name": "nic1",
                   "mac": "56:6f:4a:2b:00:01", "ips": ["192.0.2.15", "2001:db8:0:15::15"]},
                  {"id": "d1b7d530-7508-4a64-bb13-0b4e4664b45f", "name": "nic2",
                   "mac": "56:6f:4a:2b:00:02", "ips": []}],
         "disks": [_disk("3b32064a-1e53-4113-96f7-67f35c554a3c", "web01_Disk1", 20, 3)]},
        {"id": WEB1_ID, "name": "web1", "owner": "jdoe@IPA",
         "description": "made outside the panel", "status": "down", "cores": "1",
         "sockets": "1", "threads": "1", "memory": str(2 * GIB), "template": "CloudDebian12",
         "creation_time": 1776157960064, "stop_time": 1797536732771,
         "nics": [{"id": "7e1d2c3b-4a59-4687-9a1b-2c3d4e5f6a71", "name": "nic1",
                   "mac": "56:6f:4a:2b:00:11", "ips": ["192.0.2.31", "fe80::546f:4aff:fe2b:11"]}],
         "disks": [_disk("a2c4e6f8-1b3d-4f5a-8c7e-9d0b1a2c3e4f", "web1_Disk1", 10, 2)]},
    ]
    if name == "sandbox":
        accounts.append({"login": "asmith@IPA", "password": "Alice123!", "id": ASMITH_ENGINE_ID})
        templates.append({"id": ROCKY_TEMPLATE_ID, "name": "CloudRocky9",
                          "description": "Rocky Linux 9 cloud image", "os_type": "rhel_9x64"})
        vms += [
            {"id": "5f704521-347e-4985-ad4b-c004e2c2434f", "name": JDOE_ENGINE_ID + "-_-db01",
             "owner": "jdoe@IPA", "status": "down", "cores": "1", "sockets": "2",
             "threads": "1", "memory": str(2 * GIB), "template": "CloudRocky9",
             "creation_time": 1776157960064, "stop_time": 1797536732771,
             "nics": [{"name": "nic1", "mac": "56:6f:4a:2b:00:21",
                       "ips": ["192.0.2.21", "2001:db8:0:21::21"]}],
             "disks": [_disk("c1e3a5b7-9d2f-4e6a-8b0c-1d3f5a7b9c2e", "db01_Disk1", 10, 4),
                       _disk("d2f4b6c8-0e3a-4f7b-9c1d-2e4a6b8c0d3f", "db01_Disk2", 20, 6)]},
            {"id": "7a9c1e3f-5b7d-4f9a-b1c3-e5f7a9b1c3d5", "name": JDOE_ENGINE_ID + "-_-app02",
             "owner": "jdoe@IPA", "status": "suspended", "fqdn": "app02.example.com",
             "cores": "1", "sockets": "1", "threads": "2", "memory": str(GIB),
             "template": "CloudDebian12", "creation_time": 1790000000000,
             "start_time": 1797000000000,
             "nics": [{"name": "nic1", "mac": "56:6f:4a:2b:00:22", "ips": ["192.0.2.22"]}],
             "disks": [_disk("e3a5c7d9-1f4b-4a8c-8d2e-3f5b7c9d1e4a", "app02_Disk1", 15, 5)]},
            {"id": "8b0d2f4a-6c8e-4a0b-92d4-f6a8b0c2d4e6", "name": JDOE_ENGINE_ID + "-_-build03",
             "owner": "jdoe@IPA", "status": "up", "fqdn": "build03.example.com",
             "cores": "4", "sockets": "1", "threads": "1", "memory": str(8 * GIB),
             "template": "CloudUbuntu2404", "creation_time": 1795000000000,
             "start_time": 1797600000000,
             "nics": [{"name": "nic1", "mac": "56:6f:4a:2b:00:23",
                       "ips": ["192.0.2.23", "2001:db8:0:23::23"]}],
             "disks": [_disk("f4b6d8e0-2a5c-4b9d-9e3f-4a6c8d0e2f5b", "build03_Disk1", 40, 12)],
             "stats": {"cpu.current.total": 63.25, "cpu.current.guest": 60.5,
                       "memory.used": 5 * GIB}},
            {"id": "9c1e3a5b-7d9f-4b1c-a3e5-a7c9e1f3a5b7", "name": ASMITH_ENGINE_ID + "-_-shop",
             "owner": "asmith@IPA", "status": "up", "fqdn": "shop.example.com",
             "cores": "2", "sockets": "1", "threads": "1", "memory": str(2 * GIB),
             "template": "CloudUbuntu2404", "creation_time": 1793000000000,
             "start_time": 1797500000000,
             "nics": [{"name": "nic1", "mac": "56:6f:4a:2b:00:31",
                       "ips": ["192.0.2.41", "2001:db8:0:41::41"]}],
             "disks": [_disk("a5c7e9f1-3b6d-4c0e-8f4a-5b7d9e1f3a6c", "shop_Disk1", 20, 7)]},
        ]
    return {"accounts": accounts, "templates": templates, "vms": vms,
            "clusters": [{"name": "Default", "id": "a0f6b2c4-e7a1-11ee-8a3c-00163e5b7d21"}]}


# Billing: price of one unit for 30 days, and coupons (number: percent off).
BILLING_PRICES = {"vcore": 5.0, "ram": 2.5, "storage": 0.1, "extraIp": 3.0, "extraBw": 0.05}
BILLING_COUPONS = {"10": 10.0, "25": 25.0}


def _invoice(number, uuid_text, customer, created, cores, ram_gib, disk_gib, ips, bandwidth):
    """A 30-day invoice priced from BILLING_PRICES, in the billing service's shape."""
    quantities = {"vcore": cores, "ram": ram_gib, "storage": disk_gib, "extraIp": ips,
                  "extraBw": bandwidth}
    costs = {key: round(q * BILLING_PRICES[key], 2) for key, q in quantities.items()}
    stamp = created.isoformat(timespec="milliseconds")
    return {"createdAt": stamp, "updatedAt": stamp, "id": number, "uuid": uuid_text,
            "customerId": customer, "plan": "IaaS", "durationDay": 30,
            "vcoreQuantity": cores, "vcoreCost": costs["vcore"],
            "ramQuantity": ram_gib, "ramCost": costs["ram"],
            "storageQuantity": disk_gib, "storageCost": costs["storage"],
            "extraIpCount": ips, "extraIpCost": costs["extraIp"],
            "extraBwQuantity": bandwidth, "extraBwCost": costs["extraBw"],
            "sum": round(sum(costs.values()), 2)}


def billing_seed(name):
    """Prices and coupons; the sandbox also gets the invoices of its service records
    (sim/sandbox_rows.py names them "inv-" + the first 8 characters of the VM id)."""
    if name not in SEEDS:
        raise ValueError("unknown seed %r" % name)
    doc = {"prices": dict(BILLING_PRICES), "coupons": dict(BILLING_COUPONS), "invoices": []}
    if name == "sandbox":
        owners = {"jdoe@IPA": JDOE_ENGINE_ID, "asmith@IPA": ASMITH_ENGINE_ID}
        now = datetime.now(timezone.utc)
        number = 1
        for vm in engine_seed(name)["vms"]:
            if vm.get("owner") not in owners or "-_-" not in vm["name"]:
                continue
            doc["invoices"].append(_invoice(
                number, "inv-" + vm["id"][:8], owners[vm["owner"]], now - timedelta(days=10),
                int(vm.get("cores", "1")), int(vm.get("memory", "0")) // GIB, 20, 1, 100))
            number += 1
        zone = timezone(timedelta(hours=2))
        doc["invoices"].append(_invoice(number, "inv-open-1", JDOE_ENGINE_ID,
                                        (now + timedelta(days=3)).astimezone(zone), 1, 2, 20, 0, 0))
    return doc
