"""Command line: /usr/bin/python3 -B -m appliance --data DIR [options] (run from tools/)."""

import argparse
import asyncio
import logging
import os
import signal
import sys

from .server import Appliance


def parse_args(argv):
    p = argparse.ArgumentParser(prog="appliance", description="The Tavo test appliance.")
    p.add_argument("--data", required=True, help="folder for certificates and appliance.json")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--write-port", type=int, default=0, help="write-server port (0: any free one)")
    p.add_argument("--control-port", type=int, default=0, help="control API port (0: any free one)")
    p.add_argument("--blackhole-port", type=int, default=0, help="silent port (0: any free one)")
    p.add_argument("--enroll-port", type=int, default=0, help="enrolment port, TLS (0: any free one)")
    p.add_argument("--enroll-http-port", type=int, default=0,
                   help="enrolment port, plain HTTP (0: any free one)")
    p.add_argument("--mgmt-port", type=int, default=0,
                   help="management server's WebSocket port, TLS (0: any free one)")
    p.add_argument("--agents-port", type=int, default=0,
                   help="management server's agent endpoint, TLS (0: any free one)")
    p.add_argument("--release-port", type=int, default=0,
                   help="release host's port, TLS (0: any free one)")
    p.add_argument("--watch-parent", action="store_true",
                   help="exit when the process that started the appliance goes away")
    p.add_argument("--log", help="append log lines and errors to this file instead of standard error")
    p.add_argument("--verbose", action="store_true", help="log every request")
    args = p.parse_args(argv)
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        p.error("--host must be a loopback address")
    return args


async def run(args):
    os.makedirs(args.data, exist_ok=True)
    appliance = Appliance(
        args.data,
        args.host,
        {"write": args.write_port, "control": args.control_port, "blackhole": args.blackhole_port,
         "enroll": args.enroll_port, "enroll-http": args.enroll_http_port,
         "mgmt": args.mgmt_port, "agents": args.agents_port,
         "release": args.release_port},
        verbose=args.verbose,
    )
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    await appliance.start()
    print(f"appliance ready: {os.path.join(appliance.data, 'appliance.json')}", file=sys.stderr, flush=True)

    async def watch_parent(parent):
        while os.getppid() == parent:
            await asyncio.sleep(0.5)
        stop.set()

    watcher = asyncio.create_task(watch_parent(os.getppid())) if args.watch_parent else None
    await stop.wait()
    if watcher is not None:
        watcher.cancel()
    await appliance.stop()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.log:
        sys.stderr = open(args.log, "a", buffering=1)
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING,
                        format="appliance: %(message)s")
    asyncio.run(run(args))


if __name__ == "__main__":
    main()
