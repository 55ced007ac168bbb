"""The write-server refuses what the real server would, and the control API
answers only its owner. From tools/:
/usr/bin/python3 -B -m unittest appliance.test_writeserver"""

import json
import os
import shutil
import ssl
import stat
import tempfile
import unittest

import aiohttp
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from .server import Appliance

AGENT = "tavo-agent/1.5.0 (linux/amd64; restic 0.17.3)"

STATS = {"files_new": 3, "files_changed": 0, "bytes_added": 1024, "snapshot_id": "abc",
         "duration": 1.5}


def _body(value):
    """JSON as the agent encodes it: compact, keys in the order given."""
    return json.dumps(value, separators=(",", ":")).encode()


def _csr(common_name):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    req = x509.CertificateSigningRequestBuilder().subject_name(
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])).sign(key, hashes.SHA256())
    return req.public_bytes(serialization.Encoding.PEM).decode(), key


class WriteServerTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavo-writeserver-test-")
        self.data = os.path.join(self.dir, "data")
        self.appliance = Appliance(self.data, "127.0.0.1", {})
        await self.appliance.start()
        with open(os.path.join(self.data, "appliance.json")) as f:
            self.info = json.load(f)
        self.base = self.info["writeBaseUrl"]
        self.http = aiohttp.ClientSession()
        self.anna = await self._client("anna")
        self.bert = await self._client("bert")

    async def asyncTearDown(self):
        await self.http.close()
        await self.appliance.stop()
        shutil.rmtree(self.dir)

    async def control(self, method, path, body=None, token=None):
        token = self.info.get("controlToken", "") if token is None else token
        headers = {"Authorization": "Bearer " + token} if token else {}
        async with self.http.request(method, self.info["controlUrl"] + path, json=body,
                                     headers=headers) as resp:
            text = await resp.text()
            return resp.status, (json.loads(text) if text else None)

    async def _client(self, name, client_id=None):
        """TLS for a certificate issued through the control API."""
        body = {"commonName": name}
        if client_id:
            body["clientId"] = client_id
        status, issued = await self.control("POST", "/control/certificates", body)
        self.assertEqual(status, 200, issued)
        pem = os.path.join(self.dir, f"{name}-{issued['serial']}.pem")
        with open(pem, "w") as f:
            f.write(issued["certPem"] + issued["keyPem"])
        ctx = ssl.create_default_context(cafile=self.appliance.pki.ca_path)
        ctx.load_cert_chain(pem)
        ctx.client_id = issued.get("clientId")
        ctx.cert_pem = issued["certPem"]
        return ctx

    async def call(self, client, method, path, body=None, user_agent=AGENT):
        headers = {"User-Agent": user_agent}
        if body is not None:
            headers["Content-Type"] = "application/json"
        async with self.http.request(method, self.base + path, data=body, headers=headers,
                                     ssl=client) as resp:
            text = await resp.text()
            try:
                return resp.status, json.loads(text)
            except ValueError:
                return resp.status, text

    async def start_job(self, client):
        status, answer = await self.call(client, "POST", "/_tavo/jobs", _body({"kind": "day"}))
        self.assertEqual(status, 200, answer)
        return answer["jobId"]

    # ---- the control API ---------------------------------------------------------

    async def test_control_api_answers_only_its_owner(self):
        for what, token, want in (("no token", "", 401), ("another token", "0" * 64, 401),
                                  ("a token one byte short", self.info["controlToken"][:-1], 401),
                                  ("the token", None, 200)):
            with self.subTest(what):
                status, _ = await self.control("GET", "/control/state", token=token)
                self.assertEqual(status, want)
        # Only the account that started the appliance can read the token.
        self.assertEqual(stat.S_IMODE(os.stat(self.data).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.data, "appliance.json")).st_mode),
                         0o600)

    # ---- every request ------------------------------------------------------------

    async def test_user_agent_is_the_agents(self):
        for agent, want in (("tavo-agent/1.5.0 (linux/amd64; restic 0.17.3)", 200),
                            ("tavo-agent/dev (windows/amd64)", 200),
                            ("", 400),
                            ("curl/8.0", 400),
                            ("tavo-agent/1.5.0", 400),
                            ("tavo-agent/1.5.0 (linux/amd64; restic 0.17.3) extra", 400)):
            with self.subTest(agent):
                status, _ = await self.call(self.anna, "GET", "/_tavo/password", user_agent=agent)
                self.assertEqual(status, want)

    async def test_body_keys_in_lexical_order(self):
        for what, body, want in (
                ("sorted", '{"cycleDate":"2025-01-31","kind":"day","storageId":"s"}', 200),
                ("unsorted", '{"kind":"day","cycleDate":"2025-01-31"}', 400),
                ("duplicate key", '{"kind":"day","kind":"week"}', 400)):
            with self.subTest(what):
                status, _ = await self.call(self.anna, "POST", "/_tavo/jobs", body.encode())
                self.assertEqual(status, want)

    async def test_a_passing_rule_lets_the_appliance_answer(self):
        status, rule = await self.control("POST", "/control/rules", {
            "method": "GET", "path": "/_tavo/password", "action": "pass", "delay": 0.2,
            "times": 1})
        self.assertEqual(status, 200, rule)
        status, answer = await self.call(self.anna, "GET", "/_tavo/password")
        self.assertEqual((status, answer), (200, "test-repository-password"))
        _, rules = await self.control("GET", "/control/rules")
        self.assertEqual(rules, [], "used once, and gone")

    # ---- leaving -----------------------------------------------------------------------

    async def test_leave_is_recorded_with_its_client(self):
        status, answer = await self.call(self.anna, "POST", "/_tavo/leave", b"{}")
        self.assertEqual(status, 200, answer)
        status, answer = await self.call(self.bert, "POST", "/_tavo/leave", b'{"x":1}')
        self.assertEqual(status, 400, "exactly the empty object")
        status, leaves = await self.control("GET", "/control/leaves")
        self.assertEqual(status, 200)
        self.assertEqual([(l["client"], bool(l["serial"])) for l in leaves],
                         [(self.anna.client_id, True)])
        status, state = await self.control("GET", "/control/state")
        self.assertTrue(state["left"])
        await self.control("POST", "/control/reset")
        status, leaves = await self.control("GET", "/control/leaves")
        self.assertEqual(leaves, [])

    # ---- jobs --------------------------------------------------------------------------

    async def test_a_job_ends_once_ok_or_error(self):
        def end(status, error="", stats=None):
            return _body({"error": error, "stats": STATS if stats is None else stats,
                          "status": status})

        reordered = dict(reversed(list(STATS.items())))
        cases = (
            ("success is not a status", end("success"), 400),
            ("partial is sent as ok", end("partial"), 400),
            ("ok with an error text", end("ok", "boom"), 400),
            ("error without its text", end("error"), 400),
            ("statistics in another order", end("ok", stats=reordered), 400),
            ("statistics without the snapshot", end("ok", stats={
                k: v for k, v in STATS.items() if k != "snapshot_id"}), 400),
            ("a count that is no integer", end("ok", stats=dict(STATS, files_new="3")), 400),
            ("statistics not an object", end("ok", stats=[]), 400),
            ("error with its text", end("error", "restic backup failed: exit status 1"), 200),
        )
        for what, body, want in cases:
            with self.subTest(what):
                job = await self.start_job(self.anna)
                status, answer = await self.call(self.anna, "POST", f"/_tavo/jobs/{job}/end", body)
                self.assertEqual(status, want, answer)

        job = await self.start_job(self.anna)
        path = f"/_tavo/jobs/{job}/end"
        self.assertEqual((await self.call(self.anna, "POST", path, end("ok")))[0], 200)
        status, answer = await self.call(self.anna, "POST", path, end("ok"))
        self.assertEqual((status, answer), (409, {"error": f"job {job} has ended already"}))
        _, jobs = await self.control("GET", "/control/jobs")
        self.assertEqual([j["end"]["status"] for j in jobs if j["id"] == job], ["ok"])

    async def test_jobs_belong_to_their_client(self):
        job = await self.start_job(self.anna)
        for what, path, body in (("keepalive", f"/_tavo/jobs/{job}/keepalive", b"{}"),
                                 ("end", f"/_tavo/jobs/{job}/end",
                                  _body({"error": "", "stats": STATS, "status": "ok"}))):
            with self.subTest(what):
                status, _ = await self.call(self.bert, "POST", path, body)
                self.assertEqual(status, 404)
                status, _ = await self.call(self.anna, "POST", path, body)
                self.assertEqual(status, 200)

    # ---- commands ----------------------------------------------------------------------

    async def test_command_results(self):
        def result(status, value, error=""):
            return _body({"error": error, "result": value, "status": status})

        cases = (
            ("listdir done", "listdir", result("done", {"dirs": ["/a"], "path": "/"}), 200),
            ("listdir, keys in another order", "listdir",
             result("done", {"path": "/", "dirs": ["/a"]}), 400),
            ("listdir, a key missing", "listdir", result("done", {"dirs": []}), 400),
            ("done with a message", "estimate",
             result("done", {"bytes": 1, "filesNew": 1}, "but"), 400),
            ("done without a result", "estimate", result("done", None), 400),
            ("estimate done", "estimate", result("done", {"bytes": 10, "filesNew": 2}), 200),
            ("restore done", "restore", result("done", {"restored": True}), 200),
            ("restore not restored", "restore", result("done", {"restored": False}), 400),
            ("run-now done", "run-now", result("done", {"ran": True}), 200),
            ("error with a result", "restore", result("error", {"restored": True}, "x"), 400),
            ("error without a message", "restore", result("error", None), 400),
            ("error", "restore", result("error", None, "waiting for storage"), 200),
            ("failed is not a status", "restore", result("failed", None, "x"), 400),
            ("an unknown command cannot be done", "browse", result("done", {}), 400),
            ("an unknown command is an error", "browse", result("error", None, "unknown command"),
             200),
        )
        for what, command, body, want in cases:
            with self.subTest(what):
                _, queued = await self.control("POST", "/control/commands", {"command": command})
                await self.call(self.anna, "GET", "/_tavo/commands")
                status, answer = await self.call(
                    self.anna, "POST", f"/_tavo/commands/{queued['id']}/result", body)
                self.assertEqual(status, want, answer)
                await self.control("POST", "/control/reset")

    async def test_commands_belong_to_their_client(self):
        _, first = await self.control("POST", "/control/commands", {"command": "listdir"})
        _, second = await self.control("POST", "/control/commands",
                                       {"command": "listdir", "clientId": self.bert.client_id})
        status, answer = await self.call(self.anna, "GET", "/_tavo/commands")
        self.assertEqual((status, [c["id"] for c in answer["commands"]]), (200, [first["id"]]))
        # Fetched by anna, the first is hers alone.
        status, answer = await self.call(self.bert, "GET", "/_tavo/commands")
        self.assertEqual([c["id"] for c in answer["commands"]], [second["id"]])
        done = _body({"error": "", "result": {"dirs": [], "path": "/"}, "status": "done"})
        status, _ = await self.call(self.bert, "POST", f"/_tavo/commands/{first['id']}/result", done)
        self.assertEqual(status, 404)
        status, _ = await self.call(self.anna, "POST", f"/_tavo/commands/{first['id']}/result", done)
        self.assertEqual(status, 200)

    # ---- storages ------------------------------------------------------------------------

    async def test_mount_and_release_per_storage(self):
        storage = _body({"storageId": "s1"})
        steps = (
            (self.anna, "/_tavo/mount", storage, 200),
            (self.anna, "/_tavo/mount", storage, 409),  # never released
            (self.bert, "/_tavo/release", storage, 409),  # not bert's
            (self.bert, "/_tavo/mount", storage, 200),
            (self.anna, "/_tavo/release", storage, 200),
            (self.anna, "/_tavo/release", storage, 409),  # released already
            (self.anna, "/_tavo/estimate", _body({"kind": "day", "storageId": "s2"}), 200),
            (self.anna, "/_tavo/estimate", _body({"kind": "day", "storageId": "s2"}), 409),
        )
        for i, (client, path, body, want) in enumerate(steps):
            with self.subTest(i=i, path=path):
                status, answer = await self.call(client, "POST", path, body)
                self.assertEqual(status, want, answer)
        _, mounts = await self.control("GET", "/control/mounts")
        self.assertEqual(sorted((m["client"], m["storageId"], m["by"]) for m in mounts),
                         sorted([(self.bert.client_id, "s1", "mount"),
                                 (self.anna.client_id, "s2", "estimate")]))
        # A storage that waits is not mounted, and so not to be released.
        await self.control("PATCH", "/control/state", {"mountAnswer": {"waiting": True}})
        self.assertEqual((await self.call(self.anna, "POST", "/_tavo/mount", _body(
            {"storageId": "s3"})))[0], 200)
        self.assertEqual((await self.call(self.anna, "POST", "/_tavo/release", _body(
            {"storageId": "s3"})))[0], 409)

    # ---- renewal ------------------------------------------------------------------------

    async def test_renewal_is_for_the_clients_own_name(self):
        job = await self.start_job(self.anna)
        for what, name, want in (("another name", "bert", 403), ("its own name", "anna", 200)):
            with self.subTest(what):
                csr, key = _csr(name)
                status, answer = await self.call(self.anna, "POST", "/_tavo/renew",
                                                 _body({"csrPem": csr}))
                self.assertEqual(status, want, answer)
        # The new certificate is the same client's: its job ends with it.
        pem = os.path.join(self.dir, "renewed.pem")
        with open(pem, "w") as f:
            f.write(answer["certPem"] + key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                serialization.NoEncryption()).decode())
        renewed = ssl.create_default_context(cafile=self.appliance.pki.ca_path)
        renewed.load_cert_chain(pem)
        status, _ = await self.call(renewed, "POST", f"/_tavo/jobs/{job}/end",
                                    _body({"error": "", "stats": STATS, "status": "ok"}))
        self.assertEqual(status, 200)

    async def test_renewal_answers_are_scriptable(self):
        current = x509.load_pem_x509_certificate(self.anna.cert_pem.encode())
        # Anna's certificate lasts 90 days; renewed ones a day longer.
        await self.control("PATCH", "/control/state", {"renewDays": 91})
        ca = {"appliance": self.appliance.pki.ca.pem, "foreign": self.appliance.pki.foreign.pem}
        for how, ca_kind in (("request", "appliance"), ("other-key", "none"),
                             ("same-expiry", "foreign")):
            with self.subTest(how=how, ca=ca_kind):
                status, _ = await self.control("PATCH", "/control/state",
                                               {"renewCertificate": how, "renewCa": ca_kind})
                self.assertEqual(status, 200)
                csr, key = _csr("anna")
                status, answer = await self.call(self.anna, "POST", "/_tavo/renew",
                                                 _body({"csrPem": csr}))
                self.assertEqual(status, 200, answer)
                cert = x509.load_pem_x509_certificate(answer["certPem"].encode())
                same_key = cert.public_key().public_numbers() == key.public_key().public_numbers()
                self.assertEqual(same_key, how != "other-key")
                self.assertEqual(cert.not_valid_after == current.not_valid_after,
                                 how == "same-expiry")
                self.assertEqual(answer.get("caPem"), ca.get(ca_kind))

        # Short-lived certificates: from now, for the seconds asked.
        await self.control("PATCH", "/control/state",
                           {"renewCertificate": "request", "certLifetime": 180})
        status, answer = await self.call(self.anna, "POST", "/_tavo/renew",
                                         _body({"csrPem": _csr("anna")[0]}))
        self.assertEqual(status, 200, answer)
        cert = x509.load_pem_x509_certificate(answer["certPem"].encode())
        self.assertEqual((cert.not_valid_after - cert.not_valid_before).total_seconds(), 180)

        for bad in ({"renewCertificate": "sideways"}, {"renewCa": "mine"}, {"certLifetime": 0},
                    {"certLifetime": "3m"}, {"certLifetime": True}):
            with self.subTest(bad=bad):
                status, _ = await self.control("PATCH", "/control/state", bad)
                self.assertEqual(status, 400)

    # ---- repositories --------------------------------------------------------------------

    async def test_repositories_belong_to_their_client(self):
        await self.control("PATCH", "/control/state", {"repoPath": "/s5/anna"})
        await self.start_job(self.anna)  # names /s5/anna to anna
        status, _ = await self.call(self.bert, "HEAD", "/s5/anna/config")
        self.assertEqual(status, 403)
        status, _ = await self.call(self.anna, "HEAD", "/s5/anna/config")
        self.assertEqual(status, 200)
        _, repos = await self.control("GET", "/control/repos")
        self.assertEqual([(r["path"], r["owner"]) for r in repos],
                         [("/s5/anna", self.anna.client_id)])


if __name__ == "__main__":
    unittest.main()
