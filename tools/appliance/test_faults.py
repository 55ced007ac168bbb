"""The random faults of the TLS listeners: each kind does what it says, a
stall holds up only its own connection, the seed repeats the decisions and
the control API switches them. From tools/:
/usr/bin/python3 -B -m unittest appliance.test_faults"""

import asyncio
import json
import os
import shutil
import ssl
import tempfile
import time
import unittest

import aiohttp

from .faults import Faults
from .server import Appliance
from .state import ValidationError

AGENT = "tavo-agent/1.5.0 (linux/amd64; restic 0.17.3)"


class FaultsTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavo-faults-test-")
        self.appliance = Appliance(os.path.join(self.dir, "data"), "127.0.0.1", {})
        await self.appliance.start()
        info = self.appliance.info()
        self.base, self.control_url = info["writeBaseUrl"], info["controlUrl"]
        self.token = info["controlToken"]
        self.http = aiohttp.ClientSession()
        status, issued = await self.control("POST", "/control/certificates", {"commonName": "anna"})
        self.assertEqual(status, 200, issued)
        pem = os.path.join(self.dir, "anna.pem")
        with open(pem, "w") as f:
            f.write(issued["certPem"] + issued["keyPem"])
        self.tls = ssl.create_default_context(cafile=self.appliance.pki.ca_path)
        self.tls.load_cert_chain(pem)

    async def asyncTearDown(self):
        await self.http.close()
        await self.appliance.stop()
        shutil.rmtree(self.dir)

    async def control(self, method, path, body=None):
        async with self.http.request(method, self.control_url + path, json=body,
                                     headers={"Authorization": "Bearer " + self.token}) as resp:
            text = await resp.text()
            return resp.status, (json.loads(text) if text else None)

    async def get(self, path, timeout=10):
        """(status, body) of a GET on the write listener, or the exception's class."""
        try:
            async with aiohttp.ClientSession() as s:  # a connection of its own
                async with s.get(self.base + path, ssl=self.tls, headers={"User-Agent": AGENT},
                                 timeout=aiohttp.ClientTimeout(total=timeout)) as resp:
                    return resp.status, await resp.read()
        except (aiohttp.ClientError, asyncio.TimeoutError) as e:
            return type(e).__name__, None

    async def test_each_kind(self):
        # {name, settings, check of (status, body)}
        cases = [
            ("status", {}, lambda s, b: s in (500, 502, 503, 504) and b.startswith(b"injected")),
            ("reset", {}, lambda s, b: b is None),
            ("truncate", {}, lambda s, b: b is None),
            ("garbage", {}, lambda s, b: s == 200 and b is not None and b != b"test-repository-password"),
            ("huge", {"hugeSize": (16 << 20) + 1}, lambda s, b: s == 200 and len(b) == (16 << 20) + 1),
            ("stall", {"stallSeconds": 30}, lambda s, b: s == "TimeoutError" or s == "ServerTimeoutError"),
        ]
        for name, extra, ok in cases:
            with self.subTest(kind=name):
                status, _ = await self.control("PUT", "/control/faults",
                                               dict({"seed": 3, "rate": 1, "kinds": [name]}, **extra))
                self.assertEqual(status, 200)
                got = await self.get("/_tavo/password", timeout=3)
                self.assertTrue(ok(*got), f"{name}: {got[0]!r} {got[1][:80] if got[1] else None!r}")
                status, desc = await self.control("GET", "/control/faults")
                self.assertEqual(desc["counts"][name], 1, desc)

    async def test_trickle_delivers_the_answer_late(self):
        await self.control("PUT", "/control/faults",
                           {"seed": 5, "rate": 1, "kinds": ["trickle"], "trickleSeconds": 2})
        start = time.monotonic()
        status, body = await self.get("/_tavo/schedule")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["timezone"], "UTC")  # the real answer, after blanks
        self.assertGreaterEqual(time.monotonic() - start, 0.9)

    async def test_a_stall_holds_up_only_its_connection(self):
        await self.control("PUT", "/control/faults",
                           {"seed": 1, "rate": 1, "kinds": ["stall"], "stallSeconds": 60})
        stalled = asyncio.ensure_future(self.get("/_tavo/password", timeout=30))
        await asyncio.sleep(0.5)
        await self.control("DELETE", "/control/faults")
        start = time.monotonic()
        self.assertEqual(await self.get("/_tavo/password"), (200, b"test-repository-password"))
        self.assertLess(time.monotonic() - start, 5)
        self.assertFalse(stalled.done())
        stalled.cancel()

    async def test_off_and_rate(self):
        status, desc = await self.control("GET", "/control/faults")
        self.assertEqual((status, desc["enabled"]), (200, False))
        await self.control("PUT", "/control/faults", {"seed": 9, "rate": 0, "kinds": ["reset"]})
        for _ in range(5):
            self.assertEqual((await self.get("/_tavo/password"))[0], 200)
        status, desc = await self.control("GET", "/control/faults")
        self.assertEqual((desc["seen"], desc["counts"]["reset"]), (5, 0))
        # Another listener is left alone.
        await self.control("PUT", "/control/faults", {"rate": 1, "kinds": ["reset"], "listeners": ["enroll"]})
        self.assertEqual((await self.get("/_tavo/password"))[0], 200)

    async def test_after_handling_the_work_is_done(self):
        # An answer lost after the appliance handled the request: the command
        # result is recorded although the client saw only a fault.
        await self.control("POST", "/control/commands", {"id": "c1", "command": "listdir"})
        await self.get("/_tavo/commands")
        def first_after(seed):
            probe = Faults()
            probe.configure({"seed": seed, "rate": 1, "kinds": ["status"]})
            return probe.draw("write", "/x").after

        seed = next(s for s in range(1, 100) if first_after(s))
        await self.control("PUT", "/control/faults", {"seed": seed, "rate": 1, "kinds": ["status"]})
        body = json.dumps({"error": "", "result": {"dirs": [], "path": ""}, "status": "done"},
                          separators=(",", ":"))
        async with aiohttp.ClientSession() as s:
            async with s.post(self.base + "/_tavo/commands/c1/result", ssl=self.tls, data=body,
                              headers={"User-Agent": AGENT, "Content-Type": "application/json"}) as r:
                self.assertGreaterEqual(r.status, 500)
        _, commands = await self.control("GET", "/control/commands")
        self.assertEqual([r["id"] for r in commands["results"]], ["c1"])

    def test_settings_are_checked(self):
        f = Faults()
        for bad in ({"rate": 2}, {"kinds": ["nope"]}, {"kinds": []}, {"seed": "x"}, {"other": 1},
                    {"pathRegex": "("}, {"stallSeconds": -1}):
            with self.subTest(spec=bad):
                with self.assertRaises(ValidationError):
                    f.configure(bad)

    def test_the_seed_repeats_the_decisions(self):
        def run(seed):
            f = Faults()
            f.configure({"seed": seed, "rate": 0.5})
            return [(d.kind, d.after) if d else None for d in (f.draw("write", "/p") for _ in range(50))]

        self.assertEqual(run(4), run(4))
        self.assertNotEqual(run(4), run(5))


if __name__ == "__main__":
    unittest.main()
