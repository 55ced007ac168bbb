"""The release tool: entries signed over the agent's message, the manifest
kept to one entry per product, version and file, and keys in the agent's
text form. Run from tools/: /usr/bin/python3 -B -m unittest appliance.test_release"""

import base64
import hashlib
import json
import os
import tempfile
import unittest

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric import ed25519

from . import release

TESTS_KEY = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support", "testdata",
                         "update-test-key.pem")


class ReleaseTool(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.key = ed25519.Ed25519PrivateKey.generate()
        self.pkg = os.path.join(self.dir, "tavo-agent_1.6.0_amd64.deb")
        with open(self.pkg, "wb") as f:
            f.write(b"package bytes")

    def tearDown(self):
        self.tmp.cleanup()

    def test_entry_is_signed_over_the_agents_message(self):
        e = release.entry_for(self.key, self.pkg, "tavo-agent-linux", "1.6.0")
        sha = hashlib.sha256(b"package bytes").hexdigest()
        self.assertEqual(e["sha256"], sha)
        self.assertEqual(e["size"], 13)
        message = f"tavo-agent-update\ntavo-agent-linux\n1.6.0\ntavo-agent_1.6.0_amd64.deb\n{sha}\n"
        sig = base64.b64decode(e["sig"], validate=True)
        self.assertEqual(len(sig), 64)
        self.key.public_key().verify(sig, message.encode())
        with self.assertRaises(InvalidSignature):
            self.key.public_key().verify(sig, message.replace("1.6.0", "1.6.1").encode())

    def test_publish_replaces_the_same_release_only(self):
        folder = os.path.join(self.dir, "releases")
        release.publish(folder, self.key, self.pkg, "tavo-agent-linux", "1.6.0")
        release.publish(folder, self.key, self.pkg, "tavo-agent-linux", "1.5.9",
                        name="tavo-agent_1.5.9_amd64.deb")
        with open(self.pkg, "wb") as f:
            f.write(b"rebuilt")
        release.publish(folder, self.key, self.pkg, "tavo-agent-linux", "1.6.0")
        with open(os.path.join(folder, "manifest.json")) as f:
            entries = json.load(f)
        self.assertEqual([(e["version"], e["size"]) for e in entries], [("1.5.9", 13), ("1.6.0", 7)])
        with open(os.path.join(folder, "tavo-agent_1.6.0_amd64.deb"), "rb") as f:
            self.assertEqual(f.read(), b"rebuilt")
        with self.assertRaises(ValueError):
            release.publish(folder, self.key, self.pkg, "tavo-agent-linux", "1.7.0", name="../x.deb")

    def test_the_windows_installer_sits_beside_the_linux_package(self):
        folder = os.path.join(self.dir, "releases")
        setup = os.path.join(self.dir, "tavo-agent-setup-1.6.0.exe")
        with open(setup, "wb") as f:
            f.write(b"MZ installer bytes")
        release.publish(folder, self.key, self.pkg, None, "1.6.0")
        release.publish(folder, self.key, setup, None, "1.6.0")
        with open(os.path.join(folder, "manifest.json")) as f:
            entries = json.load(f)
        self.assertEqual([(e["product"], e["file"]) for e in entries],
                         [("tavo-agent-linux", "tavo-agent_1.6.0_amd64.deb"),
                          ("tavo-agent-windows", "tavo-agent-setup-1.6.0.exe")])
        windows = entries[1]
        with open(os.path.join(folder, windows["file"]), "rb") as f:
            body = f.read()
        self.assertEqual(body, b"MZ installer bytes")
        self.assertEqual(windows["sha256"], hashlib.sha256(body).hexdigest())
        self.assertEqual(windows["size"], len(body))
        message = release.signed_message("tavo-agent-windows", "1.6.0", windows["file"],
                                         windows["sha256"])
        self.key.public_key().verify(base64.b64decode(windows["sig"], validate=True), message)

    def test_entries_the_agents_would_never_pick_are_refused(self):
        folder = os.path.join(self.dir, "releases")
        setup = os.path.join(self.dir, "tavo-agent-setup-1.6.0.exe")
        with open(setup, "wb") as f:
            f.write(b"MZ")
        cases = [
            # what, path, published name (None: its own), product, version, accepted
            ("the Windows product with its .exe", setup, None, "tavo-agent-windows", "1.6.0", True),
            ("a capital .EXE", setup, "TAVO-AGENT-SETUP.EXE", "tavo-agent-windows", "v1.6.1", True),
            ("a .deb for Windows", self.pkg, None, "tavo-agent-windows", "1.6.0", False),
            ("an .exe for Linux", setup, None, "tavo-agent-linux", "1.6.0", False),
            ("two numbers", setup, None, None, "1.6", False),
            ("four numbers", setup, None, None, "1.6.0.1", False),
            ("a capital V", setup, None, None, "V1.6.0", False),
            ("no product takes .zip", self.pkg, "tavo.zip", None, "1.6.0", False),
        ]
        for what, path, name, product, version, accepted in cases:
            with self.subTest(what):
                if accepted:
                    release.publish(folder, self.key, path, product, version, name=name)
                else:
                    with self.assertRaises(ValueError):
                        release.publish(folder, self.key, path, product, version, name=name)
        with open(os.path.join(folder, "manifest.json")) as f:
            self.assertEqual(len(json.load(f)), 2)

    def test_the_tests_key_is_the_builds_default(self):
        key = release.load_key(TESTS_KEY)
        self.assertEqual(release.public_text(key), "CMOH+cmj24aBNHmIhZbwxP3oBOGvkpmiAB5qH6xR9yE=")
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
            self.assertIn(f'set(TAVO_UPDATE_TEST_KEY "{release.public_text(key)}")', f.read())


if __name__ == "__main__":
    unittest.main()
