"""The enrolment endpoints, served before a machine has a client certificate:

  GET  <enrollPath>/api/identity   {"product", "version"}
  POST <enrollPath>/api/enroll     the administrator's credentials and a
                                   certificate request -> a client identity

They listen on their own port with server TLS only (no client certificate),
and on a plain-HTTP port that plays a misconfigured appliance. The TLS
listener presents the certificate that the setting "enrollCertificate" names
at the moment of each handshake, so that tests can show one certificate to
the identity request and another to the enrolment.

What the agent sends is checked: exactly the six keys in their order and
types, backupPaths null rather than empty, a certificate request whose
signature verifies and which names a common name. Credentials come from the
settings; too many refusals for one account or from one address within the
window are answered 429. Every attempt is kept for the control API with the
password reduced to two facts: whether one was sent and whether it matched.
The request log gets the body with the password's value replaced."""

import datetime
import hmac
import ipaddress
import json
import os
import ssl
import time

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from . import pki

# The body's keys, in the order the agent writes them.
ENROLL_KEYS = ("allowedIp", "backupPaths", "csrPem", "hostname", "password", "username")

# What replaces the password's value in the request log.
REDACTED = "(redacted)"

CERTIFICATES = ("appliance", "self-signed", "expired")


def _refuse(status, text):
    return web.json_response({"ok": False, "error": text}, status=status)


class BadRequest(Exception):
    """A body that breaks the agent's side of the conversation (400)."""


# ---- the request log without the password -------------------------------------


def redact_password(body):
    """The body as the request log keeps it: every top-level "password" value
    (any letter case, as a lenient decoder would read it) becomes REDACTED and
    every other byte stays. A body that is not one JSON object is withheld."""
    if not body:
        return body
    withheld = f"(body withheld: not a JSON object, {len(body)} bytes)".encode()
    try:
        text = body.decode("utf-8")
        spans = _password_spans(text)
    except (UnicodeDecodeError, ValueError, IndexError):
        return withheld
    out, last = [], 0
    for start, end in spans:
        out.append(text[last:start])
        out.append(json.dumps(REDACTED))
        last = end
    out.append(text[last:])
    return "".join(out).encode()


def _password_spans(text):
    """Where the values of top-level password keys lie; ValueError or
    IndexError when the text is not one JSON object."""
    decoder = json.JSONDecoder()
    ws = " \t\n\r"

    def skip(i):
        while i < len(text) and text[i] in ws:
            i += 1
        return i

    spans = []
    i = skip(0)
    if text[i] != "{":
        raise ValueError("not an object")
    i = skip(i + 1)
    if text[i] == "}":
        i += 1
    else:
        while True:
            if text[i] != '"':
                raise ValueError("key expected")
            key, i = json.decoder.scanstring(text, i + 1)
            i = skip(i)
            if text[i] != ":":
                raise ValueError("colon expected")
            i = skip(i + 1)
            _, end = decoder.raw_decode(text, i)
            if key.lower() == "password":
                spans.append((i, end))
            i = skip(end)
            if text[i] == ",":
                i = skip(i + 1)
                continue
            if text[i] == "}":
                i += 1
                break
            raise ValueError("comma or brace expected")
    if skip(i) != len(text):
        raise ValueError("text after the object")
    return spans


# ---- the listener's certificates ------------------------------------------------


def _write(path, text, mode):
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def _server_extensions():
    san = x509.SubjectAlternativeName(
        [x509.DNSName(n) for n in pki.SERVER_NAMES]
        + [x509.IPAddress(ipaddress.ip_address(a)) for a in pki.SERVER_IPS]
    )
    return [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
        (san, False),
    ]


def _self_signed(key, now):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tavo Self-Signed Appliance")])
    builder = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=825))
    )
    for ext, critical in _server_extensions():
        builder = builder.add_extension(ext, critical=critical)
    return builder.sign(key, hashes.SHA256())


class Certificates:
    """The server certificates the enrolment listener can present: the
    appliance's own (from its CA), a self-signed one and one from the CA that
    expired yesterday. Made on first start, kept in the PKI folder."""

    def __init__(self, pki_):
        self.pki = pki_
        self.paths = {"appliance": (pki_.server_cert_path, pki_.server_key_path)}
        for name in ("self-signed", "expired"):
            crt, key = pki_.path(f"enroll-{name}.crt"), pki_.path(f"enroll-{name}.key")
            if not (os.path.exists(crt) and os.path.exists(key)):
                self._make(name, crt, key)
            self.paths[name] = (crt, key)
        self.contexts = {name: self._context(*paths) for name, paths in self.paths.items()}

    def _make(self, name, crt_path, key_path):
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc)
        if name == "self-signed":
            cert = _self_signed(key, now)
        else:
            cert = self.pki.ca.sign(
                x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tavo Expired Appliance")]),
                key.public_key(),
                now - datetime.timedelta(days=30),
                now - datetime.timedelta(days=1),
                _server_extensions(),
            )
        _write(key_path, pki.key_pem(key), 0o600)
        _write(crt_path, pki.cert_pem(cert), 0o644)

    @staticmethod
    def _context(crt, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(crt, key)
        return ctx

    def fingerprint(self, name):
        with open(self.paths[name][0], "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        return cert.fingerprint(hashes.SHA256()).hex()

    def describe(self):
        return {name: {"path": self.paths[name][0], "fingerprint": self.fingerprint(name)}
                for name in CERTIFICATES}

    def tls(self, choose):
        """Server TLS whose certificate is the one `choose()` names at each
        handshake (the callback runs whether or not the client sends a name)."""
        base = self._context(*self.paths["appliance"])

        def pick(ssl_object, _server_name, _ctx):
            ctx = self.contexts.get(choose())
            if ctx is None:
                return ssl.ALERT_DESCRIPTION_INTERNAL_ERROR
            ssl_object.context = ctx
            return None

        base.sni_callback = pick
        return base


# ---- the endpoints ------------------------------------------------------------


def _read_request(raw):
    """The body's fields and their key order; BadRequest when it breaks the
    contract."""
    pairs = []  # each object's pairs as written, innermost first
    try:
        body = json.loads(raw, object_pairs_hook=lambda p: pairs.append(p) or dict(p))
    except ValueError as e:
        raise BadRequest(f"body is not JSON: {e}") from None
    if not isinstance(body, dict):
        raise BadRequest("body must be a JSON object")
    keys = [k for k, _ in pairs[-1]]
    if tuple(keys) != ENROLL_KEYS:
        raise BadRequest(f"body keys must be {list(ENROLL_KEYS)} in this order, got {keys}")
    for key in ENROLL_KEYS:
        if key != "backupPaths" and not isinstance(body[key], str):
            raise BadRequest(f"key {key!r} must be a text")
    paths = body["backupPaths"]
    if paths is not None:
        if not isinstance(paths, list) or not all(isinstance(p, str) for p in paths):
            raise BadRequest("backupPaths must be a list of texts or null")
        if not paths:
            raise BadRequest("an empty backupPaths is sent as null")
    return body, keys


def _read_csr(pem):
    """The request's facts; BadRequest when it is not a valid, signed request
    that names a common name."""
    try:
        csr = x509.load_pem_x509_csr(pem.encode())
    except Exception as e:  # the library raises several kinds
        raise BadRequest(f"unreadable certificate request: {e}") from None
    if not csr.is_signature_valid:
        raise BadRequest("certificate request signature is invalid")
    cns = csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    if not cns or not cns[0].value:
        raise BadRequest("certificate request has no common name")
    key = csr.public_key()
    facts = {
        "commonName": cns[0].value,
        "subject": [[a.oid.dotted_string, a.value] for a in csr.subject],
        "extensions": [e.oid.dotted_string for e in csr.extensions],
        "attributes": len(list(csr.attributes)),
        "keyType": "rsa" if isinstance(key, rsa.RSAPublicKey) else type(key).__name__,
        "keySize": getattr(key, "key_size", 0),
        "signatureHash": csr.signature_hash_algorithm.name if csr.signature_hash_algorithm else "",
    }
    return csr, facts


def _scripted_answer(answer, replacements):
    """The successful answer with the keys the setting "enrollAnswer" gives
    replaced or added (a null value is sent as null)."""
    if replacements is None:
        return answer
    if not isinstance(replacements, dict):
        raise ValueError("enrollAnswer must be an object or null")
    return dict(answer, **replacements)


class Enrolment:
    def __init__(self, state, pki_, write_base):
        self.state = state
        self.pki = pki_
        self.write_base = write_base  # a callable: the write-server's base URL
        self.certificates = Certificates(pki_)

    def tls(self):
        return self.certificates.tls(lambda: self.state["enrollCertificate"])

    def routes(self):
        # Any path is taken here and held against enrollPath in the handler, so
        # that the setting can change while the appliance runs.
        return [
            web.get(r"/{prefix:(?:.*/)?}api/identity", self.identity),
            web.post(r"/{prefix:(?:.*/)?}api/enroll", self.enroll),
        ]

    def control_routes(self):
        return [web.get("/control/enrollments", self.get_enrollments)]

    def _on_path(self, request, endpoint):
        return request.path == self.state["enrollPath"].rstrip("/") + endpoint

    async def identity(self, request):
        if not self._on_path(request, "/api/identity"):
            raise web.HTTPNotFound()
        if await request.read():
            return web.json_response({"error": "this request takes no body"}, status=400)
        return web.json_response({"product": self.state["product"], "version": self.state["version"]})

    async def get_enrollments(self, request):
        return web.json_response(self.state.enrollments)

    # ---- /api/enroll -----------------------------------------------------------

    async def enroll(self, request):
        if not self._on_path(request, "/api/enroll"):
            raise web.HTTPNotFound()
        attempt = {"peer": request.remote, "contentType": request.headers.get("Content-Type")}
        self.state.enrollments.append(attempt)
        status, answer = self._enroll(attempt, request.remote, await request.read(),
                                      request.content_type)
        attempt["status"] = status
        if not answer.get("ok"):
            attempt["error"] = answer.get("error")
        return web.json_response(answer, status=status)

    def _enroll(self, attempt, address, raw, content_type):
        try:
            if content_type != "application/json":
                raise BadRequest(f"Content-Type must be application/json, got {content_type!r}")
            body, attempt["keys"] = _read_request(raw)
        except BadRequest as e:
            attempt["outcome"] = "invalid"
            return 400, {"ok": False, "error": str(e)}

        s = self.state
        user, password = body["username"], body["password"]
        matched = hmac.compare_digest(user.encode(), s["adminUsername"].encode()) and \
            hmac.compare_digest(password.encode(), s["adminPassword"].encode())
        attempt.update({
            "username": user,
            "passwordPresent": password != "",
            "passwordMatched": matched,
            "hostname": body["hostname"],
            "allowedIp": body["allowedIp"],
            "backupPaths": body["backupPaths"],
        })

        if self._throttled(user, address):
            attempt["outcome"] = "throttled"
            return 429, {"ok": False, "error": "too many failed attempts"}
        if not matched:
            s.enroll_failures.append((time.monotonic(), user, address))
            attempt["outcome"] = "refused"
            return 401, {"ok": False, "error": "invalid username or password"}
        try:
            csr, attempt["csr"] = _read_csr(body["csrPem"])
        except BadRequest as e:
            attempt["outcome"] = "invalid"
            return 400, {"ok": False, "error": str(e)}

        cert = self.pki.sign_client(attempt["csr"]["commonName"], csr.public_key(),
                                    days=s["enrollDays"], seconds=s["certLifetime"])
        client_id = s.clients.new_id()
        s.clients.register(format(cert.serial_number, "x"), client_id)
        attempt.update({"outcome": "enrolled", "clientId": client_id,
                        "serial": format(cert.serial_number, "x")})
        answer = {
            "ok": True,
            "clientId": client_id,
            "certPem": pki.cert_pem(cert),
            "caPem": self.pki.ca.pem,
            "repoUrl": "rest:" + self.write_base() + "/",
            "repoNs": s["repoNs"],
        }
        if s["devices"] is not None:
            answer["devices"] = s["devices"]
        return 200, _scripted_answer(answer, s["enrollAnswer"])

    def _throttled(self, user, address):
        s = self.state
        since = time.monotonic() - float(s["enrollFailureWindow"])
        recent = [f for f in s.enroll_failures if f[0] >= since]
        s.enroll_failures[:] = recent
        by_account = sum(1 for _, u, _a in recent if u == user)
        by_address = sum(1 for _, _u, a in recent if a == address)
        return (by_account >= int(s["enrollMaxFailuresPerAccount"])
                or by_address >= int(s["enrollMaxFailuresPerAddress"]))
