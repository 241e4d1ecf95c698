#!/usr/bin/env python3
"""Starts the simulated peers of Quillon-API in one process.

Once every listener is ready it prints one JSON line on standard output,
for example {"syslog": "/dir/log.sock", "identity": 40123, "engine": 40124,
"billing": 40125, "ca": "/dir/ca.pem"}, and serves until SIGTERM or SIGINT. See README.md.
"""

import argparse
import json
import os
import signal
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

# The SMTP sim needs Debian's python3-aiosmtpd, which only the system's own
# interpreter sees; another python3 first on PATH hands over to it.
SYSTEM_PYTHON = "/usr/bin/python3"
if "--smtp" in sys.argv[1:] and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON):
    try:
        import aiosmtpd  # noqa: F401
    except ImportError:
        if os.path.exists(SYSTEM_PYTHON):
            os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])

import billing  # noqa: E402
import certs  # noqa: E402
import engine  # noqa: E402
import identity  # noqa: E402
import seeds  # noqa: E402
from httpbase import ControlJournal, SimServer, server_tls_context, start_server  # noqa: E402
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
    parser.add_argument("--engine-workers", type=int, default=1, metavar="N",
                        help="serve the engine from N processes sharing its socket (default 1)")
    parser.add_argument("--engine-create-delay-ms", type=int, default=None,
                        help="how long a new VM stays image_locked (default 2000)")
    parser.add_argument("--engine-start-delay-ms", type=int, default=None,
                        help="how long a started VM stays powering_up (default 1000)")
    parser.add_argument("--billing", action="store_true",
                        help="start the billing service (plain HTTP)")
    parser.add_argument("--billing-port", type=int, default=0)
    parser.add_argument("--billing-workers", type=int, default=1, metavar="N",
                        help="serve the billing service from N processes sharing its socket")
    parser.add_argument("--desktop", action="store_true",
                        help="start a live VNC desktop (Xvnc) that the engine's consoles show")
    parser.add_argument("--smtp", action="store_true", help="start the SMTP server")
    parser.add_argument("--smtp-port", type=int, default=0)
    parser.add_argument("--seed", choices=seeds.SEEDS, default="test")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="also stop when standard input reaches end of file")
    args = parser.parse_args(argv)
    if not (args.syslog or args.identity or args.engine or args.billing or args.smtp):
        parser.error("start at least one of --syslog, --identity, --engine, --billing, --smtp")
    if args.engine_workers < 1 or args.billing_workers < 1:
        parser.error("--engine-workers and --billing-workers must be at least 1")
    return args


def serve_engine_worker(server, app, index, journal_path, parent_gone, name="engine"):
    """Body of one forked worker of a peer (the engine, or the billing service); never returns.

    It serves the shared listening socket until SIGTERM or SIGINT, or until
    the launcher's end of the `parent_gone` pipe closes, which happens however
    the launcher ends. No Event here: a signal handler that sets one can
    deadlock on the Event's own lock when it interrupts a wait on it.
    """
    code = 0
    try:
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, lambda *_: os._exit(0))
        app.worker = index
        app.journal = ControlJournal(journal_path, app.note)
        app.write_stats(journal_path.parent / ("%s-stats-%d.json" % (name, index)))
        threading.Thread(target=server.serve_forever, daemon=True,
                         kwargs={"poll_interval": 0.2}).start()
        while os.read(parent_gone, 1):
            pass
    except BaseException:
        app.note("%s worker %d failed:\n%s" % (name, index, traceback.format_exc()))
        code = 1
    finally:
        # Threads and inherited buffers die with the process; the launcher's
        # clean-up (sockets, servers) is not this process's to run.
        os._exit(code)


def fork_engine_workers(server, app, count, directory, name="engine"):
    """Forks `count` processes serving `server`'s socket; returns their pids and
    the pipe end whose closing tells them the launcher is gone. Call it before
    any thread is started. Their journal is DIR/<name>-control.jsonl."""
    journal_path = directory / ("%s-control.jsonl" % name)
    journal_path.write_bytes(b"")
    server.socket.setblocking(False)  # the workers race for each connection
    parent_gone, launcher_end = os.pipe()
    pids = []
    for index in range(count):
        pid = os.fork()
        if pid == 0:
            os.close(launcher_end)
            serve_engine_worker(server, app, index, journal_path, parent_gone, name)
        pids.append(pid)
    os.close(parent_gone)
    return pids, launcher_end


def stop_workers(pids, launcher_end):
    os.close(launcher_end)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    for pid in pids:
        while True:
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                break
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                break
            time.sleep(0.01)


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
    workers, launcher_end = [], None
    billing_workers, billing_end = [], None
    desktop = None
    mail = None
    try:
        billing_server = None
        if args.billing and args.billing_workers > 1:
            # Forked first, before any thread runs; created invoices reach
            # every worker through the journal.
            billing_server = SimServer(args.billing_port, billing.make_app(args.seed, note_file),
                                       None)
            billing_workers, billing_end = fork_engine_workers(
                billing_server, billing_server.app, args.billing_workers, directory, "billing")
            billing_server.server_close()
        paths = context = identity_app = engine_server = None
        if args.identity or args.engine or args.smtp:
            paths = certs.ensure_certs(directory)
            context = server_tls_context(paths)
            if args.identity:
                identity_app = identity.make_app(args.seed, note_file)
            if args.engine:
                if args.desktop:
                    import desktop as vnc_desktop  # needs Xvnc: only loaded when asked for
                    desktop = vnc_desktop.Desktop(directory)
                app = engine.make_app(args.seed, note_file, paths.ca.read_text(),
                                      args.engine_create_delay_ms, identity_app,
                                      args.engine_start_delay_ms,
                                      desktop and (desktop.port, desktop.password))
                if args.engine_workers == 1:
                    app.write_stats(directory / "engine-stats-0.json")
                    engine_server = start_server(app, args.engine_port, context)
                    servers.append(engine_server)
                else:
                    # Forked before any thread runs. Each worker has its own
                    # copy of the data, the identity sim's included: the
                    # engine's view of directory passwords is the one at start.
                    engine_server = SimServer(args.engine_port, app, context)
                    workers, launcher_end = fork_engine_workers(
                        engine_server, app, args.engine_workers, directory)
                    engine_server.server_close()
        if args.syslog:
            path = Path(args.syslog_socket) if args.syslog_socket else directory / "log.sock"
            sink = SyslogSink(path, directory / "syslog.jsonl", stream=args.syslog_stream,
                              discard=args.syslog_discard)
            sink.start()
            ready["syslog"] = str(path)
            if args.syslog_stream:
                ready["syslog_stream"] = sink.stream_path
        if identity_app is not None:
            identity_app.write_stats(directory / "identity-stats-0.json")
            servers.append(start_server(identity_app, args.identity_port, context))
            ready["identity"] = servers[-1].server_address[1]
        if engine_server is not None:
            ready["engine"] = engine_server.server_address[1]
        if args.billing and billing_server is None:
            billing_app = billing.make_app(args.seed, note_file)
            billing_app.write_stats(directory / "billing-stats-0.json")
            billing_server = start_server(billing_app, args.billing_port, None)
            servers.append(billing_server)
        if billing_server is not None:
            ready["billing"] = billing_server.server_address[1]
        if desktop is not None:
            ready["desktop"] = desktop.port
        if args.smtp:
            import smtp  # only here: it needs python3-aiosmtpd
            smtp_app = smtp.SmtpApp(args.seed, note_file, directory / "mail")
            mail = smtp.start_smtp(smtp_app, context, args.smtp_port)
            servers.append(start_server(smtp_app, 0, context))
            ready["smtp"] = mail.port
            ready["smtp_control"] = servers[-1].server_address[1]
            ready["mail_dir"] = str(smtp_app.mail_dir)
        if paths is not None:
            ready["ca"] = str(paths.ca)
        sys.stdout.write(json.dumps(ready) + "\n")
        sys.stdout.flush()

        if args.watch_stdin:
            def watch():
                while sys.stdin.buffer.read(4096):
                    pass
                stop.set()
            threading.Thread(target=watch, daemon=True).start()
        # Polled rather than waited on: a handler that runs while this thread
        # holds the Event's lock inside wait() would deadlock on it.
        while not stop.is_set():
            time.sleep(0.1)
    finally:
        if workers:
            stop_workers(workers, launcher_end)
        if billing_workers:
            stop_workers(billing_workers, billing_end)
        if desktop is not None:
            desktop.stop()
        if mail is not None:
            mail.stop()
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
