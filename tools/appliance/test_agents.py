"""The management server's agent endpoint holds the conversation the real
server holds and refuses the agents the real server would. A small agent
written here from the same wire format plays the other side, well or badly.
From tools/:
/usr/bin/python3 -B -m unittest appliance.test_agents"""

import asyncio
import base64
import hashlib
import json
import os
import shutil
import ssl
import tempfile
import unittest

import aiohttp
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils

from .agents import (CMD_AUTH_INFO, CMD_AUTH_REQUEST, CMD_AUTH_VERIFY, CMD_CORE_HASH,
                     CMD_CORE_OK, CMD_SERVER_ID, DEFAULT_MESH, _self_signed, cmd, mesh_base64,
                     public_key_hash, sign)
from .server import Appliance

# Agent keys are made once: a key per test would cost seconds.
KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
OTHER_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


class Agent:
    """One agent connection, frame by frame."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        ssl_object = writer.get_extra_info("ssl_object")
        self.h = hashlib.sha384(ssl_object.getpeercert(binary_form=True)).digest()
        self.na = os.urandom(48)

    @classmethod
    async def connect(cls, addr, path="/agent.ashx"):
        host, port = addr.rsplit(":", 1)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        reader, writer = await asyncio.open_connection(host, int(port), ssl=ctx)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = await reader.readuntil(b"\r\n\r\n")
        agent = cls(reader, writer)
        agent.status = int(head.split(b" ")[1])
        return agent

    def send(self, payload, opcode=2, mask=True):
        n = len(payload)
        head = bytearray([0x80 | opcode])
        mbit = 0x80 if mask else 0
        if n <= 125:
            head.append(mbit | n)
        elif n <= 0xFFFF:
            head += bytes([mbit | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([mbit | 127]) + n.to_bytes(8, "big")
        if mask:
            key = os.urandom(4)
            head += key
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        self.writer.write(bytes(head) + payload)

    async def read(self):
        """The next message (opcode, payload); None once the server has gone."""
        try:
            head = await asyncio.wait_for(self.reader.readexactly(2), 10)
            n = head[1] & 0x7F
            if n == 126:
                n = int.from_bytes(await self.reader.readexactly(2), "big")
            elif n == 127:
                n = int.from_bytes(await self.reader.readexactly(8), "big")
            return head[0] & 0x0F, await self.reader.readexactly(n)
        except (asyncio.IncompleteReadError, ConnectionError):
            return None

    async def expect(self, number):
        msg = await self.read()
        if msg is None or int.from_bytes(msg[1][:2], "big") != number:
            raise AssertionError(f"wanted command {number}, got {msg!r}")
        return msg[1]

    def auth_verify(self, ns, key=KEY, cert_key=None, signed=None):
        cert = _der(_self_signed(cert_key or key, "node"))
        signature = sign(key, signed if signed is not None else self.h + ns + self.na)
        return cmd(CMD_AUTH_VERIFY) + len(cert).to_bytes(2, "big") + cert + signature

    @staticmethod
    def auth_info(hostname=b"pc-1", mesh=DEFAULT_MESH):
        u32 = lambda v: v.to_bytes(4, "big")  # noqa: E731
        return (cmd(CMD_AUTH_INFO) + u32(1) + u32(1001) + u32(10304) + u32(4) + mesh + u32(14)
                + len(hostname).to_bytes(2, "big") + hostname)


class AgentServerTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavo-agents-test-")
        self.appliance = Appliance(os.path.join(self.dir, "data"), "127.0.0.1", {})
        await self.appliance.start()
        with open(os.path.join(self.appliance.data, "appliance.json")) as f:
            self.info = json.load(f)
        self.http = aiohttp.ClientSession()
        status, self.agents = await self.control("GET", "/control/agents")
        self.assertEqual(status, 200)
        self.server_id = bytes.fromhex(self.agents["serverId"])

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

    async def connection(self):
        """The newest connection once it has ended or been established."""
        for _ in range(100):
            _, conns = await self.control("GET", "/control/agents/connections")
            if conns and (conns[-1]["closed"] or conns[-1]["stage"] == "established"):
                return conns[-1]
            await asyncio.sleep(0.05)
        raise AssertionError(f"the connection did not settle: {conns}")

    async def handshake(self, agent, server_id=None, **verify):
        """Up to the server's authVerify; the server's nonce."""
        msg = await agent.expect(CMD_AUTH_REQUEST)
        self.assertEqual(len(msg), 98)
        self.assertEqual(msg[2:50], agent.h)
        ns = msg[50:]
        agent.send(cmd(CMD_SERVER_ID) + (server_id or self.server_id))
        agent.send(cmd(CMD_AUTH_REQUEST) + agent.h + agent.na)
        return ns

    async def test_a_good_agent_becomes_a_node(self):
        agent = await Agent.connect(self.info["agentsAddr"])
        self.assertEqual(agent.status, 101)
        ns = await self.handshake(agent)
        verify = await agent.expect(CMD_AUTH_VERIFY)
        n = int.from_bytes(verify[2:4], "big")
        cert = x509.load_der_x509_certificate(verify[4:4 + n])
        # The server proves the ServerID over H, then our nonce, then its own.
        self.assertEqual(public_key_hash(cert.public_key()), self.server_id)
        cert.public_key().verify(verify[4 + n:], hashlib.sha384(agent.h + agent.na + ns).digest(),
                                 padding.PKCS1v15(), utils.Prehashed(hashes.SHA384()))
        agent.send(agent.auth_verify(ns))
        agent.send(agent.auth_info())
        await agent.expect(CMD_CORE_HASH)
        agent.send(cmd(CMD_CORE_HASH) + b"\0\0" + b"\0" * 48)
        await agent.expect(CMD_CORE_OK)
        agent.send(json.dumps({"action": "coreinfo", "name": "pc-1"}).encode())
        conn = await self.connection()
        self.assertIsNone(conn["refused"])
        node_id = mesh_base64(public_key_hash(KEY.public_key()))
        self.assertEqual(conn["nodeId"], node_id)

        # A ping from the control API reaches the agent as text; its pong is recorded.
        status, _ = await self.control("POST", "/control/agents/send",
                                       {"nodeId": node_id, "json": {"action": "ping"}})
        self.assertEqual(status, 200)
        self.assertEqual(await agent.read(), (1, b'{"action":"ping"}'))
        agent.send(b'{"action":"pong"}')
        for _ in range(100):
            _, nodes = await self.control("GET", "/control/agents/nodes")
            _, conns = await self.control("GET", "/control/agents/connections")
            if any(e.get("action") == "pong" for e in conns[-1]["events"]):
                break
            await asyncio.sleep(0.05)
        self.assertEqual(len(nodes), 1)
        self.assertEqual(nodes[0]["nodeId"], node_id)
        self.assertTrue(nodes[0]["connected"])
        self.assertEqual(nodes[0]["authInfo"]["hostname"], "pc-1")
        self.assertEqual(nodes[0]["authInfo"]["agentVersion"], 10304)
        self.assertEqual(nodes[0]["authInfo"]["meshId"], DEFAULT_MESH.hex())
        self.assertEqual(nodes[0]["coreinfo"], {"action": "coreinfo", "name": "pc-1"})
        self.assertTrue(any(e.get("action") == "pong" for e in conns[-1]["events"]))

        # Dropping the node ends its connection.
        status, _ = await self.control("POST", "/control/agents/drop", {"nodeId": node_id})
        self.assertEqual(status, 200)
        self.assertIsNone(await agent.read())
        _, nodes = await self.control("GET", "/control/agents/nodes")
        self.assertFalse(nodes[0]["connected"])
        agent.writer.close()

    async def test_refusals(self):

        async def wrong_server_id(agent):
            await self.handshake(agent, server_id=b"\1" * 48)

        async def other_certificate_hash(agent):
            await agent.expect(CMD_AUTH_REQUEST)
            agent.send(cmd(CMD_SERVER_ID) + self.server_id)
            agent.send(cmd(CMD_AUTH_REQUEST) + b"\2" * 48 + agent.na)

        async def signs_the_wrong_thing(agent):
            ns = await self.handshake(agent)
            await agent.expect(CMD_AUTH_VERIFY)
            # Its own nonce first: the server's order is H, Ns, Na.
            agent.send(agent.auth_verify(ns, signed=agent.h + agent.na + ns))

        async def certificate_of_another_key(agent):
            ns = await self.handshake(agent)
            await agent.expect(CMD_AUTH_VERIFY)
            agent.send(agent.auth_verify(ns, cert_key=OTHER_KEY))

        async def auth_request_first(agent):
            await agent.expect(CMD_AUTH_REQUEST)
            agent.send(cmd(CMD_AUTH_REQUEST) + agent.h + agent.na)

        async def auth_verify_before_the_server_proved_itself(agent):
            await agent.expect(CMD_AUTH_REQUEST)
            agent.send(cmd(CMD_SERVER_ID) + self.server_id)
            agent.send(agent.auth_verify(b"\0" * 48))

        async def short_auth_request(agent):
            await agent.expect(CMD_AUTH_REQUEST)
            agent.send(cmd(CMD_SERVER_ID) + self.server_id)
            agent.send(cmd(CMD_AUTH_REQUEST) + agent.h + agent.na[:47])

        async def json_before_core_ok(agent):
            ns = await self.handshake(agent)
            await agent.expect(CMD_AUTH_VERIFY)
            agent.send(agent.auth_verify(ns))
            agent.send(b'{"action":"coreinfo"}')

        async def auth_info_of_the_wrong_length(agent):
            ns = await self.handshake(agent)
            await agent.expect(CMD_AUTH_VERIFY)
            agent.send(agent.auth_verify(ns))
            agent.send(agent.auth_info() + b"x")

        async def unmasked_frame(agent):
            await agent.expect(CMD_AUTH_REQUEST)
            agent.send(cmd(CMD_SERVER_ID) + self.server_id, mask=False)

        cases = [
            (wrong_server_id, "serverId 0101"),
            (other_certificate_hash, "authRequest names another TLS certificate than ours"),
            (signs_the_wrong_thing, "node signature does not verify with its certificate's key"),
            (certificate_of_another_key,
             "node signature does not verify with its certificate's key"),
            (auth_request_first, "authRequest at stage upgraded"),
            (auth_verify_before_the_server_proved_itself, "authVerify at stage serverId"),
            (short_auth_request, "authRequest of 97 bytes"),
            (json_before_core_ok, "JSON before the handshake ended"),
            (auth_info_of_the_wrong_length, "authInfo of 77 bytes"),
            (unmasked_frame, "an unmasked frame"),
        ]
        for play, want in cases:
            with self.subTest(play.__name__):
                await self.control("DELETE", "/control/agents")
                agent = await Agent.connect(self.info["agentsAddr"])
                await play(agent)
                conn = await self.connection()
                self.assertTrue(conn["closed"], conn)
                self.assertIn(want, conn["refused"] or "", conn)
                # Refused agents are no nodes.
                _, nodes = await self.control("GET", "/control/agents/nodes")
                self.assertEqual(nodes, [])
                agent.writer.close()

    async def test_upgrade_is_checked(self):
        agent = await Agent.connect(self.info["agentsAddr"], path="/elsewhere")
        self.assertEqual(agent.status, 404)
        agent.writer.close()

    async def test_behaviour_is_checked(self):
        for body in ({"authVerify": "sometimes"}, {"coreHash": "yes"}, {"unknown": 1},
                     {"early": [{"opcode": 99}]}):
            with self.subTest(body=body):
                status, _ = await self.control("PATCH", "/control/agents/behaviour", body)
                self.assertEqual(status, 400)


if __name__ == "__main__":
    unittest.main()
