"""The random faults of the management server's WebSocket endpoints: the
settings are checked, the seed repeats the decisions, a fault strikes where
it was drawn, and the garbage bursts are what they claim. From tools/:
/usr/bin/python3 -B -m unittest appliance.test_wsfaults"""

import asyncio
import json
import os
import shutil
import tempfile
import time
import unittest

import aiohttp

from .mgmt import encode_frame
from .server import Appliance
from .state import ValidationError
from .test_agents import Agent
from .wsfaults import GARBAGE, WSFaults, garbage_frames


def first_fault(spec, endpoint, want):
    """A seed whose first draw for `endpoint` satisfies `want`."""
    for seed in range(1, 500):
        f = WSFaults()
        f.configure(dict(spec, seed=seed))
        fault = f.draw(endpoint)
        if fault is not None and want(fault):
            return seed
    raise AssertionError("no seed gives the fault")


def frames_of(data):
    """(fin, rsv, opcode, masked, declared length) of every frame head in
    `data`, up to a frame whose payload is not all there."""
    out, at = [], 0
    while at + 2 <= len(data):
        b0, b1 = data[at], data[at + 1]
        n, at = b1 & 0x7F, at + 2
        if n == 126:
            n, at = int.from_bytes(data[at:at + 2], "big"), at + 2
        elif n == 127:
            n, at = int.from_bytes(data[at:at + 8], "big"), at + 8
        masked = bool(b1 & 0x80)
        out.append((bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0x0F, masked, n))
        at += (4 if masked else 0) + n
    return out


class WSFaultsTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavo-wsfaults-test-")
        self.appliance = Appliance(os.path.join(self.dir, "data"), "127.0.0.1", {})
        await self.appliance.start()
        with open(os.path.join(self.appliance.data, "appliance.json")) as f:
            self.info = json.load(f)
        self.http = aiohttp.ClientSession()

    async def asyncTearDown(self):
        await self.http.close()
        await self.appliance.stop()
        shutil.rmtree(self.dir)

    async def control(self, method, path, body=None):
        headers = {"Authorization": "Bearer " + self.info["controlToken"]}
        async with self.http.request(method, self.info["controlUrl"] + path, json=body,
                                     headers=headers) as resp:
            text = await resp.text()
            return resp.status, (json.loads(text) if text else None)

    async def test_a_drop_before_the_upgrade_answer(self):
        spec = {"rate": 1, "kinds": ["drop"]}
        seed = first_fault(spec, "agent", lambda f: f.stage == "request")
        status, _ = await self.control("PUT", "/control/agents/faults", dict(spec, seed=seed))
        self.assertEqual(status, 200)
        with self.assertRaises((asyncio.IncompleteReadError, ConnectionError)):
            await Agent.connect(self.info["agentsAddr"])
        _, desc = await self.control("GET", "/control/agents/faults")
        self.assertEqual((desc["counts"]["agent.drop"], desc["seen"]["agent"]), (1, 1), desc)
        _, conns = await self.control("GET", "/control/agents/connections")
        self.assertEqual(conns[-1]["closeReason"], "fault: drop at request", conns[-1])

        # Off: the next agent is answered as always.
        await self.control("DELETE", "/control/agents/faults")
        agent = await Agent.connect(self.info["agentsAddr"])
        self.assertEqual(agent.status, 101)
        agent.writer.close()

    async def test_a_cut_answer_and_a_handshake_stall(self):
        spec = {"rate": 1, "kinds": ["midframe"]}
        seed = first_fault(spec, "agent", lambda f: f.stage == "request")
        await self.control("PUT", "/control/agents/faults", dict(spec, seed=seed))
        with self.assertRaises((asyncio.IncompleteReadError, ConnectionError)):
            await Agent.connect(self.info["agentsAddr"])
        _, conns = await self.control("GET", "/control/agents/connections")
        self.assertEqual(conns[-1]["closeReason"], "fault: midframe at request", conns[-1])

        # A stall before the upgrade answer: silence, then the connection is gone.
        spec = {"rate": 1, "kinds": ["stall"], "stallSeconds": 2}
        seed = first_fault(spec, "agent", lambda f: f.stage == "request")
        await self.control("PUT", "/control/agents/faults", dict(spec, seed=seed))
        start = time.monotonic()
        with self.assertRaises((asyncio.IncompleteReadError, ConnectionError)):
            await Agent.connect(self.info["agentsAddr"])
        self.assertGreaterEqual(time.monotonic() - start, 1.9)

    def test_settings_are_checked(self):
        f = WSFaults()
        for bad in ({"rate": 2}, {"kinds": ["cut"]}, {"relayKinds": ["midframe"]}, {"kinds": []},
                    {"seed": "x"}, {"other": 1}, {"stallSeconds": -1}, {"cutBytes": "1"}):
            with self.subTest(spec=bad):
                with self.assertRaises(ValidationError):
                    f.configure(bad)

    def test_the_seed_repeats_the_decisions(self):
        def run(seed):
            f = WSFaults()
            f.configure({"seed": seed, "rate": 0.5, "relayRate": 0.5})
            return [d.describe() if d else None
                    for d in (f.draw(e) for e in ["agent", "relay"] * 30)]

        self.assertEqual(run(4), run(4))
        self.assertNotEqual(run(4), run(5))

    def test_garbage_bursts(self):
        # {name, frames of the burst, check of the frame heads}
        cases = {
            "opcode": lambda h: h[0][2] in (3, 4, 5, 6, 7, 11, 12, 13, 14, 15),
            "maskedFrame": lambda h: h[0][3],
            "fragmentedControl": lambda h: h[0][2] == 9 and not h[0][0],
            "oversized": lambda h: h[0][4] >= 64 << 20,
            "shortPayload": lambda h: h[0][4] >= 200,
            "huge": lambda h: h[0][4] > 16 << 20,
            "continuation": lambda h: h[0][2] == 0,
        }
        for seed in range(1, 200):
            f = WSFaults()
            f.configure({"seed": seed, "rate": 1, "kinds": ["garbage"]})
            fault = f.draw("agent")
            what = fault.garbage[0]
            with self.subTest(seed=seed, burst=fault.garbage):
                self.assertIn(what, GARBAGE)
                data, hanging = garbage_frames(fault, encode_frame)
                heads = frames_of(data)
                self.assertTrue(heads)
                if what in cases:
                    self.assertTrue(cases[what](heads), heads)
                ends = [g in ("oversized", "shortPayload") for g in fault.garbage]
                self.assertEqual(hanging, any(ends))
                self.assertEqual(len(heads), ends.index(True) + 1 if hanging else len(ends))


if __name__ == "__main__":
    unittest.main()
