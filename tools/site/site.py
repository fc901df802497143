#!/usr/bin/env python3
"""A stand-in for the Ambrel site: a real HTTP server on the loopback address
that speaks every call the uploader makes (upload, account link, client
contract, signed release manifest and files, version probe, pages for the
browser), keeps what it receives in its data folder, and can misbehave on
purpose (error statuses, stalls, dropped connections, slow bodies) when told to
through its /_control calls.

Start:  python3 tools/site/site.py --data DIR [--port 0] [--key KEY[=ACCOUNT]]
The first line on standard output is the site's base address.
"""

import argparse
import base64
import datetime
import gzip
import hashlib
import html
import json
import os
import re
import secrets
import select
import signal
import socket
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ACCOUNT = "player"
ASSET_NAMES = ("darwin.zip", "windows.zip", "addon.zip")
# Published only when its file is there; signed after the others when it is.
LINUX_ASSET = "linux-x86_64.zip"
MAX_BODY = 64 << 20          # largest request body taken
MAX_UPLOAD = 256 << 20       # largest decompressed upload
CHALLENGE = re.compile(r"^[A-Za-z0-9_-]{43}$")
INSTALL_ID = re.compile(r"^[0-9a-f]{32}$")


def now_ms():
    return int(time.time() * 1000)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def key_hash(key):
    # Keys are kept only as digests, like a real site would.
    return hashlib.sha256(key.encode()).hexdigest()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest()


def load_signing_key(path):
    """An Ed25519 private key from a PEM file or from a file holding the
    base64 of its 32-byte seed (what `site.py keygen` writes)."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    raw = open(path, "rb").read()
    if b"-----BEGIN" in raw:
        key = serialization.load_pem_private_key(raw, password=None)
        if not isinstance(key, Ed25519PrivateKey):
            raise SystemExit(f"{path}: not an Ed25519 key")
        return key
    seed = base64.b64decode(raw.strip(), validate=True)
    if len(seed) != 32:
        raise SystemExit(f"{path}: the seed is not 32 bytes")
    return Ed25519PrivateKey.from_private_bytes(seed)


def public_text(key):
    from cryptography.hazmat.primitives import serialization

    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def release_message(manifest):
    fields = [manifest.get("version", "")]
    for name in ("darwin", "windows", "addon"):
        asset = manifest.get(name) or {}
        fields += [asset.get("url", ""), asset.get("sha256", "")]
    linux = manifest.get(LINUX_ASSET[:-4])
    if linux is not None:
        fields += [linux.get("url", ""), linux.get("sha256", "")]
    return "".join(f"{field}\n" for field in fields).encode()


class Site:
    """Everything the site knows; one lock guards it."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.RLock()  # answers are sent (and recorded) while it is held
        self.data = os.path.abspath(args.data)
        self.uploads_dir = os.path.join(self.data, "uploads")
        os.makedirs(self.uploads_dir, exist_ok=True)
        self.assets = os.path.abspath(args.assets or os.path.join(self.data, "assets"))
        self.contract_path = os.path.abspath(args.contract)
        self.endpoint_path = args.endpoint_path
        self.release_version = args.release_version
        self.signing_key = load_signing_key(args.release_key) if args.release_key else None

        self.keys = {}        # key digest -> account id
        self.refused = set()  # account ids whose uploads are refused
        self.load_accounts()
        for item in args.key or []:
            key, _, account = item.partition("=")
            self.keys[key_hash(key)] = account or DEFAULT_ACCOUNT
        self.refused.update(args.refuse or [])
        self.save_accounts()

        self.uploads = self.load_uploads()
        self.links = {}       # request id -> link record
        self.grants = {}      # grant -> request id
        self.requests = []    # every request received, for tests
        self.rules = []       # misbehaviour rules, first match wins
        self.flooded = []     # bytes sent by each "huge" or "endless" answer
        self.settings = self.default_settings(args)

    @staticmethod
    def default_settings(args):
        return {
            "linkTtl": args.link_ttl,     # seconds a link request lives
            "linkExpiry": "number",       # "number", "text", "none" or "null"
            "tokenEmptyKey": False,       # the token call answers an empty key
            "contract": None,             # served instead of the contract file
            "manifest": None,             # served instead of the built manifest
            "signManifest": True,         # sign an override that has no signature
        }

    # Accounts and uploads on disk.

    def accounts_path(self):
        return os.path.join(self.data, "accounts.json")

    def load_accounts(self):
        try:
            doc = json.load(open(self.accounts_path()))
            self.keys = dict(doc.get("keys", {}))
            self.refused = set(doc.get("refused", []))
        except (OSError, ValueError):
            pass

    def save_accounts(self):
        tmp = self.accounts_path() + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"keys": self.keys, "refused": sorted(self.refused)}, f, indent=1)
        os.replace(tmp, self.accounts_path())

    def load_uploads(self):
        uploads = []
        try:
            with open(os.path.join(self.uploads_dir, "index.jsonl")) as f:
                for line in f:
                    try:
                        uploads.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return uploads

    def account_of(self, authorization):
        if not authorization or not authorization.startswith("Bearer "):
            return None
        return self.keys.get(key_hash(authorization[len("Bearer "):]))

    # Misbehaviour rules.

    def match_rule(self, method, host, path):
        with self.lock:
            for rule in self.rules:
                if rule.get("times") is not None and rule["times"] <= 0:
                    continue
                if rule.get("method") and rule["method"] != method:
                    continue
                if rule.get("host") and rule["host"] != host:
                    continue
                if rule.get("path") and not path.startswith(rule["path"]):
                    continue
                if rule.get("times") is not None:
                    rule["times"] -= 1
                rule["hits"] = rule.get("hits", 0) + 1
                return dict(rule)
        return None

    # The release manifest.

    def manifest(self):
        with self.lock:
            override = self.settings["manifest"]
            sign = self.settings["signManifest"]
        if override is not None:
            doc = dict(override)
            if "signature" not in doc and sign and self.signing_key:
                doc["signature"] = base64.b64encode(self.signing_key.sign(release_message(doc))).decode()
            return doc
        doc = {"version": self.release_version}
        for name in ASSET_NAMES:
            path = os.path.join(self.assets, name)
            if os.path.isfile(path):
                doc[name[:-4]] = {"url": "/assets/quillmere/" + name, "sha256": file_digest(path)}
            else:
                doc[name[:-4]] = {"url": "", "sha256": ""}
        linux = os.path.join(self.assets, LINUX_ASSET)
        if os.path.isfile(linux):
            doc[LINUX_ASSET[:-4]] = {"url": "/assets/quillmere/" + LINUX_ASSET, "sha256": file_digest(linux)}
        if self.signing_key:
            doc["signature"] = base64.b64encode(self.signing_key.sign(release_message(doc))).decode()
        return doc


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AmbrelStandIn/1"
    site = None  # set at start
    quiet = False

    def log_message(self, fmt, *args):
        if not self.quiet:
            sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    # Plumbing.

    def host_name(self):
        host = self.headers.get("Host", "")
        if host.startswith("["):
            return host[: host.find("]") + 1]
        return host.rsplit(":", 1)[0] if ":" in host else host

    def base(self):
        return "http://" + (self.headers.get("Host") or "%s:%d" % self.server.server_address[:2])

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
                if len(body) > MAX_BODY:
                    raise ValueError("body too large")
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def wait(self, seconds):
        """Sleeps, but ends early (False) when the client goes away."""
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return True
            ready, _, _ = select.select([self.connection], [], [], min(left, 1.0))
            if ready:
                try:
                    if not self.connection.recv(1, socket.MSG_PEEK):
                        return False
                except OSError:
                    return False
                time.sleep(min(left, 0.05))

    def hang_up(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer(self, status, body=b"", ctype="text/plain; charset=utf-8", headers=None):
        if isinstance(body, str):
            body = body.encode()
        rule = self.rule or {}
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        if rule.get("drop") == "body":
            self.wfile.write(body[: len(body) // 2])
            self.hang_up()
            return
        if rule.get("pause") and not self.wait(float(rule["pause"])):
            return self.hang_up()
        if rule.get("trickle"):
            for i in range(len(body)):
                self.wfile.write(body[i : i + 1])
                if i + 1 < len(body) and not self.wait(float(rule["trickle"])):
                    return self.hang_up()
            return
        self.wfile.write(body)

    def flood(self, rule):
        """Answers 200 with "huge" bytes of spaces (with a Content-Length
        unless "length" is false), or with spaces that never end ("endless"),
        until the client goes away."""
        endless = bool(rule.get("endless"))
        size = 0 if endless else int(rule["huge"])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if not endless and rule.get("length", True):
            self.send_header("Content-Length", str(size))
        self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        chunk = b" " * 65536
        sent = 0
        try:
            while endless or sent < size:
                piece = chunk if endless else chunk[: min(len(chunk), size - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        with self.site.lock:
            self.site.flooded.append(sent)
        self.hang_up()

    def release_manifest(self):
        """The manifest with an ETag of its bytes; 304 without a body when If-None-Match names it."""
        body = json.dumps(self.site.manifest()).encode()
        etag = '"%s"' % hashlib.sha256(body).hexdigest()[:32]
        asked = [tag.strip() for tag in self.headers.get("If-None-Match", "").split(",") if tag.strip()]
        if etag in asked or "*" in asked:
            self.send_response(304)
            self.send_header("ETag", etag)
            self.end_headers()
            return
        self.answer(200, body, "application/json", headers={"ETag": etag})

    def send_response(self, code, message=None):
        # The request log shows what each request was answered.
        if getattr(self, "record", None) is not None:
            with self.site.lock:
                self.record["status"] = code
        super().send_response(code, message)

    def json_answer(self, status, value):
        self.answer(status, json.dumps(value), "application/json")

    def page(self, title, body, status=200):
        doc = (
            "<!doctype html><html><head><meta charset='utf-8'><title>%s</title>"
            "<style>body{font-family:sans-serif;margin:2em;max-width:60em}"
            "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:.3em .6em}</style>"
            "</head><body><h1>%s</h1>%s</body></html>" % (html.escape(title), html.escape(title), body)
        )
        self.answer(status, doc, "text/html; charset=utf-8")

    def not_found(self):
        self.answer(404, "404 page not found\n")

    def json_request(self):
        try:
            value = json.loads(self.body or b"null")
        except ValueError:
            return None
        return value if isinstance(value, dict) else None

    # Dispatch.

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        site = self.site
        self.rule = None
        url = urllib.parse.urlsplit(self.path)
        self.route_path = url.path
        self.query = urllib.parse.parse_qs(url.query)
        try:
            self.body = self.read_body()
        except ValueError:
            self.close_connection = True
            return self.answer(413, "request body too large\n")
        self.record = None
        if not url.path.startswith("/_control"):
            self.record = {
                    "method": self.command,
                    "path": self.path,
                    "host": self.host_name(),
                    "size": len(self.body),
                    "sha256": hashlib.sha256(self.body).hexdigest(),
                "at": now_ms(),
            }
            with site.lock:
                site.requests.append(self.record)
            self.rule = site.match_rule(self.command, self.host_name(), url.path)
        rule = self.rule or {}
        if rule.get("stall") is not None and not self.wait(float(rule["stall"])):
            return self.hang_up()
        if rule.get("drop") == "request":
            return self.hang_up()
        if rule.get("redirectHost"):
            # The same path on another host name of this very stand-in.
            status = int(rule.get("status") or 307)
            port = self.server.server_address[1]
            target = "http://%s:%d%s" % (rule["redirectHost"], port, self.path)
            return self.answer(status, "moved\n", headers={"Location": target})
        if rule.get("huge") is not None or rule.get("endless"):
            return self.flood(rule)
        if rule.get("status"):
            status = int(rule["status"])
            extra = {}
            if rule.get("location"):
                extra["Location"] = rule["location"]
            if rule.get("retryAfter") is not None:
                extra["Retry-After"] = str(rule["retryAfter"])
            return self.answer(status, rule.get("body", "status %d\n" % status), headers=extra or None)
        self.route()

    def route(self):
        path, method = self.route_path, self.command
        site = self.site
        get = method in ("GET", "HEAD")
        if path == site.endpoint_path:
            return self.upload() if method == "POST" else self.endpoint_get() if get else self.not_allowed()
        posts = {
            "/api/contrib/link": self.link_start,
            "/api/contrib/link/token": self.link_token,
            "/api/contrib/link/cancel": self.link_cancel,
            "/link/approve": self.link_approve,
            "/link/deny": self.link_deny,
            "/_control": self.control_post,
            "/_control/reset": self.control_reset,
        }
        gets = {
            "/": self.index_page,
            "/uploads": self.uploads_page,
            "/uploads.json": self.uploads_json,
            "/api/contrib/clients": self.contract,
            "/api/version": lambda: self.json_answer(200, {"version": site.release_version}),
            "/assets/quillmere/release.json": self.release_manifest,
            "/link": self.link_page,
            "/account": self.account_page,
            "/account/quillmere": self.quillmere_page,
            "/_control": self.control_get,
            "/_control/requests": lambda: self.json_answer(200, self.snapshot(site.requests)),
        }
        # "/_control" takes both methods.
        if path in posts and method == "POST":
            return posts[path]()
        if path in gets and get:
            return gets[path]()
        if path in posts or path in gets:
            return self.not_allowed()
        if path == "/_test/echo":
            return self.echo()
        if get and path.startswith("/uploads/"):
            return self.upload_file(path[len("/uploads/"):])
        if get and path.startswith("/assets/quillmere/"):
            return self.asset(path[len("/assets/quillmere/"):])
        if get and path.startswith("/_test/bytes/"):
            return self.test_bytes(path[len("/_test/bytes/"):])
        if get and (path.startswith("/lookup/") or path.startswith("/wow/")):
            return self.lookup_page(path)
        self.not_found()

    def not_allowed(self):
        self.answer(405, "method not allowed\n")

    def snapshot(self, items):
        with self.site.lock:
            return [dict(item) for item in items]

    # Upload endpoint.

    def endpoint_get(self):
        account = self.site.account_of(self.headers.get("Authorization"))
        if account is None:
            return self.json_answer(401, {"error": "unknown key"})
        self.json_answer(200, {"account": account})

    def upload(self):
        site = self.site
        account = site.account_of(self.headers.get("Authorization"))
        if account is None:
            return self.json_answer(401, {"error": "unknown key"})
        if account in site.refused:
            return self.json_answer(403, {"error": "this account's records are refused"})
        if self.headers.get("Content-Type", "").split(";")[0].strip().lower() != "application/json":
            return self.json_answer(415, {"error": "Content-Type must be application/json"})
        if self.headers.get("Content-Encoding", "").strip().lower() != "gzip":
            return self.json_answer(400, {"error": "Content-Encoding must be gzip"})
        try:
            inflater = zlib.decompressobj(16 + zlib.MAX_WBITS)
            raw = inflater.decompress(self.body, MAX_UPLOAD + 1)
            if len(raw) > MAX_UPLOAD or not inflater.eof or inflater.unused_data:
                raise ValueError
        except (zlib.error, ValueError):
            return self.json_answer(400, {"error": "the body is not one complete gzip stream"})
        try:
            payload = json.loads(raw)
        except ValueError:
            return self.json_answer(400, {"error": "the body is not JSON"})
        problem = payload_problem(payload)
        if problem:
            return self.json_answer(400, {"error": problem})
        save = payload["saves"][0]
        content = hashlib.sha256(json.dumps(save["data"], sort_keys=True).encode()).hexdigest()
        with site.lock:
            earlier = next((u for u in site.uploads if u["account"] == account and u["flavor"] == save["flavor"]
                            and u["content"] == content and not u["duplicate"]), None)
            upload_id = "%06d" % (len(site.uploads) + 1)
            record = {
                "id": earlier["id"] if earlier else upload_id,
                "file": upload_id + ".json",
                "account": account,
                "install": payload["install"],
                "flavor": save["flavor"],
                "raw": len(raw),
                "gzip": len(self.body),
                "at": now_ms(),
                "duplicate": earlier is not None,
                "content": content,
            }
            with open(os.path.join(site.uploads_dir, record["file"]), "wb") as f:
                f.write(raw)
            with open(os.path.join(site.uploads_dir, "index.jsonl"), "a") as f:
                f.write(json.dumps(record) + "\n")
            site.uploads.append(record)
        self.json_answer(200, {"id": record["id"], "duplicate": record["duplicate"]})

    def upload_file(self, name):
        with self.site.lock:
            known = any(u["file"] == name for u in self.site.uploads)
        if not known:
            return self.not_found()
        with open(os.path.join(self.site.uploads_dir, name), "rb") as f:
            self.answer(200, f.read(), "application/json")

    # Account link.

    def link_start(self):
        site = self.site
        req = self.json_request()
        if req is None:
            return self.json_answer(400, {"error": "expected a JSON object"})
        challenge, label, port = req.get("challenge"), req.get("label"), req.get("port")
        if not isinstance(challenge, str) or not CHALLENGE.match(challenge):
            return self.json_answer(400, {"error": "challenge must be 43 base64url characters"})
        if not isinstance(label, str):
            return self.json_answer(400, {"error": "label must be a text"})
        if not isinstance(port, int) or isinstance(port, bool) or not 0 < port < 65536:
            return self.json_answer(400, {"error": "port must be a port number"})
        request_id = secrets.token_urlsafe(16)
        with site.lock:
            ttl, form = site.settings["linkTtl"], site.settings["linkExpiry"]
            expires = now_ms() + int(float(ttl) * 1000)
            site.links[request_id] = {
                "request": request_id, "challenge": challenge, "label": label, "port": port,
                "expiresAt": expires, "state": "pending", "account": None,
            }
        answer = {"url": self.base() + "/link?vellik=" + request_id}
        if form == "number":
            answer["expiresAt"] = expires
        elif form == "text":
            stamp = datetime.datetime.fromtimestamp(expires / 1000, datetime.timezone.utc)
            answer["expiresAt"] = stamp.isoformat(timespec="milliseconds").replace("+00:00", "Z")
        elif form == "null":
            answer["expiresAt"] = None
        self.json_answer(200, answer)

    def find_link(self, request_id):
        """The link, once it has expired marked so; None when unknown."""
        link = self.site.links.get(request_id or "")
        if link and link["state"] in ("pending", "approved") and now_ms() >= link["expiresAt"]:
            link["state"] = "expired"
        return link

    def link_page(self):
        request_id = (self.query.get("vellik") or [""])[0]
        with self.site.lock:
            link = self.find_link(request_id)
            link = dict(link) if link else None
        if link is None:
            return self.page("Unknown link request", "<p>This link request is not known.</p>", 404)
        if link["state"] != "pending":
            return self.page("Link request " + link["state"], "<p>This link request is %s.</p>" % link["state"], 410)
        rid = html.escape(request_id, quote=True)
        body = (
            "<p>A computer called <b>%s</b> asks to send Quillmere records to your Ambrel account.</p>"
            "<form method='post' action='/link/approve'><input type='hidden' name='vellik' value='%s'>"
            "<label>Account <input name='account' value='%s'></label> "
            "<button type='submit'>Approve</button></form>"
            "<form method='post' action='/link/deny'><input type='hidden' name='vellik' value='%s'>"
            "<button type='submit'>Deny</button></form>"
        ) % (html.escape(link["label"]), rid, DEFAULT_ACCOUNT, rid)
        self.page("Link Quillmere", body)

    def form(self):
        return urllib.parse.parse_qs(self.body.decode("utf-8", "replace"))

    def link_approve(self):
        site = self.site
        fields = self.form()
        request_id = (fields.get("vellik") or [""])[0]
        account = (fields.get("account") or [DEFAULT_ACCOUNT])[0].strip() or DEFAULT_ACCOUNT
        with site.lock:
            link = self.find_link(request_id)
            if link is None or link["state"] != "pending":
                state = link["state"] if link else "unknown"
                return self.page("Link request " + state, "<p>This link request is %s.</p>" % state, 410)
            grant = secrets.token_urlsafe(24)
            link["state"], link["account"] = "approved", account
            site.grants[grant] = request_id
            port = link["port"]
        target = "http://127.0.0.1:%d/linked?grant=%s" % (port, urllib.parse.quote(grant))
        self.answer(303, "", headers={"Location": target})

    def link_deny(self):
        request_id = (self.form().get("vellik") or [""])[0]
        with self.site.lock:
            link = self.find_link(request_id)
            if link and link["state"] == "pending":
                link["state"] = "denied"
        self.page("Link denied", "<p>The computer was not linked.</p>")

    def link_token(self):
        site = self.site
        req = self.json_request()
        if req is None or not isinstance(req.get("grant"), str) or not isinstance(req.get("verifier"), str):
            return self.json_answer(400, {"error": "expected grant and verifier"})
        with site.lock:
            link = self.find_link(site.grants.get(req["grant"]))
            if link is None:
                return self.json_answer(400, {"error": "unknown or used grant"})
            # Only the link's own verifier learns that the link itself is over.
            if b64url(hashlib.sha256(req["verifier"].encode()).digest()) != link["challenge"]:
                return self.json_answer(400, {"error": "the verifier does not match the challenge"})
            if link["state"] != "approved":
                return self.json_answer(410, {"error": "the link is " + link["state"]})
            del site.grants[req["grant"]]
            link["state"] = "linked"
            key = "" if site.settings["tokenEmptyKey"] else secrets.token_urlsafe(32)
            if key:
                site.keys[key_hash(key)] = link["account"]
                site.save_accounts()
            account = link["account"]
        self.json_answer(200, {"key": key, "id": account})

    def link_cancel(self):
        site = self.site
        req = self.json_request() or {}
        cancelled = False
        with site.lock:
            link = site.links.get(req.get("request") or "")
            verifier = req.get("verifier")
            if link and isinstance(verifier, str) and link["state"] in ("pending", "approved") \
                    and b64url(hashlib.sha256(verifier.encode()).digest()) == link["challenge"]:
                link["state"] = "cancelled"
                cancelled = True
        self.json_answer(200, {"cancelled": cancelled})

    # Contract, releases, version.

    def contract(self):
        with self.site.lock:
            override = self.site.settings["contract"]
        if isinstance(override, str):
            return self.answer(200, override, "application/json")
        if override is not None:
            return self.json_answer(200, override)
        try:
            data = open(self.site.contract_path, "rb").read()
        except OSError:
            return self.not_found()
        self.answer(200, data, "application/json")

    def asset(self, name):
        path = os.path.join(self.site.assets, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(path):
            return self.not_found()
        size = os.path.getsize(path)
        rule = self.rule or {}
        if rule.get("trickle") or rule.get("pause") or rule.get("drop"):
            return self.answer(200, open(path, "rb").read(), "application/zip")
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 16), b""):
                self.wfile.write(chunk)

    # Pages for the browser.

    def index_page(self):
        body = (
            "<ul><li><a href='/uploads'>Uploads received</a></li>"
            "<li><a href='/account'>Account</a></li>"
            "<li><a href='/api/contrib/clients'>Client contract</a></li>"
            "<li><a href='/assets/quillmere/release.json'>Release manifest</a></li></ul>"
        )
        self.page("Ambrel (stand-in)", body)

    def uploads_page(self):
        uploads = self.snapshot(self.site.uploads)
        rows = "".join(
            "<tr><td><a href='/uploads/%s'>%s</a></td><td>%s</td><td>%s</td><td>%d</td><td>%d</td>"
            "<td>%s</td><td>%s</td></tr>" % (
                html.escape(u["file"], quote=True), html.escape(u["id"]), html.escape(u["account"]),
                html.escape(u["flavor"]), u["raw"], u["gzip"],
                datetime.datetime.fromtimestamp(u["at"] / 1000).strftime("%Y-%m-%d %H:%M:%S"),
                "duplicate" if u["duplicate"] else "new")
            for u in reversed(uploads))
        body = ("<p>%d uploads, newest first.</p><table><tr><th>id</th><th>account</th><th>flavor</th>"
                "<th>bytes</th><th>gzip bytes</th><th>received</th><th></th></tr>%s</table>") % (len(uploads), rows)
        self.page("Uploads received", body)

    def uploads_json(self):
        self.json_answer(200, self.snapshot(self.site.uploads))

    def account_page(self):
        linked = (self.query.get("linked") or [None])[0]
        if linked == "failed":
            body = "<p>The computer could not be linked. Try again from Quillmere.</p>"
        elif linked:
            body = "<p>This computer is now linked to the account <b>%s</b>.</p>" % html.escape(linked)
        else:
            body = "<p>Signed in as <b>%s</b>.</p>" % DEFAULT_ACCOUNT
        self.page("Your Ambrel account", body + "<p><a href='/account/quillmere'>Quillmere records</a></p>")

    def quillmere_page(self):
        count = len(self.snapshot(self.site.uploads))
        self.page("Quillmere", "<p>%d records received. <a href='/uploads'>See them</a>.</p>" % count)

    def lookup_page(self, path):
        self.page("Lookup", "<p>Lookup page for <code>%s</code>.</p>" % html.escape(path))

    # For tests.

    def echo(self):
        self.json_answer(200, {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "headers": {k: v for k, v in self.headers.items()},
            "body": self.body.decode("utf-8", "replace"),
        })

    def test_bytes(self, count):
        try:
            n = int(count)
        except ValueError:
            return self.not_found()
        if not 0 <= n <= 256 << 20:
            return self.not_found()
        rule = self.rule or {}
        if rule:
            return self.answer(200, pattern(0, n), "application/octet-stream")
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(n))
        self.end_headers()
        if self.command == "HEAD":
            return
        sent = 0
        while sent < n:
            step = min(1 << 16, n - sent)
            self.wfile.write(pattern(sent, step))
            sent += step

    def control_get(self):
        site = self.site
        with site.lock:
            state = {
                "rules": [dict(r) for r in site.rules],
                "links": [{k: v for k, v in link.items() if k != "challenge"} for link in site.links.values()],
                "uploads": len(site.uploads),
                "settings": dict(site.settings),
                "flooded": list(site.flooded),
            }
        self.json_answer(200, state)

    def control_post(self):
        site = self.site
        req = self.json_request()
        if req is None:
            return self.json_answer(400, {"error": "expected a JSON object"})
        with site.lock:
            for name in req:
                if name not in site.settings and name not in ("rules", "addRules", "keys", "refuse", "accept"):
                    return self.json_answer(400, {"error": "unknown control %s" % name})
            if "rules" in req:
                site.rules = [dict(r) for r in req["rules"]]
            for rule in req.get("addRules", []):
                site.rules.append(dict(rule))
            for key, account in (req.get("keys") or {}).items():
                site.keys[key_hash(key)] = account
            site.refused.update(req.get("refuse") or [])
            site.refused.difference_update(req.get("accept") or [])
            if "keys" in req or "refuse" in req or "accept" in req:
                site.save_accounts()
            for name in site.settings:
                if name in req:
                    site.settings[name] = req[name]
        self.json_answer(200, {"ok": True})

    def control_reset(self):
        site = self.site
        with site.lock:
            site.rules = []
            site.requests = []
            site.flooded = []
            site.settings = Site.default_settings(site.args)
        self.json_answer(200, {"ok": True})


def pattern(start, count):
    """Bytes whose value is their offset modulo 251, so a test can check any
    stretch of a long body."""
    return bytes((start + i) % 251 for i in range(count))


def payload_problem(payload):
    if not isinstance(payload, dict):
        return "the upload is not a JSON object"
    if payload.get("format") != 1 or isinstance(payload.get("format"), bool):
        return "format must be 1"
    if not isinstance(payload.get("install"), str) or not INSTALL_ID.match(payload["install"]):
        return "install must be 32 lowercase hex digits"
    if payload.get("uploader") != "4":
        return "uploader must be \"4\""
    saves = payload.get("saves")
    if not isinstance(saves, list) or len(saves) != 1:
        return "saves must hold exactly one save"
    save = saves[0]
    if not isinstance(save, dict) or not isinstance(save.get("flavor"), str) or not save["flavor"]:
        return "the save has no flavor"
    if "data" not in save:
        return "the save has no data"
    return None


def keygen(out):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    key = Ed25519PrivateKey.generate()
    seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())
    fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(base64.b64encode(seed).decode() + "\n")
    print(public_text(key))


def main(argv):
    if len(argv) >= 1 and argv[0] in ("keygen", "pubkey"):
        tool = argparse.ArgumentParser(prog="site.py " + argv[0])
        tool.add_argument("file", help="the private key file (base64 seed or PEM)")
        opts = tool.parse_args(argv[1:])
        if argv[0] == "keygen":
            keygen(opts.file)
        else:
            print(public_text(load_signing_key(opts.file)))
        return 0

    parser = argparse.ArgumentParser(description="A stand-in for the Ambrel site.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port (default 0: any free one)")
    parser.add_argument("--data", required=True, help="folder for accounts, uploads and assets")
    parser.add_argument("--key", action="append", metavar="KEY[=ACCOUNT]",
                        help="an account key the site accepts (account default %r)" % DEFAULT_ACCOUNT)
    parser.add_argument("--refuse", action="append", metavar="ACCOUNT", help="an account whose uploads get 403")
    parser.add_argument("--contract", default=os.path.join(HERE, "clients.json"),
                        help="client contract file to serve (default tools/site/clients.json)")
    parser.add_argument("--release-key", help="Ed25519 private key that signs release.json")
    parser.add_argument("--release-version", default="1.7.7", help="version in release.json")
    parser.add_argument("--assets", help="folder with darwin.zip, windows.zip, addon.zip (default DATA/assets)")
    parser.add_argument("--endpoint-path", default="/api/contrib/vellik", help="the upload endpoint's path")
    parser.add_argument("--link-ttl", type=float, default=600, help="seconds a link request lives")
    parser.add_argument("--quiet", action="store_true", help="no request log on standard error")
    args = parser.parse_args(argv)

    site = Site(args)
    Handler.site = site
    Handler.quiet = args.quiet
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    host, port = server.server_address[:2]
    print("http://%s:%d" % (host if ":" not in host else "[%s]" % host, port), flush=True)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
