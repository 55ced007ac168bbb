"""The management server's WebSocket listener, at the raw frame level.

The device agent keeps one TLS WebSocket to the agent endpoint (/agent.ashx)
and opens one more per relay tunnel (/relay.ashx?...). This listener speaks
that WebSocket itself, on plain asyncio streams rather than aiohttp: tests
need answers and frames that a well-behaved library refuses to produce (an
HTTP 200 instead of 101, a wrong accept key, frames glued to the 101 answer,
reserved opcodes, oversized or unmasked frames, fragments with pings between
them). The server's TLS certificate is its own (self-signed RSA, for the
loopback names), not one from the appliance's CA.

Every connection is recorded: the SNI name, the upgrade request as received
(request line, headers in order), the answer given, and every frame the
client sent (fin, rsv, opcode, mask bit, length and the form it was encoded
in, masking key, SHA-256 and head of the unmasked payload, the payload itself
when small). Each client frame is checked against what a client must send:
masked, no reserved bits, FIN set (this client never fragments), a client
opcode, the length in its shortest form. Anything else is listed under the
connection's "violations".

Tests drive it through the control API (control_routes below):

  GET    /control/mgmt/connections               every connection, without frames
  GET    /control/mgmt/connections/{id}          one connection with its frames
  GET    /control/mgmt/connections/{id}/frames?since=N   frames after sequence N
  POST   /control/mgmt/connections/{id}/send     {"frames": [frame...], "close": bool}
         the frames go out in one write (so in one TLS record while they fit);
         "close" then ends the TCP connection
  POST   /control/mgmt/connections/{id}/pause    {"paused": bool}: stop or resume reading
  POST   /control/mgmt/answers                   queue a scripted upgrade answer (below)
  DELETE /control/mgmt                           forget connections and queued answers

A frame to send:
  {"opcode": 0-15, "fin": true, "rsv": 0-7, "mask": false,
   "payload": "text" | "payloadHex": "00ff" | "payloadSize": n, "fill": "x",
   "length": n,          # the declared length, whatever the payload (oversize tests)
   "lengthForm": 7|16|64}  # force a length encoding
  or {"raw": "<base64>"} for any bytes at all.

An upgrade answer (each is used by one upgrade request, first queued first):
  {"status": 101, "reason": "Switching Protocols",
   "accept": "correct" | "wrong" | "upper" | "lower" | "omit",
   "headers": {"X-A": "b"}, "body": "text",
   "frames": [frame...],   # glued to the answer, in the same write
   "close": false}         # end the connection right after the answer
Without a queued answer a valid request on a known path gets 101, a request
on another path 404 and an invalid upgrade request 400.
"""

import asyncio
import base64
import datetime
import hashlib
import ipaddress
import itertools
import os
import socket
import ssl

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from .pki import SERVER_IPS, SERVER_NAMES
from .state import ValidationError

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PATHS = ("/agent.ashx", "/relay.ashx")
MAX_HEAD = 64 * 1024
MAX_FRAME = 64 << 20  # what the listener accepts from a client before it gives up
KEEP_PAYLOAD = 1024   # payloads up to this size are recorded whole
CLIENT_OPCODES = (1, 2, 8, 9, 10)
ACCEPT_MODES = ("correct", "wrong", "upper", "lower", "omit")
FRAME_KEYS = {"opcode", "fin", "rsv", "mask", "payload", "payloadHex", "payloadSize", "fill",
              "length", "lengthForm", "raw"}
ANSWER_KEYS = {"status", "reason", "accept", "headers", "body", "frames", "close"}


def accept_for(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def _write_file(path, data, mode):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _unmask(data, key):
    if not data:
        return data
    # XOR in one big integer operation rather than byte by byte.
    n = len(data)
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "big") ^ int.from_bytes(k, "big")).to_bytes(n, "big")


def frame_head(fin, opcode, n):
    """The head of an unmasked frame of n bytes."""
    head = bytearray([(0x80 if fin else 0) | opcode])
    if n <= 125:
        head.append(n)
    elif n <= 0xFFFF:
        head.append(126)
        head += n.to_bytes(2, "big")
    else:
        head.append(127)
        head += n.to_bytes(8, "big")
    return bytes(head)


def encode_frame(spec):
    """The bytes of one server frame from its JSON description."""
    if not isinstance(spec, dict):
        raise ValidationError("a frame must be a JSON object")
    unknown = set(spec) - FRAME_KEYS
    if unknown:
        raise ValidationError(f"unknown frame keys: {sorted(unknown)}")
    if "raw" in spec:
        try:
            return base64.b64decode(spec["raw"], validate=True)
        except (ValueError, TypeError):
            raise ValidationError("raw must be base64") from None
    opcode = spec.get("opcode")
    if not isinstance(opcode, int) or not 0 <= opcode <= 15:
        raise ValidationError("opcode must be 0-15")
    rsv = spec.get("rsv", 0)
    if not isinstance(rsv, int) or not 0 <= rsv <= 7:
        raise ValidationError("rsv must be 0-7")
    if "payloadHex" in spec:
        payload = bytes.fromhex(spec["payloadHex"])
    elif "payloadSize" in spec:
        fill = spec.get("fill", "x").encode() or b"x"
        size = int(spec["payloadSize"])
        payload = (fill * (size // len(fill) + 1))[:size]
    else:
        payload = str(spec.get("payload", "")).encode()
    length = int(spec.get("length", len(payload)))
    form = spec.get("lengthForm")
    if form is None:
        form = 7 if length <= 125 else 16 if length <= 0xFFFF else 64
    if form not in (7, 16, 64):
        raise ValidationError("lengthForm must be 7, 16 or 64")
    mask = bool(spec.get("mask", False))
    first = (0x80 if spec.get("fin", True) else 0) | rsv << 4 | opcode
    out = bytearray([first])
    mbit = 0x80 if mask else 0
    if form == 7:
        if length > 125:
            raise ValidationError("a length over 125 needs lengthForm 16 or 64")
        out.append(mbit | length)
    elif form == 16:
        if length > 0xFFFF:
            raise ValidationError("a length over 65535 needs lengthForm 64")
        out.append(mbit | 126)
        out += length.to_bytes(2, "big")
    else:
        out.append(mbit | 127)
        out += length.to_bytes(8, "big")
    if mask:
        key = os.urandom(4)
        out += key
        payload = _unmask(payload, key)
    out += payload
    return bytes(out)


def parse_upgrade(head):
    """The upgrade request in `head` (request line and headers up to the empty
    line): {"line", "target", "headers": [[name, value]...], "problems": [...]}
    and its Sec-WebSocket-Key. A problem is what makes it no valid upgrade."""
    lines = head.decode("latin-1").split("\r\n")[:-2]
    request_line = lines[0] if lines else ""
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        headers.append([name, value.strip()] if sep else [line, None])
    parts = request_line.split(" ")
    target = parts[1] if len(parts) == 3 else ""

    def header(name):
        for k, v in headers:
            if k.lower() == name.lower():
                return v
        return None

    key = header("Sec-WebSocket-Key") or ""
    problems = []
    if len(parts) != 3 or parts[0] != "GET" or parts[2] != "HTTP/1.1":
        problems.append("request line is not GET <target> HTTP/1.1")
    if any(v is None for _, v in headers):
        problems.append("a header line without a colon")
    if "websocket" not in (header("Upgrade") or "").lower():
        problems.append("Upgrade is not websocket")
    if "upgrade" not in [t.strip().lower() for t in (header("Connection") or "").split(",")]:
        problems.append("Connection does not name Upgrade")
    if header("Sec-WebSocket-Version") != "13":
        problems.append("Sec-WebSocket-Version is not 13")
    try:
        if len(base64.b64decode(key, validate=True)) != 16:
            problems.append("Sec-WebSocket-Key is not 16 bytes in base64")
    except ValueError:
        problems.append("Sec-WebSocket-Key is not base64")
    if not header("Host"):
        problems.append("no Host")
    return {"line": request_line, "target": target, "headers": headers, "problems": problems}, key


class Connection:
    def __init__(self, conn_id, peer, sni):
        self.id = conn_id
        self.peer = peer
        self.sni = sni
        self.request = None
        self.path = None
        self.answer = None
        self.upgraded = False
        self.frames = []
        self.violations = []
        self.closed = False
        self.close_reason = None
        self.writer = None
        self.resume = asyncio.Event()
        self.resume.set()
        self._seq = itertools.count(1)

    def summary(self):
        return {
            "id": self.id,
            "peer": self.peer,
            "sni": self.sni,
            "path": self.path,
            "request": self.request,
            "answer": self.answer,
            "upgraded": self.upgraded,
            "frameCount": len(self.frames),
            "violations": self.violations,
            "closed": self.closed,
            "closeReason": self.close_reason,
        }

    def describe(self, since=0):
        d = self.summary()
        d["frames"] = [f for f in self.frames if f["seq"] > since]
        return d


class Management:
    def __init__(self, folder, host):
        self.folder = folder
        self.host = host
        self.cert_path = os.path.join(folder, "mgmt.crt")
        self.key_path = os.path.join(folder, "mgmt.key")
        if not (os.path.exists(self.cert_path) and os.path.exists(self.key_path)):
            self._make_certificate()
        with open(self.cert_path, "rb") as f:
            self.cert_der = x509.load_pem_x509_certificate(f.read()).public_bytes(
                serialization.Encoding.DER)
        self.server = None
        self.port = 0
        self.connections = {}
        self.answers = []
        self._ids = itertools.count(1)
        self._sni = {}
        self._tasks = set()

    # ---- TLS -----------------------------------------------------------------

    def _make_certificate(self):
        os.makedirs(self.folder, exist_ok=True)
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Tavo Test Management Server")])
        now = datetime.datetime.now(datetime.timezone.utc)
        san = x509.SubjectAlternativeName(
            [x509.DNSName(n) for n in SERVER_NAMES]
            + [x509.IPAddress(ipaddress.ip_address(a)) for a in SERVER_IPS])
        cert = (
            x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(san, critical=False)
            .sign(key, hashes.SHA256())
        )
        _write_file(self.key_path, key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption()), 0o600)
        _write_file(self.cert_path, cert.public_bytes(serialization.Encoding.PEM), 0o644)

    def tls(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(self.cert_path, self.key_path)

        def remember_sni(ssl_object, server_name, _ctx):
            self._sni[id(ssl_object)] = server_name

        ctx.sni_callback = remember_sni
        return ctx

    # ---- lifecycle -------------------------------------------------------------

    async def start(self, port=0):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, port))
        sock.listen(128)
        sock.setblocking(False)
        self.port = sock.getsockname()[1]
        self.server = await asyncio.start_server(
            self._serve, sock=sock, ssl=self.tls(), ssl_handshake_timeout=10, limit=MAX_HEAD)

    async def stop(self):
        if self.server is not None:
            self.server.close()
        for task in list(self._tasks):
            task.cancel()

    def info(self):
        return {"mgmtCertPath": self.cert_path,
                "mgmtCertSha256": hashlib.sha256(self.cert_der).hexdigest()}

    def reset(self):
        for conn in self.connections.values():
            if conn.writer is not None and not conn.closed:
                conn.writer.transport.abort()
        self.connections = {}
        self.answers = []

    # ---- one connection -------------------------------------------------------

    async def _serve(self, reader, writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        ssl_object = writer.get_extra_info("ssl_object")
        peer = writer.get_extra_info("peername")
        conn = Connection(f"ws-{next(self._ids)}",
                          f"[{peer[0]}]:{peer[1]}" if ":" in peer[0] else f"{peer[0]}:{peer[1]}",
                          self._sni.pop(id(ssl_object), None))
        conn.writer = writer
        self.connections[conn.id] = conn
        try:
            if await self._upgrade(conn, reader, writer):
                await self._read_frames(conn, reader)
        except asyncio.IncompleteReadError:
            conn.close_reason = "eof"
        except asyncio.LimitOverrunError:
            conn.close_reason = "request head too long"
        except (ConnectionError, ssl.SSLError, OSError) as e:
            conn.close_reason = f"{type(e).__name__}: {e}"
        except asyncio.CancelledError:
            conn.close_reason = "stopped"
        finally:
            conn.closed = True
            writer.transport.abort()
            self._tasks.discard(task)

    async def _upgrade(self, conn, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        conn.request, key = parse_upgrade(head)
        conn.path = conn.request["target"].split("?", 1)[0]
        problems = conn.request["problems"]

        spec = self.answers.pop(0) if self.answers else None
        if spec is None:
            if conn.path not in PATHS:
                spec = {"status": 404, "reason": "Not Found", "body": "not found"}
            elif problems:
                spec = {"status": 400, "reason": "Bad Request", "body": "; ".join(problems)}
            else:
                spec = {"status": 101}
        status = int(spec.get("status", 101))
        reason = spec.get("reason") or ("Switching Protocols" if status == 101 else "Status")
        out = [f"HTTP/1.1 {status} {reason}"]
        if status == 101:
            out += ["Upgrade: websocket", "Connection: Upgrade"]
        accept = accept_for(key)
        mode = spec.get("accept", "correct")
        if mode == "wrong":
            out.append("Sec-WebSocket-Accept: " + accept_for(key + "x"))
        elif mode == "upper":
            out.append("Sec-WebSocket-Accept: " + accept.upper())
        elif mode == "lower":
            out.append("Sec-WebSocket-Accept: " + accept.lower())
        elif mode == "correct" and status == 101:
            out.append("Sec-WebSocket-Accept: " + accept)
        for k, v in spec.get("headers", {}).items():
            out.append(f"{k}: {v}")
        body = spec.get("body", "").encode()
        if status != 101 or body:
            out.append(f"Content-Length: {len(body)}")
        data = ("\r\n".join(out) + "\r\n\r\n").encode() + body
        data += b"".join(encode_frame(f) for f in spec.get("frames", []))
        conn.answer = {"status": status, "accept": mode, "glued": len(spec.get("frames", []))}
        writer.write(data)
        await writer.drain()
        if spec.get("close") or status != 101:
            conn.close_reason = "answered without upgrade" if status != 101 else "closed after the answer"
            await asyncio.sleep(0.2)  # let the answer leave before the reset
            return False
        conn.upgraded = True
        return True

    async def _read_frames(self, conn, reader):
        while True:
            await conn.resume.wait()
            head = await reader.readexactly(2)
            fin, rsv, opcode = head[0] >> 7, (head[0] >> 4) & 7, head[0] & 0x0F
            masked, length = head[1] >> 7, head[1] & 0x7F
            form = 7
            if length == 126:
                length, form = int.from_bytes(await reader.readexactly(2), "big"), 16
            elif length == 127:
                length, form = int.from_bytes(await reader.readexactly(8), "big"), 64
            seq = next(conn._seq)
            problems = []
            if not masked:
                problems.append("unmasked")
            if rsv:
                problems.append(f"reserved bits {rsv}")
            if not fin:
                problems.append("FIN clear")
            if opcode not in CLIENT_OPCODES:
                problems.append(f"opcode {opcode}")
            shortest = 7 if length <= 125 else 16 if length <= 0xFFFF else 64
            if form != shortest:
                problems.append(f"length {length} in the {form}-bit form")
            if length > MAX_FRAME:
                conn.violations.append({"seq": seq, "problems": problems + [f"length {length}"]})
                conn.close_reason = "frame too long"
                return
            key = await reader.readexactly(4) if masked else b""
            payload = await reader.readexactly(length)
            if masked:
                payload = _unmask(payload, key)
            record = {
                "seq": seq, "fin": bool(fin), "rsv": rsv, "opcode": opcode, "masked": bool(masked),
                "length": length, "lengthForm": form, "key": key.hex(),
                "sha256": hashlib.sha256(payload).hexdigest(), "head": payload[:16].hex(),
            }
            if length <= KEEP_PAYLOAD:
                record["payloadBase64"] = base64.b64encode(payload).decode()
            conn.frames.append(record)
            if problems:
                conn.violations.append({"seq": seq, "problems": problems})

    # ---- control -----------------------------------------------------------------

    def control_routes(self):
        c = "/control/mgmt"
        return [
            web.get(c + "/connections", self._list),
            web.get(c + "/connections/{id}", self._get),
            web.get(c + "/connections/{id}/frames", self._frames),
            web.post(c + "/connections/{id}/send", self._send),
            web.post(c + "/connections/{id}/pause", self._pause),
            web.post(c + "/answers", self._answer),
            web.delete(c, self._reset),
        ]

    def _conn(self, request):
        conn = self.connections.get(request.match_info["id"])
        if conn is None:
            raise web.HTTPNotFound(text="unknown connection")
        return conn

    async def _list(self, request):
        return web.json_response([c.summary() for c in self.connections.values()])

    async def _get(self, request):
        return web.json_response(self._conn(request).describe())

    async def _frames(self, request):
        try:
            since = int(request.query.get("since", "0"))
        except ValueError:
            raise ValidationError("since must be a number") from None
        return web.json_response([f for f in self._conn(request).frames if f["seq"] > since])

    async def _send(self, request):
        conn = self._conn(request)
        body = await _json(request)
        frames = body.get("frames", [])
        if not isinstance(frames, list):
            raise ValidationError("frames must be a list")
        data = b"".join(encode_frame(f) for f in frames)
        if conn.closed or not conn.upgraded:
            raise ValidationError("the connection is not open")
        try:
            if data:
                conn.writer.write(data)
                await conn.writer.drain()
            if body.get("close"):
                conn.writer.transport.abort()
        except (ConnectionError, OSError) as e:
            raise ValidationError(f"sending failed: {e}") from None
        return web.json_response({"sent": len(data)})

    async def _pause(self, request):
        conn = self._conn(request)
        body = await _json(request)
        if body.get("paused", True):
            conn.resume.clear()
        else:
            conn.resume.set()
        return web.json_response(conn.summary())

    async def _answer(self, request):
        spec = await _json(request)
        unknown = set(spec) - ANSWER_KEYS
        if unknown:
            raise ValidationError(f"unknown answer keys: {sorted(unknown)}")
        if spec.get("accept", "correct") not in ACCEPT_MODES:
            raise ValidationError(f"accept must be one of {ACCEPT_MODES}")
        for f in spec.get("frames", []):
            encode_frame(f)  # refused now rather than at the upgrade
        self.answers.append(spec)
        return web.json_response({"queued": len(self.answers)})

    async def _reset(self, request):
        self.reset()
        return web.json_response({})


async def _json(request):
    import json

    raw = await request.read()
    if not raw:
        return {}
    try:
        body = json.loads(raw)
    except ValueError as e:
        raise ValidationError(f"body is not JSON: {e}") from None
    if not isinstance(body, dict):
        raise ValidationError("body must be a JSON object")
    return body
