#!/usr/bin/python3
"""Checks the replies the integration tests received against docs/openapi.yaml.

Usage: check_replies.py OPENAPI_YAML REPLY_DIR

Every line of REPLY_DIR/*.jsonl is one reply (method, path, status,
contentType, body; see tests/support/reply_log.h). A reply fails the check
when its route and status are not in the document, or when its body does
not match the documented schema for its media type. Documented route and
status pairs that no test received are listed for information only.
Needs Debian's python3-yaml and python3-jsonschema.
"""

import glob
import json
import os
import sys

import jsonschema
import yaml

FRAME = "x-frame-responses"


class Contract:
    def __init__(self, doc):
        self.doc = doc
        self.resolver = jsonschema.RefResolver("", doc)
        self.operations = {}  # (METHOD, path) -> responses
        for path, item in doc["paths"].items():
            for method, op in item.items():
                if method in ("get", "post", "put", "delete", "patch", "head", "options"):
                    self.operations[(method.upper(), path)] = op["responses"]
        frame = doc.get(FRAME, {})
        self.frame = {k: frame.get(k, {}) for k in ("unknownPath", "otherMethod", "preflight", "any")}

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def schema_errors(self, schema, value):
        validator = jsonschema.Draft202012Validator(
            schema, resolver=self.resolver, format_checker=jsonschema.FormatChecker())
        best = jsonschema.exceptions.best_match(validator.iter_errors(value))
        if best is None and schema.get("contentMediaType") == "application/json" \
                and "contentSchema" in schema:
            try:
                inner = json.loads(value)
            except ValueError as e:
                return "body is not the JSON text it should hold: %s" % e
            return self.schema_errors(schema["contentSchema"], inner)
        if best is None:
            return None
        where = "/".join(str(p) for p in best.absolute_path) or "(body)"
        return "%s: %s" % (where, best.message)

    def body_errors(self, response, reply):
        """None when the reply matches the documented response."""
        response = self.deref(response)
        content = response.get("content")
        body = reply.get("body", "")
        if reply["method"] == "HEAD":
            return None if body == "" else "a HEAD reply carries a body"
        if not content:
            return None if body == "" else "documented without a body, but one came"
        media = reply.get("contentType", "").split(";")[0].strip().lower()
        if media not in content:
            return "media type %r is not documented (%s)" % (media, ", ".join(content))
        schema = self.deref(content[media].get("schema", {}))
        if media == "application/json":
            try:
                value = json.loads(body)
            except ValueError as e:
                return "body is not JSON: %s" % e
        else:
            value = body
        return self.schema_errors(schema, value)

    def check(self, reply):
        """Returns (documented pair or None, error or None)."""
        method, path, status = reply["method"], reply["path"], str(reply["status"])
        # An absolute-form target ("http://host/path") is served as its path.
        for scheme in ("http://", "https://"):
            if path.lower().startswith(scheme):
                rest = path[len(scheme):]
                path = rest[rest.find("/"):] if "/" in rest else "/"
        candidates = []  # (pair for coverage, response)
        op = self.operations.get((method, path))
        if op is not None:
            if status in op:
                candidates.append(((method, path, status), op[status]))
        elif method == "HEAD" and ("GET", path) in self.operations:
            # HEAD is answered by every GET route: its statuses, no body.
            op = self.operations[("GET", path)]
            if status in op:
                candidates.append((None, op[status]))
        elif method == "OPTIONS":
            candidates += [(None, r) for s, r in self.frame["preflight"].items() if s == status]
        elif any(p == path for (_, p) in self.operations):
            candidates += [(None, r) for s, r in self.frame["otherMethod"].items() if s == status]
        else:
            candidates += [(None, r) for s, r in self.frame["unknownPath"].items() if s == status]
        candidates += [(None, r) for s, r in self.frame["any"].items() if s == status]
        if not candidates:
            return None, "status %s is not documented for %s %s" % (status, method, path)
        first_error = None
        for pair, response in candidates:
            error = self.body_errors(response, reply)
            if error is None:
                return pair, None
            first_error = first_error or error
        return None, first_error


def load_replies(directory):
    for name in sorted(glob.glob(os.path.join(directory, "*.jsonl"))):
        with open(name, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                if line.strip():
                    yield "%s:%d" % (os.path.basename(name), n), json.loads(line)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip())
        return 2
    with open(argv[1], encoding="utf-8") as f:
        contract = Contract(yaml.safe_load(f))
    seen, failures, unbuilt, count = set(), [], set(), 0
    for where, reply in load_replies(argv[2]):
        count += 1
        pair, error = contract.check(reply)
        if error:
            failures.append((where, reply, error))
        elif pair:
            seen.add(pair)
        elif reply["status"] == 501 and (reply["method"], reply["path"]) in contract.operations:
            unbuilt.add("%s %s" % (reply["method"], reply["path"]))

    documented = sorted((m, p, s) for (m, p), responses in contract.operations.items()
                        for s in responses)
    unseen = [d for d in documented if d not in seen]
    routes_seen = {(m, p) for (m, p, _) in seen}
    print("contract: %d replies checked; %d of %d documented route/status pairs seen; "
          "%d of %d operations seen" % (count, len(seen), len(documented), len(routes_seen),
                                        len(contract.operations)))
    if unbuilt:
        print("contract: routes answering 501 (not built yet): " + ", ".join(sorted(unbuilt)))
    if unseen:
        print("contract: documented but never received (information):")
        by_route = {}
        for m, p, s in unseen:
            by_route.setdefault("%s %s" % (m, p), []).append(s)
        for route, statuses in sorted(by_route.items(), key=lambda kv: kv[0].split()[1]):
            print("  %-28s %s" % (route, " ".join(statuses)))
    if count == 0:
        print("contract: FAILED: no replies were recorded in %s" % argv[2])
        return 1
    if failures:
        print("contract: FAILED: %d replies do not match the document:" % len(failures))
        for where, reply, error in failures[:40]:
            body = reply.get("body", "")
            print("  %s %s -> %s (%s): %s\n    body: %s" % (
                reply["method"], reply["path"], reply["status"], where, error,
                body[:300].replace("\n", "\\n")))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
