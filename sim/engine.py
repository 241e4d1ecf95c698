"""Simulated virtualization engine: the parts of oVirt's REST API v4 the panel uses.

Accounts are keyed by their exact HTTP Basic value. A customer account sees
only its own VMs; an admin account sees all of them. A VM made through
POST /vms stays "image_locked" for the creation delay and then turns "down";
a started VM is "powering_up" for the start delay and then "up". Every start
request's body is kept as it came, for GET /_sim/starts.
"""

import base64
import copy
import json
import re
import secrets
import string
import threading
import time
import uuid

import engine_docs as docs
import seeds
from httpbase import Response, SimApp, json_response

DEFAULT_CREATE_DELAY_MS = 2000
DEFAULT_START_DELAY_MS = 1000
# The engine takes ASCII letters, digits, "_", "-" and "." in a VM name.
NAME_RE = re.compile(r"^[A-Za-z0-9_.-]*$")
NAME_LIMIT = 255
GIB = 1024 ** 3


def now_ms():
    return int(time.time() * 1000)


def basic_value(login, password):
    return "Basic " + base64.b64encode(("%s:%s" % (login, password)).encode("utf-8")).decode()


def _digits(name, value):
    text = str(value)
    if not text.isdigit():
        raise ValueError("%s: %r is not a number" % (name, value))
    return text


class EngineApp(SimApp):
    name = "engine"
    server_header = "Apache/2.4.57 (CentOS Stream) OpenSSL/3.2.2"

    def __init__(self, seed_name, note_file=None, ca_pem="", create_delay_ms=None,
                 directory=None, start_delay_ms=None, desktop=None):
        self.ca_pem = ca_pem
        self.desktop = desktop
        self.directory = directory
        self.default_create_delay_ms = (DEFAULT_CREATE_DELAY_MS if create_delay_ms is None
                                        else create_delay_ms)
        self.default_start_delay_ms = (DEFAULT_START_DELAY_MS if start_delay_ms is None
                                       else start_delay_ms)
        self._mac_counter = 0x100
        # What the request on this thread changed, for the other workers.
        self._changed = threading.local()
        super().__init__(seed_name, note_file)

    # Seed data

    def load_seed(self, name):
        self.accounts = {}
        self.directory_accounts = {}
        self.vms = {}
        self.templates = {}
        self.clusters = {}
        self.create_delay_ms = self.default_create_delay_ms
        self.start_delay_ms = self.default_start_delay_ms
        self.start_answer_delay_ms = 0
        self.starts = []
        self.apply_seed(seeds.engine_seed(name))
        if self.desktop is not None:
            # Every console of every VM shows the one live desktop.
            port, password = self.desktop
            self.apply_seed({"vms": [{"id": vid, "console_address": "127.0.0.1",
                                      "spice_port": port, "vnc_port": port,
                                      "console_password": password} for vid in self.vms]})

    def apply_seed(self, doc):
        for cluster in doc.get("clusters", []):
            self.clusters[cluster["name"]] = cluster.get("id") or str(uuid.uuid4())
        for account in doc.get("accounts", []):
            login = account["login"]
            for key, held in list(self.accounts.items()):
                if held["login"] == login:
                    del self.accounts[key]
            if account.get("delete"):
                continue
            entry = {"login": login, "password": str(account["password"]),
                     "id": account.get("id") or str(uuid.uuid4()),
                     "admin": bool(account.get("admin", False))}
            self.accounts[basic_value(login, entry["password"])] = entry
        for template in doc.get("templates", []):
            self._seed_template(template)
        for vm in doc.get("vms", []):
            self._seed_vm(vm)
        # Changes made through another worker: whole VM records, kept when
        # newer than the one held, and the start requests it accepted.
        for record in doc.get("vm_records", []):
            held = self.vms.get(record["id"])
            if held is None or record.get("rev", 0) > held.get("rev", 0):
                self.vms[record["id"]] = copy.deepcopy(record)
        self.starts.extend(doc.get("starts", []))
        if "create_delay_ms" in doc:
            self.create_delay_ms = max(0, int(doc["create_delay_ms"]))
        if "start_delay_ms" in doc:
            self.start_delay_ms = max(0, int(doc["start_delay_ms"]))
        if "start_answer_delay_ms" in doc:
            # A start is carried out at once, its answer sent this much later:
            # a client that dies meanwhile never learns that it happened.
            self.start_answer_delay_ms = max(0, int(doc["start_answer_delay_ms"]))

    def _seed_template(self, given):
        existing = self._template_by(given.get("id"), given.get("name"))
        if given.get("delete"):
            if existing:
                del self.templates[existing["id"]]
            return
        template = existing or {"id": given.get("id") or str(uuid.uuid4()), "description": "",
                                "os_type": "other_linux", "memory": str(2 * GIB),
                                "cores": "1", "creation_time": 1774263909337,
                                "disk_size": str(20 * GIB)}
        for key in ("name", "description", "os_type", "cores", "creation_time"):
            if key in given:
                template[key] = given[key]
        if "memory" in given:
            template["memory"] = _digits("memory", given["memory"])
        self.templates[template["id"]] = template

    def _template_by(self, tid=None, name=None):
        if tid and tid in self.templates:
            return self.templates[tid]
        for template in self.templates.values():
            if name is not None and template["name"] == name:
                return template
        return None

    def _owner_id(self, owner):
        for account in self.accounts.values():
            if owner in (account["login"], account["id"]):
                return account["id"]
        return owner

    def _new_mac(self):
        self._mac_counter += 1
        return "56:6f:4a:2b:%02x:%02x" % (self._mac_counter >> 8 & 0xFF, self._mac_counter & 0xFF)

    def _nic(self, given, index):
        return {"id": given.get("id") or str(uuid.uuid4()), "name": given.get("name") or
                "nic%d" % (index + 1), "mac": given.get("mac") or self._new_mac(),
                "ips": [str(ip) for ip in given.get("ips", [])]}

    @staticmethod
    def _disk(given, vm_name, index):
        return {"id": given.get("id") or str(uuid.uuid4()),
                "image_id": given.get("image_id") or str(uuid.uuid4()),
                "alias": given.get("alias") or "%s_Disk%d" % (vm_name, index + 1),
                "provisioned_size": _digits("provisioned_size",
                                            given.get("provisioned_size", 20 * GIB)),
                "actual_size": _digits("actual_size", given.get("actual_size", 2 * GIB))}

    def _seed_vm(self, given):
        vid = given.get("id")
        if given.get("delete"):
            self.vms.pop(vid, None)
            return
        vm = self.vms.get(vid)
        if vm is None:
            vm = self._blank_vm(vid or str(uuid.uuid4()), given.get("name", "vm"))
            self.vms[vm["id"]] = vm
        for key in ("name", "description", "comment", "fqdn", "status", "os_type",
                    "display_type", "console_address", "creation_time", "start_time",
                    "stop_time", "spice_port", "tls_port", "vnc_port", "consoles",
                    "console_password"):
            if key in given:
                vm[key] = given[key]
        for key in ("cores", "sockets", "threads"):
            if key in given:
                vm[key] = _digits(key, given[key])
        if "memory" in given:
            vm["memory"] = _digits("memory", given["memory"])
            vm["guaranteed"] = _digits("guaranteed", given.get("guaranteed", vm["memory"]))
        if "owner" in given:
            vm["owner"] = self._owner_id(given["owner"])
        if "template" in given:
            template = self._template_by(given["template"], given["template"])
            if template is None:
                raise ValueError("unknown template %r" % given["template"])
            vm["template_id"] = template["id"]
        if "nics" in given:
            vm["nics"] = [self._nic(n, i) for i, n in enumerate(given["nics"])]
        if "disks" in given:
            vm["disks"] = [self._disk(d, vm["name"], i) for i, d in enumerate(given["disks"])]
        if "stats" in given:
            if given["stats"] is None:
                vm["stats"] = {}
            else:
                for name, value in given["stats"].items():
                    if name not in docs.STATISTIC_IDS:
                        raise ValueError("unknown statistic %r" % name)
                    vm["stats"][name] = value
        if "stats404" in given:
            vm["stats404"] = bool(given["stats404"])
        if "status" in given:
            vm["locked_until"] = None
            vm["up_at"] = None
        if vm["status"] in docs.RUNNING and not vm["start_time"]:
            vm["start_time"] = now_ms()

    def _blank_vm(self, vid, name):
        return {"id": vid, "name": name, "description": "", "comment": "", "fqdn": "",
                "status": "down", "owner": "", "cores": "1", "sockets": "1", "threads": "1",
                "memory": str(2 * GIB), "guaranteed": str(2 * GIB),
                "template_id": docs.BLANK_ID, "cluster_id": docs.CLUSTER_ID,
                "os_type": "other_linux", "display_type": "spice",
                "console_address": "127.0.0.1", "spice_port": 5900, "tls_port": 5901,
                "vnc_port": 5902, "consoles": ["spice", "vnc"], "creation_time": now_ms(),
                "start_time": None, "stop_time": None, "nics": [], "disks": [], "stats": {},
                "stats404": False, "locked_until": None, "up_at": None, "initialization": None,
                "last_start": None, "last_ticket": None, "console_password": None}

    def dump_state(self):
        for vm in self.vms.values():
            self._status(vm)
        return {"accounts": [dict(a, basic=k) for k, a in self.accounts.items()],
                "directory_accounts": list(self.directory_accounts.values()),
                "vms": copy.deepcopy(list(self.vms.values())),
                "templates": copy.deepcopy(list(self.templates.values())),
                "clusters": dict(self.clusters), "create_delay_ms": self.create_delay_ms,
                "start_delay_ms": self.start_delay_ms}

    def peer_control(self, method, what, request):
        if method == "GET" and what == "starts":
            with self.lock:
                return json_response(list(self.starts))
        return None

    # Helpers

    def _status(self, vm):
        if vm["status"] == "image_locked" and vm["locked_until"] is not None \
                and time.time() >= vm["locked_until"]:
            vm["status"] = "down"
            vm["locked_until"] = None
        if vm["status"] == "powering_up" and vm["up_at"] is not None \
                and time.time() >= vm["up_at"]:
            vm["status"] = "up"
            vm["up_at"] = None
        return vm["status"]

    def _visible(self, account, vm):
        return account["admin"] or vm["owner"] == account["id"]

    def _vm_for(self, account, vid):
        vm = self.vms.get(vid)
        if vm is None or not self._visible(account, vm):
            return None
        return vm

    def _stat_values(self, vm, status):
        """Every statistic's value by name: the seeded ones over the defaults."""
        memory = int(vm["memory"])
        up = status in docs.RUNNING
        elapsed = max(0, (now_ms() - vm["start_time"]) // 1000) if up and vm["start_time"] else 0
        defaults = {
            "memory.installed": memory,
            "memory.used": memory * 3 // 10 if up else 0,
            "cpu.current.guest": 4.1 if up else 0,
            "cpu.current.hypervisor": 0.37 if up else 0,
            "cpu.current.total": 4.5 if up else 0,
            "migration.progress": 0,
            "memory.buffered": 2207744 if up else 0,
            "memory.cached": memory // 5 if up else 0,
            "memory.free": memory * 6 // 10 if up else 0,
            "memory.unused": memory * 4 // 10 if up else 0,
            "network.current.total": 0,
            "disks.usage": json.dumps([{"path": "/", "total": "20957446144",
                                        "used": "3103227904", "fs": "ext4"}],
                                      separators=(",", ":")) if up else "[]",
            "elapsed.time": elapsed,
            "cpu.usage.history": [5, 4, 4, 6, 5, 3, 4, 5] if up else [],
            "memory.usage.history": [30, 30, 30, 29, 29, 29, 28, 28] if up else [],
            "network.usage.history": [0, 0, 0, 0, 1, 0, 0, 0] if up else [],
        }
        defaults.update(vm["stats"])
        return defaults

    def _document(self, doc, root, request, status=200, extra_headers=()):
        accept = request.header("Accept", "")
        headers = list(extra_headers)
        if "json" in accept.lower():
            body = docs.render(doc)
            headers.append(("Content-Type", "application/json"))
        else:
            body = docs.render_xml(doc, root)
            headers.append(("Content-Type", "application/xml"))
        return Response(status, body, headers)

    def _list(self, item, items, request):
        root = {"vm": "vms", "nic": "nics", "disk_attachment": "disk_attachments",
                "statistic": "statistics", "template": "templates",
                "graphics_console": "graphics_consoles"}[item]
        return self._document({item: items} if items else {}, root, request)

    def _fault(self, request, status, detail, reason="Operation Failed"):
        return self._document(docs.fault(detail, reason), "fault", request, status)

    @staticmethod
    def _not_found():
        return Response(404, b"")

    def _refused(self, request):
        value = request.header("Authorization", "")
        user = ""
        if value.startswith("Basic "):
            try:
                user = base64.b64decode(value[6:], validate=True).decode("utf-8").split(":")[0]
            except (ValueError, UnicodeDecodeError):
                user = ""
        if user:
            text = ("access_denied: Cannot authenticate user '%s': Unable to log in. Verify "
                    "your login information or contact the system administrator.." % user)
        else:
            text = "access_denied: No valid authentication mechanism found."
        page = "<html><head><title>Error</title></head><body>%s</body></html>" % text
        return Response(401, page, [("WWW-Authenticate", 'Basic realm="RESTAPI"'),
                                    ("Content-Type", "text/html;charset=UTF-8")])

    # Routing

    def serve(self, request):
        segments = request.segments()
        if segments[:2] != ["ovirt-engine", "api"]:
            return self._not_found()
        rest = segments[2:]
        if rest[:1] == ["v4"]:
            rest = rest[1:]
        self._changed.vms, self._changed.starts = {}, []
        with self.lock:
            account = self._authenticate(request.header("Authorization", ""))
            if account is None:
                return self._refused(request)
            response = self._route(request, account, rest)
            shared = {"vm_records": copy.deepcopy(list(self._changed.vms.values())),
                      "starts": self._changed.starts}
            delay = getattr(request, "answer_delay_ms", 0)
        # With several workers the change reaches every one of them before
        # the client has its answer, like a control call.
        if self.journal is not None and (shared["vm_records"] or shared["starts"]):
            self.journal.submit("seed", shared, self.apply_control)
        if delay:
            time.sleep(delay / 1000.0)
        return response

    def _touch(self, vm):
        """Marks a VM record changed by this request (see serve)."""
        vm["rev"] = vm.get("rev", 0) + 1
        self._changed.vms[vm["id"]] = vm

    def _authenticate(self, value):
        """The account of an Authorization value, or None.

        With the identity sim beside it, a "<uid>@IPA" login of a user that the
        identity sim knows is checked against its current password, as the real
        engine checks it against the directory; the engine account is the one
        seeded for that login, else one made on first use. Other logins must
        match a seeded account's Basic value exactly.
        """
        if self.directory is not None and value.startswith("Basic "):
            try:
                login, _, password = base64.b64decode(value[6:], validate=True) \
                    .decode("utf-8").partition(":")
            except (ValueError, UnicodeDecodeError):
                login = password = ""
            uid, at, profile = login.rpartition("@")
            if at and profile == "IPA" and uid and self.directory.knows(uid):
                if self.directory.check_password(uid, password) is not None:
                    return None
                wanted = uid.lower() + "@ipa"
                for account in self.accounts.values():
                    if account["login"].lower() == wanted:
                        return account
                return self.directory_accounts.setdefault(wanted, {
                    "login": uid.lower() + "@IPA", "password": None, "admin": False,
                    "id": str(uuid.uuid5(uuid.NAMESPACE_URL, "quillon-sim:ipa:" + uid.lower()))})
        return self.accounts.get(value)

    def _route(self, request, account, rest):
        method = request.method
        if not rest:
            if method != "GET":
                return Response(405, b"")
            return self._document(docs.api_root(account["id"], now_ms()), "api", request)
        kind, rest = rest[0], rest[1:]
        if kind == "vms":
            return self._route_vms(request, account, rest)
        if kind == "disks" and len(rest) == 1 and method == "GET":
            for vm in self.vms.values():
                for disk in vm["disks"]:
                    if disk["id"] == rest[0] and self._visible(account, vm):
                        return self._document(docs.disk_document(disk), "disk", request)
            return self._not_found()
        if kind == "templates" and method == "GET":
            if not rest:
                return self._templates(request)
            template = self.templates.get(rest[0]) if len(rest) == 1 else None
            if template is None:
                return self._not_found()
            return self._document(docs.template_document(template), "template", request)
        return self._not_found()

    def _templates(self, request):
        search = request.query.get("search", [""])[0].strip()
        if search.lower().startswith("name="):
            search = search[5:]
        search = search.strip("*").lower()
        found = [docs.template_document(t) for t in self.templates.values()
                 if search in t["name"].lower()]
        return self._list("template", found, request)

    def _route_vms(self, request, account, rest):
        method = request.method
        if not rest:
            if method == "GET":
                return self._list_vms(request, account)
            if method == "POST":
                return self._create_vm(request, account)
            return Response(405, b"")
        vid, rest = rest[0], rest[1:]
        vm = self._vm_for(account, vid)
        if not rest:
            if method != "GET":
                return Response(405, b"")
            if vm is None:
                return self._not_found()
            return self._document(docs.vm_document(vm, self._status(vm)), "vm", request)
        if vm is None:
            return self._fault(request, 404, "Entity not found: VM: id=%s" % vid)
        status = self._status(vm)
        sub, rest = rest[0], rest[1:]
        if method == "POST" and not rest and sub in ACTIONS:
            return self._action(request, vm, sub, status)
        if sub == "graphicsconsoles":
            return self._consoles(request, vm, status, rest)
        if method != "GET":
            return Response(405, b"") if sub in ("nics", "diskattachments", "statistics") \
                else self._not_found()
        if sub == "nics":
            follow = ",".join(request.query.get("follow", [])).split(",")
            with_devices = "reported_devices" in [f.strip() for f in follow]
            reporting = status in docs.RUNNING
            nics = [docs.nic_document(vm, n, with_devices, reporting) for n in vm["nics"]]
            if not rest:
                return self._list("nic", nics, request)
            found = [n for n in nics if n["id"] == rest[0]] if len(rest) == 1 else []
            return self._document(found[0], "nic", request) if found else self._not_found()
        if sub == "diskattachments":
            attachments = [docs.attachment_document(vm, d, i) for i, d in enumerate(vm["disks"])]
            if not rest:
                return self._list("disk_attachment", attachments, request)
            found = [a for a in attachments if a["id"] == rest[0]] if len(rest) == 1 else []
            return (self._document(found[0], "disk_attachment", request) if found
                    else self._not_found())
        if sub == "statistics":
            if vm["stats404"]:
                return self._fault(request, 404, "Entity not found: statistics of VM %s"
                                   % vm["id"])
            values = self._stat_values(vm, status)
            if not rest:
                stats = [docs.statistic_document(vm, i, values[name])
                         for i, name in enumerate(docs.STATISTIC_NAMES)]
                return self._list("statistic", stats, request)
            # One statistic is built alone: the dashboard asks for three per VM.
            index = STATISTIC_INDEX.get(rest[0]) if len(rest) == 1 else None
            if index is None:
                return self._not_found()
            return self._document(
                docs.statistic_document(vm, index, values[docs.STATISTIC_NAMES[index]]),
                "statistic", request)
        return self._not_found()

    def _list_vms(self, request, account):
        search = request.query.get("search", [""])[0].strip()
        pattern = None
        if search:
            text = search[5:] if search.lower().startswith("name=") else search
            pattern = re.compile("^" + ".*".join(re.escape(p) for p in text.split("*")) + "$",
                                 re.IGNORECASE)
        found = [docs.vm_document(vm, self._status(vm)) for vm in self.vms.values()
                 if self._visible(account, vm) and (pattern is None or pattern.match(vm["name"]))]
        return self._list("vm", found, request)

    # Creation

    def _create_vm(self, request, account):
        try:
            body = request.json() if request.body.strip() else {}
            if not isinstance(body, dict):
                raise ValueError("expected an object")
        except ValueError as err:
            return self._fault(request, 400, "Invalid JSON document: %s" % err, "Bad Request")
        wanted_template = body.get("template") if isinstance(body.get("template"), dict) else {}
        wanted_cluster = body.get("cluster") if isinstance(body.get("cluster"), dict) else {}
        missing = []
        if not (wanted_cluster.get("id") or wanted_cluster.get("name")):
            missing.append("cluster.id|name")
        if "name" not in body:
            missing.append("name")
        if not (wanted_template.get("id") or wanted_template.get("name")):
            missing.append("template.id|name")
        if missing:
            return self._fault(request, 400, "Vm [%s] required for add" % ", ".join(missing),
                               "Incomplete parameters")
        template = self._template_by(wanted_template.get("id"), wanted_template.get("name"))
        if template is None:
            return self._fault(request, 400, "[Cannot add VM. The relevant Template doesn't "
                               "exist.]")
        cluster_id = wanted_cluster.get("id")
        if cluster_id is None:
            cluster_id = self.clusters.get(wanted_cluster.get("name"))
        if cluster_id not in self.clusters.values():
            return self._fault(request, 404, "Entity not found: Cluster: name=%s"
                               % wanted_cluster.get("name", wanted_cluster.get("id")))
        name = str(body["name"])
        if len(name) > NAME_LIMIT:
            return self._fault(request, 409, "[Cannot add VM. The given name is too long.]")
        if not NAME_RE.match(name):
            return self._fault(request, 409, "[Cannot add VM. The given name contains special "
                               "characters. Only lower-case and upper-case letters, numbers, "
                               "'_', '-', '.' are allowed.]")
        if any(vm["name"] == name for vm in self.vms.values()):
            return self._fault(request, 409, "[Cannot add VM. The VM name is already in use, "
                               "please choose a unique name and try again.]")
        topology = (body.get("cpu") or {}).get("topology") or {}
        policy = body.get("memory_policy") or {}
        try:
            memory = _digits("memory", body.get("memory", template["memory"]))
            guaranteed = _digits("guaranteed", policy.get("guaranteed", memory))
            counts = {k: _digits(k, topology.get(k, template["cores"] if k == "cores" else "1"))
                      for k in ("cores", "sockets", "threads")}
        except (ValueError, AttributeError) as err:
            return self._fault(request, 400, "Invalid value: %s" % err, "Bad Request")
        if int(guaranteed) > int(memory):
            return self._fault(request, 409, "[Cannot add VM. Physical Memory Guaranteed "
                               "cannot exceed Memory Size.]")
        if int(memory) == 0 or 0 in [int(v) for v in counts.values()]:
            return self._fault(request, 409, "[Cannot add VM. Memory size and CPU count must "
                               "be greater than zero.]")
        vm = self._blank_vm(str(uuid.uuid4()), name)
        vm.update({"description": str(body.get("description", "")),
                   "comment": str(body.get("comment", "")), "owner": account["id"],
                   "memory": memory, "guaranteed": guaranteed, "template_id": template["id"],
                   "cluster_id": cluster_id, "os_type": template["os_type"],
                   "status": "image_locked",
                   "locked_until": time.time() + self.create_delay_ms / 1000.0,
                   "initialization": body.get("initialization"), **counts})
        vm["nics"] = [self._nic({}, 0)]
        vm["disks"] = [self._disk({"provisioned_size": template["disk_size"],
                                   "actual_size": 0}, name, 0)]
        self.vms[vm["id"]] = vm
        self._touch(vm)
        doc = docs.vm_document(vm, "image_locked", creating=str(uuid.uuid4()))
        return self._document(doc, "vm", request, 202,
                              [("Location", doc["href"])])

    # Power actions

    def _action(self, request, vm, action, status):
        try:
            body = json.loads(request.body.decode("utf-8")) if request.body.strip() else {}
            if not isinstance(body, dict):
                raise ValueError("expected an object")
        except ValueError as err:
            return self._fault(request, 400, "Invalid JSON document: %s" % err, "Bad Request")
        allowed, target, refusal = ACTIONS[action]
        if status not in allowed:
            if status == "image_locked":
                refusal = "[Cannot %s VM: VM is locked. Please try again in a few minutes.]" \
                          % ACTION_VERBS[action]
            return self._fault(request, 409, refusal)
        moment = now_ms()
        vm["up_at"] = None
        self._touch(vm)
        if action == "start":
            vm["last_start"] = body
            start = {"vm": vm["id"], "name": vm["name"], "body": request.text(),
                     "time": time.time()}
            if self.journal is None:
                self.starts.append(start)
            else:  # every worker, this one too, takes it from the journal
                self._changed.starts.append(start)
            request.answer_delay_ms = self.start_answer_delay_ms
            init = (body.get("vm") or {}).get("initialization") if isinstance(body.get("vm"),
                                                                              dict) else None
            if init:
                vm["initialization"] = init
                self._apply_cloud_init(vm, init)
            vm["start_time"] = moment
        if target == "down":
            vm["stop_time"] = moment
        if action == "start" and self.start_delay_ms:
            target = "powering_up"
            vm["up_at"] = time.time() + self.start_delay_ms / 1000.0
        vm["status"] = target
        return self._document(docs.action_document(vm, str(uuid.uuid4()),
                                                   str(body.get("async", "false"))),
                              "action", request)

    def _apply_cloud_init(self, vm, init):
        if init.get("host_name"):
            vm["fqdn"] = str(init["host_name"])
        configs = ((init.get("nic_configurations") or {}).get("nic_configuration") or [])
        if configs and vm["nics"] and isinstance(configs[0], dict):
            address = (configs[0].get("ip") or {}).get("address")
            if address:
                mac = vm["nics"][0]["mac"]
                octets = mac.split(":")
                link_local = "fe80::546f:4aff:fe%s:%s%s" % (octets[3], octets[4], octets[5])
                vm["nics"][0]["ips"] = [str(address), link_local]

    # Consoles

    def _consoles(self, request, vm, status, rest):
        running = status in docs.RUNNING
        consoles = [p for p in vm["consoles"] if p in docs.CONSOLE_IDS]
        if not rest:
            if request.method != "GET":
                return Response(405, b"")
            return self._list("graphics_console",
                              [docs.console_document(vm, p, running) for p in consoles], request)
        protocol = next((p for p in consoles if docs.CONSOLE_IDS[p] == rest[0]), None)
        if protocol is None:
            return self._not_found()
        if len(rest) == 1 and request.method == "GET":
            return self._document(docs.console_document(vm, protocol, running),
                                  "graphics_console", request)
        if rest[1:] != ["remoteviewerconnectionfile"] or request.method != "POST":
            return self._not_found()
        if not running:
            return self._fault(request, 409, "[Cannot get console file. VM is not running.]")
        password = vm["console_password"] or "".join(
            secrets.choice(string.ascii_letters + string.digits) for _ in range(8))
        vm["last_ticket"] = {"protocol": protocol, "password": password, "time": now_ms()}
        self._touch(vm)
        text = docs.connection_file(vm, protocol, password, request.header("Host", ""),
                                    secrets.token_urlsafe(64), self.ca_pem)
        return self._document({"remote_viewer_connection_file": text}, "action", request)


STATISTIC_INDEX = {docs.STATISTIC_IDS[name]: i for i, name in enumerate(docs.STATISTIC_NAMES)}
RUN_STATES = ("up", "powering_up", "reboot_in_progress", "paused", "not_responding",
              "wait_for_launch", "powering_down", "migrating")
ACTIONS = {
    # action: (states it is allowed from, state afterwards, refusal)
    "start": (("down", "suspended"), "up", "[Cannot run VM. VM is running.]"),
    "shutdown": (("up", "powering_up", "reboot_in_progress", "paused"), "down",
                 "[Cannot shutdown VM. VM is not running.]"),
    "stop": (RUN_STATES + ("suspended",), "down", "[Cannot stop VM. VM is not running.]"),
    "suspend": (("up",), "suspended", "[Cannot hibernate VM. VM is not up.]"),
    "reboot": (("up", "reboot_in_progress"), "up", "[Cannot reboot VM. VM is not running.]"),
}
ACTION_VERBS = {"start": "run", "shutdown": "shutdown", "stop": "stop", "suspend": "hibernate",
                "reboot": "reboot"}


def make_app(seed_name, note_file=None, ca_pem="", create_delay_ms=None, directory=None,
             start_delay_ms=None, desktop=None):
    """`desktop`: (port, password) of a VNC server that every console points at."""
    return EngineApp(seed_name, note_file, ca_pem, create_delay_ms, directory, start_delay_ms,
                     desktop)

