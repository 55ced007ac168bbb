"""The management server's agent endpoint: the conversation a device agent
holds with the appliance on /agent.ashx, written from the wire format both
sides use.

A connection, as the real server runs it:

  TLS (the management listener's certificate), then the WebSocket upgrade on
  /agent.ashx; every message below is one binary WebSocket message whose
  first two bytes are the command number (big-endian).

  server -> agent  authRequest (1): SHA-384 of the server's TLS certificate,
                   then Ns, the server's 48-byte nonce
  agent -> server  serverId (5): the ServerID the agent expects; it must be
                   this server's, the SHA-384 of its identity key's PKCS #1
                   public DER
  agent -> server  authRequest (1): H, the SHA-384 of the TLS certificate the
                   agent received (it must be ours: nobody sits in between),
                   then Na
  server -> agent  authVerify (2): length, the server's identity certificate,
                   and its RSA PKCS #1 v1.5 signature (SHA-384) over
                   SHA-384(H || Na || Ns)
  agent -> server  authVerify (2): the node certificate and its signature
                   over SHA-384(H || Ns || Na), which must verify with the
                   certificate's key; the node ID is that key's hash in the
                   mesh Base64 form
  agent -> server  authInfo (3): the agent's self-description
  server -> agent  core hash request (11); the agent answers with 11, a
                   16-bit 0 and 48 zero bytes
  server -> agent  CoreOk (16)
  then JSON objects both ways: the agent's "coreinfo", "netinfo",
  "sysinfo" and "pong"; the server's "ping", "sysinfo" requests and
  tunnel requests.

An agent that breaks the conversation (a wrong ServerID, a certificate hash
that is not ours, a signature that does not verify with the certificate it
presents, a message out of order or of the wrong length, a frame no client
may send) is refused: the refusal is recorded and the connection dropped.

The identity key (RSA 3072) is made on first use and kept in the data
folder; its ServerID is what enrolment offers in "devices".

Tests make the server misbehave through its behaviour settings, one per
edge case the agent must survive:

  authRequest  "normal" | "short" (97 bytes) | "none" (never sent)
  authVerify   "normal" | "first" (sent at once, before authRequest)
               | "short" (cut inside the certificate) | "otherKey" (signed
               by a key that is not the ServerID's) | "otherHash" (signed
               over another TLS certificate's hash) | "none"
  coreHash     true: ask for the core hash before CoreOk
  coreOk       "normal" | "never" | "early" (right after the upgrade, before
               anything is proven; then again at the normal time)
  early        frames (mgmt.py's frame form) sent right after the upgrade
  closeAfterCoreOk  drop the connection right after CoreOk

Control API (control_routes below):

  GET    /control/agents              serverId, address, behaviour and the
                                      "devices" offer for enrolment
  PATCH  /control/agents/behaviour    set behaviour keys (unknown refused)
  GET    /control/agents/nodes        every node that proved itself
  GET    /control/agents/connections  every connection with its events
  POST   /control/agents/send         {"nodeId" | "connection", "json": {...},
                                       "opcode": 1|2} or {..., "frames": [...]}
  POST   /control/agents/drop         {"nodeId"}: end that node's connection
  DELETE /control/agents              end every connection, forget nodes,
                                      connections and behaviour
"""

import asyncio
import base64
import datetime
import hashlib
import hmac
import itertools
import json
import os
import socket
import ssl
import time

from aiohttp import web
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils
from cryptography.x509.oid import NameOID

from .mgmt import (CLIENT_OPCODES, MAX_HEAD, _json, _unmask, _write_file, accept_for,
                   encode_frame, frame_head, parse_upgrade)
from . import relay as relaymod
from . import wsfaults
from .state import ValidationError

PATH = "/agent.ashx"
ID_SIZE = 48
# What the server reads of one agent frame: the agent's largest message is
# an inventory, far below this.
MAX_AGENT_FRAME = 16 << 20
DEFAULT_MESH = hashlib.sha384(b"tavo-q7-lumiform-mesh").digest()

CMD_AUTH_REQUEST = 1
CMD_AUTH_VERIFY = 2
CMD_AUTH_INFO = 3
CMD_SERVER_ID = 5
CMD_CORE_HASH = 11
CMD_CORE_OK = 16

BEHAVIOUR = {
    "authRequest": "normal",
    "authVerify": "normal",
    "coreHash": True,
    "coreOk": "normal",
    "early": [],
    "closeAfterCoreOk": False,
}
CHOICES = {
    "authRequest": ("normal", "short", "none"),
    "authVerify": ("normal", "first", "short", "otherKey", "otherHash", "none"),
    "coreOk": ("normal", "never", "early"),
}


def cmd(n):
    return n.to_bytes(2, "big")


def public_key_hash(public_key):
    """48 bytes: SHA-384 of the RSA key's PKCS #1 public DER."""
    return hashlib.sha384(public_key.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.PKCS1)).digest()


def mesh_base64(data):
    return base64.b64encode(data).decode().replace("+", "@").replace("/", "$")


def sign(key, data):
    """RSA PKCS #1 v1.5 over SHA-384(data), as both sides sign."""
    digest = hashlib.sha384(data).digest()
    return key.sign(digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA384()))


def _self_signed(key, common_name):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=7300))
            .sign(key, hashes.SHA384()))


class Refused(Exception):
    """The agent broke the conversation: recorded, and the connection dropped."""


class Identity:
    """An RSA key with its self-signed certificate, kept in two files."""

    def __init__(self, folder, name, bits):
        key_path = os.path.join(folder, name + ".key")
        cert_path = os.path.join(folder, name + ".crt")
        if os.path.exists(key_path) and os.path.exists(cert_path):
            with open(key_path, "rb") as f:
                self.key = serialization.load_pem_private_key(f.read(), None)
            with open(cert_path, "rb") as f:
                cert = x509.load_pem_x509_certificate(f.read())
        else:
            os.makedirs(folder, exist_ok=True)
            self.key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
            cert = _self_signed(self.key, "Tavo Test Management Server")
            _write_file(key_path, self.key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption()), 0o600)
            _write_file(cert_path, cert.public_bytes(serialization.Encoding.PEM), 0o644)
        self.cert_der = cert.public_bytes(serialization.Encoding.DER)
        self.hash = public_key_hash(self.key.public_key())


class AgentConnection:
    def __init__(self, conn_id, peer):
        self.id = conn_id
        self.peer = peer
        self.path = None
        self.sni = None
        self.request = None
        self.stage = "connected"
        self.node_id = None
        self.auth_info = None
        self.refused = None
        self.closed = False
        self.close_reason = None
        self.events = []
        self.writer = None
        self.fault = None
        self.ns = os.urandom(ID_SIZE)
        self.na = None
        self.h = None
        self._seq = itertools.count(1)

    def event(self, origin, kind, **details):
        self.events.append({"seq": next(self._seq), "time": time.time(), "from": origin,
                            "kind": kind, **details})

    def describe(self):
        return {"id": self.id, "peer": self.peer, "sni": self.sni, "path": self.path,
                "request": self.request,
                "stage": self.stage, "nodeId": self.node_id, "authInfo": self.auth_info,
                "refused": self.refused, "closed": self.closed, "closeReason": self.close_reason,
                "events": self.events}


class AgentServer:
    def __init__(self, folder, host, cert_path, key_path):
        self.folder = folder
        self.host = host
        self.cert_path = cert_path
        self.key_path = key_path
        with open(cert_path, "rb") as f:
            self.tls_der = x509.load_pem_x509_certificate(f.read()).public_bytes(
                serialization.Encoding.DER)
        self.port = 0
        self.server = None
        self._sni = {}
        self.behaviour = dict(BEHAVIOUR)
        self.nodes = {}
        self.connections = {}
        self._identity = None
        self._other = None
        self._keys = asyncio.Lock()
        self._ids = itertools.count(1)
        self._tasks = set()
        self.relay = relaymod.Relay(self)
        self.faults = wsfaults.WSFaults()

    # ---- keys, made on first use (a 3072-bit key takes a second) -------------

    async def identity(self):
        async with self._keys:
            if self._identity is None:
                loop = asyncio.get_running_loop()
                self._identity = await loop.run_in_executor(
                    None, Identity, self.folder, "agents-id", 3072)
            return self._identity

    async def impostor(self):
        """A key whose hash is not the ServerID: the wrong server."""
        async with self._keys:
            if self._other is None:
                loop = asyncio.get_running_loop()
                self._other = await loop.run_in_executor(
                    None, Identity, self.folder, "agents-other", 2048)
            return self._other

    # ---- lifecycle -------------------------------------------------------------

    def tls(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.cert_path, self.key_path)

        def remember_sni(ssl_object, server_name, _ctx):
            self._sni[id(ssl_object)] = server_name

        ctx.sni_callback = remember_sni
        return ctx

    async def start(self, port=0):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, port))
        sock.listen(128)
        sock.setblocking(False)
        self.port = sock.getsockname()[1]
        self.server = await asyncio.start_server(
            self._serve, sock=sock, ssl=self.tls(), ssl_handshake_timeout=10,
            limit=MAX_HEAD)

    async def stop(self):
        if self.server is not None:
            self.server.close()
        for task in list(self._tasks):
            task.cancel()

    def address(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def info(self):
        return {"agentsAddr": self.address()}

    def reset(self):
        for conn in self.connections.values():
            if conn.writer is not None and not conn.closed:
                conn.writer.transport.abort()
        self.connections = {}
        self.nodes = {}
        self.behaviour = dict(BEHAVIOUR)
        self.relay.reset()

    # ---- one connection -------------------------------------------------------

    async def _serve(self, reader, writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        peer = writer.get_extra_info("peername")
        conn = AgentConnection(
            f"agent-{next(self._ids)}",
            f"[{peer[0]}]:{peer[1]}" if ":" in peer[0] else f"{peer[0]}:{peer[1]}")
        conn.sni = self._sni.pop(id(writer.get_extra_info("ssl_object")), None)
        conn.writer = writer
        self.connections[conn.id] = conn
        try:
            upgraded = await self._upgrade(conn, reader, writer)
            if isinstance(upgraded, tuple):
                # A relay connection: it is no agent's control channel.
                del self.connections[conn.id]
                await self.relay.serve(*upgraded, reader, writer, fault=conn.fault)
            elif upgraded:
                await self._converse(conn, reader, writer)
        except Refused as e:
            conn.refused = str(e)
            conn.close_reason = "refused"
        except asyncio.IncompleteReadError:
            conn.close_reason = conn.close_reason or "eof"
        except asyncio.LimitOverrunError:
            conn.close_reason = "request head too long"
        except (ConnectionError, OSError) as e:
            conn.close_reason = conn.close_reason or f"{type(e).__name__}: {e}"
        except asyncio.CancelledError:
            conn.close_reason = conn.close_reason or "stopped"
        finally:
            conn.closed = True
            node = self.nodes.get(conn.node_id)
            if node is not None and node["connection"] == conn.id:
                node["connected"] = False
            writer.transport.abort()
            self._tasks.discard(task)

    async def _upgrade(self, conn, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        conn.request, key = parse_upgrade(head)
        conn.path = conn.request["target"].split("?", 1)[0]
        problems = conn.request["problems"]
        side = None
        if conn.path == relaymod.PATH and not problems:
            side = self.relay.lookup(conn.request["target"])
        if conn.path not in (PATH, relaymod.PATH):
            status, reason, body = 404, "Not Found", "not found"
        elif problems:
            status, reason, body = 400, "Bad Request", "; ".join(problems)
        elif conn.path == relaymod.PATH and side is None:
            status, reason, body = 403, "Forbidden", "no such tunnel, or its side is taken"
        else:
            answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: "
                      + accept_for(key) + "\r\n\r\n").encode()
            if side is None or side[1] == "node":
                conn.fault = self.faults.draw("agent" if side is None else "relay")
            fault = conn.fault
            if fault is not None:
                conn.event("server", "fault", fault=fault.describe())
                if (fault.endpoint == "relay" and fault.kind in ("drop", "stall")) or (
                        fault.endpoint == "agent" and fault.stage == "request"):
                    await self._strike(conn, writer, answer)
            writer.write(answer)
            await writer.drain()
            conn.stage = "upgraded"
            return side if side is not None else True
        data = (f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode()
        writer.write(data)
        await writer.drain()
        conn.close_reason = f"answered {status}"
        await asyncio.sleep(0.2)  # let the answer leave before the reset
        return False

    # ---- faults (wsfaults.py) ------------------------------------------------------

    async def _strike(self, conn, writer, answer=None):
        """Plays the connection's drop, cut or stall; the connection is gone
        when it returns, by an exception."""
        fault = conn.fault
        conn.close_reason = f"fault: {fault.kind} at {fault.stage}"
        if fault.kind == "stall":
            await asyncio.sleep(fault.stall)
        elif fault.kind == "midframe":
            # The upgrade answer, or a frame, cut inside.
            data = answer if answer is not None else frame_head(True, 2, 1000) + os.urandom(1000)
            writer.write(data[:1 + fault.cut % (len(data) - 1)])
        if fault.reset or fault.kind == "stall":
            relaymod.reset(writer)
        else:
            writer.close()
            try:
                await asyncio.wait_for(writer.wait_closed(), 5)
            except (asyncio.TimeoutError, ConnectionError, OSError):
                pass
        raise ConnectionAbortedError(conn.close_reason)

    async def _fault_at_stage(self, conn, writer):
        # A fault after CoreOk is started by _core_ok.
        fault = conn.fault
        if fault is not None and fault.stage == conn.stage != "established":
            await self._strike(conn, writer)

    async def _fault_later(self, conn, writer):
        """A fault some seconds into an established connection; without one
        (or after a garbage burst the agent took in its stride), a draw every
        `afterSeconds` while faults are on."""
        while not conn.closed:
            fault = conn.fault
            settings = self.faults.settings
            if settings is None:
                return
            if fault is None:
                await asyncio.sleep(max(settings["afterSeconds"], 0.5))
                if conn.closed:
                    return
                fault = conn.fault = self.faults.draw("agent", established=True)
                if fault is None:
                    continue
                conn.event("server", "fault", fault=fault.describe())
            await asyncio.sleep(fault.after)
            if conn.closed or self.faults.settings is None:
                return  # gone, or the faults were switched off meanwhile
            try:
                if fault.kind != "garbage":
                    await self._strike(conn, writer)
                data, hanging = wsfaults.garbage_frames(fault, encode_frame)
                conn.event("server", "garbage", frames=fault.garbage, length=len(data))
                writer.write(data)
                await writer.drain()
                if hanging:
                    await asyncio.sleep(fault.stall)
                    conn.close_reason = "fault: garbage left the agent waiting"
                    relaymod.reset(writer)
                    return
            except (ConnectionError, OSError):
                return
            conn.fault = None

    def _send(self, conn, payload, opcode=2, kind=None, details=None):
        """One unmasked frame to the agent."""
        conn.writer.write(frame_head(True, opcode, len(payload)) + payload)
        if kind is not None:
            conn.event("server", kind, **(details or {}))

    async def _read_message(self, conn, reader):
        """The next data message of the agent: (opcode, payload). The agent
        never fragments and always masks; anything a client may not send is
        refused."""
        while True:
            head = await reader.readexactly(2)
            fin, rsv, opcode = head[0] >> 7, (head[0] >> 4) & 7, head[0] & 0x0F
            masked, length = head[1] >> 7, head[1] & 0x7F
            if length == 126:
                length = int.from_bytes(await reader.readexactly(2), "big")
            elif length == 127:
                length = int.from_bytes(await reader.readexactly(8), "big")
            if not masked:
                raise Refused("an unmasked frame")
            if rsv or not fin or opcode not in CLIENT_OPCODES:
                raise Refused(f"a frame no client sends (fin {fin}, rsv {rsv}, opcode {opcode})")
            if length > MAX_AGENT_FRAME:
                raise Refused(f"a frame of {length} bytes")
            key = await reader.readexactly(4)
            payload = _unmask(await reader.readexactly(length), key)
            if opcode == 8:
                conn.event("agent", "close")
                raise asyncio.IncompleteReadError(b"", None)
            if opcode == 9:
                self._send(conn, payload, opcode=10)
                continue
            if opcode == 10:
                continue
            return opcode, payload

    async def _converse(self, conn, reader, writer):
        ident = await self.identity()
        b = self.behaviour
        for f in b["early"]:
            writer.write(encode_frame(f))
            conn.event("server", "early", frame=f)
        if b["coreOk"] == "early":
            self._send(conn, cmd(CMD_CORE_OK), kind="coreOk", details={"early": True})
        if b["authVerify"] == "first":
            await self._send_auth_verify(conn, ident, b"\0" * ID_SIZE, os.urandom(ID_SIZE))
        if b["authRequest"] != "none":
            msg = cmd(CMD_AUTH_REQUEST) + hashlib.sha384(self.tls_der).digest() + conn.ns
            if b["authRequest"] == "short":
                msg = msg[:97]
            self._send(conn, msg, kind="authRequest", details={"length": len(msg)})
        await writer.drain()
        await self._fault_at_stage(conn, writer)

        while True:
            opcode, payload = await self._read_message(conn, reader)
            is_json = opcode == 1 or payload[:1] == b"{"
            if conn.stage != "established":
                if is_json:
                    raise Refused(f"JSON before the handshake ended (stage {conn.stage})")
                await self._handshake(conn, ident, payload)
                await self._fault_at_stage(conn, writer)
            elif is_json:
                self._agent_json(conn, opcode, payload)
            else:
                number = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
                conn.event("agent", "binary", command=number, length=len(payload))
            await writer.drain()

    async def _handshake(self, conn, ident, msg):
        if len(msg) < 2:
            raise Refused(f"a message of {len(msg)} bytes")
        number = int.from_bytes(msg[:2], "big")
        if number == CMD_SERVER_ID:
            if conn.stage != "upgraded":
                raise Refused(f"serverId at stage {conn.stage}")
            if len(msg) != 2 + ID_SIZE:
                raise Refused(f"serverId of {len(msg)} bytes")
            wanted = msg[2:]
            conn.event("agent", "serverId", serverId=wanted.hex())
            if not hmac.compare_digest(wanted, ident.hash):
                raise Refused(f"serverId {wanted.hex()} is not this server's")
            conn.stage = "serverId"
        elif number == CMD_AUTH_REQUEST:
            if conn.stage != "serverId":
                raise Refused(f"authRequest at stage {conn.stage}")
            if len(msg) != 2 + 2 * ID_SIZE:
                raise Refused(f"authRequest of {len(msg)} bytes")
            conn.h, conn.na = msg[2:2 + ID_SIZE], msg[2 + ID_SIZE:]
            conn.event("agent", "authRequest", h=conn.h.hex())
            if not hmac.compare_digest(conn.h, hashlib.sha384(self.tls_der).digest()):
                raise Refused("authRequest names another TLS certificate than ours")
            conn.stage = "challenged"
            mode = self.behaviour["authVerify"]
            if mode not in ("none", "first"):
                await self._send_auth_verify(conn, ident, conn.h, conn.na)
        elif number == CMD_AUTH_VERIFY:
            if conn.stage != "challenged":
                raise Refused(f"authVerify at stage {conn.stage}")
            if len(msg) < 4:
                raise Refused(f"authVerify of {len(msg)} bytes")
            n = int.from_bytes(msg[2:4], "big")
            if len(msg) < 4 + n:
                raise Refused(f"authVerify of {len(msg)} bytes with a {n}-byte certificate")
            cert_der, signature = msg[4:4 + n], msg[4 + n:]
            try:
                cert = x509.load_der_x509_certificate(cert_der)
                key = cert.public_key()
            except ValueError as e:
                raise Refused(f"node certificate unreadable: {e}") from None
            if not isinstance(key, rsa.RSAPublicKey):
                raise Refused("node certificate without an RSA key")
            digest = hashlib.sha384(conn.h + conn.ns + conn.na).digest()
            try:
                key.verify(signature, digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA384()))
            except InvalidSignature:
                raise Refused("node signature does not verify with its certificate's key") from None
            conn.node_id = mesh_base64(public_key_hash(key))
            conn.event("agent", "authVerify", nodeId=conn.node_id,
                       certSha384=hashlib.sha384(cert_der).hexdigest(),
                       commonName=_common_name(cert))
            conn.stage = "verified"
        elif number == CMD_AUTH_INFO:
            if conn.stage != "verified":
                raise Refused(f"authInfo at stage {conn.stage}")
            if len(msg) < 72 or len(msg) != 72 + int.from_bytes(msg[70:72], "big"):
                raise Refused(f"authInfo of {len(msg)} bytes")
            try:
                hostname = msg[72:].decode("utf-8")
            except UnicodeDecodeError:
                raise Refused("authInfo host name is not UTF-8") from None
            u32 = lambda at: int.from_bytes(msg[at:at + 4], "big")  # noqa: E731
            conn.auth_info = {
                "infoVersion": u32(2), "agentId": u32(6), "agentVersion": u32(10),
                "platformType": u32(14), "meshId": msg[18:66].hex(), "capabilities": u32(66),
                "hostname": hostname,
            }
            conn.event("agent", "authInfo", **conn.auth_info)
            conn.stage = "identified"
            if self.behaviour["coreHash"]:
                self._send(conn, cmd(CMD_CORE_HASH), kind="coreHashRequest")
            else:
                self._core_ok(conn)
        elif number == CMD_CORE_HASH:
            if conn.stage != "identified" or not self.behaviour["coreHash"]:
                raise Refused(f"core hash at stage {conn.stage}")
            if len(msg) != 4 + ID_SIZE or msg[2:4] != b"\0\0":
                raise Refused(f"core hash of {len(msg)} bytes")
            conn.event("agent", "coreHash", hash=msg[4:].hex())
            self._core_ok(conn)
        else:
            raise Refused(f"command {number} at stage {conn.stage}")

    async def _send_auth_verify(self, conn, ident, h, na):
        mode = self.behaviour["authVerify"]
        signer, cert = ident.key, ident.cert_der
        if mode == "otherKey":
            other = await self.impostor()
            signer, cert = other.key, other.cert_der
        if mode == "otherHash":
            h = hashlib.sha384(h + b"another certificate").digest()
        signature = sign(signer, h + na + conn.ns)
        msg = cmd(CMD_AUTH_VERIFY) + len(cert).to_bytes(2, "big") + cert + signature
        if mode == "short":
            msg = msg[:4 + len(cert) // 2]
        self._send(conn, msg, kind="authVerify", details={"mode": mode, "length": len(msg)})

    def _core_ok(self, conn):
        if self.behaviour["coreOk"] == "never":
            conn.stage = "established-without-coreOk"
            return
        conn.stage = "established"
        node = self.nodes.setdefault(conn.node_id, {
            "nodeId": conn.node_id, "connects": 0, "coreinfo": None, "netinfo": None,
            "sysinfo": None})
        old = self.connections.get(node.get("connection"))
        node.update({"connected": True, "connection": conn.id, "peer": conn.peer,
                     "authInfo": conn.auth_info, "connects": node["connects"] + 1,
                     "connectedAt": time.time()})
        if old is not None and old is not conn and not old.closed:
            old.writer.transport.abort()  # one connection per node, the newest
        self._send(conn, cmd(CMD_CORE_OK), kind="coreOk")
        if (conn.fault is None and self.faults.settings is not None) or (
                conn.fault is not None and conn.fault.stage == "established"):
            task = asyncio.ensure_future(self._fault_later(conn, conn.writer))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)
        if self.behaviour["closeAfterCoreOk"]:
            conn.close_reason = "closed after CoreOk"
            conn.writer.transport.close()

    def _agent_json(self, conn, opcode, payload):
        try:
            value = json.loads(payload)
        except ValueError as e:
            conn.event("agent", "json", opcode=opcode, error=f"not JSON: {e}",
                       length=len(payload))
            return
        action = value.get("action") if isinstance(value, dict) else None
        conn.event("agent", "json", opcode=opcode, action=action, length=len(payload))
        node = self.nodes.get(conn.node_id)
        if action in ("coreinfo", "netinfo", "sysinfo") and node is not None:
            node[action] = value

    # ---- control -----------------------------------------------------------------

    def control_routes(self):
        c = "/control/agents"
        return [
            web.get(c, self._info),
            web.patch(c + "/behaviour", self._behaviour),
            web.get(c + "/nodes", self._nodes),
            web.get(c + "/connections", self._connections),
            web.post(c + "/send", self._send_control),
            web.post(c + "/drop", self._drop),
            web.delete(c, self._reset),
        ] + self.relay.control_routes() + self.faults.control_routes()

    async def _info(self, request):
        ident = await self.identity()
        return web.json_response({
            "serverId": ident.hash.hex(),
            "addr": self.address(),
            "behaviour": self.behaviour,
            "devices": {"server": self.address(), "serverId": ident.hash.hex(),
                        "meshId": DEFAULT_MESH.hex()},
        })

    async def _behaviour(self, request):
        body = await _json(request)
        unknown = set(body) - set(BEHAVIOUR)
        if unknown:
            raise ValidationError(f"unknown behaviour keys: {sorted(unknown)}")
        for k, choices in CHOICES.items():
            if k in body and body[k] not in choices:
                raise ValidationError(f"{k} must be one of {choices}")
        for k in ("coreHash", "closeAfterCoreOk"):
            if k in body and not isinstance(body[k], bool):
                raise ValidationError(f"{k} must be true or false")
        if "early" in body:
            if not isinstance(body["early"], list):
                raise ValidationError("early must be a list of frames")
            for f in body["early"]:
                encode_frame(f)  # refused now rather than at the connection
        self.behaviour.update(body)
        return web.json_response(self.behaviour)

    async def _nodes(self, request):
        return web.json_response(list(self.nodes.values()))

    async def _connections(self, request):
        return web.json_response([c.describe() for c in self.connections.values()])

    def _target(self, body):
        if "connection" in body:
            conn = self.connections.get(body["connection"])
        else:
            node = self.nodes.get(body.get("nodeId"))
            conn = self.connections.get(node["connection"]) if node else None
        if conn is None:
            raise web.HTTPNotFound(text="unknown node or connection")
        return conn

    async def _send_control(self, request):
        body = await _json(request)
        conn = self._target(body)
        if conn.closed or conn.writer is None:
            raise ValidationError("the connection is not open")
        if "json" in body:
            opcode = body.get("opcode", 1)
            if opcode not in (1, 2):
                raise ValidationError("opcode must be 1 or 2")
            payload = json.dumps(body["json"], separators=(",", ":")).encode()
            self._send(conn, payload, opcode=opcode, kind="json",
                       details={"opcode": opcode, "json": body["json"]})
        frames = body.get("frames", [])
        if not isinstance(frames, list):
            raise ValidationError("frames must be a list")
        data = b"".join(encode_frame(f) for f in frames)
        if data:
            conn.writer.write(data)
            conn.event("server", "frames", count=len(frames), length=len(data))
        try:
            await conn.writer.drain()
        except (ConnectionError, OSError) as e:
            raise ValidationError(f"sending failed: {e}") from None
        return web.json_response({"connection": conn.id})

    async def _drop(self, request):
        body = await _json(request)
        conn = self._target(body)
        conn.close_reason = "dropped"
        conn.writer.transport.abort()
        return web.json_response({"dropped": conn.id})

    async def _reset(self, request):
        self.reset()
        return web.json_response({})


def _common_name(cert):
    names = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    return names[0].value if names else ""
