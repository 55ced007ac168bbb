"""The appliance process: its listeners, their TLS settings, and the
middleware every TLS listener shares (record the request, then play a
scripted rule or let the real handler answer).

Listeners (each on its own port; 0 picks a free one):
  write     the write-server API and the restic REST repositories (restrepo.py),
            mutual TLS against the appliance's CA
  control   the control API, plain HTTP; every call carries the token of
            appliance.json ("Authorization: Bearer <controlToken>"), which
            only the account that started the appliance can read
  blackhole accepts TCP connections and never says a word
  enroll    /api/identity and /api/enroll, server TLS with a switchable certificate
  enroll-http  the same over plain HTTP (a misconfigured appliance)
  mgmt      the management server's WebSocket endpoints, TLS with its own
            certificate, at the raw frame level (mgmt.py)
  agents    the management server's agent endpoint as the real server runs
            it: the handshake, the nodes, their inventory (agents.py)

  release   the update manifest and installers of DIR/releases, server TLS
            with the appliance's certificate (release.py)"""

import asyncio
import hmac
import json
import logging
import os
import secrets
import socket
import ssl

from aiohttp import web

from . import PRODUCT, VERSION
from .agents import AgentServer
from .control import Control
from .enroll import Enrolment, redact_password
from . import faults as faultmod
from .mgmt import Management
from .pki import PKI, serial_of_der
from .release import Releases
from .restrepo import Repositories, is_repository_request
from .state import State, ValidationError
from .writeserver import WriteServer

log = logging.getLogger("appliance")


def _url(scheme, host, port):
    return f"{scheme}://[{host}]:{port}" if ":" in host else f"{scheme}://{host}:{port}"


def _bind(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, port))
    sock.listen(128)
    sock.setblocking(False)
    return sock


def _client_serial(request):
    ssl_object = request.transport.get_extra_info("ssl_object") if request.transport else None
    if ssl_object is None:
        return None
    return serial_of_der(ssl_object.getpeercert(binary_form=True))


class Appliance:
    def __init__(self, data, host, ports, verbose=False):
        self.data = os.path.abspath(data)
        self.host = host
        self.ports = dict(ports)
        self.verbose = verbose
        self.state = State()
        self.faults = faultmod.Faults()
        self.pki = PKI(os.path.join(self.data, "pki"))
        self.runners = []
        self.blackhole = None
        self.blackhole_conns = set()
        self.repos = Repositories(os.path.join(self.data, "repos"),
                                  lambda r: self.state.clients.of(_client_serial(r)))
        self.enrolment = Enrolment(
            self.state, self.pki, lambda: _url("https", self.host, self.ports["write"]))
        self.mgmt = Management(os.path.join(self.data, "pki"), self.host)
        self.agents = AgentServer(os.path.join(self.data, "pki"), self.host,
                                  self.mgmt.cert_path, self.mgmt.key_path)
        self.releases = Releases(os.path.join(self.data, "releases"))
        # Whoever holds it may script the appliance, which tells a root agent
        # what to back up and where to restore: it lives in appliance.json alone.
        self.control_token = secrets.token_hex(32)

    # ---- TLS -----------------------------------------------------------------

    def mutual_tls(self):
        """Server TLS that demands a client certificate from the appliance's CA."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.pki.server_cert_path, self.pki.server_key_path)
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(self.pki.ca_path)
        return ctx

    def server_tls(self):
        """Server TLS with the appliance's certificate, no client certificate."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.pki.server_cert_path, self.pki.server_key_path)
        return ctx

    # ---- middleware ----------------------------------------------------------

    def recording_middleware(self, listener, redact=None):
        @web.middleware
        async def middleware(request, handler):
            # Repository bodies are backup data: their handler streams them to
            # disk and the log keeps only the request line and headers.
            light = listener == "write" and is_repository_request(request.path)
            body = b"" if light else await request.read()
            recorded = body if redact is None else redact(body)
            self.state.record(listener, request, recorded, _client_serial(request))
            fault = self.faults.draw(listener, request.path)
            if fault is not None and not fault.after:
                return await faultmod.play(fault, request, None)
            if fault is not None:
                try:
                    answer = await self._answer(request, handler)
                except Exception:  # the handler's own failure: still spoil its answer
                    answer = None
                if isinstance(answer, web.StreamResponse) and answer.prepared:
                    return answer  # streamed already (a repository file): nothing to spoil
                return await faultmod.play(fault, request, answer)
            return await self._answer(request, handler)

        return middleware

    async def _answer(self, request, handler):
        """The answer a scripted rule or the appliance itself gives."""
        rule = self.state.take_rule(request.method, request.path)
        if rule is not None and rule.action == "pass":
            # Held back, then answered by the appliance itself.
            await asyncio.sleep(float(rule.spec.get("delay", 0)))
        elif rule is not None:
            return await play(rule, request)
        try:
            return await handler(request)
        except ValidationError as e:
            return web.json_response({"error": str(e)}, status=400)

    def control_middleware(self):
        expected = f"Bearer {self.control_token}".encode()

        @web.middleware
        async def middleware(request, handler):
            given = request.headers.get("Authorization", "").encode("utf-8", "replace")
            if not hmac.compare_digest(given, expected):
                return web.json_response(
                    {"error": "the control API needs the controlToken of appliance.json"},
                    status=401)
            try:
                return await handler(request)
            except ValidationError as e:
                return web.json_response({"error": str(e)}, status=400)

        return middleware

    # ---- lifecycle -------------------------------------------------------------

    async def _serve(self, name, app, ssl_context):
        runner = web.AppRunner(app, access_log=log if self.verbose else None)
        await runner.setup()
        sock = _bind(self.host, self.ports.get(name, 0))
        self.ports[name] = sock.getsockname()[1]
        # Stalled handlers must not hold up a stop for long.
        site = web.SockSite(runner, sock, ssl_context=ssl_context, shutdown_timeout=1.0)
        await site.start()
        self.runners.append(runner)

    async def _hold(self, reader, writer):
        task = asyncio.current_task()
        self.blackhole_conns.add(task)
        try:
            while await reader.read(4096):
                pass
        finally:
            self.blackhole_conns.discard(task)
            writer.close()

    async def start(self):
        # The data folder holds the CA's key and the control token: the
        # starting account's alone.
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        os.chmod(self.data, 0o700)
        write = web.Application(middlewares=[self.recording_middleware("write")])
        write.add_routes(WriteServer(self.state, self.pki, self.repos).routes())
        write.add_routes(self.repos.routes())
        await self._serve("write", write, self.mutual_tls())

        for name, tls in (("enroll", self.enrolment.tls()), ("enroll-http", None)):
            enroll = web.Application(middlewares=[self.recording_middleware(name, redact_password)])
            enroll.add_routes(self.enrolment.routes())
            await self._serve(name, enroll, tls)

        os.makedirs(self.releases.folder, exist_ok=True)
        release = web.Application(middlewares=[self.recording_middleware("release")])
        release.add_routes(self.releases.routes())
        await self._serve("release", release, self.server_tls())

        # Scripted answers may be large (hostile-server tests).
        control = web.Application(middlewares=[self.control_middleware()], client_max_size=64 << 20)
        control.add_routes(Control(self).routes())
        control.add_routes(self.repos.control_routes(lambda: self.state["password"]))
        control.add_routes(self.enrolment.control_routes())
        control.add_routes(self.mgmt.control_routes())
        control.add_routes(self.agents.control_routes())
        control.add_routes(self.faults.control_routes())
        await self._serve("control", control, None)

        sock = _bind(self.host, self.ports.get("blackhole", 0))
        self.ports["blackhole"] = sock.getsockname()[1]
        self.blackhole = await asyncio.start_server(self._hold, sock=sock)

        await self.mgmt.start(self.ports.get("mgmt", 0))
        self.ports["mgmt"] = self.mgmt.port
        await self.agents.start(self.ports.get("agents", 0))
        self.ports["agents"] = self.agents.port

        self._write_info()

    async def stop(self):
        await self.agents.stop()
        await self.mgmt.stop()
        if self.blackhole is not None:
            self.blackhole.close()
            for task in list(self.blackhole_conns):
                task.cancel()
        for runner in reversed(self.runners):
            await runner.cleanup()

    def info(self):
        return {
            "product": PRODUCT,
            "version": VERSION,
            "pid": os.getpid(),
            "host": self.host,
            "ports": self.ports,
            "writeBaseUrl": _url("https", self.host, self.ports["write"]),
            "controlUrl": _url("http", self.host, self.ports["control"]),
            "controlToken": self.control_token,
            "caPath": self.pki.ca_path,
            "foreignCaPath": self.pki.foreign_ca_path,
            "serverCertPath": self.pki.server_cert_path,
            "enrollUrl": _url("https", self.host, self.ports["enroll"]),
            "enrollHttpUrl": _url("http", self.host, self.ports["enroll-http"]),
            "enrollCertificates": self.enrolment.certificates.describe(),
            "mgmtUrl": _url("wss", self.host, self.ports["mgmt"]),
            "releaseUrl": _url("https", self.host, self.ports["release"]) + "/releases/",
            "releaseDir": self.releases.folder,
            **self.mgmt.info(),
            **self.agents.info(),
        }

    def _write_info(self):
        path = os.path.join(self.data, "appliance.json")
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(self.info(), f, indent=2)
        os.replace(tmp, path)


async def play(rule, request):
    """Answers a request as a rule scripts it."""
    spec = rule.spec
    if spec.get("delay"):
        await asyncio.sleep(float(spec["delay"]))
    if rule.action == "close":
        request.transport.abort()
        return web.Response()  # goes nowhere: the connection is gone

    headers = dict(spec.get("headers", {}))
    if "contentType" in spec:
        headers["Content-Type"] = spec["contentType"]
    elif "json" in spec:
        headers["Content-Type"] = "application/json"
    status = int(spec.get("status", 200))
    reason = spec.get("reason")

    if rule.action == "stream":
        size = int(spec.get("bodySize", 0))
        chunk = (spec.get("fill", "x") * 65536).encode()[:65536]
        resp = web.StreamResponse(status=status, reason=reason, headers=headers)
        resp.content_length = size
        await resp.prepare(request)
        sent = 0
        try:
            while sent < size:
                transport = request.transport
                if transport is None or transport.is_closing():
                    break  # the client stopped reading, as it may
                piece = chunk[: min(len(chunk), size - sent)]
                await resp.write(piece)
                sent += len(piece)
                await asyncio.sleep(0)  # lets a lost connection be noticed
            await resp.write_eof()
        except (ConnectionError, RuntimeError):
            pass  # the client stopped reading, as it may
        return resp

    body = rule.body_bytes()
    if rule.action in ("truncate", "stall"):
        resp = web.StreamResponse(status=status, reason=reason, headers=headers)
        resp.content_length = len(body)
        await resp.prepare(request)
        await resp.write(body[: int(spec.get("truncateAt", 0))])
        if rule.action == "stall":
            await asyncio.Event().wait()  # until the client goes and the handler is cancelled
        request.transport.close()  # flushes what was written, then closes
        return resp

    return web.Response(status=status, reason=reason, body=body, headers=headers)
