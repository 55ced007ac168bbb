"""Random faults on the management server's WebSocket endpoints, for the soak
suites: with a seed and a rate, a device agent's control channel (/agent.ashx)
or one of its relay connections (/relay.ashx) may meet a fault. The server
itself stays strict: what an agent sends is checked as always, a fault only
spoils what the server does.

Control channel, one draw per connection (`rate`, `kinds`), and one more
every `afterSeconds` while an established connection has met none:
  drop      the connection ends (reset or orderly close) at a random moment:
            before the upgrade answer, after one of the handshake steps, or
            some seconds after CoreOk
  midframe  the same moments, but a frame is cut inside its head or payload
  stall     the server falls silent during the handshake, past the agent's
            time limit, then ends the connection
  garbage   some seconds after CoreOk, a burst of frames no real server sends
            or messages no agent can use: reserved opcodes, masked or
            fragmented control frames, oversized frames, a length that is
            never filled, invalid JSON, JSON of the wrong types, a 16 MiB+
            message; a burst that leaves the agent waiting on bytes that
            never come (a length never filled, or one past any limit that
            an agent might still take) ends there, and the server ends the
            connection after `stallSeconds`
Relay, one draw per relay connection of a node (`relayRate`, `relayKinds`):
  drop      the relay is gone before the upgrade answer
  stall     the relay is silent past the agent's set-up limit, then gone
  cut       the relay vanishes mid-transfer, after a random number of bytes
            forwarded to the node's side, ending both sides with a reset
  garbage   mid-transfer, a frame no relay sends reaches the node, then the
            relay vanishes

  PUT    /control/agents/faults   {"seed", "rate"?, "kinds"?, "relayRate"?,
                                   "relayKinds"?, "stallSeconds"?, "afterSeconds"?,
                                   "cutBytes"?}
  GET    /control/agents/faults   the settings (or {"enabled": false}) and the counts
  DELETE /control/agents/faults   faults off; the counts stay until the next PUT

The decisions follow from the seed and the order of the connections. Every
fault struck is counted under "<endpoint>.<kind>" ("agent.drop", "relay.cut").
"""

import random

from .faults import _number, plan_routes
from .state import ValidationError

AGENT_KINDS = ("drop", "midframe", "stall", "garbage")
RELAY_KINDS = ("drop", "stall", "cut", "garbage")
KEYS = {"seed", "rate", "kinds", "relayRate", "relayKinds", "stallSeconds", "afterSeconds",
        "cutBytes"}
# Where a control-channel drop or cut strikes: the agent connection's stage
# (agents.py) once it is reached; "request" is before the upgrade answer.
STAGES = ("request", "upgraded", "serverId", "challenged", "verified", "identified",
          "established")
# What a garbage burst may hold.
GARBAGE = ("opcode", "maskedFrame", "fragmentedControl", "oversized", "shortPayload",
           "badJson", "wrongTypes", "notObject", "junkBinary", "badUtf8", "huge",
           "continuation")


def _kinds(spec, key, allowed):
    kinds = spec.get(key, list(allowed))
    if not isinstance(kinds, list) or not kinds or any(k not in allowed for k in kinds):
        raise ValidationError(f"{key} must be a non-empty list of {list(allowed)}")
    return kinds


class Fault:
    """One fault drawn for one connection."""

    def __init__(self, endpoint, kind, rng, settings, established=False):
        self.endpoint = endpoint
        self.kind = kind
        self.reset = rng.random() < 0.5  # a reset rather than an orderly close
        self.stage = rng.choice(STAGES)
        if kind == "stall":
            self.stage = rng.choice(STAGES[:-1])  # only the handshake has a limit
        if kind == "garbage" or established:
            self.stage = "established"
        if endpoint == "relay":
            self.stage = "request" if kind in ("drop", "stall") else "transfer"
        self.after = rng.uniform(0, settings["afterSeconds"])
        self.stall = settings["stallSeconds"]
        self.cut = rng.randrange(0, int(settings["cutBytes"]) + 1)
        self.garbage = [rng.choice(GARBAGE) for _ in range(rng.randrange(1, 5))]
        self.seed = rng.randrange(1 << 30)

    def describe(self):
        return {"endpoint": self.endpoint, "kind": self.kind, "stage": self.stage}


class WSFaults:
    def __init__(self):
        self.settings = None
        self.rng = None
        self.counts = {}
        self.seen = {"agent": 0, "relay": 0}

    def configure(self, spec):
        if not isinstance(spec, dict):
            raise ValidationError("faults must be a JSON object")
        unknown = set(spec) - KEYS
        if unknown:
            raise ValidationError(f"unknown fault keys: {sorted(unknown)}")
        seed = spec.get("seed", 1)
        if isinstance(seed, bool) or not isinstance(seed, int):
            raise ValidationError("seed must be an integer")
        settings = {
            "enabled": True,
            "seed": seed,
            "rate": _number(spec, "rate", 0.3, 0, 1),
            "kinds": _kinds(spec, "kinds", AGENT_KINDS),
            "relayRate": _number(spec, "relayRate", 0.3, 0, 1),
            "relayKinds": _kinds(spec, "relayKinds", RELAY_KINDS),
            "stallSeconds": _number(spec, "stallSeconds", 45, 0, 3600),
            "afterSeconds": _number(spec, "afterSeconds", 10, 0, 3600),
            "cutBytes": _number(spec, "cutBytes", 256 << 10, 0, 1 << 30),
        }
        self.settings = settings
        self.rng = random.Random(seed)
        self.counts = {f"agent.{k}": 0 for k in AGENT_KINDS}
        self.counts.update({f"relay.{k}": 0 for k in RELAY_KINDS})
        self.seen = {"agent": 0, "relay": 0}
        return self.describe()

    def off(self):
        self.settings = None
        self.rng = None

    def describe(self):
        out = dict(self.settings) if self.settings else {"enabled": False}
        out["counts"] = dict(self.counts)
        out["seen"] = dict(self.seen)
        return out

    def draw(self, endpoint, established=False):
        """The fault for a new connection on `endpoint` ("agent" or
        "relay"), or None. `established`: a control channel that has gone
        `afterSeconds` after CoreOk without a fault draws again, for one
        that strikes at once."""
        s = self.settings
        if s is None:
            return None
        self.seen[endpoint] += 1
        rate, kinds = (s["rate"], s["kinds"]) if endpoint == "agent" else (
            s["relayRate"], s["relayKinds"])
        if self.rng.random() >= rate:
            return None
        kind = self.rng.choice(kinds)
        self.counts[f"{endpoint}.{kind}"] += 1
        fault = Fault(endpoint, kind, self.rng, s, established)
        if established:
            fault.after = 0
        return fault

    def control_routes(self):
        return plan_routes(self, "/control/agents/faults")


def garbage_frames(fault, encode_frame):
    """The bytes of a garbage burst, and whether it leaves the agent waiting
    on a payload that never comes (the server must then end the connection)."""
    rng = random.Random(fault.seed)
    out = bytearray()
    hanging = False
    for what in fault.garbage:
        if hanging:
            break
        if what == "opcode":
            f = {"opcode": rng.choice((3, 4, 5, 6, 7, 11, 12, 13, 14, 15)),
                 "payloadHex": bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40))).hex()}
        elif what == "maskedFrame":
            f = {"opcode": 1, "mask": True, "payload": '{"action":"ping"}'}
        elif what == "fragmentedControl":
            f = {"opcode": 9, "fin": False, "payload": "p"}
        elif what == "oversized":
            # Past any limit an agent may keep; nothing follows the head.
            f = {"opcode": 2, "length": rng.choice((64 << 20, 1 << 40, (1 << 63) + 5)),
                 "lengthForm": 64, "payload": ""}
            hanging = True
        elif what == "shortPayload":
            f = {"opcode": rng.choice((1, 2)), "length": rng.randrange(200, 4 << 20),
                 "lengthForm": 64, "payload": '{"action":"sysinfo"'}
            hanging = True
        elif what == "badJson":
            f = {"opcode": rng.choice((1, 2)),
                 "payload": rng.choice(('{"action":', '{"action":"ping"', "{]", '{"a":1}}',
                                        '{"action":"msg","type":"tunnel","value":"\\ud800"'))}
        elif what == "wrongTypes":
            f = {"opcode": rng.choice((1, 2)), "payload": rng.choice((
                '{"action":5}', '{"action":["ping"]}', '{"action":"ping","type":{}}',
                '{"action":"msg","type":"tunnel","value":7}',
                '{"action":"msg","type":"tunnel","value":"*/relay.ashx","consent":"all"}',
                '{"action":"msg","type":"tunnel","value":"*/x","consent":1.5e300}',
                '{"action":"msg","type":"tunnel","value":"*/x","soptions":[1,2]}',
                '{"action":"sysinfo","sessionid":null,"username":false}'))}
        elif what == "notObject":
            f = {"opcode": 1, "payload": rng.choice(("[]", "null", "7", '"ping"', "{"))}
        elif what == "junkBinary":
            f = {"opcode": 2,
                 "payloadHex": bytes(rng.randrange(256) for _ in range(rng.randrange(0, 300))).hex()}
        elif what == "badUtf8":
            f = {"opcode": 1, "payloadHex": "7b22616374696f6e223a22ff fe22 7d".replace(" ", "")}
        elif what == "huge":
            f = {"opcode": rng.choice((1, 2)), "payloadSize": (16 << 20) + rng.randrange(1, 4096),
                 "fill": '{"action":"ping",'}
        else:  # continuation: a continuation frame with nothing to continue
            f = {"opcode": 0, "payload": "tail"}
        out += encode_frame(f)
    return bytes(out), hanging
