"""The management server's relay: a tunnel between a node and an operator.

A tunnel starts from the control API. The appliance sends the node a tunnel
request on its control channel (an authenticated connection of agents.py):

  {"action": "msg", "type": "tunnel", "value": <relay URL>,
   "consent": n, "username": "...", "realname": "...", "sessionid": "...",
   "soptions": {...}}

The relay URL names this listener's /relay.ashx with the tunnel's id and the
node's own key; the operator gets another URL, with the operator's key, in
the control API's answer. Each key is 128 random bits, good for one
connection of its side: nobody reaches a tunnel without the control token
that made it, and a node cannot take the operator's place or the other way
round.

When both sides are connected the relay pairs them: it sends the text "c" to
each, then forwards every frame of one side to the other as it came (the
same opcode, the same bytes; unmasked, as a server sends). Pings are
answered by the relay itself. When either side closes or drops, the relay
sends a close frame to the other and ends both; who went first is recorded.

Control API (control_routes below; the token as every control call):

  POST   /control/agents/tunnels   {"nodeId", "consent"?, "username"?,
                                    "realname"?, "sessionid"?, "soptions"?,
                                    "value"?}
         -> {"id", "operatorUrl", "operatorPath", "value"}; "value" replaces
         the relay URL the node is sent (tests: another host)
  GET    /control/agents/tunnels   every tunnel: id, nodeId, state
                                   ("waiting", "paired", "closed"), request,
                                   nodeConnected, operatorConnected, frames
                                   and bytes each way, closedBy, closeReason
  DELETE /control/agents/tunnels/{id}   end one tunnel
"""

import asyncio
import secrets
import socket
import struct
import time
import urllib.parse

from aiohttp import web

from .mgmt import CLIENT_OPCODES, _json, _unmask, frame_head
from .state import ValidationError

PATH = "/relay.ashx"
# A relayed frame: a console read is 8 KiB and a file block 16 KiB; an
# upload chunk may be larger, a benchmark's frames larger still.
MAX_RELAY_FRAME = 16 << 20
SIDES = ("node", "operator")


def reset(writer):
    """Ends a connection with a reset rather than an orderly close."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


class Tunnel:
    def __init__(self, tunnel_id, node_id, request):
        self.id = tunnel_id
        self.node_id = node_id
        self.request = request
        self.keys = {side: secrets.token_hex(16) for side in SIDES}
        self.writers = {}
        self.used = set()
        self.paired = asyncio.Event()
        self.done = asyncio.Event()
        self.state = "waiting"
        self.frames = {side: 0 for side in SIDES}  # frames each side sent
        self.bytes = {side: 0 for side in SIDES}
        self.closed_by = None
        self.close_reason = None
        self.created = time.time()
        self.fault = None  # wsfaults.Fault drawn for the node's side
        self.forwarded = 0  # bytes forwarded either way

    def query(self, side):
        return urllib.parse.urlencode({"id": self.id, "key": self.keys[side]})

    def describe(self):
        return {"id": self.id, "nodeId": self.node_id, "state": self.state,
                "request": self.request,
                "nodeConnected": "node" in self.writers,
                "operatorConnected": "operator" in self.writers,
                "frames": dict(self.frames), "bytes": dict(self.bytes),
                "closedBy": self.closed_by, "closeReason": self.close_reason,
                "created": self.created}

    def end(self, side, reason):
        if self.state == "closed":
            return
        self.state = "closed"
        self.closed_by = side
        self.close_reason = reason
        for w in self.writers.values():
            try:
                w.write(frame_head(True, 8, 2) + (1000).to_bytes(2, "big"))
            except (ConnectionError, OSError, RuntimeError):
                pass
            w.transport.close()
        self.done.set()

    def vanish(self, reason):
        """The relay is gone: both sides reset, no close frame."""
        if self.state == "closed":
            return
        self.state = "closed"
        self.closed_by = "fault"
        self.close_reason = reason
        for w in self.writers.values():
            reset(w)
        self.done.set()


class Relay:
    def __init__(self, agents):
        self.agents = agents  # the AgentServer: nodes, their connections, sending
        self.tunnels = {}
        self._ids = 0

    def reset(self):
        for t in self.tunnels.values():
            t.end(None, "reset")
        self.tunnels = {}

    # ---- the relay endpoint -------------------------------------------------------

    def lookup(self, target):
        """(tunnel, side) for a request target, or None."""
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        t = self.tunnels.get((query.get("id") or [""])[0])
        key = (query.get("key") or [""])[0]
        if t is None or not key:
            return None
        for side in SIDES:
            if secrets.compare_digest(t.keys[side], key):
                if side in t.used or t.state == "closed":
                    return None
                return t, side
        return None

    async def serve(self, tunnel, side, reader, writer, fault=None):
        """One side of a tunnel, after the upgrade: until either side ends.
        A fault (wsfaults.py) drawn for the node's side strikes mid-transfer."""
        if fault is not None:
            tunnel.fault = fault
        tunnel.used.add(side)
        tunnel.writers[side] = writer
        other = "operator" if side == "node" else "node"
        if other in tunnel.writers:
            tunnel.state = "paired"
            for w in tunnel.writers.values():
                w.write(frame_head(True, 1, 1) + b"c")
            tunnel.paired.set()
        try:
            await tunnel.paired.wait()
            await self._forward(tunnel, side, other, reader)
        except asyncio.IncompleteReadError:
            tunnel.end(side, "eof")
        except (ConnectionError, OSError) as e:
            tunnel.end(side, f"{type(e).__name__}: {e}")
        except asyncio.CancelledError:
            tunnel.end(None, "stopped")
            raise
        finally:
            tunnel.end(side, "ended")

    async def _forward(self, tunnel, side, other, reader):
        out = tunnel.writers[other]
        while True:
            head = await reader.readexactly(2)
            fin, rsv, opcode = head[0] >> 7, (head[0] >> 4) & 7, head[0] & 0x0F
            masked, length = head[1] >> 7, head[1] & 0x7F
            if length == 126:
                length = int.from_bytes(await reader.readexactly(2), "big")
            elif length == 127:
                length = int.from_bytes(await reader.readexactly(8), "big")
            if not masked or rsv or opcode not in CLIENT_OPCODES + (0,):
                tunnel.end(side, f"bad frame from the {side} (opcode {opcode}, rsv {rsv})")
                return
            if length > MAX_RELAY_FRAME:
                tunnel.end(side, f"a frame of {length} bytes from the {side}")
                return
            key = await reader.readexactly(4)
            payload = _unmask(await reader.readexactly(length), key)
            if opcode == 8:
                tunnel.end(side, f"close frame from the {side}")
                return
            if opcode == 9:
                tunnel.writers[side].write(frame_head(True, 10, len(payload)) + payload)
                continue
            if opcode == 10:
                continue
            tunnel.frames[side] += 1
            tunnel.bytes[side] += length
            out.write(frame_head(fin, opcode, length) + payload)
            await out.drain()
            tunnel.forwarded += length
            fault = tunnel.fault
            if fault is not None and fault.kind in ("cut", "garbage") and \
                    tunnel.forwarded >= fault.cut:
                if fault.kind == "garbage":
                    node = tunnel.writers.get("node")
                    if node is not None:
                        node.write(bytes([0x80 | 3 + fault.seed % 5, 0x7F]) +
                                   (fault.seed % (1 << 40)).to_bytes(8, "big"))
                        await asyncio.sleep(0.5)
                tunnel.vanish(f"fault: {fault.kind} after {tunnel.forwarded} bytes")
                return

    # ---- control --------------------------------------------------------------

    def control_routes(self):
        c = "/control/agents/tunnels"
        return [
            web.post(c, self._open),
            web.get(c, self._list),
            web.delete(c + "/{id}", self._close),
        ]

    async def _open(self, request):
        body = await _json(request)
        known = {"nodeId", "consent", "username", "realname", "sessionid", "soptions", "value"}
        unknown = set(body) - known
        if unknown:
            raise ValidationError(f"unknown tunnel keys: {sorted(unknown)}")
        node = self.agents.nodes.get(body.get("nodeId"))
        if node is None or not node.get("connected"):
            raise web.HTTPNotFound(text="no such node connected")
        consent = body.get("consent", 0)
        if not isinstance(consent, int) or isinstance(consent, bool):
            raise ValidationError("consent must be an integer")
        for k in ("username", "realname", "sessionid", "value"):
            if k in body and not isinstance(body[k], str):
                raise ValidationError(f"{k} must be a string")
        if "soptions" in body and not isinstance(body["soptions"], dict):
            raise ValidationError("soptions must be an object")
        self._ids += 1
        tid = f"t{self._ids}-{secrets.token_hex(4)}"
        addr = self.agents.address()
        msg = {"action": "msg", "type": "tunnel", "consent": consent,
               "username": body.get("username", "operator"),
               "realname": body.get("realname", "Test Operator"),
               "sessionid": body.get("sessionid", tid)}
        if "soptions" in body:
            msg["soptions"] = body["soptions"]
        t = Tunnel(tid, node["nodeId"], None)
        msg["value"] = body.get("value", f"wss://{addr}{PATH}?{t.query('node')}")
        t.request = msg
        self.tunnels[tid] = t
        conn = self.agents.connections.get(node["connection"])
        if conn is None or conn.closed:
            del self.tunnels[tid]
            raise web.HTTPNotFound(text="the node's connection is gone")
        import json
        self.agents._send(conn, json.dumps(msg, separators=(",", ":")).encode(), opcode=1,
                          kind="tunnel", details={"tunnel": tid})
        await conn.writer.drain()
        op_path = f"{PATH}?{t.query('operator')}"
        return web.json_response({"id": tid, "operatorUrl": f"wss://{addr}{op_path}",
                                  "operatorPath": op_path, "value": msg["value"]})

    async def _list(self, request):
        return web.json_response([t.describe() for t in self.tunnels.values()])

    async def _close(self, request):
        t = self.tunnels.get(request.match_info["id"])
        if t is None:
            raise web.HTTPNotFound(text="unknown tunnel")
        t.end("control", "closed by the control API")
        return web.json_response(t.describe())
