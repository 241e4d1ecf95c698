"""Simulated identity server: FreeIPA's password login and JSON-RPC commands.

Answers in the shapes the real server sends: a refused command is HTTP 200
with an "error" object, a refused login is 401 with an HTML page and an
X-IPA-Rejection-Reason header, and every request must carry a Referer that
starts with https://<Host>/ipa.
"""

import base64
import copy
import ipaddress
import os
import re
import secrets
import string
import time
import uuid
from datetime import datetime, timedelta, timezone
from urllib.parse import parse_qs, quote

import seeds
from httpbase import Response, SimApp, json_response, text_response

REALM = "EXAMPLE.COM"
BASE_DN = "dc=example,dc=com"
API_VERSION = "4.12.2"
SESSION_RE = re.compile(r"ipa_session=MagBearerToken=([^;,\s]+)")
UID_RE = re.compile(r"^[a-zA-Z0-9_.][a-zA-Z0-9_.-]{0,252}[a-zA-Z0-9_.$-]?$")
DATE_FORMATS = ("%Y%m%d%H%M%SZ", "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%MZ", "%Y-%m-%dZ",
                "%Y-%m-%d %H:%M:%SZ", "%Y-%m-%d %H:%MZ")
PRIVILEGED_GROUPS = ("admins", "usermodifier")
# The global password policy's minimum length on a fresh server.
DEFAULT_MIN_PASSWORD_LENGTH = 8

USER_OBJECTCLASSES = ["top", "person", "organizationalperson", "inetorgperson", "inetuser",
                      "posixaccount", "krbprincipalaux", "krbticketpolicyaux", "ipaobject",
                      "ipasshuser", "ipaSshGroupOfPubKeys", "mepOriginEntry", "ipantuserattrs"]

# Attributes a command may set, and whether each takes several values.
SINGLE_ATTRS = ("givenname", "sn", "cn", "displayname", "initials", "gecos", "homedirectory",
                "loginshell", "uidnumber", "gidnumber", "title", "ou", "manager",
                "departmentnumber", "employeenumber", "employeetype", "preferredlanguage",
                "street", "l", "st", "postalcode", "carlicense")
MULTI_ATTRS = ("mail", "telephonenumber", "mobile", "pager", "facsimiletelephonenumber",
               "ipasshpubkey", "userclass")
COMMON_OPTIONS = ("version", "all", "raw", "rights", "no_members")
USER_ADD_OPTIONS = set(COMMON_OPTIONS + SINGLE_ATTRS + MULTI_ATTRS + (
    "random", "userpassword", "krbpasswordexpiration", "krbprincipalname", "noprivate",
    "nsaccountlock"))
USER_MOD_OPTIONS = set(COMMON_OPTIONS + SINGLE_ATTRS + MULTI_ATTRS + (
    "random", "userpassword", "krbpasswordexpiration", "nsaccountlock", "rename"))
USER_FIND_OPTIONS = set(COMMON_OPTIONS + SINGLE_ATTRS + MULTI_ATTRS + (
    "uid", "sizelimit", "timelimit", "pkey_only", "whoami", "in_group", "not_in_group",
    "disabled", "preserved"))

# Attribute order of a full entry, as the real server lists it.
FULL_ORDER = ("uid", "givenname", "sn", "cn", "displayname", "initials", "gecos",
              "homedirectory", "loginshell", "mail", "telephonenumber", "mobile", "pager",
              "uidnumber", "gidnumber", "krbprincipalname", "krbcanonicalname",
              "krbpasswordexpiration", "krblastpwdchange", "krbextradata", "ipauniqueid",
              "ipantsecurityidentifier", "mepmanagedentry", "objectclass")
DEFAULT_ORDER = ("uid", "givenname", "sn", "homedirectory", "loginshell", "mail",
                 "telephonenumber", "uidnumber", "gidnumber", "krbprincipalname",
                 "krbcanonicalname")
MOD_ORDER = ("uid", "givenname", "sn", "homedirectory", "loginshell", "uidnumber", "gidnumber",
             "mail", "telephonenumber", "krbcanonicalname", "krbprincipalname", "cn",
             "displayname", "mobile", "pager")


class IpaError(ValueError):
    def __init__(self, code, name, message, data=None):
        super().__init__(message)
        self.code = code
        self.name = name
        self.message = message
        self.data = data if data is not None else {}


def not_found(text):
    return IpaError(4001, "NotFound", text, {"reason": text})


def now_utc():
    return datetime.now(timezone.utc).replace(microsecond=0)


def ipa_time(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


def parse_ipa_date(name, value):
    if isinstance(value, dict) and "__datetime__" in value:
        value = value["__datetime__"]
    text = str(value).strip()
    for fmt in DATE_FORMATS:
        try:
            return ipa_time(datetime.strptime(text, fmt))
        except ValueError:
            continue
    raise IpaError(3008, "ConversionError",
                   "invalid '%s': does not match any of accepted formats: %s"
                   % (name, ", ".join(DATE_FORMATS)))


def unauthorized_page(message):
    return ("<html>\n<head>\n<title>401 Unauthorized</title>\n</head>\n<body>\n"
            "<h1>Invalid Authentication</h1>\n<p>\n<strong>%s\n</strong>\n</p>\n</body>\n"
            "</html>" % message)


def session_token():
    # Same look as the real cookie value: percent-encoded base64 with lower-case escapes.
    raw = base64.b64encode(os.urandom(240)).decode()
    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), quote(raw, safe=""))


def as_values(name, value, multi):
    """An option's value as a list of texts; empty values drop out, as the real server does."""
    values = value if isinstance(value, list) else [value]
    texts = []
    for item in values:
        if item is None:
            continue
        if isinstance(item, bool):
            item = "TRUE" if item else "FALSE"
        text = str(item)
        if text != "":
            texts.append(text)
    if not multi and len(texts) > 1:
        raise IpaError(3008, "ConversionError", "invalid '%s': Only one value is allowed" % name)
    return texts


def as_flag(value):
    if isinstance(value, list):
        value = value[0] if value else False
    if isinstance(value, str):
        return value.strip().lower() in ("true", "1", "yes", "on")
    return bool(value)


class IdentityApp(SimApp):
    name = "identity"
    server_header = "Apache/2.4.62 (Fedora Linux) OpenSSL/3.2.2 mod_auth_gssapi/1.6.5 mod_wsgi/4.9.4 Python/3.12"

    # Seed data

    def load_seed(self, name):
        self.users = {}
        self.groups = {}
        self.zones = {}
        self.sessions = {}
        self.min_password_length = DEFAULT_MIN_PASSWORD_LENGTH
        data = seeds.identity_seed(name)
        self.apply_seed(data)

    def apply_seed(self, doc):
        for group in doc.get("groups", []):
            cn = group["cn"]
            if group.get("delete"):
                self.groups.pop(cn, None)
                continue
            entry = self.groups.setdefault(cn, {"description": "", "gidnumber": "",
                                                 "members": []})
            for key in ("description", "gidnumber"):
                if key in group:
                    entry[key] = str(group[key])
            if "members" in group:
                entry["members"] = sorted(set(group["members"]))
        for user in doc.get("users", []):
            self._seed_user(user)
        for zone in doc.get("dnszones", []):
            self.zones.setdefault(self._zone_name(zone), {})
        if "pwpolicy" in doc:
            self.min_password_length = int(doc["pwpolicy"].get("minlength",
                                                               DEFAULT_MIN_PASSWORD_LENGTH))
        if doc.get("drop_sessions"):
            self.sessions = {}
        ended = {str(uid).lower() for uid in doc.get("end_sessions", [])}
        if ended:
            self.sessions = {t: s for t, s in self.sessions.items() if s["uid"] not in ended}

    def _seed_user(self, given):
        uid = given["uid"].lower()
        if given.get("delete"):
            self.users.pop(uid, None)
            for group in self.groups.values():
                if uid in group["members"]:
                    group["members"].remove(uid)
            return
        user = self.users.get(uid)
        if user is None:
            user = self._new_user(uid, {})
            self.users[uid] = user
        for key, value in given.items():
            if key in ("uid", "groups", "delete"):
                continue
            if key == "password":
                user["password"] = str(value)
            elif key == "nsaccountlock":
                user["nsaccountlock"] = bool(value)
            elif key == "krbpasswordexpiration":
                user["attrs"][key] = [parse_ipa_date(key, value)] if value else []
            else:
                user["attrs"][key] = [str(v) for v in (value if isinstance(value, list) else [value])]
        if "groups" in given:
            for cn, group in self.groups.items():
                members = set(group["members"])
                if cn in given["groups"]:
                    members.add(uid)
                else:
                    members.discard(uid)
                group["members"] = sorted(members)
            for cn in given["groups"]:
                if cn not in self.groups:
                    self.groups[cn] = {"description": "", "gidnumber": "", "members": [uid]}

    def _next_uidnumber(self):
        numbers = [int(u["attrs"]["uidnumber"][0]) for u in self.users.values()
                   if u["attrs"].get("uidnumber", [""])[0].isdigit()]
        return str(max(numbers + [599199999]) + 1)

    def _new_user(self, uid, attrs):
        moment = now_utc()
        base = {
            "uid": [uid],
            "homedirectory": ["/home/" + uid],
            "loginshell": ["/bin/sh"],
            "uidnumber": [self._next_uidnumber()],
            "krbprincipalname": ["%s@%s" % (uid, REALM)],
            "krbcanonicalname": ["%s@%s" % (uid, REALM)],
            "krbpasswordexpiration": [ipa_time(moment + timedelta(days=90))],
            "krblastpwdchange": [ipa_time(moment)],
            "krbextradata": [{"__base64__": base64.b64encode(b"\x00\x02" + os.urandom(4)
                                                              + b"admin@" + REALM.encode()
                                                              + b"\x00").decode()}],
            "ipauniqueid": [str(uuid.uuid4())],
            "mepmanagedentry": ["cn=%s,cn=groups,cn=accounts,%s" % (uid, BASE_DN)],
            "objectclass": list(USER_OBJECTCLASSES),
        }
        base.update(attrs)
        base.setdefault("gidnumber", list(base["uidnumber"]))
        return {"attrs": base, "password": None, "nsaccountlock": False}

    @staticmethod
    def _zone_name(zone):
        zone = str(zone).strip()
        return zone if zone.endswith(".") else zone + "."

    def dump_state(self):
        users = []
        for uid, user in sorted(self.users.items()):
            users.append({"uid": uid, "password": user["password"],
                          "nsaccountlock": user["nsaccountlock"],
                          "memberof_group": self._groups_of(uid),
                          "attrs": copy.deepcopy(user["attrs"])})
        groups = [{"cn": cn, **copy.deepcopy(g)} for cn, g in sorted(self.groups.items())]
        sessions = [{"token": t, "uid": s["uid"]} for t, s in self.sessions.items()]
        return {"users": users, "groups": groups, "dnszones": copy.deepcopy(self.zones),
                "sessions": sessions, "pwpolicy": {"minlength": self.min_password_length}}

    def fault_matches(self, fault, request):
        wanted = fault.get("rpc")
        if not wanted:
            return True
        try:
            return request.json().get("method") == wanted
        except (ValueError, AttributeError):
            return False

    # HTTP routes

    def serve(self, request):
        if request.path not in ("/ipa/session/login_password", "/ipa/session/json"):
            return text_response("Not Found\n", 404)
        host = request.header("Host", "")
        referer = request.header("Referer")
        if referer is None:
            return text_response("Missing HTTP referer\n", 400)
        if not host or not referer.startswith("https://%s/ipa" % host):
            return text_response("Invalid referer %s\n" % referer, 400)
        if request.method != "POST":
            return text_response("Method Not Allowed\n", 405)
        if request.path.endswith("login_password"):
            return self.login(request)
        return self.rpc(request)

    def _html_401(self, message, reason=None):
        headers = [("Content-Type", "text/html; charset=utf-8")]
        if reason:
            headers.append(("X-IPA-Rejection-Reason", reason))
        headers += [("X-Frame-Options", "DENY"),
                    ("Content-Security-Policy", "frame-ancestors 'none'")]
        return Response(401, unauthorized_page(message), headers)

    def login(self, request):
        content_type = request.header("Content-Type", "").lower()
        if not content_type.startswith("application/x-www-form-urlencoded"):
            return text_response("Content-Type must be application/x-www-form-urlencoded\n", 400)
        form = parse_qs(request.body.decode("utf-8", errors="replace"), keep_blank_values=True)
        if "user" not in form:
            return text_response("Missing parameter user\n", 400)
        typed = form["user"][0]
        password = form.get("password", [""])[0]
        with self.lock:
            refusal = self.check_password(typed, password)
            if refusal is not None:
                reason = "password-expired" if "expired" in refusal else "invalid-password"
                return self._html_401("Principal %s cannot be authenticated: kinit: %s while "
                                      "getting initial credentials" % (typed, refusal), reason)
            token = session_token()
            self.sessions[token] = {"uid": typed.lower(), "created": time.time()}
        return Response(200, b"", [
            ("X-Frame-Options", "DENY"),
            ("Content-Security-Policy", "frame-ancestors 'none'"),
            ("Set-Cookie", "ipa_session=MagBearerToken=%s;path=/ipa;httponly;secure;" % token),
        ], reason="Success")

    def knows(self, typed):
        with self.lock:
            return typed.lower() in self.users

    def check_password(self, typed, password):
        """None when TYPED may log in with PASSWORD, else the refusal's kinit text."""
        with self.lock:
            user = self.users.get(typed.lower())
            if user is None:
                return "Client '%s@%s' not found in Kerberos database" % (typed, REALM)
            if user["password"] is None or password != user["password"]:
                return "Password incorrect"
            if user["nsaccountlock"]:
                return "Client's credentials have been revoked"
            expiry = user["attrs"].get("krbpasswordexpiration")
            if expiry and expiry[0] <= ipa_time(now_utc()):
                return "Password has expired"
            return None

    def _session_uid(self, request):
        cookie = request.header("Cookie", "")
        for token in SESSION_RE.findall(cookie):
            session = self.sessions.get(token)
            if session and session["uid"] in self.users:
                return session["uid"]
        return None

    def rpc(self, request):
        with self.lock:
            uid = self._session_uid(request)
        if uid is None:
            return self._html_401("Authentication required")
        principal = "%s@%s" % (uid, REALM)
        call_id = 0
        try:
            try:
                doc = request.json()
            except ValueError as err:
                raise IpaError(909, "JSONError", "Invalid JSON-RPC request: %s" % err)
            if not isinstance(doc, dict):
                raise IpaError(909, "JSONError", "Invalid JSON-RPC request: must be an object")
            call_id = doc.get("id", None)
            method = doc.get("method")
            params = doc.get("params", [[], {}])
            if not isinstance(method, str):
                raise IpaError(909, "JSONError", "Invalid JSON-RPC request: missing method")
            if not isinstance(params, list) or len(params) > 2:
                raise IpaError(909, "JSONError", "Invalid JSON-RPC request: params must be a list")
            args = params[0] if params else []
            options = params[1] if len(params) > 1 else {}
            if not isinstance(args, list) or not isinstance(options, dict):
                raise IpaError(909, "JSONError",
                               "Invalid JSON-RPC request: params must be [args, options]")
            command = getattr(self, "cmd_" + method.split("/")[0], None)
            if command is None or not re.fullmatch(r"[a-z_]+(/1)?", method):
                raise IpaError(905, "CommandError", 'unknown command "%s"' % method)
            with self.lock:
                result = command(uid, args, options)
            error = None
        except IpaError as err:
            result = None
            error = {"code": err.code, "message": err.message, "data": err.data, "name": err.name}
        return json_response({"result": result, "error": error, "id": call_id,
                              "principal": principal, "version": API_VERSION})

    # Commands

    def _groups_of(self, uid):
        return sorted(cn for cn, g in self.groups.items() if uid in g["members"])

    def _require_privilege(self, caller, what, dn):
        if any(g in PRIVILEGED_GROUPS for g in self._groups_of(caller)):
            return
        raise IpaError(2100, "ACIError",
                       "Insufficient access: Insufficient '%s' privilege to the entry '%s'"
                       % (what, dn), {"info": "Insufficient '%s' privilege" % what})

    @staticmethod
    def _check_options(command, options, allowed):
        for key in options:
            if key not in allowed:
                raise IpaError(3005, "OptionError", "Unknown option: %s" % key,
                               {"option": key})

    @staticmethod
    def _one_arg(args, label):
        if not args or args[0] in (None, ""):
            raise IpaError(3007, "RequirementError", "'%s' is required" % label,
                           {"name": label})
        value = args[0][0] if isinstance(args[0], list) and args[0] else args[0]
        return str(value)

    def _find_user(self, name):
        uid = name.lower()
        if uid not in self.users:
            raise not_found("%s: user not found" % name)
        return uid

    def _entry(self, uid, order, extra=True, all_attrs=False, tail=True):
        user = self.users[uid]
        attrs = user["attrs"]
        entry = {}
        for key in order:
            values = attrs.get(key)
            if not values:
                continue
            if key in ("krbpasswordexpiration", "krblastpwdchange"):
                entry[key] = [{"__datetime__": v} for v in values]
            else:
                entry[key] = list(values)
        if all_attrs:
            for key, values in attrs.items():
                if key not in entry and key not in FULL_ORDER and values:
                    entry[key] = list(values)
        if not tail:
            return entry
        entry["nsaccountlock"] = user["nsaccountlock"]
        if extra:
            entry["memberof_group"] = self._groups_of(uid)
        entry["dn"] = self._dn(uid)
        return entry

    @staticmethod
    def _dn(uid):
        return "uid=%s,cn=users,cn=accounts,%s" % (uid, BASE_DN)

    def cmd_user_show(self, caller, args, options):
        self._check_options("user_show", options, set(COMMON_OPTIONS))
        uid = self._find_user(self._one_arg(args, "uid"))
        if as_flag(options.get("all", False)):
            entry = self._entry(uid, FULL_ORDER, all_attrs=True)
            entry["has_keytab"] = self.users[uid]["password"] is not None
            entry["has_password"] = self.users[uid]["password"] is not None
            entry["preserved"] = False
        else:
            entry = self._entry(uid, DEFAULT_ORDER)
        return {"result": entry, "value": uid, "summary": None}

    def cmd_user_find(self, caller, args, options):
        self._check_options("user_find", options, USER_FIND_OPTIONS)
        criteria = str(args[0]).lower() if args and args[0] not in (None, "") else ""
        filters = {}
        for key, value in options.items():
            if key in COMMON_OPTIONS or key in ("sizelimit", "timelimit", "pkey_only"):
                continue
            if key in ("whoami", "disabled", "preserved", "in_group", "not_in_group"):
                continue
            values = as_values(key, value, True)
            if values:
                filters[key] = [v.lower() for v in values]
        found = []
        for uid, user in sorted(self.users.items()):
            attrs = user["attrs"]
            if criteria and not any(criteria in v.lower()
                                    for k in ("uid", "givenname", "sn", "telephonenumber",
                                              "ou", "title")
                                    for v in attrs.get(k, [])):
                continue
            if any(not all(v in [x.lower() for x in attrs.get(k, [])] for v in wanted)
                   for k, wanted in filters.items()):
                continue
            if as_flag(options.get("whoami", False)) and uid != caller:
                continue
            found.append(self._entry(uid, DEFAULT_ORDER, extra=False))
        count = len(found)
        return {"result": found, "count": count, "truncated": False,
                "summary": "%d user%s matched" % (count, "" if count == 1 else "s")}

    def _apply_attrs(self, attrs, options, removing):
        """Copies the attribute options into attrs; returns True when something changed."""
        changed = False
        for key in SINGLE_ATTRS + MULTI_ATTRS:
            if key not in options:
                continue
            values = as_values(key, options[key], key in MULTI_ATTRS)
            if key in ("uidnumber", "gidnumber") and values and not values[0].isdigit():
                raise IpaError(3009, "ValidationError",
                               "invalid '%s': must be an integer" % key)
            if values:
                if attrs.get(key) != values:
                    attrs[key] = values
                    changed = True
            elif removing and attrs.get(key):
                del attrs[key]
                changed = True
        return changed

    def _check_policy(self, password):
        # The directory's password plug-in refuses it, so the error comes
        # through as a database error, as on the real server.
        if len(password) < self.min_password_length:
            raise IpaError(4203, "DatabaseError", "Constraint violation: Password is too short",
                           {"desc": "Constraint violation", "info": "Password is too short"})

    def cmd_user_add(self, caller, args, options):
        self._check_options("user_add", options, USER_ADD_OPTIONS)
        name = self._one_arg(args, "uid")
        uid = name.lower()
        if not UID_RE.match(uid):
            raise IpaError(3009, "ValidationError",
                           "invalid 'login': may only include letters, numbers, _, -, . and $")
        self._require_privilege(caller, "add", self._dn(uid))
        for required in ("givenname", "sn"):
            if not as_values(required, options.get(required, ""), False):
                raise IpaError(3007, "RequirementError", "'%s' is required" % required,
                               {"name": required})
        if uid in self.users:
            raise IpaError(4002, "DuplicateEntry", 'user with name "%s" already exists' % uid)
        user = self._new_user(uid, {})
        attrs = user["attrs"]
        self._apply_attrs(attrs, options, removing=False)
        given, sn = attrs["givenname"][0], attrs["sn"][0]
        attrs.setdefault("cn", ["%s %s" % (given, sn)])
        attrs.setdefault("displayname", ["%s %s" % (given, sn)])
        attrs.setdefault("initials", [given[:1] + sn[:1]])
        attrs.setdefault("gecos", list(attrs["cn"]))
        if "gidnumber" not in options:
            attrs["gidnumber"] = list(attrs["uidnumber"])
        random_password = None
        if as_flag(options.get("random", False)):
            alphabet = string.ascii_letters + string.digits + "[]~()!%"
            random_password = "".join(secrets.choice(alphabet) for _ in range(22))
            user["password"] = random_password
        passwords = as_values("userpassword", options.get("userpassword", ""), False)
        if passwords:
            self._check_policy(passwords[0])
            user["password"] = passwords[0]
        # A password set by someone else is expired at once, unless a date is given.
        attrs["krbpasswordexpiration"] = [ipa_time(now_utc())]
        dates = options.get("krbpasswordexpiration")
        if dates not in (None, "", []):
            attrs["krbpasswordexpiration"] = [parse_ipa_date(
                "krbpasswordexpiration", dates[0] if isinstance(dates, list) else dates)]
        if as_flag(options.get("nsaccountlock", False)):
            user["nsaccountlock"] = True
        self.users[uid] = user
        if "ipausers" in self.groups:
            self.groups["ipausers"]["members"] = sorted(set(self.groups["ipausers"]["members"])
                                                        | {uid})
        entry = self._entry(uid, FULL_ORDER, all_attrs=True, tail=False)
        if random_password is not None:
            entry["randompassword"] = random_password
        entry["memberof_group"] = self._groups_of(uid)
        entry["has_keytab"] = user["password"] is not None
        entry["has_password"] = user["password"] is not None
        entry["dn"] = self._dn(uid)
        return {"result": entry, "value": uid, "summary": 'Added user "%s"' % uid}

    def cmd_user_mod(self, caller, args, options):
        self._check_options("user_mod", options, USER_MOD_OPTIONS)
        uid = self._find_user(self._one_arg(args, "uid"))
        if uid != caller:
            self._require_privilege(caller, "write",
                                    self._dn(uid))
        user = self.users[uid]
        attrs = copy.deepcopy(user["attrs"])
        changed = self._apply_attrs(attrs, options, removing=True)
        password = user["password"]
        expiry = attrs.get("krbpasswordexpiration")
        passwords = as_values("userpassword", options.get("userpassword", ""), False)
        if "userpassword" in options:
            if passwords:
                self._check_policy(passwords[0])
            password = passwords[0] if passwords else None  # an empty one removes it
            changed = True
            attrs["krblastpwdchange"] = [ipa_time(now_utc())]
            days = 90 if uid == caller else 0
            expiry = [ipa_time(now_utc() + timedelta(days=days))]
        if "krbpasswordexpiration" in options:
            value = options["krbpasswordexpiration"]
            if isinstance(value, list):
                value = value[0] if value else ""
            new_expiry = [parse_ipa_date("krbpasswordexpiration", value)] if value not in (None, "") else []
            if new_expiry != attrs.get("krbpasswordexpiration"):
                changed = True
            expiry = new_expiry
        locked = user["nsaccountlock"]
        if "nsaccountlock" in options:
            locked = as_flag(options["nsaccountlock"])
            changed = changed or locked != user["nsaccountlock"]
        if not changed:
            raise IpaError(4202, "EmptyModlist", "no modifications to be performed")
        if expiry:
            attrs["krbpasswordexpiration"] = expiry
        else:
            attrs.pop("krbpasswordexpiration", None)
        user["attrs"] = attrs
        user["password"] = password
        user["nsaccountlock"] = locked
        entry = self._entry(uid, MOD_ORDER, tail=False)
        entry["memberof_group"] = self._groups_of(uid)
        entry["nsaccountlock"] = locked
        entry["has_keytab"] = password is not None
        entry["has_password"] = password is not None
        return {"result": entry, "value": uid, "summary": 'Modified user "%s"' % uid}

    def cmd_user_disable(self, caller, args, options):
        self._check_options("user_disable", options, {"version"})
        uid = self._find_user(self._one_arg(args, "uid"))
        self._require_privilege(caller, "write", self._dn(uid))
        if self.users[uid]["nsaccountlock"]:
            raise IpaError(4010, "AlreadyInactive", "This entry is already disabled")
        self.users[uid]["nsaccountlock"] = True
        return {"result": True, "value": uid, "summary": 'Disabled user account "%s"' % uid}

    def cmd_group_add_member(self, caller, args, options):
        self._check_options("group_add_member", options,
                            set(COMMON_OPTIONS) | {"user", "group", "service", "idoverrideuser"})
        cn = self._one_arg(args, "cn").lower()
        if cn not in self.groups:
            raise not_found("%s: group not found" % cn)
        self._require_privilege(caller, "write", "cn=%s,cn=groups,cn=accounts,%s" % (cn, BASE_DN))
        group = self.groups[cn]
        failed = {"group": [], "user": [], "service": [], "idoverrideuser": []}
        completed = 0
        for name in as_values("user", options.get("user", []), True):
            uid = name.lower()
            if uid not in self.users:
                failed["user"].append([name, "no such entry"])
            elif uid in group["members"]:
                failed["user"].append([name, "This entry is already a member"])
            else:
                group["members"] = sorted(set(group["members"]) | {uid})
                completed += 1
        for name in as_values("group", options.get("group", []), True):
            failed["group"].append([name, "no such entry" if name not in self.groups
                                    else "nested groups are not simulated"])
        entry = {"cn": [cn]}
        if group["description"]:
            entry["description"] = [group["description"]]
        if group["gidnumber"]:
            entry["gidnumber"] = [group["gidnumber"]]
        if group["members"]:
            entry["member_user"] = list(group["members"])
        entry["dn"] = "cn=%s,cn=groups,cn=accounts,%s" % (cn, BASE_DN)
        return {"completed": completed, "failed": {"member": failed}, "result": entry}

    def cmd_dnsrecord_add(self, caller, args, options):
        self._check_options("dnsrecord_add", options,
                            set(COMMON_OPTIONS) | {"a_part_ip_address", "arecord",
                                                   "a_extra_create_reverse", "dnsttl",
                                                   "aaaa_part_ip_address", "aaaarecord"})
        if len(args) < 2:
            raise IpaError(3007, "RequirementError", "'%s' is required"
                           % ("idnsname" if args else "dnszoneidnsname"))
        zone = self._zone_name(args[0])
        name_arg = args[1]
        name = name_arg.get("__dns_name__") if isinstance(name_arg, dict) else name_arg
        name = str(name or "")
        if not name:
            raise IpaError(3007, "RequirementError", "'idnsname' is required")
        if zone not in self.zones:
            raise not_found("%s: DNS zone not found" % zone)
        self._require_privilege(caller, "add", "idnsname=%s,idnsname=%s,cn=dns,%s"
                                % (name, zone, BASE_DN))
        def checked(keys, kind):
            values = []
            for key in keys:
                if key in options:
                    values += as_values(key, options[key], True)
            for text in values:
                try:
                    kind(text)
                except ValueError:
                    raise IpaError(3009, "ValidationError",
                                   "invalid 'ip_address': invalid IP address format")
            return values

        addresses = checked(("a_part_ip_address", "arecord"), ipaddress.IPv4Address)
        v6 = checked(("aaaa_part_ip_address", "aaaarecord"), ipaddress.IPv6Address)
        if not addresses and not v6:
            raise IpaError(3007, "RequirementError",
                           "At least one record type must be given")
        record = self.zones[zone].setdefault(name, {"arecord": [], "aaaarecord": []})
        fresh_a = [a for a in addresses if a not in record["arecord"]]
        fresh_aaaa = [a for a in v6 if a not in record["aaaarecord"]]
        if not fresh_a and not fresh_aaaa:
            raise IpaError(4002, "DuplicateEntry", 'dnsrecord with name "%s" already exists'
                           % name)
        record["arecord"] += fresh_a
        record["aaaarecord"] += fresh_aaaa
        entry = {"idnsname": [name]}
        if record["arecord"]:
            entry["arecord"] = list(record["arecord"])
        if record["aaaarecord"]:
            entry["aaaarecord"] = list(record["aaaarecord"])
        entry["objectclass"] = ["top", "idnsrecord"]
        entry["dn"] = "idnsname=%s,idnsname=%s,cn=dns,%s" % (name, zone, BASE_DN)
        return {"result": entry, "value": {"__dns_name__": name}, "summary": None}


def make_app(seed_name, note_file=None):
    return IdentityApp(seed_name, note_file)

