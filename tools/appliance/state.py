"""What the appliance knows and remembers: the scriptable answers of the
write-server, its clients (which certificate belongs to which client), the
jobs, commands and mounted storages it tracks for each client, scripted
overrides (rules) and the log of every request it received."""

import base64
import copy
import itertools
import re
import time

from . import PRODUCT, VERSION

# The write-server's scriptable settings and their defaults. PATCH
# /control/state sets any of them; unknown keys are refused.
DEFAULTS = {
    "password": "test-repository-password",
    "schedule": None,  # a schedule object, or None
    "timezone": "UTC",
    "backupPaths": [],
    "backupExcludes": [],
    "repoPath": "/storage-1/client",  # /<storageId>/<repoName>; restic appends it to the base
    "storageId": "storage-1",
    # When set, the JSON answers to start job, end job, estimate and mount;
    # None means the appliance's own answer.
    "startAnswer": None,
    "endAnswer": None,
    "estimateAnswer": None,
    "mountAnswer": None,
    "renewDays": 90,
    # Renewal answers: "request" (a certificate for the request's key),
    # "other-key" (for a key of the appliance's) or "same-expiry" (ending when
    # the client's current certificate does); the CA sent with it:
    # "appliance", "none" (no caPem) or "foreign" (another CA).
    "renewCertificate": "request",
    "renewCa": "appliance",
    # Seconds every client certificate issued by enrolment and renewal is
    # valid for, from the moment it is issued; None: enrollDays/renewDays.
    "certLifetime": None,
    # Enrolment (enroll.py): what /api/identity says, the administrator's
    # credentials, the certificate its listener presents ("appliance",
    # "self-signed" or "expired"), the path it serves under, the days a
    # client certificate is valid, repoNs, devices (None: remote assistance
    # not offered), and when refusals turn into 429.
    "product": PRODUCT,
    "version": VERSION,
    "adminUsername": "admin",
    "adminPassword": "tavo-admin-password",
    "enrollCertificate": "appliance",
    "enrollPath": "/tavo",
    "enrollDays": 90,
    "repoNs": "tavo-test",
    "devices": None,
    # Keys that replace those of a successful enrolment answer (None: none),
    # so a test can bend one field of an answer whose certificate is real.
    "enrollAnswer": None,
    "enrollMaxFailuresPerAccount": 5,
    "enrollMaxFailuresPerAddress": 20,
    "enrollFailureWindow": 900,
}

# The settings that take one of a few words.
CHOICES = {
    "renewCertificate": ("request", "other-key", "same-expiry"),
    "renewCa": ("appliance", "none", "foreign"),
}


class ValidationError(Exception):
    """A request or control call the appliance refuses (400)."""


class Conflict(Exception):
    """A request that does not fit what the appliance tracks (409): a second
    end of a job, a storage mounted twice or released unmounted."""


class Rule:
    """A scripted answer that overrides the appliance's own for matching requests.

    Fields (JSON): method, path (exact) or pathRegex; then what to do:
      status, reason, body (text), json (any JSON value), contentType,
      headers ({name: value}), delay (seconds before answering), times
      (how many requests it answers; absent = all), and action:
        "respond"  (default) answer as described,
        "close"    close the connection without answering,
        "truncate" announce the whole body but send truncateAt bytes, then close,
        "stall"    announce the whole body, send truncateAt bytes, then go silent,
        "stream"   send bodySize bytes of fill (default "x") without holding them,
        "pass"     wait `delay` seconds, then let the appliance answer as usual.
    """

    ACTIONS = ("respond", "close", "truncate", "stall", "stream", "pass")
    KEYS = {"method", "path", "pathRegex", "status", "reason", "body", "json", "contentType",
            "headers", "delay", "times", "action", "truncateAt", "bodySize", "fill"}

    def __init__(self, rule_id, spec):
        unknown = set(spec) - self.KEYS
        if unknown:
            raise ValidationError(f"unknown rule keys: {sorted(unknown)}")
        self.id = rule_id
        self.spec = spec
        self.method = spec.get("method")
        self.path = spec.get("path")
        self.regex = re.compile(spec["pathRegex"]) if "pathRegex" in spec else None
        if self.path is None and self.regex is None:
            raise ValidationError("a rule needs path or pathRegex")
        self.action = spec.get("action", "respond")
        if self.action not in self.ACTIONS:
            raise ValidationError(f"unknown action {self.action!r}")
        if "body" in spec and "json" in spec:
            raise ValidationError("a rule has body or json, not both")
        self.times = spec.get("times")
        self.used = 0

    def matches(self, method, path):
        if self.method is not None and self.method.upper() != method.upper():
            return False
        if self.path is not None:
            return self.path == path
        return self.regex.fullmatch(path) is not None

    def body_bytes(self):
        import json

        if "json" in self.spec:
            return json.dumps(self.spec["json"]).encode()
        return self.spec.get("body", "").encode()

    def describe(self):
        return dict(self.spec, id=self.id, used=self.used)


class Clients:
    """Which client each certificate belongs to, by the certificate's serial
    (lower-case hex). Enrolment and /control/certificates make a new client;
    a renewal gives the same client a new certificate. A certificate of the
    CA that none of these made is a client of its own. Kept across
    /control/reset, like the repositories the clients own."""

    def __init__(self):
        self._of = {}
        self._ids = itertools.count(1)

    def new_id(self):
        return f"client-{next(self._ids)}"

    def register(self, serial, client_id):
        self._of[serial] = client_id

    def of(self, serial):
        """The client of a certificate serial; None without a certificate."""
        if serial is None:
            return None
        return self._of.get(serial) or f"cert-{serial}"


class State:
    def __init__(self):
        self.clients = Clients()
        self.reset()

    def reset(self):
        self.settings = copy.deepcopy(DEFAULTS)
        self.rules = []
        self.requests = []
        # Pending: {"id", "command", "params", "client"}; "client" is None
        # until a client fetches the command, or names the one it is for.
        self.commands = []
        self.command_results = []
        self.jobs = {}
        self.mounts = {}  # (client, storageId) -> {"client", "storageId", "by", "time"}
        self.left = False
        self.leaves = []  # {"client", "serial", "time"} of each /_tavo/leave
        self.enrollments = []  # enrolment attempts, without passwords (enroll.py)
        self.enroll_failures = []  # (monotonic time, username, address) of refusals
        self._ids = itertools.count(1)
        self._seq = itertools.count(1)

    def next_id(self, prefix):
        return f"{prefix}-{next(self._ids)}"

    # ---- settings ------------------------------------------------------------

    def patch(self, values):
        if not isinstance(values, dict):
            raise ValidationError("state must be a JSON object")
        unknown = set(values) - set(DEFAULTS)
        if unknown:
            raise ValidationError(f"unknown state keys: {sorted(unknown)}")
        for key, allowed in CHOICES.items():
            if key in values and values[key] not in allowed:
                raise ValidationError(f"{key} must be one of {list(allowed)}")
        lifetime = values.get("certLifetime")
        if lifetime is not None and (isinstance(lifetime, bool) or not isinstance(lifetime, (int, float))
                                     or lifetime <= 0):
            raise ValidationError("certLifetime must be a positive number of seconds or null")
        self.settings.update(copy.deepcopy(values))

    def __getitem__(self, key):
        return self.settings[key]

    # ---- rules ---------------------------------------------------------------

    def add_rule(self, spec):
        if not isinstance(spec, dict):
            raise ValidationError("a rule must be a JSON object")
        rule = Rule(self.next_id("rule"), spec)
        self.rules.append(rule)
        return rule

    def take_rule(self, method, path):
        """The first rule that matches, counting the use; exhausted rules go."""
        for rule in self.rules:
            if rule.matches(method, path):
                rule.used += 1
                if rule.times is not None and rule.used >= rule.times:
                    self.rules.remove(rule)
                return rule
        return None

    # ---- the request log -----------------------------------------------------

    def record(self, listener, request, body, client_serial):
        entry = {
            "seq": next(self._seq),
            "time": time.time(),
            "listener": listener,
            "method": request.method,
            "path": request.path_qs,
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "bodyBase64": base64.b64encode(body).decode(),
            "body": _text_or_none(body),
            "clientSerial": client_serial,
            "peer": _peer(request),
        }
        self.requests.append(entry)
        return entry

    def requests_since(self, seq):
        return [r for r in self.requests if r["seq"] > seq]

    # ---- commands and jobs -----------------------------------------------------

    def queue_command(self, spec):
        if not isinstance(spec, dict) or not isinstance(spec.get("command"), str):
            raise ValidationError("a command needs a text \"command\"")
        unknown = set(spec) - {"id", "command", "params", "clientId"}
        if unknown:
            raise ValidationError(f"unknown command keys: {sorted(unknown)}")
        params = spec.get("params", {})
        if not isinstance(params, dict):
            raise ValidationError("\"params\" must be an object")
        client = spec.get("clientId")
        if client is not None and not isinstance(client, str):
            raise ValidationError("\"clientId\" must be a text")
        cmd = {"id": spec.get("id") or self.next_id("cmd"), "command": spec["command"],
               "params": params, "client": client}
        self.commands.append(cmd)
        return cmd

    def commands_for(self, client):
        """The pending commands a client gets: its own, and those for no client
        yet, which become its own."""
        mine = []
        for cmd in self.commands:
            if cmd["client"] is None:
                cmd["client"] = client
            if cmd["client"] == client:
                mine.append(cmd)
        return mine

    # ---- mounted storages --------------------------------------------------------

    def mount(self, client, storage_id, by):
        """Marks a storage mounted for a client; a storage it has not released
        is refused (the caller answers 409)."""
        key = (client, storage_id)
        if key in self.mounts:
            raise Conflict(f"storage {storage_id!r} is still mounted for this client: "
                           "it was never released")
        self.mounts[key] = {"client": client, "storageId": storage_id, "by": by, "time": time.time()}

    def release(self, client, storage_id):
        if self.mounts.pop((client, storage_id), None) is None:
            raise Conflict(f"storage {storage_id!r} is not mounted for this client")


def _text_or_none(body):
    try:
        return body.decode("utf-8")
    except UnicodeDecodeError:
        return None


def _peer(request):
    peer = request.transport.get_extra_info("peername") if request.transport else None
    if not peer:
        return None
    host, port = peer[0], peer[1]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
