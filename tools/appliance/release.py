"""The release host beside the appliance: serves an update manifest and the
installers next to it over HTTPS, and publishes releases into it.

Serving: GET /releases/<name> on the "release" listener (server TLS with the
appliance's certificate, no client certificate) answers the file <name> of
the release folder (DIR/releases), manifest.json included. Names are plain
file names; anything else is 404.

Publishing (a person, a test or the demo), from tools/:

    /usr/bin/python3 -B -m appliance.release publish --dir DIR/releases \\
        --key KEY.pem --product tavo-agent-linux --version 1.6.0 PACKAGE.deb
    /usr/bin/python3 -B -m appliance.release publish --dir DIR/releases \\
        --key KEY.pem --version 1.6.0 tavo-agent-setup-1.6.0.exe
    /usr/bin/python3 -B -m appliance.release keygen --out KEY.pem   # prints the public key
    /usr/bin/python3 -B -m appliance.release pubkey --key KEY.pem   # prints the public key

`publish` copies the package into the folder, signs its entry with the
Ed25519 key (PEM, PKCS #8) and puts the entry into manifest.json, replacing
an entry of the same product, version and file; the Linux package and the
Windows installer of a release are two entries side by side. Without
--product the product follows from the file (.deb: tavo-agent-linux, .exe:
tavo-agent-windows). An entry the agents would never pick is refused: a
version that is not major.minor.patch (a leading "v" allowed), or a file
that does not end as its platform's installers do. The public key is printed as
the 44 characters of standard Base64 that the agent's build takes
(TAVO_UPDATE_RELEASE_KEY).

The signed message of an entry is the UTF-8 text
"tavo-agent-update\\n<product>\\n<version>\\n<file>\\n<sha256 in lower case>\\n";
size and signature are not part of it."""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import sys

from aiohttp import web
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

PLAIN_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._+~-]*$")
# The versions the agents' updater reads.
VERSION = re.compile(r"^v?[0-9]+\.[0-9]+\.[0-9]+$")
# Each platform's product and the ending of the files its updater takes.
PLATFORMS = {"tavo-agent-linux": ".deb", "tavo-agent-windows": ".exe"}


# ---- signing ---------------------------------------------------------------


def signed_message(product, version, file, sha256):
    return f"tavo-agent-update\n{product}\n{version}\n{file}\n{sha256.lower()}\n".encode()


def load_key(path):
    with open(path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    if not isinstance(key, ed25519.Ed25519PrivateKey):
        raise ValueError(f"{path} holds no Ed25519 private key")
    return key


def public_text(key):
    raw = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return base64.b64encode(raw).decode()


def entry_for(key, path, product, version, name=None):
    """The manifest entry of the file at `path`, signed with `key`."""
    name = name or os.path.basename(path)
    digest = hashlib.sha256()
    size = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
            size += len(block)
    sha = digest.hexdigest()
    sig = key.sign(signed_message(product, version, name, sha))
    return {"file": name, "product": product, "version": version, "sha256": sha, "size": size,
            "sig": base64.b64encode(sig).decode()}


def read_manifest(folder):
    try:
        with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
            entries = json.load(f)
    except FileNotFoundError:
        return []
    return entries if isinstance(entries, list) else []


def write_manifest(folder, entries):
    path = os.path.join(folder, "manifest.json")
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(entries, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def product_for(name):
    """The product whose updater takes a file named `name`, or None."""
    for product, ext in PLATFORMS.items():
        if name.lower().endswith(ext):
            return product
    return None


def publish(folder, key, path, product, version, name=None):
    """Copies the installer into `folder` and lists its signed entry in the
    manifest; returns the entry. `product` None: the file's platform."""
    name = name or os.path.basename(path)
    if not PLAIN_NAME.match(name):
        raise ValueError(f"{name!r} is not a plain file name")
    if not VERSION.match(version):
        raise ValueError(f"{version!r} is not a version the agents read (major.minor.patch)")
    if product is None:
        product = product_for(name)
        if product is None:
            raise ValueError(f"no product takes {name!r}: name one with --product")
    ext = PLATFORMS.get(product)
    if ext is not None and not name.lower().endswith(ext):
        raise ValueError(f"{product} takes {ext} files, not {name!r}")
    entry = entry_for(key, path, product, version, name)
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, entry["file"])
    if os.path.abspath(path) != os.path.abspath(target):
        shutil.copyfile(path, target + ".tmp")
        os.replace(target + ".tmp", target)
    same = (entry["product"], entry["version"], entry["file"])
    entries = [e for e in read_manifest(folder)
               if (e.get("product"), e.get("version"), e.get("file")) != same]
    entries.append(entry)
    write_manifest(folder, entries)
    return entry


# ---- serving ---------------------------------------------------------------


class Releases:
    def __init__(self, folder):
        self.folder = folder

    def routes(self):
        return [web.get("/releases/{name}", self.get)]

    async def get(self, request):
        name = request.match_info["name"]
        path = os.path.join(self.folder, name)
        if not PLAIN_NAME.match(name) or not os.path.isfile(path):
            return web.json_response({"error": "no such release file"}, status=404)
        with open(path, "rb") as f:
            body = f.read()
        kind = "application/json" if name.endswith(".json") else "application/octet-stream"
        return web.Response(body=body, content_type=kind)


# ---- command line ------------------------------------------------------------


def main(argv=None):
    p = argparse.ArgumentParser(prog="appliance.release", description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    pub = sub.add_parser("publish", help="sign a package and list it in the manifest")
    pub.add_argument("--dir", required=True, help="the release folder (the appliance's DIR/releases)")
    pub.add_argument("--key", required=True, help="the Ed25519 private key, PEM")
    pub.add_argument("--product", help='"tavo-agent-linux" or "tavo-agent-windows" '
                     "(default: the file's, .deb or .exe)")
    pub.add_argument("--version", required=True, help="major.minor.patch")
    pub.add_argument("--name", help="the file's name in the folder (default: its own)")
    pub.add_argument("package")
    gen = sub.add_parser("keygen", help="make a new release key")
    gen.add_argument("--out", required=True, help="where the private key goes (PEM, mode 0600)")
    pk = sub.add_parser("pubkey", help="print the public half of a release key")
    pk.add_argument("--key", required=True)
    args = p.parse_args(argv)

    if args.command == "publish":
        try:
            entry = publish(args.dir, load_key(args.key), args.package, args.product, args.version,
                            args.name)
        except ValueError as e:
            p.error(str(e))
        json.dump(entry, sys.stdout, indent=2)
        print()
    elif args.command == "keygen":
        key = ed25519.Ed25519PrivateKey.generate()
        pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
        fd = os.open(args.out, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(pem)
        print(public_text(key))
    else:
        print(public_text(load_key(args.key)))


if __name__ == "__main__":
    main()
