"""Documents of the simulated engine, in the shapes and member order the real
engine writes: numbers inside documents are strings (except timestamps and
statistic datums), every object carries href and id, lists are wrapped in a
member named after their item, and an empty list is written as "{ }".
"""

import hashlib
import json
import json.encoder
import uuid
from xml.sax.saxutils import escape, quoteattr

API = "/ovirt-engine/api"
CLUSTER_ID = "a0f6b2c4-e7a1-11ee-8a3c-00163e5b7d21"
CPU_PROFILE_ID = "71c9728f-664a-456e-b73e-6120319712ae"
QUOTA_ID = "1b89b32a-b337-4cbf-909b-0ad4f1319397"
DATACENTER_ID = "9c3e8a12-e7a1-11ee-b6d4-00163e5b7d21"
DISK_PROFILE_ID = "fab1b6d0-6c9c-41fc-8162-659ad5205558"
STORAGE_DOMAIN_ID = "fe33e329-da29-48de-8564-d3e9b24213b5"
VNIC_PROFILE_ID = "3f5b49da-8aad-4f3c-bcab-a9dba9ec8241"
LARGE_ICON_ID = "b4be49b5-1187-4116-9a75-41dda7cf409e"
SMALL_ICON_ID = "0f50c6de-329d-456f-aa4f-ed680dd41592"
BLANK_ID = "00000000-0000-0000-0000-000000000000"
INSTANCE_ID = "514c3cf4-82da-489b-86ff-7d3fb5ee0fc7"

RUNNING = ("up", "powering_up", "powering_down", "reboot_in_progress", "paused",
           "migrating", "not_responding", "wait_for_launch", "saving_state")

VM_ACTIONS = ("autopincpuandnumanodes", "cancelmigration", "clone", "commitsnapshot", "detach",
              "export", "freezefilesystems", "logon", "maintenance", "migrate",
              "previewsnapshot", "reboot", "reordermacaddresses", "reset", "screenshot",
              "shutdown", "start", "stop", "suspend", "thawfilesystems", "ticket",
              "undosnapshot")
VM_LINKS = ("affinitylabels", "applications", "backups", "cdroms", "checkpoints",
            "diskattachments", "graphicsconsoles", "hostdevices", "katelloerrata",
            "mediateddevices", "nics", "numanodes", "permissions", "reporteddevices",
            "sessions", "snapshots", "statistics", "tags", "watchdogs")
TEMPLATE_LINKS = ("cdroms", "diskattachments", "graphicsconsoles", "mediateddevices", "nics",
                  "permissions", "tags", "watchdogs")
ROOT_LINKS = (
    "clusters", "clusters/search", "datacenters", "datacenters/search", "events",
    "events/search", "hosts", "hosts/search", "networks", "networks/search", "roles",
    "storagedomains", "storagedomains/search", "tags", "bookmarks", "icons", "templates",
    "templates/search", "instancetypes", "instancetypes/search", "users", "users/search",
    "groups", "groups/search", "domains", "vmpools", "vmpools/search", "vms", "vms/search",
    "disks", "disks/search", "jobs", "storageconnections", "vnicprofiles", "diskprofiles",
    "cpuprofiles", "schedulingpolicyunits", "schedulingpolicies", "permissions", "macpools",
    "networkfilters", "operatingsystems", "externalhostproviders", "openstackimageproviders",
    "openstackvolumeproviders", "openstacknetworkproviders", "katelloerrata",
    "affinitylabels", "clusterlevels", "imagetransfers", "externalvmimports",
    "externaltemplateimports")

# The engine's statistics of a VM, in its order: (name, kind, type, unit, description).
STATISTICS = (
    ("memory.installed", "gauge", "integer", "bytes", "Total memory configured"),
    ("memory.used", "gauge", "integer", "bytes", "Memory used (agent)"),
    ("cpu.current.guest", "gauge", "decimal", "percent", "CPU used by guest"),
    ("cpu.current.hypervisor", "gauge", "decimal", "percent", "CPU overhead"),
    ("cpu.current.total", "gauge", "decimal", "percent", "Total CPU used"),
    ("migration.progress", "gauge", "decimal", "percent", "Migration Progress"),
    ("memory.buffered", "gauge", "integer", "bytes", "Memory buffered (agent)"),
    ("memory.cached", "gauge", "integer", "bytes", "Memory cached (agent)"),
    ("memory.free", "gauge", "integer", "bytes", "Memory free (agent)"),
    ("memory.unused", "gauge", "integer", "bytes", "Memory unused (agent)"),
    ("network.current.total", "gauge", "decimal", "percent", "Total network used"),
    ("disks.usage", "gauge", "string", "none",
     "Disk usage, in bytes, per filesystem as JSON (agent)"),
    ("elapsed.time", "counter", "integer", "seconds", "Elapsed VM runtime"),
    ("cpu.usage.history", "gauge", "decimal", "percent",
     "List of CPU usage history, sorted by date from newest to oldest, at intervals of 30 seconds"),
    ("memory.usage.history", "gauge", "decimal", "percent",
     "List of memory usage history, sorted by date from newest to oldest, at intervals of 30 seconds"),
    ("network.usage.history", "gauge", "decimal", "percent",
     "List of network usage history, sorted by date from newest to oldest, at intervals of 30 seconds"),
)
STATISTIC_NAMES = tuple(s[0] for s in STATISTICS)


def name_uuid(text):
    """The engine derives ids from names the way Java's UUID.nameUUIDFromBytes does."""
    digest = bytearray(hashlib.md5(text.encode("utf-8")).digest())
    digest[6] = (digest[6] & 0x0F) | 0x30
    digest[8] = (digest[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(digest)))


STATISTIC_IDS = {name: name_uuid(name) for name in STATISTIC_NAMES}
CONSOLE_IDS = {"spice": "spice".encode().hex(), "vnc": "vnc".encode().hex()}


def render(doc):
    """Pretty-prints like the engine's Jackson writer: "key" : value, "[ {" for lists."""
    out = []
    _render(doc, "\n", out.append)
    return "".join(out)


_quote = json.encoder.encode_basestring  # the C escaper, keeps non-ASCII text as it is


def _render(value, newline, emit):
    """Writes VALUE through EMIT; NEWLINE is a line break plus the current indent."""
    if isinstance(value, str):
        emit(_quote(value))
    elif isinstance(value, dict):
        if not value:
            emit("{ }")
            return
        inner = newline + "  "
        first = True
        for key, item in value.items():
            emit(("{" if first else ",") + inner + _quote(key) + " : ")
            first = False
            _render(item, inner, emit)
        emit(newline + "}")
    elif isinstance(value, list):
        if not value:
            emit("[ ]")
            return
        emit("[ ")
        for index, item in enumerate(value):
            if index:
                emit(", ")
            _render(item, newline, emit)
        emit(" ]")
    elif value is True or value is False or value is None:
        emit(json.dumps(value))
    elif isinstance(value, int):
        emit(str(int(value)))
    else:
        emit(json.dumps(value))


def render_xml(doc, root):
    """The same document as the engine's XML, for clients that do not ask for JSON."""
    return '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' + _xml(root, doc) + "\n"


def _xml(tag, value):
    if isinstance(value, dict):
        attrs = "".join(" %s=%s" % (k, quoteattr(str(value[k]))) for k in ("href", "id")
                        if isinstance(value.get(k), str))
        inner = []
        for key, item in value.items():
            if key in ("href", "id") and isinstance(item, str):
                continue
            if isinstance(item, list):
                inner.extend(_xml(key, element) for element in item)
            else:
                inner.append(_xml(key, item))
        return "<%s%s>%s</%s>" % (tag, attrs, "".join(inner), tag)
    if isinstance(value, list):
        return "".join(_xml(tag, v) for v in value)
    text = value if isinstance(value, str) else json.dumps(value)
    return "<%s>%s</%s>" % (tag, escape(text), tag)


def ref(kind, ident):
    return {"href": "%s/%s/%s" % (API, kind, ident), "id": ident}


def links(base, rels):
    return [{"href": "%s/%s" % (base, rel), "rel": rel} for rel in rels]


def fault(detail, reason="Operation Failed"):
    return {"detail": detail, "reason": reason}


def _root_href(rel):
    if rel == "events/search":
        return API + "/events;from={event_id}?search={query}"
    if rel.endswith("/search"):
        return "%s/%s?search={query}" % (API, rel[:-len("/search")])
    return "%s/%s" % (API, rel)


def api_root(user_id, now_ms):
    return {
        "product_info": {
            "instance_id": INSTANCE_ID, "name": "oVirt Engine", "vendor": "ovirt.org",
            "version": {"build": "6", "full_version": "4.5.6-1.el9", "major": "4",
                        "minor": "5", "revision": "0"}},
        "special_objects": {"blank_template": ref("templates", BLANK_ID),
                            "root_tag": ref("tags", BLANK_ID)},
        "time": now_ms,
        "authenticated_user": ref("users", user_id),
        "effective_user": ref("users", user_id),
        "link": [{"href": _root_href(rel), "rel": rel} for rel in ROOT_LINKS],
    }


def _display(vm, running):
    display = {}
    if running:
        display["address"] = vm["console_address"]
    display.update({"allow_override": "false", "copy_paste_enabled": "true",
                    "disconnect_action": "LOCK_SCREEN", "disconnect_action_delay": "0",
                    "file_transfer_enabled": "true", "monitors": "1"})
    if running:
        display["port"] = str(vm["spice_port"])
        display["secure_port"] = str(vm["tls_port"])
    display.update({"single_qxl_pci": "false", "smartcard_enabled": "false",
                    "type": vm["display_type"]})
    return display


def _guest_os(vm):
    if vm["os_type"].startswith("windows"):
        return {"architecture": "x86_64", "codename": "", "distribution": "Windows",
                "family": "Windows", "kernel": {"version": {"build": "20348", "full_version":
                                                            "10.0.20348", "major": "10",
                                                            "minor": "0", "revision": "0"}},
                "version": {"full_version": "2022", "major": "10", "minor": "0"}}
    return {"architecture": "x86_64", "codename": "Noble Numbat", "distribution": "Ubuntu",
            "family": "Linux", "kernel": {"version": {"build": "0", "full_version":
                                                      "6.8.0-51-generic", "major": "6",
                                                      "minor": "8", "revision": "51"}},
            "version": {"full_version": "24.04", "major": "24", "minor": "4"}}


def vm_core(vm):
    base = "%s/vms/%s" % (API, vm["id"])
    return {"actions": {"link": links(base, VM_ACTIONS)}, "link": links(base, VM_LINKS),
            "href": base, "id": vm["id"]}


def vm_document(vm, status, creating=False):
    base = "%s/vms/%s" % (API, vm["id"])
    running = status in RUNNING
    doc = {}
    if running and vm.get("fqdn"):
        doc["fqdn"] = vm["fqdn"]
    if running:
        doc["guest_operating_system"] = _guest_os(vm)
        doc["guest_time_zone"] = {"name": "Etc/UTC", "utc_offset": "+00:00"}
    doc["next_run_configuration_exists"] = "false"
    doc["numa_tune_mode"] = "interleave"
    if running:
        doc["run_once"] = "false"
    if status not in ("down", "image_locked") and vm.get("start_time"):
        doc["start_time"] = vm["start_time"]
    doc["status"] = status
    if vm.get("stop_time") and status not in ("image_locked",):
        doc["stop_time"] = vm["stop_time"]
    doc["original_template"] = ref("templates", vm["template_id"])
    doc["template"] = ref("templates", vm["template_id"])
    doc["actions"] = {"link": links(base, VM_ACTIONS)}
    doc["name"] = vm["name"]
    doc["description"] = vm["description"]
    doc["comment"] = vm["comment"]
    if creating:
        doc["creation_status"] = "pending"
    doc["link"] = links(base, VM_LINKS)
    if creating:
        doc["link"].append({"href": "%s/creation_status/%s" % (base, creating),
                            "rel": "creation_status"})
    doc["href"] = base
    doc["id"] = vm["id"]
    doc["auto_pinning_policy"] = "disabled"
    doc["bios"] = {"boot_menu": {"enabled": "false"}, "type": "q35_ovmf"}
    doc["cpu"] = {"architecture": "x86_64",
                  "topology": {"cores": vm["cores"], "sockets": vm["sockets"],
                               "threads": vm["threads"]}}
    doc["cpu_pinning_policy"] = "none"
    doc["cpu_shares"] = "0"
    doc["creation_time"] = vm["creation_time"]
    doc["delete_protected"] = "false"
    doc["display"] = _display(vm, running)
    doc["high_availability"] = {"enabled": "false", "priority": "0"}
    doc["io"] = {"threads": "1"}
    doc["large_icon"] = ref("icons", LARGE_ICON_ID)
    doc["memory"] = vm["memory"]
    doc["memory_policy"] = {"ballooning": "true", "guaranteed": vm["guaranteed"],
                            "max": str(int(vm["memory"]) * 4)}
    doc["migration"] = {"auto_converge": "inherit", "compressed": "inherit",
                        "encrypted": "inherit", "parallel_migrations_policy": "inherit"}
    doc["migration_downtime"] = "-1"
    doc["multi_queues_enabled"] = "true"
    doc["origin"] = "ovirt"
    doc["os"] = {"boot": {"devices": {"device": ["hd"]}}, "type": vm["os_type"]}
    doc["small_icon"] = ref("icons", SMALL_ICON_ID)
    doc["sso"] = {"methods": {"method": [{"id": "guest_agent"}]}}
    doc["start_paused"] = "false"
    doc["stateless"] = "false"
    doc["storage_error_resume_behaviour"] = "auto_resume"
    doc["time_zone"] = {"name": "Etc/GMT"}
    doc["tpm_enabled"] = "false"
    doc["type"] = "server"
    doc["usb"] = {"enabled": "false"}
    doc["virtio_scsi_multi_queues_enabled"] = "false"
    doc["cluster"] = ref("clusters", vm["cluster_id"])
    doc["cpu_profile"] = ref("cpuprofiles", CPU_PROFILE_ID)
    doc["quota"] = {"id": QUOTA_ID}
    return doc


def reported_device_id(name, mac):
    raw = (name + mac).encode("utf-8")[:16].ljust(16, b"\0")
    return str(uuid.UUID(bytes=raw))


def nic_document(vm, nic, with_devices, reporting):
    base = "%s/vms/%s/nics/%s" % (API, vm["id"], nic["id"])
    doc = {"interface": "virtio", "linked": "true", "mac": {"address": nic["mac"]},
           "plugged": "true", "synced": "true"}
    if with_devices and reporting and nic["ips"]:
        device_name = "eth%d" % vm["nics"].index(nic)
        ips = [{"address": ip, "version": "v6" if ":" in ip else "v4"} for ip in nic["ips"]]
        doc["reported_devices"] = {"reported_device": [{
            "ips": {"ip": ips}, "mac": {"address": nic["mac"]}, "type": "network",
            "vm": ref("vms", vm["id"]), "name": device_name,
            "description": "guest reported data",
            "href": "%s/vms/%s/reporteddevices/%s" % (API, vm["id"],
                                                       reported_device_id(device_name,
                                                                          nic["mac"])),
            "id": reported_device_id(device_name, nic["mac"])}]}
    doc["vnic_profile"] = ref("vnicprofiles", VNIC_PROFILE_ID)
    doc["actions"] = {"link": links(base, ("activate", "deactivate"))}
    doc["name"] = nic["name"]
    doc["link"] = links(base, ("networkfilterparameters", "reporteddevices", "statistics"))
    doc["href"] = base
    doc["id"] = nic["id"]
    doc["vm"] = ref("vms", vm["id"])
    return doc


def attachment_document(vm, disk, index):
    return {"active": "true", "bootable": "true" if index == 0 else "false",
            "interface": "virtio_scsi", "logical_name": "/dev/sd%s" % chr(ord("a") + index),
            "pass_discard": "false", "read_only": "false", "uses_scsi_reservation": "false",
            "disk": ref("disks", disk["id"]), "vm": ref("vms", vm["id"]),
            "href": "%s/vms/%s/diskattachments/%s" % (API, vm["id"], disk["id"]),
            "id": disk["id"]}


def disk_document(disk):
    base = "%s/disks/%s" % (API, disk["id"])
    return {
        "actual_size": disk["actual_size"], "alias": disk["alias"], "backup": "none",
        "content_type": "data", "format": "cow", "image_id": disk["image_id"],
        "propagate_errors": "false", "provisioned_size": disk["provisioned_size"],
        "qcow_version": "qcow2_v3", "shareable": "false", "sparse": "true", "status": "ok",
        "storage_type": "image", "total_size": disk["actual_size"],
        "wipe_after_delete": "false",
        "disk_profile": ref("diskprofiles", DISK_PROFILE_ID),
        "quota": {"href": "%s/datacenters/%s/quotas/%s" % (API, DATACENTER_ID, QUOTA_ID),
                  "id": QUOTA_ID},
        "storage_domains": {"storage_domain": [ref("storagedomains", STORAGE_DOMAIN_ID)]},
        "actions": {"link": links(base, ("convert", "copy", "export", "move", "reduce",
                                         "refreshlun", "sparsify"))},
        "name": disk["alias"], "description": "",
        "link": links(base, ("disksnapshots", "permissions", "statistics")),
        "href": base, "id": disk["id"],
    }


def statistic_document(vm, index, value):
    name, kind, kind_type, unit, description = STATISTICS[index]
    if kind_type == "string":
        values = [{"detail": value if isinstance(value, str) else json.dumps(value)}]
    else:
        values = [{"datum": v} for v in (value if isinstance(value, list) else [value])]
    sid = STATISTIC_IDS[name]
    return {"kind": kind, "type": kind_type, "unit": unit, "values": {"value": values},
            "vm": ref("vms", vm["id"]), "name": name, "description": description,
            "href": "%s/vms/%s/statistics/%s" % (API, vm["id"], sid), "id": sid}


def console_document(vm, protocol, running):
    cid = CONSOLE_IDS[protocol]
    base = "%s/vms/%s/graphicsconsoles/%s" % (API, vm["id"], cid)
    doc = {}
    if running:
        doc["address"] = vm["console_address"]
        doc["port"] = str(vm["spice_port"] if protocol == "spice" else vm["vnc_port"])
    doc["protocol"] = protocol
    if running and protocol == "spice":
        doc["tls_port"] = str(vm["tls_port"])
    doc["vm"] = ref("vms", vm["id"])
    doc["actions"] = {"link": links(base, ("proxyticket", "remoteviewerconnectionfile",
                                           "ticket"))}
    doc["href"] = base
    doc["id"] = cid
    return doc


def connection_file(vm, protocol, password, engine_host, sso_token, ca_pem):
    port = vm["spice_port"] if protocol == "spice" else vm["vnc_port"]
    lines = ["[virt-viewer]", "type=%s" % protocol, "host=%s" % vm["console_address"],
             "port=%s" % port, "password=%s" % password,
             "# Password is valid for 120 seconds.", "delete-this-file=1", "fullscreen=0",
             "title=%s:%%d" % vm["name"], "toggle-fullscreen=shift+f11",
             "release-cursor=shift+f12", "secure-attention=ctrl+alt+end"]
    if protocol == "spice":
        lines += ["tls-port=%s" % vm["tls_port"], "enable-smartcard=0",
                  "enable-usb-autoshare=0", "usb-filter=-1,-1,-1,-1,0",
                  "secure-channels=main;inputs;cursor;playback;record;display;smartcard;usbredir"]
    lines += ["versions=rhev-win64:2.0-160;rhev-win32:2.0-160;rhel8:7.0-3;rhel7:2.0-6;rhel6:99.0-1",
              "newer-version-url=http://www.ovirt.org/documentation/admin-guide/virt/"
              "console-client-resources", "", "[ovirt]", "host=%s" % engine_host,
              "vm-guid=%s" % vm["id"], "sso-token=%s" % sso_token, "admin=0",
              "ca=%s" % ca_pem.replace("\n", "\\n"), ""]
    return "\n".join(lines)


def template_document(template):
    tid = template["id"]
    base = "%s/templates/%s" % (API, tid)
    return {
        "status": "ok",
        "version": {"version_name": "base version", "version_number": "1",
                    "base_template": ref("templates", tid)},
        "actions": {"link": links(base, ("export",))},
        "name": template["name"], "description": template["description"], "comment": "",
        "link": links(base, TEMPLATE_LINKS),
        "href": base, "id": tid,
        "auto_pinning_policy": "disabled",
        "bios": {"boot_menu": {"enabled": "false"}, "type": "q35_ovmf"},
        "cpu": {"architecture": "x86_64",
                "topology": {"cores": template["cores"], "sockets": "1", "threads": "1"}},
        "cpu_pinning_policy": "none", "cpu_shares": "0",
        "creation_time": template["creation_time"], "delete_protected": "false",
        "display": {"allow_override": "false", "copy_paste_enabled": "true",
                    "disconnect_action": "LOCK_SCREEN", "disconnect_action_delay": "0",
                    "file_transfer_enabled": "true", "monitors": "1", "single_qxl_pci": "false",
                    "smartcard_enabled": "false", "type": "vnc"},
        "high_availability": {"enabled": "false", "priority": "0"},
        "io": {"threads": "1"},
        "large_icon": ref("icons", LARGE_ICON_ID),
        "memory": template["memory"],
        "memory_policy": {"ballooning": "true", "guaranteed": template["memory"],
                          "max": str(int(template["memory"]) * 4)},
        "migration": {"auto_converge": "inherit", "compressed": "inherit",
                      "encrypted": "inherit", "parallel_migrations_policy": "inherit"},
        "migration_downtime": "-1", "multi_queues_enabled": "true", "origin": "ovirt",
        "os": {"boot": {"devices": {"device": ["hd"]}}, "type": template["os_type"]},
        "small_icon": ref("icons", SMALL_ICON_ID),
        "sso": {"methods": {"method": [{"id": "guest_agent"}]}},
        "start_paused": "false", "stateless": "false",
        "storage_error_resume_behaviour": "auto_resume", "time_zone": {"name": "Etc/GMT"},
        "tpm_enabled": "false", "type": "server", "usb": {"enabled": "false"},
        "virtio_scsi_multi_queues_enabled": "false",
        "cluster": ref("clusters", CLUSTER_ID),
        "cpu_profile": ref("cpuprofiles", CPU_PROFILE_ID),
        "quota": {"id": QUOTA_ID},
    }


def action_document(vm, job_id, async_value):
    return {"async": async_value, "job": ref("jobs", job_id), "status": "complete",
            "vm": vm_core(vm)}
