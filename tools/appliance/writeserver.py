"""The write-server API under /_tavo/, served with mutual TLS.

Each handler checks what the agent sent as the real server would: its
User-Agent, the method and Content-Type, the exact set of body keys, their
types and their order (the agent encodes its bodies as maps, so their keys
come in lexical order; the job statistics are a record and keep its order),
and what the values may be: a job ends once, "ok" or "error"; a command ends
"done" with a result object and no message, or "error" with a message and no
result. Requests that break the agent's contract are refused with 400, so
that a faulty client fails its tests instead of passing by luck.

Everything is tied to the client whose certificate asked for it: a job, its
keepalives and its end; a command, once that client has fetched it; a
mounted storage, until that client releases it (mounting it again first is
refused with 409, and GET /control/mounts shows what is still mounted); a
renewal, which must be for the client's own name and gives the same client
its new certificate; and a repository (restrepo.py). Another client neither
sees nor changes them."""

import json
import re
import time

from aiohttp import web

from . import pki
from .state import Conflict, ValidationError

PREFIX = "/_tavo"

# "tavo-agent/<version> (<os>/<arch>[; restic <version>])".
USER_AGENT = re.compile(
    r"tavo-agent/[^\s()]+ \((?:windows|linux)/(?:amd64|arm64)(?:; restic [^\s;()]+)?\)")

# The job statistics, in their record's order, and their types; "hooks"
# follows only when hooks ran.
STATS = (("files_new", int), ("files_changed", int), ("bytes_added", int),
         ("snapshot_id", str), ("duration", float))

# What each command's "done" result holds, keys in lexical order.
RESULTS = {
    "listdir": (("dirs", list), ("path", str)),
    "estimate": (("bytes", int), ("filesNew", int)),
    "restore": (("restored", bool),),
    "run-now": (("ran", bool),),
}


def _error(status, text):
    return web.json_response({"error": text}, status=status)


def _is(value, kind):
    """isinstance as JSON sees it: a boolean is no number, an integer is a
    number, and None stands for any value."""
    if kind is None:
        return True
    if isinstance(value, bool):
        return kind is bool
    if kind is float:
        return isinstance(value, (int, float))
    return isinstance(value, kind)


def _unique_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValidationError(f"duplicate keys in {keys}")
    return dict(pairs)


async def _json_body(request, required, optional=()):
    """The request's JSON object, which must hold every key of `required`
    (name -> type or None for any value), nothing outside `optional`, and
    its keys in lexical order, as an encoded map has them."""
    if request.content_type != "application/json":
        raise ValidationError(f"Content-Type must be application/json, got {request.content_type!r}")
    raw = await request.read()
    try:
        body = json.loads(raw, object_pairs_hook=_unique_keys)
    except ValueError as e:
        raise ValidationError(f"body is not JSON: {e}") from None
    if not isinstance(body, dict):
        raise ValidationError("body must be a JSON object")
    allowed = dict(required, **dict(optional))
    for key in body:
        if key not in allowed:
            raise ValidationError(f"unexpected key {key!r}")
    for key in required:
        if key not in body:
            raise ValidationError(f"missing key {key!r}")
    for key, kind in allowed.items():
        if key in body and not _is(body[key], kind):
            raise ValidationError(f"key {key!r} has the wrong type")
    if list(body) != sorted(body):
        raise ValidationError(f"keys {list(body)} are not in lexical order")
    return body


async def _no_body(request):
    if await request.read():
        raise ValidationError("this request takes no body")
    if "Content-Type" in request.headers:
        raise ValidationError("a request without a body has no Content-Type")


def _nonempty_if_present(body, *keys):
    for key in keys:
        if key in body and body[key] == "":
            raise ValidationError(f"{key!r} is sent only when it is not empty")


def _record(value, fields, what):
    """`value` must be an object with exactly these keys, in this order, of these types."""
    if not isinstance(value, dict):
        raise ValidationError(f"{what} must be an object")
    names = [name for name, _ in fields]
    if list(value) != names:
        raise ValidationError(f"{what} must have the keys {names} in this order, not {list(value)}")
    for name, kind in fields:
        if not _is(value[name], kind):
            raise ValidationError(f"{what}: {name!r} has the wrong type")


def _check_stats(stats):
    fields = STATS + (("hooks", list),) if isinstance(stats, dict) and "hooks" in stats else STATS
    _record(stats, fields, "stats")


def _check_result(command, result):
    fields = RESULTS.get(command)
    if fields is None:
        raise ValidationError(f"command {command!r} is unknown to the agent: it cannot be done")
    _record(result, fields, f"the result of {command!r}")
    if command == "listdir" and not all(isinstance(d, str) for d in result["dirs"]):
        raise ValidationError("the result of 'listdir': 'dirs' must be texts")
    if command == "restore" and result["restored"] is not True:
        raise ValidationError("the result of 'restore' says restored: true")
    if command == "run-now" and result["ran"] is not True:
        raise ValidationError("the result of 'run-now' says ran: true")


class WriteServer:
    def __init__(self, state, pki_, repos=None):
        self.state = state
        self.pki = pki_
        self.repos = repos  # makes the repositories that the default answers name

    def routes(self):
        p = PREFIX
        routes = [
            ("GET", "/password", self.password),
            ("GET", "/schedule", self.schedule),
            ("GET", "/commands", self.commands),
            ("POST", "/commands/{id}/result", self.command_result),
            ("POST", "/jobs", self.start_job),
            ("POST", "/jobs/{id}/keepalive", self.keepalive),
            ("POST", "/jobs/{id}/end", self.end_job),
            ("POST", "/estimate", self.estimate),
            ("POST", "/mount", self.mount),
            ("POST", "/release", self.release),
            ("POST", "/renew", self.renew),
            ("POST", "/leave", self.leave),
        ]
        return [web.route(method, p + path, self._checked(handler)) for method, path, handler in routes]

    def _checked(self, handler):
        """The handler, behind the checks every endpoint shares."""

        async def checked(request):
            agent = request.headers.get("User-Agent", "")
            if not USER_AGENT.fullmatch(agent):
                raise ValidationError(f"User-Agent {agent!r} is not the agent's")
            try:
                return await handler(request)
            except Conflict as e:
                return _error(409, str(e))

        return checked

    def _client(self, request):
        cert = pki.peer_certificate(request)
        return self.state.clients.of(format(cert.serial_number, "x") if cert else None)

    async def password(self, request):
        await _no_body(request)
        return web.Response(text=self.state["password"], content_type="text/plain")

    async def schedule(self, request):
        await _no_body(request)
        s = self.state
        return web.json_response({
            "schedule": s["schedule"],
            "timezone": s["timezone"],
            "backupPaths": s["backupPaths"],
            "backupExcludes": s["backupExcludes"],
        })

    async def commands(self, request):
        await _no_body(request)
        mine = self.state.commands_for(self._client(request))
        return web.json_response({"commands": [
            {"id": c["id"], "command": c["command"], "params": c["params"]} for c in mine]})

    async def command_result(self, request):
        body = await _json_body(request, {"error": str, "result": None, "status": str})
        cid = request.match_info["id"]
        client = self._client(request)
        pending = [c for c in self.state.commands if c["id"] == cid and c["client"] == client]
        if not pending:
            return _error(404, f"unknown command {cid}")
        status = body["status"]
        if status == "done":
            if body["error"] != "":
                raise ValidationError('a "done" command has no error text')
            _check_result(pending[0]["command"], body["result"])
        elif status == "error":
            if body["result"] is not None:
                raise ValidationError('an "error" command has no result')
            if body["error"] == "":
                raise ValidationError('an "error" command says what went wrong')
        else:
            raise ValidationError(f'status {status!r}: a command ends "done" or "error"')
        self.state.commands.remove(pending[0])
        self.state.command_results.append(
            dict(body, id=cid, command=pending[0]["command"], client=client))
        return web.json_response({})

    async def start_job(self, request):
        body = await _json_body(request, {"kind": str}, {"cycleDate": str, "storageId": str})
        _nonempty_if_present(body, "storageId", "cycleDate")
        if not body["kind"]:
            raise ValidationError("'kind' is empty")
        client = self._client(request)
        answer = self.state["startAnswer"]
        if answer is None:
            self._name_repository(client)
            answer = {"jobId": self.state.next_id("job"), "repoPath": self.state["repoPath"],
                      "waiting": False, "reason": "", "closed": False}
        job_id = answer.get("jobId") if isinstance(answer, dict) else None
        if job_id:
            self.state.jobs[job_id] = {
                "id": job_id, "client": client, "kind": body["kind"],
                "storageId": body.get("storageId", ""), "cycleDate": body.get("cycleDate", ""),
                "keepalives": 0, "abort": False, "end": None,
            }
        return web.json_response(answer)

    def _name_repository(self, client):
        if self.repos is not None:
            self.repos.promise(self.state["repoPath"], self.state["password"], client)

    def _job(self, request):
        """The job of the path, when it is this client's."""
        job = self.state.jobs.get(request.match_info["id"])
        return job if job is not None and job["client"] == self._client(request) else None

    async def keepalive(self, request):
        await _json_body(request, {})  # exactly the empty object
        job = self._job(request)
        if job is None or job["end"] is not None:
            return _error(404, "unknown job")
        job["keepalives"] += 1
        return web.json_response({"abort": job["abort"]})

    async def end_job(self, request):
        body = await _json_body(request, {"error": str, "stats": None, "status": str})
        job = self._job(request)
        if job is None:
            return _error(404, "unknown job")
        if job["end"] is not None:
            raise Conflict(f"job {job['id']} has ended already")
        status = body["status"]
        if status == "ok":
            if body["error"] != "":
                raise ValidationError('an "ok" job has no error text')
        elif status == "error":
            if body["error"] == "":
                raise ValidationError('an "error" job says what went wrong')
        else:
            raise ValidationError(f'status {status!r}: a job ends "ok" or "error"')
        _check_stats(body["stats"])
        job["end"] = body
        answer = self.state["endAnswer"]
        return web.json_response(answer if answer is not None else {"final": True, "retryAfterMinutes": 0})

    async def estimate(self, request):
        body = await _json_body(request, {"kind": str}, {"storageId": str})
        _nonempty_if_present(body, "storageId")
        client = self._client(request)
        answer = self.state["estimateAnswer"]
        if answer is None:
            self._name_repository(client)
            answer = {"repoPath": self.state["repoPath"],
                      "storageId": body.get("storageId") or self.state["storageId"],
                      "waiting": False, "reason": ""}
        # A storage that does not wait is mounted until the client releases it.
        if isinstance(answer, dict) and not answer.get("waiting"):
            self.state.mount(client, str(answer.get("storageId", "")), "estimate")
        return web.json_response(answer)

    async def mount(self, request):
        body = await _json_body(request, {"storageId": str})
        answer = self.state["mountAnswer"]
        if answer is None:
            answer = {"waiting": False}
        if isinstance(answer, dict) and not answer.get("waiting"):
            self.state.mount(self._client(request), body["storageId"], "mount")
        return web.json_response(answer)

    async def release(self, request):
        body = await _json_body(request, {"storageId": str})
        self.state.release(self._client(request), body["storageId"])
        return web.json_response({})

    async def renew(self, request):
        body = await _json_body(request, {"csrPem": str})
        current = pki.peer_certificate(request)
        name = pki.common_name(current.subject) if current else ""
        try:
            csr = self.pki.read_request(body["csrPem"], expect_cn=name)
        except pki.ForeignName as e:
            return _error(403, str(e))
        except ValueError as e:
            raise ValidationError(str(e)) from None
        # The scripted answers (state.py): a certificate for the request's
        # key, for a key of the appliance's, or one that ends with the
        # client's current certificate; the appliance's CA, none, or another.
        s = self.state
        key = csr.public_key()
        if s["renewCertificate"] == "other-key":
            key = pki.new_key("rsa").public_key()
        not_after = None
        if s["renewCertificate"] == "same-expiry" and current is not None:
            not_after = current.not_valid_after
        cert = self.pki.sign_client(name, key, days=s["renewDays"], seconds=s["certLifetime"],
                                    not_after=not_after)
        self.state.clients.register(format(cert.serial_number, "x"), self._client(request))
        answer = {"certPem": pki.cert_pem(cert)}
        if s["renewCa"] != "none":
            answer["caPem"] = (self.pki.foreign if s["renewCa"] == "foreign" else self.pki.ca).pem
        answer["notAfter"] = pki.rfc3339(cert.not_valid_after)
        return web.json_response(answer)

    async def leave(self, request):
        await _json_body(request, {})
        cert = pki.peer_certificate(request)
        self.state.left = True
        self.state.leaves.append({
            "client": self._client(request),
            "serial": format(cert.serial_number, "x") if cert else None,
            "time": time.time(),
        })
        return web.json_response({})
