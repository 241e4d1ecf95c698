#!/usr/bin/env python3
"""Starts the simulated peers of Quillon-API in one process.

Once every listener is ready it prints one JSON line on standard output,
for example {"syslog": "/dir/log.sock", "identity": 40123, "engine": 40124,
"ca": "/dir/ca.pem"}, and serves until SIGTERM or SIGINT. See README.md.
"""

import argparse
import json
import os
import signal
import sys
import tempfile
import threading
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import certs  # noqa: E402
import engine  # noqa: E402
import identity  # noqa: E402
import seeds  # noqa: E402
from httpbase import server_tls_context, start_server  # noqa: E402
from syslog_sink import SyslogSink  # noqa: E402


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Simulated peers for Quillon-API.")
    parser.add_argument("--dir", help="working directory for certificates, sockets and logs "
                        "(created if missing; default: a new temporary directory)")
    parser.add_argument("--syslog", action="store_true", help="start the syslog sink")
    parser.add_argument("--syslog-socket", help="datagram socket path (default DIR/log.sock)")
    parser.add_argument("--syslog-stream", action="store_true",
                        help="also listen with a stream socket at the socket path + .stream")
    parser.add_argument("--syslog-discard", action="store_true",
                        help="count records without keeping them (benchmarks)")
    parser.add_argument("--identity", action="store_true", help="start the identity server")
    parser.add_argument("--identity-port", type=int, default=0)
    parser.add_argument("--engine", action="store_true", help="start the engine")
    parser.add_argument("--engine-port", type=int, default=0)
    parser.add_argument("--engine-create-delay-ms", type=int, default=None,
                        help="how long a new VM stays image_locked (default 2000)")
    parser.add_argument("--seed", choices=seeds.SEEDS, default="test")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="also stop when standard input reaches end of file")
    args = parser.parse_args(argv)
    if not (args.syslog or args.identity or args.engine):
        parser.error("start at least one of --syslog, --identity, --engine")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    directory = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="quillon-sim-"))
    directory.mkdir(parents=True, exist_ok=True)
    directory = directory.resolve()
    note_file = str(directory / "sim.log")

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())

    ready = {}
    sink = None
    servers = []
    try:
        if args.syslog:
            path = Path(args.syslog_socket) if args.syslog_socket else directory / "log.sock"
            sink = SyslogSink(path, directory / "syslog.jsonl", stream=args.syslog_stream,
                              discard=args.syslog_discard)
            sink.start()
            ready["syslog"] = str(path)
            if args.syslog_stream:
                ready["syslog_stream"] = sink.stream_path
        if args.identity or args.engine:
            paths = certs.ensure_certs(directory)
            context = server_tls_context(paths)
            directory = None
            if args.identity:
                directory = identity.make_app(args.seed, note_file)
                servers.append(start_server(directory, args.identity_port, context))
                ready["identity"] = servers[-1].server_address[1]
            if args.engine:
                app = engine.make_app(args.seed, note_file, paths.ca.read_text(),
                                      args.engine_create_delay_ms, directory)
                servers.append(start_server(app, args.engine_port, context))
                ready["engine"] = servers[-1].server_address[1]
            ready["ca"] = str(paths.ca)
        sys.stdout.write(json.dumps(ready) + "\n")
        sys.stdout.flush()

        if args.watch_stdin:
            def watch():
                while sys.stdin.buffer.read(4096):
                    pass
                stop.set()
            threading.Thread(target=watch, daemon=True).start()
        while not stop.wait(0.5):
            pass
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()
        if sink is not None:
            sink.close()
            if args.syslog_discard:
                sys.stderr.write("syslog sink: %d records\n" % sink.count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
