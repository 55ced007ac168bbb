"""The write-server API under /_tavo/, served with mutual TLS.

Each handler checks what the agent sent (method, Content-Type, the exact
set of body keys and their types) and answers from the scriptable state.
Bodies that break the agent's contract are refused with 400, so that a
faulty client fails its tests instead of passing by luck."""

import json

from aiohttp import web

from . import pki
from .state import ValidationError

PREFIX = "/_tavo"


def _error(status, text):
    return web.json_response({"error": text}, status=status)


async def _json_body(request, required, optional=()):
    """The request's JSON object, which must hold every key of `required`
    (name -> type or None for any value) and nothing outside `optional`."""
    if request.content_type != "application/json":
        raise ValidationError(f"Content-Type must be application/json, got {request.content_type!r}")
    raw = await request.read()
    try:
        body = json.loads(raw)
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
        if key in body and kind is not None and not isinstance(body[key], kind):
            raise ValidationError(f"key {key!r} has the wrong type")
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


class WriteServer:
    def __init__(self, state, pki_, repos=None):
        self.state = state
        self.pki = pki_
        self.repos = repos  # makes the repositories that the default answers name

    def routes(self):
        p = PREFIX
        return [
            web.get(p + "/password", self.password),
            web.get(p + "/schedule", self.schedule),
            web.get(p + "/commands", self.commands),
            web.post(p + "/commands/{id}/result", self.command_result),
            web.post(p + "/jobs", self.start_job),
            web.post(p + "/jobs/{id}/keepalive", self.keepalive),
            web.post(p + "/jobs/{id}/end", self.end_job),
            web.post(p + "/estimate", self.estimate),
            web.post(p + "/mount", self.mount),
            web.post(p + "/release", self.release),
            web.post(p + "/renew", self.renew),
            web.post(p + "/leave", self.leave),
        ]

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
        return web.json_response({"commands": self.state.commands})

    async def command_result(self, request):
        body = await _json_body(request, {"status": str, "result": None, "error": str})
        cid = request.match_info["id"]
        pending = [c for c in self.state.commands if c["id"] == cid]
        if not pending:
            return _error(404, f"unknown command {cid}")
        self.state.commands.remove(pending[0])
        self.state.command_results.append(dict(body, id=cid, command=pending[0]["command"]))
        return web.json_response({})

    async def start_job(self, request):
        body = await _json_body(request, {"kind": str}, {"storageId": str, "cycleDate": str})
        _nonempty_if_present(body, "storageId", "cycleDate")
        if not body["kind"]:
            raise ValidationError("'kind' is empty")
        answer = self.state["startAnswer"]
        if answer is None:
            self._name_repository()
            answer = {"jobId": self.state.next_id("job"), "repoPath": self.state["repoPath"],
                      "waiting": False, "reason": "", "closed": False}
        job_id = answer.get("jobId") if isinstance(answer, dict) else None
        if job_id:
            self.state.jobs[job_id] = {
                "id": job_id, "kind": body["kind"], "storageId": body.get("storageId", ""),
                "cycleDate": body.get("cycleDate", ""), "keepalives": 0, "abort": False,
                "end": None,
            }
        return web.json_response(answer)

    def _name_repository(self):
        if self.repos is not None:
            self.repos.promise(self.state["repoPath"], self.state["password"])

    def _job(self, request):
        return self.state.jobs.get(request.match_info["id"])

    async def keepalive(self, request):
        await _json_body(request, {})  # exactly the empty object
        job = self._job(request)
        if job is None or job["end"] is not None:
            return _error(404, "unknown job")
        job["keepalives"] += 1
        return web.json_response({"abort": job["abort"]})

    async def end_job(self, request):
        body = await _json_body(request, {"status": str, "stats": None, "error": str})
        job = self._job(request)
        if job is None:
            return _error(404, "unknown job")
        job["end"] = body
        answer = self.state["endAnswer"]
        return web.json_response(answer if answer is not None else {"final": True, "retryAfterMinutes": 0})

    async def estimate(self, request):
        body = await _json_body(request, {"kind": str}, {"storageId": str})
        _nonempty_if_present(body, "storageId")
        answer = self.state["estimateAnswer"]
        if answer is None:
            self._name_repository()
            answer = {"repoPath": self.state["repoPath"],
                      "storageId": body.get("storageId") or self.state["storageId"],
                      "waiting": False, "reason": ""}
        return web.json_response(answer)

    async def mount(self, request):
        await _json_body(request, {"storageId": str})
        answer = self.state["mountAnswer"]
        return web.json_response(answer if answer is not None else {"waiting": False})

    async def release(self, request):
        await _json_body(request, {"storageId": str})
        return web.json_response({})

    async def renew(self, request):
        body = await _json_body(request, {"csrPem": str})
        try:
            cert = self.pki.sign_request(body["csrPem"], days=self.state["renewDays"])
        except ValueError as e:
            raise ValidationError(str(e)) from None
        return web.json_response({
            "certPem": pki.cert_pem(cert),
            "caPem": self.pki.ca.pem,
            "notAfter": pki.rfc3339(cert.not_valid_after),
        })

    async def leave(self, request):
        await _json_body(request, {})
        self.state.left = True
        return web.json_response({})
