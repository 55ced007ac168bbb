"""Every benchmark of the project in one run, each next to the reference it
is judged by, measured side by side on this machine: one table (figure, ours,
reference, ratio, goal) and the raw numbers in a JSON file.

    /usr/bin/python3 -B bench/bench.py --bin build/release/bin --bench-dir build/release/bench \
        --out build/bench/results.json [--short]

scripts/bench builds the release configuration and runs this. --short runs
every figure on small sizes in a few seconds each: the tests run it so that
the harness keeps working; its numbers say nothing about speed.

Needs root (the agent seals its folder as root), Debian's /usr/bin/python3
with the test appliance's packages, restic and find.
"""

import argparse
import atexit
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.sysconf("SC_PAGE_SIZE")
TICK = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024


STARTED = time.monotonic()


def log(*args):
    print(f"[{time.monotonic() - STARTED:6.1f}s]", *args, file=sys.stderr, flush=True)


# ---- Google Benchmark programs ---------------------------------------------

def google(path, min_time, only=None):
    """Runs one benchmark program (those matching the regular expression
    `only`); {name: run} of its JSON report."""
    if not os.path.exists(path):
        return {}
    argv = [path, "--benchmark_format=json", f"--benchmark_min_time={min_time}"]
    if only:
        argv.append(f"--benchmark_filter={only}")
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    runs = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("error_occurred"):
            raise RuntimeError(f"{os.path.basename(path)} {b['name']}: {b.get('error_message')}")
        runs[b["name"]] = b
    return runs


def run_of(runs, prefix):
    """The run whose name is `prefix` or begins with `prefix` and "/"."""
    for name, run in runs.items():
        if name == prefix or name.startswith(prefix + "/"):
            return run
    raise KeyError(prefix)


def ms(run):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[run["time_unit"]]
    return run["real_time"] * scale


# ---- Processes ----------------------------------------------------------------

def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return {k: v.strip() for k, v in (line.split(":", 1) for line in f if ":" in line)}


def memory(pid):
    """Max RSS (VmHWM), RSS now and private dirty memory, in bytes."""
    st = proc_status(pid)
    kib = lambda v: int(v.split()[0]) * 1024
    dirty = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                dirty = kib(line.split(":", 1)[1])
    return {"max_rss": kib(st["VmHWM"]), "rss": kib(st["VmRSS"]), "private_dirty": dirty}


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def descendants(pid):
    todo, seen = [pid], []
    while todo:
        for c in children(todo.pop()):
            seen.append(c)
            todo.append(c)
    return seen


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def stop(p):
    if p and p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


# ---- The test appliance --------------------------------------------------------

class Appliance:
    def __init__(self, work):
        self.data = os.path.join(work, "appliance")
        self.log = open(os.path.join(work, "appliance.log"), "w")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-B", "-m", "appliance", "--data", self.data, "--host",
             "127.0.0.1", "--watch-parent"], cwd=os.path.join(ROOT, "tools"),
            stdout=self.log, stderr=self.log)
        info = os.path.join(self.data, "appliance.json")
        for _ in range(600):
            if os.path.exists(info) and os.path.getsize(info) > 0:
                break
            if self.proc.poll() is not None:
                raise RuntimeError("the appliance stopped at once")
            time.sleep(0.1)
        with open(info) as f:
            self.info = json.load(f)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Authorization": "Bearer " + self.info["controlToken"]}
        if data:
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.info["controlUrl"] + path, data=data, method=method,
                                     headers=headers)
        return json.loads(self.opener.open(req, timeout=30).read().decode() or "null")

    def close(self):
        stop(self.proc)
        self.log.close()


def make_tree(path, files, total_bytes, rng):
    """`files` files of random content in folders of 100, `total_bytes` in all."""
    size = max(1, total_bytes // files)
    for i in range(files):
        d = os.path.join(path, f"d{i // 100:04}")
        if i % 100 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:06}"), "wb") as f:
            f.write(rng.randbytes(size))


# ---- Whole-program figures ----------------------------------------------------

class Agent:
    """An enrolled tavo-agent, its base folder in a ProgramData of its own."""

    def __init__(self, binary, appliance, work, paths):
        self.binary = binary
        self.env = dict(os.environ, ProgramData=os.path.join(work, "ProgramData"))
        os.makedirs(self.env["ProgramData"], mode=0o755)
        enroll = f"127.0.0.1:{appliance.info['ports']['enroll']}"
        subprocess.run([binary, "install", "--server", enroll, "--yes", "--username", "admin",
                        "--paths", *paths, "--no-service"], check=True, capture_output=True,
                       env=dict(self.env, TAVO_ADMIN_PASSWORD="tavo-admin-password"))
        self.out = open(os.path.join(work, "agent.out"), "w")
        self.proc = None

    def run(self, env=None):
        self.proc = subprocess.Popen([self.binary, "run"], env=dict(self.env, **(env or {})),
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def use_restic(self, path):
        """Has the agent run `path` as restic from its next start on."""
        config = os.path.join(self.env["ProgramData"], "Tavo", "Agent", "agent.json")
        with open(config, "r+") as f:
            cfg = json.load(f)
            cfg["resticPath"] = path
            f.seek(0)
            f.truncate()
            json.dump(cfg, f, indent=2)

    def close(self):
        stop(self.proc)
        self.out.close()


def connected(appliance, agent, timeout):
    """The device agent the service runs, once it is connected as a node."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        nodes = appliance.call("GET", "/control/agents/nodes")
        devices = [p for p in descendants(agent.proc.pid) if comm(p) == "tavo-devices"]
        if devices and len(nodes) == 1 and nodes[0].get("connected"):
            return devices[0]
        if agent.proc.poll() is not None:
            raise RuntimeError("the agent stopped")
        time.sleep(0.2)
    raise RuntimeError(f"the device agent was not connected within {timeout} seconds")


def idle(pids, seconds):
    """The programs of `pids` ({name: pid}) idle side by side for `seconds`."""
    cpu0 = {name: cpu_seconds(pid) for name, pid in pids.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - t0
    out = {"seconds": took}
    for name, pid in pids.items():
        try:
            out[name] = dict(memory(pid), cpu=(cpu_seconds(pid) - cpu0[name]) / took)
        except OSError:
            raise RuntimeError(f"{name} stopped while idle")
    return out


def backup(appliance, agent, command_id, timeout):
    """Has the appliance ask for a backup now; the job's time from its start
    report to its end report, the agent's max RSS, and restic's command line
    and environment as the agent ran it."""
    known = {j["id"] for j in appliance.call("GET", "/control/jobs")}
    appliance.call("POST", "/control/commands", {"id": command_id, "command": "run-now"})
    start = end = None
    restic = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = time.monotonic()
        jobs = [j for j in appliance.call("GET", "/control/jobs") if j["id"] not in known]
        if jobs and start is None:
            start = now
        if jobs and jobs[-1]["end"] is not None:
            end = now
            job = jobs[-1]
            break
        if restic is None:
            for pid in descendants(agent.proc.pid):
                if comm(pid) == "restic":
                    try:
                        with open(f"/proc/{pid}/cmdline", "rb") as f:
                            argv = [a.decode() for a in f.read().split(b"\0")[:-1]]
                        with open(f"/proc/{pid}/environ", "rb") as f:
                            env = dict(e.decode().split("=", 1)
                                       for e in f.read().split(b"\0")[:-1] if b"=" in e)
                        if "backup" in argv:
                            restic = (argv, env)
                    except OSError:
                        pass
        if agent.proc.poll() is not None:
            raise RuntimeError("the agent stopped during the backup")
        time.sleep(0.02)
    else:
        raise RuntimeError(f"no backup job ended within {timeout} seconds")
    if job["end"]["status"] != "ok":
        raise RuntimeError(f"the backup failed: {job['end']}")
    if restic is None:
        raise RuntimeError("restic was never seen running")
    return {"seconds": end - start, "max_rss": memory(agent.proc.pid)["max_rss"],
            "stats": job["end"]["stats"], "restic": restic}


def by_hand(restic, source, other):
    """The agent's restic command line run by hand, on `other` instead of `source`."""
    argv, env = restic
    if source not in argv:
        raise RuntimeError(f"the agent's restic did not back up {source}: {argv}")
    argv = [other if a == source else a for a in argv]
    t0 = time.monotonic()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - t0


def whole_program(args, work):
    sizes = {
        "idle": 3 if args.short else 600,
        "backup_files": 200 if args.short else 20_000,
        "backup_bytes": 4 * MIB if args.short else 1024 * MIB,
        "many_files": 500 if args.short else 200_000,
        "status_lines": 2_000 if args.short else 200_000,
        # The agent's start (its first sealing pass, its first polls) is no
        # part of being idle.
        "settle": 1 if args.short else 10,
    }
    rng = random.Random(30)
    trees = {n: os.path.join(work, "data", n) for n in ("a", "b", "c", "many")}
    for n in ("a", "b", "c"):
        make_tree(trees[n], sizes["backup_files"], sizes["backup_bytes"], rng)
    make_tree(trees["many"], sizes["many_files"], sizes["many_files"] * 64, rng)

    log("starting the appliance")
    appliance = Appliance(work)
    agent = bare = None
    try:
        # Enrolment offers remote assistance: the service runs the device agent.
        devices = appliance.call("GET", "/control/agents")["devices"]
        appliance.call("PATCH", "/control/state", {"backupPaths": [trees["a"]], "devices": devices})
        log("enrolling the agent")
        agent = Agent(os.path.join(args.bin, "tavo-agent"), appliance, work, [trees["a"]])
        bare = subprocess.Popen([os.path.join(args.bin, "tavo_bare_idle")])
        agent.run()
        node = connected(appliance, agent, 120)
        time.sleep(sizes["settle"])
        log(f"idle for {sizes['idle']} s")
        quiet = idle({"agent": agent.proc.pid, "devices": node, "bare": bare.pid}, sizes["idle"])

        # The many small files first: a peak of RSS shows only above every
        # earlier one.
        log(f"backup of {sizes['many_files']} small files")
        appliance.call("PATCH", "/control/state", {"backupPaths": [trees["many"]]})
        before = memory(agent.proc.pid)["max_rss"]
        many = backup(appliance, agent, "bench-many", 3600)

        # The agent's restic command by hand on trees of the same shape and
        # new content, once before the agent's backup and once after it, so
        # that neither side gains from coming later (a warmer cache, a
        # larger index to read).
        log(f"backups of {sizes['backup_files']} files, {sizes['backup_bytes']} bytes: "
            "by hand, the agent's, by hand")
        hand = [by_hand(many["restic"], trees["many"], trees["b"])]
        appliance.call("PATCH", "/control/state", {"backupPaths": [trees["a"]]})
        job = backup(appliance, agent, "bench-backup", 3600)
        hand.append(by_hand(many["restic"], trees["many"], trees["c"]))

        # restic's output as the agent reads it: the agent started anew with
        # a stand-in for restic that prints a flood of status lines. Its max
        # RSS once settled is the idle figure this backup is measured against.
        log(f"a restic stand-in printing {sizes['status_lines']} status lines")
        stop(agent.proc)
        standin = os.path.join(work, "standin", "restic")
        os.makedirs(os.path.dirname(standin))
        shutil.copy(os.path.join(ROOT, "bench", "restic_standin.py"), standin)
        os.chmod(standin, 0o755)
        agent.use_restic(standin)
        agent.run({"TAVO_STANDIN_LINES": str(sizes["status_lines"])})
        connected(appliance, agent, 120)
        time.sleep(sizes["settle"])
        lines_before = memory(agent.proc.pid)["max_rss"]
        lines = backup(appliance, agent, "bench-lines", 3600)
        if lines["stats"].get("files_new") != sizes["status_lines"]:
            raise RuntimeError(f"the stand-in's summary was not read: {lines['stats']}")
    finally:
        if agent:
            agent.close()
        stop(bare)
        appliance.close()
    return sizes, quiet, job, hand, before, many, lines_before, lines


# ---- The table ----------------------------------------------------------------

def figure(name, ours, reference, ratio, goal, met, unit):
    return {"figure": name, "ours": ours, "reference": reference, "ratio": ratio, "goal": goal,
            "met": met, "unit": unit}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="the folder of tavo-agent and tavo_bare_idle")
    ap.add_argument("--bench-dir", required=True, help="the folder of the benchmark programs")
    ap.add_argument("--out", required=True, help="where the JSON results go")
    ap.add_argument("--short", action="store_true", help="small sizes, a few seconds each")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench.py: run it as root: the agent seals its folder as root")

    min_time = 0.01 if args.short else 2
    raw = {"short": args.short, "machine": {"cores": os.cpu_count(), "kernel": os.uname().release},
           "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}
    figures = []

    log("seal pass")
    # The pass over folders of names set aside (up to 16,000 files made) only in the full run.
    seal = google(os.path.join(args.bench_dir, "tavo_seal_bench"), min_time,
                  "BM_SealPass(Sealed|Repairing)|BM_Find" if args.short else None)
    raw["seal"] = seal
    if seal:
        find = ms(run_of(seal, "BM_FindOwnersAndModes"))
        for key, name, goal in (("BM_SealPassSealed", "seal pass, sealed base folder of 10,000 entries", 2),
                                ("BM_SealPassRepairing", "first seal pass, open tree of 10,000 entries", 4)):
            ours = ms(run_of(seal, key))
            figures.append(figure(name, ours, find, ours / find, f"<= {goal}x (find -printf)",
                                  ours / find <= goal, "ms"))

    log("restic status lines")
    rs = google(os.path.join(args.bench_dir, "tavo_restic_bench"), min_time)
    raw["restic"] = rs
    if rs:
        ours = run_of(rs, "BM_StatusLines")["bytes_per_second"] / 1e6
        ref = run_of(rs, "BM_Memchr")["bytes_per_second"] / 1e6
        figures.append(figure("restic JSON status lines", ours, ref, ours / ref,
                              ">= 500 MB/s", ours >= 500, "MB/s"))

    # Remote assistance: bytes through a relay tunnel next to a plain TLS
    # copy, a file session's download next to a local read of the file.
    mib = 8 if args.short else 256
    log("relay tunnel")
    tun = google(os.path.join(args.bench_dir, "tavo_tunnel_bench"), min_time, f"/{mib}/")
    raw["tunnel"] = tun
    if tun:
        ours = run_of(tun, f"BM_Tunnel/{mib}")["bytes_per_second"] / MIB
        ref = run_of(tun, f"BM_PlainTLS/{mib}")["bytes_per_second"] / MIB
        figures.append(figure(f"relay tunnel, {mib} MiB echoed through a console", ours, ref,
                              ours / ref, "as the tunnel work says", None, "MiB/s"))
    log("file session download")
    fs = google(os.path.join(args.bench_dir, "tavo_files_bench"), min_time,
                f"/{mib}/|BM_RoundTrip")
    raw["files"] = fs
    if fs:
        ours = run_of(fs, f"BM_Download/{mib}")["bytes_per_second"] / MIB
        ref = run_of(fs, f"BM_LocalRead/{mib}")["bytes_per_second"] / MIB
        bound = run_of(fs, "BM_RoundTrip").get("bound_MiB/s")
        figures.append(figure(f"file session download, {mib} MiB", ours, ref, ours / ref,
                              f"as the file work says (round trip bounds it at "
                              f"{bound:.0f} MiB/s)" if bound else "as the file work says",
                              None, "MiB/s"))

    # A keystroke's echo through the relay to the device agent's console,
    # next to the same echo over a local pseudo-terminal.
    keys = 200 if args.short else 5000
    log("console echo")
    con = google(os.path.join(args.bench_dir, "tavo_console_bench"), min_time, f"/{keys}/")
    raw["console"] = con
    if con:
        ours = run_of(con, f"BM_EchoThroughTunnel/{keys}")["mean_us"]
        ref = run_of(con, f"BM_EchoLocalPty/{keys}")["mean_us"]
        figures.append(figure(f"console echo through the relay, {keys} keys, mean round trip",
                              ours, ref, ours / ref, "local pty + 1 ms (loopback)",
                              ours - ref < 1000, "us"))

    # No figure of the table: their raw numbers only, in the full run.
    for prog in () if args.short else ("tavo_wsclient_bench", "tavo_identity_bench"):
        log(prog)
        raw[prog] = google(os.path.join(args.bench_dir, prog), min_time)

    # Removed only after the table is out: gigabytes of small files take a
    # while to go.
    work = tempfile.mkdtemp(prefix="tavo-bench-")
    atexit.register(shutil.rmtree, work, True)
    os.chmod(work, 0o755)
    sizes, quiet, job, hand, before, many, lines_before, lines = whole_program(args, work)
    raw["whole"] = {"sizes": sizes, "idle": quiet,
                    "backup": {k: v for k, v in job.items() if k != "restic"},
                    "backup_by_hand_seconds": hand, "many": {k: v for k, v in many.items()
                                                             if k != "restic"},
                    "max_rss_before_many": before,
                    "status_lines": {k: v for k, v in lines.items() if k != "restic"},
                    "max_rss_before_status_lines": lines_before}

    ref = sum(hand) / len(hand)
    r = job["seconds"] / ref
    figures.append(figure(f"scheduled backup, {sizes['backup_files']} files / "
                          f"{sizes['backup_bytes'] // MIB} MiB, job start to end",
                          job["seconds"], ref, r, "<= 1.02x (restic by hand)", r <= 1.02, "s"))
    grow = (many["max_rss"] - before) / MIB
    figures.append(figure(f"agent max RSS, backup of {sizes['many_files']} small files",
                          many["max_rss"] / MIB, before / MIB, many["max_rss"] / before,
                          "<= idle + 2 MiB", grow <= 2, "MiB"))
    grow = (lines["max_rss"] - lines_before) / MIB
    figures.append(figure(f"agent max RSS, restic stand-in printing {sizes['status_lines']} "
                          "JSON lines", lines["max_rss"] / MIB, lines_before / MIB,
                          lines["max_rss"] / lines_before, "<= idle + 2 MiB", grow <= 2, "MiB"))
    a, b = quiet["agent"], quiet["bare"]
    r = a["max_rss"] / b["max_rss"]
    figures.append(figure(f"idle tavo-agent run, {round(quiet['seconds'])} s: max RSS",
                          a["max_rss"] / MIB, b["max_rss"] / MIB, r, "<= 1.2x (bare program)",
                          r <= 1.2, "MiB"))
    figures.append(figure("idle tavo-agent run: private dirty", a["private_dirty"] / MIB,
                          b["private_dirty"] / MIB, a["private_dirty"] / max(1, b["private_dirty"]),
                          "<= 2 MiB", a["private_dirty"] <= 2 * MIB, "MiB"))
    figures.append(figure("idle tavo-agent run: CPU", a["cpu"] * 100, b["cpu"] * 100, None,
                          "<= 0.05 % of a core", a["cpu"] <= 0.0005, "% core"))

    d = quiet["devices"]
    r = d["max_rss"] / b["max_rss"]
    figures.append(figure(f"idle tavo-devices, connected, {round(quiet['seconds'])} s: max RSS",
                          d["max_rss"] / MIB, b["max_rss"] / MIB, r, "<= 1.2x (bare program)",
                          r <= 1.2, "MiB"))
    figures.append(figure("idle tavo-devices: private dirty", d["private_dirty"] / MIB,
                          b["private_dirty"] / MIB, d["private_dirty"] / max(1, b["private_dirty"]),
                          "<= 2 MiB", d["private_dirty"] <= 2 * MIB, "MiB"))
    figures.append(figure("idle tavo-devices: CPU", d["cpu"] * 100, b["cpu"] * 100, None,
                          "<= 0.05 % of a core", d["cpu"] <= 0.0005, "% core"))
    # The relay and console figures of the tunnel work join the table here.

    results = {"figures": figures, "raw": raw}
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=2)

    met = lambda m: "-" if m is None else ("yes" if m else "no")
    num = lambda v: "-" if v is None else (f"{v:.3g}" if abs(v) < 100 else f"{v:.0f}")
    print(f"{'figure':<58} {'ours':>9} {'reference':>10} {'ratio':>7}  {'goal':<28} met  unit")
    for fg in figures:
        print(f"{fg['figure']:<58} {num(fg['ours']):>9} {num(fg['reference']):>10} "
              f"{num(fg['ratio']):>7}  {fg['goal']:<28} {met(fg['met']):<4} "
              f"{fg['unit']}")
    print(f"raw numbers: {args.out}")


if __name__ == "__main__":
    main()
