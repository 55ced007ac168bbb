"""restic repositories over restic's REST backend protocol (v1 and v2),
served on the write listener, under the write-server base and its mutual TLS.

A repository path is "/<storageId>/<repoName>": the path the write-server's
default answers name and the one a restore builds from its storage id and
repository name. Both segments are plain names (letters, digits, ".", "_",
"-", starting with a letter or digit), so "/_tavo/..." is never one. On disk
a repository is an ordinary restic repository in restic's local layout,
DATA/repos/<storageId>/<repoName>/ (data files in data/<first two digits>/),
so restic can open it directly too.

The protocol, relative to "/<storageId>/<repoName>/":

  POST   ?create=true        make the folders (200 also when they exist)
  DELETE (the root)          refused (403): clients never remove repositories
  HEAD, GET, POST  config
  GET    <type>/             the names (v1), or names and sizes (v2, when
                             Accept is application/vnd.x.restic.rest.v2)
  HEAD, GET, POST, DELETE  <type>/<name>
                             GET honours one byte range (206, or 416)

<type> is data, keys, locks, snapshots or index, and <name> 64 lower-case hex
digits: the SHA-256 of the file's content, so an upload whose content does
not match its name is refused (400). An upload goes to a temporary file that
is linked into place, so readers never see half a file and no file is ever
replaced (403). A repository that does not exist answers 404.

A repository belongs to one client: the one the write-server named it to, or
the first to use it (or the one the control API names). Requests with
another client's certificate are refused (403).

The appliance makes repositories with `restic init`. One that a default
answer of the write-server names is made when a client first uses it, with
the password /_tavo/password served alongside (initialising takes seconds,
so naming a repository costs the write-server's answers nothing); the control
API makes one at once. Repositories outlive /control/reset."""

import asyncio
import hashlib
import json
import os
import re
import shutil
import tempfile

from aiohttp import web

from .state import ValidationError

V1 = "application/vnd.x.restic.rest.v1"
V2 = "application/vnd.x.restic.rest.v2"
TYPES = ("data", "keys", "locks", "snapshots", "index")

_SEGMENT = r"[A-Za-z0-9][A-Za-z0-9._-]{0,127}"
_REPO_PATH = re.compile(rf"/({_SEGMENT})/({_SEGMENT})/?")
_UNDER_REPO = re.compile(rf"/{_SEGMENT}/{_SEGMENT}/.*")
_NAME = re.compile(r"[0-9a-f]{64}")
_CHUNK = 1 << 16


def parse_repo_path(path):
    """The canonical "/<storageId>/<repoName>" of a repository path, or None."""
    m = _REPO_PATH.fullmatch(path) if isinstance(path, str) else None
    return f"/{m.group(1)}/{m.group(2)}" if m else None


def is_repository_request(path):
    """Whether a request path lies below a repository: the request log keeps
    no bodies of those, which are backup data."""
    return _UNDER_REPO.fullmatch(path) is not None


class Repositories:
    def __init__(self, folder, client_of=None):
        self.folder = folder
        # The client a request comes from (its certificate's), or None.
        self.client_of = client_of or (lambda request: None)
        self.passwords = {}  # path -> the password the appliance made it with
        self.promised = {}  # path -> password, for repositories made on first use
        self.owners = {}  # path -> the client it belongs to
        self._locks = {}  # path -> lock held while making it

    def _dir(self, path):
        return os.path.join(self.folder, *path.strip("/").split("/"))

    def _initialised(self, path):
        return os.path.isfile(os.path.join(self._dir(path), "config"))

    # ---- making repositories -------------------------------------------------------

    def promise(self, path, password, client=None):
        """The write-server named `path` to a client: it is made on first use
        unless it exists, and belongs to that client unless it has an owner."""
        path = parse_repo_path(path)
        if path is None:
            return
        if client is not None:
            self.owners.setdefault(path, client)
        if not self._initialised(path):
            self.promised[path] = password

    async def provision(self, path, password):
        """Makes and initialises the repository unless it has a config already."""
        lock = self._locks.setdefault(path, asyncio.Lock())
        async with lock:
            if not self._initialised(path):
                await _restic_init(self._dir(path), password)
                self.passwords[path] = password
            self.promised.pop(path, None)

    def describe(self, path):
        folder = self._dir(path)
        return {
            "path": path,
            "dir": folder,
            "initialised": self._initialised(path),
            "password": self.passwords.get(path, self.promised.get(path)),
            "owner": self.owners.get(path),
            "files": {kind: sum(1 for _ in _files(folder, kind)) for kind in TYPES},
        }

    def list(self):
        paths = set(self.promised)
        for storage in _subfolders(self.folder):
            for repo in _subfolders(os.path.join(self.folder, storage)):
                paths.add(f"/{storage}/{repo}")
        return [self.describe(p) for p in sorted(paths) if parse_repo_path(p) == p]

    # ---- control API ---------------------------------------------------------------

    def control_routes(self, served_password):
        """GET /control/repos lists the repositories; POST /control/repos
        {"path", "password"?} makes one now, by default with the password
        that /_tavo/password serves (`served_password()`)."""

        async def list_repos(request):
            return web.json_response(self.list())

        async def make_repo(request):
            try:
                body = json.loads(await request.read() or b"{}")
            except ValueError as e:
                raise ValidationError(f"body is not JSON: {e}") from None
            if not isinstance(body, dict) or set(body) - {"path", "password", "clientId"}:
                raise ValidationError('a repository is {"path", "password"?, "clientId"?}')
            path = parse_repo_path(body.get("path"))
            if path is None:
                raise ValidationError('"path" must be "/<storageId>/<repoName>"')
            password = body.get("password", served_password())
            if not isinstance(password, str) or not password:
                raise ValidationError('"password" must be a non-empty text')
            client = body.get("clientId")
            if client is not None and not isinstance(client, str):
                raise ValidationError('"clientId" must be a text')
            await self.provision(path, password)
            if client is not None:
                self.owners.setdefault(path, client)
            return web.json_response(self.describe(path))

        return [web.get("/control/repos", list_repos), web.post("/control/repos", make_repo)]

    # ---- the REST protocol -----------------------------------------------------------

    def routes(self):
        pattern = rf"/{{storage:{_SEGMENT}}}/{{repo:{_SEGMENT}}}/{{tail:.*}}"
        return [web.route("*", pattern, self.handle)]

    async def handle(self, request):
        path = f"/{request.match_info['storage']}/{request.match_info['repo']}"
        tail = request.match_info["tail"]
        method = request.method
        folder = self._dir(path)

        # A repository belongs to the client that first used it (or that the
        # write-server named it to); another client's certificate gets nowhere.
        client = self.client_of(request)
        owner = self.owners.get(path)
        if owner is not None and client != owner:
            return _text(403, "this repository belongs to another client")
        if owner is None and client is not None and (
                path in self.promised or os.path.isdir(folder)
                or (tail == "" and request.query.get("create") == "true")):
            self.owners[path] = client

        if path in self.promised:
            await self.provision(path, self.promised[path])

        if tail == "":
            if method == "POST" and request.query.get("create") == "true":
                for kind in TYPES:
                    os.makedirs(os.path.join(folder, kind), exist_ok=True)
                for i in range(256):
                    os.makedirs(os.path.join(folder, "data", f"{i:02x}"), exist_ok=True)
                return _text(200, "created")
            if method == "DELETE":
                return _text(403, "repositories are not removed by clients")
            return _not_allowed("POST", "DELETE")

        if not os.path.isdir(folder):
            return _text(404, "no such repository")

        if tail == "config":
            file = os.path.join(folder, "config")
            if method in ("HEAD", "GET"):
                return await _serve(request, file)
            if method == "POST":
                return await _save(request, file, None)
            return _not_allowed("HEAD", "GET", "POST")

        kind, slash, name = tail.partition("/")
        if kind not in TYPES or not slash:
            return _text(404, "not found")
        if name == "":
            if method != "GET":
                return _not_allowed("GET")
            return _listing(request, folder, kind)
        if not _NAME.fullmatch(name):
            return _text(400, "invalid file name")
        file = _file(folder, kind, name)
        if method in ("HEAD", "GET"):
            return await _serve(request, file)
        if method == "POST":
            return await _save(request, file, name)
        if method == "DELETE":
            try:
                os.unlink(file)
            except FileNotFoundError:
                return _text(404, "not found")
            return _text(200, "removed")
        return _not_allowed("HEAD", "GET", "POST", "DELETE")


# ---- files ----------------------------------------------------------------------------


def _file(folder, kind, name):
    if kind == "data":
        return os.path.join(folder, "data", name[:2], name)
    return os.path.join(folder, kind, name)


def _files(folder, kind):
    """(name, size) of every file of that type, by name; temporary files
    (".tmp-...") are not files of the repository."""
    base = os.path.join(folder, kind)
    if kind == "data":
        folders = [os.path.join(base, d) for d in sorted(_subfolders(base))]
    else:
        folders = [base]
    for d in folders:
        try:
            entries = sorted(os.scandir(d), key=lambda e: e.name)
        except FileNotFoundError:
            continue
        for entry in entries:
            if _NAME.fullmatch(entry.name) and entry.is_file(follow_symlinks=False):
                yield entry.name, entry.stat(follow_symlinks=False).st_size


def _subfolders(folder):
    try:
        return [e.name for e in os.scandir(folder) if e.is_dir(follow_symlinks=False)]
    except FileNotFoundError:
        return []


def _listing(request, folder, kind):
    files = list(_files(folder, kind))
    if request.headers.get("Accept") == V2:
        body, version = [{"name": n, "size": s} for n, s in files], V2
    else:
        body, version = [n for n, _ in files], V1
    return web.Response(body=json.dumps(body).encode(), content_type=version)


def _byte_range(header, size):
    """(first, last) for a single "bytes=" range, None for the whole file (no
    range, or one this server does not take, which HTTP allows to ignore), or
    "unsatisfiable"."""
    m = re.fullmatch(r"bytes=(\d*)-(\d*)", header.strip()) if header else None
    if m is None or m.group(1) == m.group(2) == "":
        return None
    if size == 0:
        return None  # an empty file is served whole rather than refused, as Go's servers do
    if m.group(1) == "":
        suffix = int(m.group(2))
        return (max(0, size - suffix), size - 1) if suffix > 0 else "unsatisfiable"
    first = int(m.group(1))
    last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
    return (first, last) if first < size and first <= last else "unsatisfiable"


async def _serve(request, file):
    try:
        f = open(file, "rb")
    except (FileNotFoundError, IsADirectoryError):
        return _text(404, "not found")
    with f:
        size = os.fstat(f.fileno()).st_size
        if request.method == "HEAD":
            return web.Response(headers={"Content-Length": str(size), "Accept-Ranges": "bytes"})
        span = _byte_range(request.headers.get("Range"), size)
        if span == "unsatisfiable":
            return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
        resp = web.StreamResponse(headers={"Accept-Ranges": "bytes"})
        resp.content_type = "application/octet-stream"
        first, last = span or (0, size - 1)
        if span is not None:
            resp.set_status(206)
            resp.headers["Content-Range"] = f"bytes {first}-{last}/{size}"
        resp.content_length = last - first + 1
        await resp.prepare(request)
        f.seek(first)
        left = last - first + 1
        while left > 0:
            chunk = f.read(min(_CHUNK, left))
            if not chunk:
                break  # the file shrank under us: the client sees a short answer
            await resp.write(chunk)
            left -= len(chunk)
        await resp.write_eof()
        return resp


async def _save(request, file, name):
    """Stores the request body as `file` unless it exists; `name`, when
    given, must be the SHA-256 of the body."""
    if os.path.exists(file):
        return _text(403, "file exists")
    folder = os.path.dirname(file)
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        digest = hashlib.sha256()
        with os.fdopen(fd, "wb") as f:
            async for chunk in request.content.iter_chunked(_CHUNK):
                f.write(chunk)
                digest.update(chunk)
        if name is not None and digest.hexdigest() != name:
            return _text(400, "content does not match the file name")
        try:
            os.link(tmp, file)  # atomic, and never over another file
        except FileExistsError:
            return _text(403, "file exists")
        return _text(200, "saved")
    finally:
        os.unlink(tmp)


# ---- helpers ----------------------------------------------------------------------------


async def _restic_init(folder, password):
    os.makedirs(folder, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("RESTIC_")}
    env["RESTIC_PASSWORD"] = password
    proc = await asyncio.create_subprocess_exec(
        shutil.which("restic") or "/usr/bin/restic", "--no-cache", "--quiet", "init",
        "--repo", folder, env=env, stdin=asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
    out, _ = await proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"restic init {folder} failed: {out.decode(errors='replace').strip()}")


def _text(status, text):
    return web.Response(status=status, text=text + "\n")


def _not_allowed(*methods):
    return web.Response(status=405, text="method not allowed\n",
                        headers={"Allow": ", ".join(methods)})
