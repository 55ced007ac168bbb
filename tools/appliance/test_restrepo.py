"""The REST repositories, spoken to directly (restic itself talks to them in
the C++ tests). From tools/: /usr/bin/python3 -B -m unittest appliance.test_restrepo"""

import asyncio
import hashlib
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import unittest

import aiohttp
from yarl import URL

from .restrepo import V1, V2
from .server import Appliance


def _name(content):
    return hashlib.sha256(content).hexdigest()


class RestRepoTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        asyncio.get_running_loop().set_debug(False)  # no slow-callback chatter about restic init
        self.dir = tempfile.mkdtemp(prefix="tavo-restrepo-test-")
        self.appliance = Appliance(os.path.join(self.dir, "data"), "127.0.0.1", {})
        await self.appliance.start()
        info = self.appliance.info()
        self.base = info["writeBaseUrl"]
        self.control = info["controlUrl"]
        self.control_headers = {"Authorization": "Bearer " + info["controlToken"]}
        self.http = aiohttp.ClientSession()
        self.client = self._tls("appliance")

    async def asyncTearDown(self):
        await self.http.close()
        await self.appliance.stop()
        shutil.rmtree(self.dir)

    def _tls(self, issuer):
        """Client TLS with a certificate from that issuer."""
        issued = self.appliance.pki.issue_client("pc-" + issuer, issuer=issuer)
        pem = os.path.join(self.dir, issuer + ".pem")
        with open(pem, "w") as f:
            f.write(issued.cert_pem + issued.key_pem)
        ctx = ssl.create_default_context(cafile=self.appliance.pki.ca_path)
        ctx.load_cert_chain(pem)
        return ctx

    async def call(self, method, path, body=None, headers=None, ssl_context=None, raw=False):
        url = URL(self.base + path, encoded=True) if raw else self.base + path
        async with self.http.request(method, url, data=body, headers=headers,
                                     ssl=ssl_context or self.client) as resp:
            return resp.status, resp.headers, await resp.read()

    async def control_call(self, method, path, body=None):
        async with self.http.request(method, self.control + path, json=body,
                                     headers=self.control_headers) as resp:
            return resp.status, await resp.json()

    async def make(self, repo="/s1/r1"):
        status, _, _ = await self.call("POST", repo + "/?create=true")
        self.assertEqual(status, 200)
        return repo

    async def test_files(self):
        repo = await self.make()
        content = os.urandom(3000)
        name = _name(content)
        cases = [
            # (what, method, path under the repository, body, want status)
            ("config missing", "HEAD", "/config", None, 404),
            ("config saved", "POST", "/config", b"cfg", 200),
            ("config never replaced", "POST", "/config", b"other", 403),
            ("missing file", "GET", f"/data/{name}", None, 404),
            ("content that is not its name", "POST", f"/data/{name}", content + b"x", 400),
            ("file saved", "POST", f"/data/{name}", content, 200),
            ("file never replaced", "POST", f"/data/{name}", content, 403),
            ("upper-case name", "GET", f"/data/{name.upper()}", None, 400),
            ("short name", "POST", "/keys/abc", b"abc", 400),
            ("unknown type", "GET", f"/tmp/{name}", None, 404),
            ("type without slash", "GET", "/data", None, 404),
            ("listing by another method", "POST", "/data/", b"", 405),
            ("config removed", "DELETE", "/config", None, 405),
            ("repository removed", "DELETE", "/", None, 403),
            ("file removed", "DELETE", f"/snapshots/{_name(b'snap')}", None, 404),
        ]
        for what, method, path, body, want in cases:
            with self.subTest(what):
                status, _, _ = await self.call(method, repo + path, body)
                self.assertEqual(status, want)

        folder = os.path.join(self.appliance.repos.folder, "s1", "r1")
        with open(os.path.join(folder, "data", name[:2], name), "rb") as f:
            self.assertEqual(f.read(), content)
        with open(os.path.join(folder, "config"), "rb") as f:
            self.assertEqual(f.read(), b"cfg")
        leftovers = [n for _, _, names in os.walk(folder) for n in names if n.startswith(".tmp-")]
        self.assertEqual(leftovers, [])

        status, headers, body = await self.call("HEAD", f"{repo}/data/{name}")
        self.assertEqual((status, headers["Content-Length"], body), (200, "3000", b""))
        self.assertEqual((await self.call("DELETE", f"{repo}/data/{name}"))[0], 200)
        self.assertEqual((await self.call("HEAD", f"{repo}/data/{name}"))[0], 404)

    async def test_ranges(self):
        repo = await self.make()
        content = bytes(range(256)) * 4
        name = _name(content)
        self.assertEqual((await self.call("POST", f"{repo}/index/{name}", content))[0], 200)
        cases = [
            # (Range header, want status, want body, want Content-Range)
            (None, 200, content, None),
            ("bytes=0-", 206, content, "bytes 0-1023/1024"),
            ("bytes=10-19", 206, content[10:20], "bytes 10-19/1024"),
            ("bytes=1000-5000", 206, content[1000:], "bytes 1000-1023/1024"),
            ("bytes=-24", 206, content[-24:], "bytes 1000-1023/1024"),
            ("bytes=1024-", 416, None, "bytes */1024"),
            ("bytes=5-4", 416, None, "bytes */1024"),
            ("bytes=0-1,5-6", 200, content, None),  # several ranges: the whole file
        ]
        for header, want_status, want_body, want_range in cases:
            with self.subTest(header):
                status, headers, body = await self.call(
                    "GET", f"{repo}/index/{name}", headers={"Range": header} if header else None)
                self.assertEqual(status, want_status)
                self.assertEqual(headers.get("Content-Range"), want_range)
                if want_body is not None:
                    self.assertEqual(body, want_body)

    async def test_listing(self):
        repo = await self.make()
        files = [os.urandom(n) for n in (10, 20, 30)]
        for content in files:
            status, _, _ = await self.call("POST", f"{repo}/data/{_name(content)}", content)
            self.assertEqual(status, 200)
        want = sorted((_name(c), len(c)) for c in files)

        status, headers, body = await self.call("GET", f"{repo}/data/", headers={"Accept": V2})
        self.assertEqual((status, headers["Content-Type"]), (200, V2))
        self.assertEqual(json.loads(body), [{"name": n, "size": s} for n, s in want])

        for accept in (None, V1):
            with self.subTest(accept=accept):
                status, headers, body = await self.call(
                    "GET", f"{repo}/data/", headers={"Accept": accept} if accept else None)
                self.assertEqual((status, headers["Content-Type"]), (200, V1))
                self.assertEqual(json.loads(body), [n for n, _ in want])

        status, _, body = await self.call("GET", f"{repo}/locks/")
        self.assertEqual((status, json.loads(body)), (200, []))

    async def test_paths_outside_a_repository(self):
        await self.make()
        secret = os.path.join(self.appliance.data, "pki")
        cases = [
            ("missing repository", "/s1/nope/config", 404),
            ("missing repository listing", "/s1/nope/keys/", 404),
            ("dot-dot in the name", "/s1/r1/data/..%2F..%2Fconfig", 400),
            ("dot-dot as a segment", "/s1/r1/keys/../../../pki/ca.key", 400),
            ("storage starting with a dot", "/.s1/r1/config", 404),
            ("the write-server's own prefix", "/_tavo/r1/config", 404),
        ]
        for what, path, want in cases:
            with self.subTest(what):
                status, _, body = await self.call("GET", path, raw=True)
                self.assertEqual(status, want)
                self.assertNotIn(b"PRIVATE KEY", body)
        self.assertTrue(os.path.isdir(secret))

    async def test_requests_are_recorded_without_bodies(self):
        repo = await self.make()
        content = b"backup data"
        path = f"{repo}/snapshots/{_name(content)}"
        await self.call("POST", path, content)
        _, log = await self.control_call("GET", "/control/requests")
        entry = log[-1]
        self.assertEqual((entry["method"], entry["path"]), ("POST", path))
        self.assertEqual((entry["bodyBase64"], entry["body"]), ("", ""))
        self.assertIsNotNone(entry["clientSerial"])

    async def test_rules_inject_failures(self):
        repo = await self.make()
        status, _ = await self.control_call(
            "POST", "/control/rules", {"pathRegex": repo + "/.*", "status": 500, "times": 1})
        self.assertEqual(status, 200)
        self.assertEqual((await self.call("GET", f"{repo}/keys/"))[0], 500)
        self.assertEqual((await self.call("GET", f"{repo}/keys/"))[0], 200)

    async def test_clients_without_an_appliance_certificate_are_refused(self):
        foreign = self._tls("foreign")
        bare = ssl.create_default_context(cafile=self.appliance.pki.ca_path)
        for what, ctx in (("foreign CA", foreign), ("no certificate", bare)):
            with self.subTest(what):
                with self.assertRaises((aiohttp.ClientError, ssl.SSLError, ConnectionError)):
                    await self.call("POST", "/s9/r9/?create=true", ssl_context=ctx)
        self.assertFalse(os.path.exists(os.path.join(self.appliance.repos.folder, "s9")))

    async def test_named_repositories_are_made_on_first_use(self):
        password = "a password for this repository"
        status, _ = await self.control_call(
            "PATCH", "/control/state", {"repoPath": "/s2/machine", "password": password})
        self.assertEqual(status, 200)
        status, _, body = await self.call("POST", "/_tavo/jobs", b'{"kind": "day"}',
                                          headers={"Content-Type": "application/json",
                                                   "User-Agent": "tavo-agent/dev (linux/amd64)"})
        self.assertEqual((status, json.loads(body)["repoPath"]), (200, "/s2/machine"))
        _, repos = await self.control_call("GET", "/control/repos")
        self.assertEqual([(r["path"], r["initialised"]) for r in repos], [("/s2/machine", False)])

        status, _, _ = await self.call("HEAD", "/s2/machine/config")
        self.assertEqual(status, 200)
        _, repos = await self.control_call("GET", "/control/repos")
        self.assertEqual([(r["initialised"], r["password"], r["files"]["keys"]) for r in repos],
                         [(True, password, 1)])
        # The password the write-server serves opens it.
        env = dict(os.environ, RESTIC_PASSWORD=password)
        check = subprocess.run(["restic", "--no-cache", "-r", repos[0]["dir"], "cat", "config"],
                               env=env, capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)

    async def test_control_makes_repositories(self):
        cases = [
            ("served password", {"path": "/s3/a"}, 200),
            ("own password", {"path": "/s3/b/", "password": "pw"}, 200),
            ("one segment", {"path": "/s3"}, 400),
            ("three segments", {"path": "/s3/a/b"}, 400),
            ("reserved prefix", {"path": "/_tavo/x"}, 400),
            ("empty password", {"path": "/s3/c", "password": ""}, 400),
            ("unknown key", {"path": "/s3/d", "size": 1}, 400),
        ]
        for what, body, want in cases:
            with self.subTest(what):
                status, _ = await self.control_call("POST", "/control/repos", body)
                self.assertEqual(status, want)
        _, repos = await self.control_call("GET", "/control/repos")
        self.assertEqual([(r["path"], r["initialised"], r["password"]) for r in repos],
                         [("/s3/a", True, "test-repository-password"), ("/s3/b", True, "pw")])


if __name__ == "__main__":
    unittest.main()
