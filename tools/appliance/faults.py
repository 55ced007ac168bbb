"""Random faults on the TLS listeners, for the soak suites: with a seed and a
rate, each request may meet a server error, a reset connection, a stall past
the client's time limits, a truncated or garbage body, a body of 16 MiB and
more, or an answer that trickles in a byte a second.

A fault strikes before the appliance handles the request (the request is
lost) or after it (the appliance did the work and the answer is lost or
spoilt), so that a client's retries meet both. Every fault is counted; the
decisions follow from the seed and the order of the requests.

  PUT    /control/faults   {"seed", "rate", "kinds"?, "pathRegex"?, "listeners"?,
                            "stallSeconds"?, "trickleSeconds"?, "hugeSize"?}
  GET    /control/faults   the settings (or {"enabled": false}) and the counts
  DELETE /control/faults   faults off; the counts stay until the next PUT
"""

import asyncio
import json
import random
import re
import socket
import struct

from aiohttp import web

from .state import ValidationError

KINDS = ("status", "reset", "stall", "truncate", "garbage", "huge", "trickle")
KEYS = {"seed", "rate", "kinds", "pathRegex", "listeners", "stallSeconds", "trickleSeconds",
        "hugeSize"}
DEFAULT_LISTENERS = ("write",)


def _number(spec, key, default, low, high):
    value = spec.get(key, default)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not low <= value <= high:
        raise ValidationError(f"{key} must be a number from {low} to {high}")
    return value


class Fault:
    """One fault drawn for one request."""

    def __init__(self, kind, after, rng, settings):
        self.kind = kind
        self.after = after  # strikes once the appliance has answered
        self.status = rng.choice((500, 502, 503, 504))
        self.cut = rng.randrange(0, 64)
        self.garbage = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200)))
        self.stall = settings["stallSeconds"]
        # A trickle ends before or after the client's limit, at random.
        self.trickle = rng.randrange(1, int(settings["trickleSeconds"]) + 1)
        self.huge = settings["hugeSize"]

    def describe(self):
        return {"kind": self.kind, "after": self.after}


class Faults:
    def __init__(self):
        self.settings = None
        self.rng = None
        self.regex = None
        self.counts = {}
        self.seen = 0

    def configure(self, spec):
        if not isinstance(spec, dict):
            raise ValidationError("faults must be a JSON object")
        unknown = set(spec) - KEYS
        if unknown:
            raise ValidationError(f"unknown fault keys: {sorted(unknown)}")
        seed = spec.get("seed", 1)
        if isinstance(seed, bool) or not isinstance(seed, int):
            raise ValidationError("seed must be an integer")
        kinds = spec.get("kinds", list(KINDS))
        if not isinstance(kinds, list) or not kinds or any(k not in KINDS for k in kinds):
            raise ValidationError(f"kinds must be a non-empty list of {list(KINDS)}")
        listeners = spec.get("listeners", list(DEFAULT_LISTENERS))
        if not isinstance(listeners, list) or not all(isinstance(x, str) for x in listeners):
            raise ValidationError("listeners must be a list of listener names")
        try:
            regex = re.compile(spec.get("pathRegex", ".*"))
        except (re.error, TypeError) as e:
            raise ValidationError(f"pathRegex: {e}") from None
        settings = {
            "enabled": True,
            "seed": seed,
            "rate": _number(spec, "rate", 0.1, 0, 1),
            "kinds": kinds,
            "pathRegex": regex.pattern,
            "listeners": listeners,
            "stallSeconds": _number(spec, "stallSeconds", 45, 0, 3600),
            "trickleSeconds": _number(spec, "trickleSeconds", 45, 1, 3600),
            "hugeSize": int(_number(spec, "hugeSize", (16 << 20) + 1, 0, 1 << 30)),
        }
        self.settings = settings
        self.rng = random.Random(seed)
        self.regex = regex
        self.counts = {k: 0 for k in KINDS}
        self.seen = 0
        return self.describe()

    def off(self):
        self.settings = None
        self.rng = None

    def describe(self):
        out = dict(self.settings) if self.settings else {"enabled": False}
        out["counts"] = dict(self.counts)
        out["seen"] = self.seen
        return out

    def draw(self, listener, path):
        """The fault for this request, or None."""
        s = self.settings
        if s is None or listener not in s["listeners"] or not self.regex.fullmatch(path):
            return None
        self.seen += 1
        if self.rng.random() >= s["rate"]:
            return None
        kind = self.rng.choice(s["kinds"])
        after = kind == "trickle" or self.rng.random() < 0.5
        self.counts[kind] += 1
        return Fault(kind, after, self.rng, s)

    def control_routes(self):
        return plan_routes(self, "/control/faults")


def plan_routes(plan, path):
    """The control routes of a fault plan at `path`: PUT switches it on with
    the JSON body's settings, GET describes it, DELETE switches it off."""
    async def put(request):
        raw = await request.read()
        try:
            spec = json.loads(raw) if raw else {}
        except ValueError as e:
            raise ValidationError(f"body is not JSON: {e}") from None
        return web.json_response(plan.configure(spec))

    async def get(request):
        return web.json_response(plan.describe())

    async def delete(request):
        plan.off()
        return web.json_response(plan.describe())

    return [web.put(path, put), web.get(path, get), web.delete(path, delete)]


def _reset(request):
    """Ends the connection with a reset rather than an orderly close."""
    transport = request.transport
    if transport is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    transport.abort()


def _closing(request):
    transport = request.transport
    return transport is None or transport.is_closing()


async def play(fault, request, answer):
    """The answer to a request that met `fault`. `answer` is the appliance's
    own answer when the fault strikes after handling (its body, status and
    headers are used by a trickle), else None."""
    kind = fault.kind
    if kind == "reset":
        _reset(request)
        return web.Response()  # goes nowhere: the connection is gone
    if kind == "status":
        return web.Response(status=fault.status, text=f"injected fault {fault.status}\n")
    if kind == "garbage":
        return web.Response(status=200, body=fault.garbage, content_type="application/json")

    if kind == "huge":
        resp = web.StreamResponse(status=200, headers={"Content-Type": "application/json"})
        resp.content_length = fault.huge
        await resp.prepare(request)
        chunk = b'{"commands":[' + b" " * 65523
        sent = 0
        try:
            while sent < fault.huge and not _closing(request):
                piece = chunk[: min(len(chunk), fault.huge - sent)]
                await resp.write(piece)
                sent += len(piece)
                chunk = b" " * 65536
            await resp.write_eof()
        except (ConnectionError, RuntimeError):
            pass  # the client stopped reading, as it may
        return resp

    body = b'{"error": "injected fault: this body is cut short", "padding": "' + b"x" * 64 + b'"}'
    if kind in ("truncate", "stall"):
        resp = web.StreamResponse(status=200, headers={"Content-Type": "application/json"})
        resp.content_length = len(body)
        await resp.prepare(request)
        await resp.write(body[: fault.cut])
        if kind == "stall":
            # Silent past the client's limit, then gone; other connections
            # are served meanwhile.
            await asyncio.sleep(fault.stall)
        if kind == "truncate" and fault.cut % 2:
            _reset(request)
        else:
            request.transport.close()  # flushes what was written, then closes
        return resp

    # trickle: the real answer, held back a second per blank sent before it
    # (JSON allows them; other bodies get only the wait), so that it lands
    # before or after the client's limit.
    status, headers, real = 200, {"Content-Type": "application/json"}, b"{}"
    if isinstance(answer, web.Response) and answer.body is not None:
        status = answer.status
        real = bytes(answer.body)
        headers["Content-Type"] = answer.content_type
    blank = b" " if headers["Content-Type"] == "application/json" else b""
    resp = web.StreamResponse(status=status, headers=headers)
    resp.content_length = fault.trickle * len(blank) + len(real)
    await resp.prepare(request)
    try:
        for _ in range(fault.trickle):
            if _closing(request):
                return resp
            if blank:
                await resp.write(blank)
            await asyncio.sleep(1)
        await resp.write(real)
        await resp.write_eof()
    except (ConnectionError, RuntimeError):
        pass
    return resp
