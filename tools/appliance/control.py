"""The control API: plain HTTP on loopback, for tests and demos only.

  GET    /control/info                 ports, URLs and certificate paths
  GET    /control/state                the scriptable settings
  PATCH  /control/state                set some of them
  POST   /control/reset                settings, rules, log, jobs and commands back to the start
  POST   /control/rules                add a scripted answer (see state.Rule); returns it with its id
  GET    /control/rules                the rules still in force
  DELETE /control/rules                remove every rule
  GET    /control/requests?since=N     the requests received after sequence number N
  DELETE /control/requests             forget them
  POST   /control/commands             queue a command {"command", "params", "id"?, "clientId"?}
  GET    /control/commands             {"pending": [...], "results": [...]}
  GET    /control/jobs                 the jobs the write-server knows
  POST   /control/jobs/{id}/abort      the job's next keepalive answers abort
  GET    /control/mounts               the storages mounted and not yet released
  GET    /control/leaves               the clients that left (/_tavo/leave), oldest first
  POST   /control/certificates         issue a client certificate:
         {"commonName", "days"?, "keyType"? "rsa"|"ec", "issuer"? "appliance"|"foreign",
          "clientId"? (a new client by default)}
         -> {"certPem", "keyPem", "serial", "notAfter", "clientId"}

Every call needs the header "Authorization: Bearer <controlToken>" with the
token of appliance.json (server.py).
"""

import json

from aiohttp import web

from . import pki
from .state import ValidationError


async def _body(request):
    raw = await request.read()
    if not raw:
        return {}
    try:
        return json.loads(raw)
    except ValueError as e:
        raise ValidationError(f"body is not JSON: {e}") from None


class Control:
    def __init__(self, appliance):
        self.appliance = appliance
        self.state = appliance.state

    def routes(self):
        c = "/control"
        return [
            web.get(c + "/info", self.info),
            web.get(c + "/state", self.get_state),
            web.patch(c + "/state", self.patch_state),
            web.post(c + "/reset", self.reset),
            web.post(c + "/rules", self.add_rule),
            web.get(c + "/rules", self.get_rules),
            web.delete(c + "/rules", self.clear_rules),
            web.get(c + "/requests", self.get_requests),
            web.delete(c + "/requests", self.clear_requests),
            web.post(c + "/commands", self.add_command),
            web.get(c + "/commands", self.get_commands),
            web.get(c + "/jobs", self.get_jobs),
            web.post(c + "/jobs/{id}/abort", self.abort_job),
            web.get(c + "/mounts", self.get_mounts),
            web.get(c + "/leaves", self.get_leaves),
            web.post(c + "/certificates", self.issue),
        ]

    async def info(self, request):
        return web.json_response(self.appliance.info())

    async def get_state(self, request):
        return web.json_response(dict(self.state.settings, left=self.state.left))

    async def patch_state(self, request):
        self.state.patch(await _body(request))
        return web.json_response(self.state.settings)

    async def reset(self, request):
        self.state.reset()
        return web.json_response({})

    async def add_rule(self, request):
        rule = self.state.add_rule(await _body(request))
        return web.json_response(rule.describe())

    async def get_rules(self, request):
        return web.json_response([r.describe() for r in self.state.rules])

    async def clear_rules(self, request):
        self.state.rules.clear()
        return web.json_response({})

    async def get_requests(self, request):
        try:
            since = int(request.query.get("since", "0"))
        except ValueError:
            raise ValidationError("since must be a number") from None
        return web.json_response(self.state.requests_since(since))

    async def clear_requests(self, request):
        self.state.requests.clear()
        return web.json_response({})

    async def add_command(self, request):
        return web.json_response(self.state.queue_command(await _body(request)))

    async def get_commands(self, request):
        return web.json_response({"pending": self.state.commands, "results": self.state.command_results})

    async def get_jobs(self, request):
        return web.json_response(list(self.state.jobs.values()))

    async def abort_job(self, request):
        job = self.state.jobs.get(request.match_info["id"])
        if job is None:
            return web.json_response({"error": "unknown job"}, status=404)
        job["abort"] = True
        return web.json_response(job)

    async def get_mounts(self, request):
        return web.json_response(list(self.state.mounts.values()))

    async def get_leaves(self, request):
        return web.json_response(self.state.leaves)

    async def issue(self, request):
        body = await _body(request)
        cn = body.get("commonName")
        if not isinstance(cn, str) or not cn:
            raise ValidationError("commonName is required")
        client = body.get("clientId")
        if client is not None and (not isinstance(client, str) or not client):
            raise ValidationError("clientId must be a non-empty text")
        try:
            issued = self.appliance.pki.issue_client(
                cn,
                days=body.get("days", 90),
                key_type=body.get("keyType", "rsa"),
                issuer=body.get("issuer", "appliance"),
            )
        except (ValueError, TypeError) as e:
            raise ValidationError(str(e)) from None
        if client is None:
            client = self.state.clients.new_id()
        self.state.clients.register(issued.serial, client)
        return web.json_response({
            "certPem": issued.cert_pem,
            "keyPem": issued.key_pem,
            "serial": issued.serial,
            "notAfter": pki.rfc3339(issued.cert.not_valid_after),
            "clientId": client,
        })
