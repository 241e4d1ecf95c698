"""A live VNC desktop on loopback for the engine's consoles: TigerVNC's Xvnc
with a VNC password, its root window painted one colour, so that a browser
console can tell a live picture from a blank canvas."""

import ctypes
import os
import secrets
import signal
import string
import subprocess
import time

from client import accepts, end_process, free_port

COLOUR = "#3465a4"
COLOUR_RGB = (0x34, 0x65, 0xa4)


def _die_with_parent():
    # Xvnc ends with the process that started it, however that one ends.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class Desktop:
    """An Xvnc server on 127.0.0.1:.port with the VNC password .password
    (8 letters and digits: VNC uses at most 8)."""

    def __init__(self, directory, geometry="800x600", name="web01"):
        self.directory = str(directory)
        self.password = "".join(secrets.choice(string.ascii_letters + string.digits)
                                for _ in range(8))
        password_file = os.path.join(self.directory, "vnc.passwd")
        with open(password_file, "wb") as out:
            out.write(subprocess.run(["vncpasswd", "-f"], input=self.password.encode(),
                                     capture_output=True, check=True).stdout)
        os.chmod(password_file, 0o600)
        self.process = None
        log = open(os.path.join(self.directory, "xvnc.log"), "ab")
        # Display numbers and ports are shared with everything else on the
        # host: take free-looking ones and try again when Xvnc refuses them.
        for _ in range(10):
            display = secrets.randbelow(400) + 100
            if os.path.exists("/tmp/.X%d-lock" % display) or \
                    os.path.exists("/tmp/.X11-unix/X%d" % display):
                continue
            port = free_port()
            process = subprocess.Popen(
                ["Xvnc", ":%d" % display, "-rfbport", str(port), "-localhost", "yes",
                 "-nolisten", "tcp", "-SecurityTypes", "VncAuth", "-PasswordFile",
                 password_file, "-geometry", geometry, "-desktop", name, "-AlwaysShared"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                preexec_fn=_die_with_parent)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and process.poll() is None and not accepts(port):
                time.sleep(0.05)
            if process.poll() is None and accepts(port):
                self.process, self.display, self.port = process, display, port
                break
            end_process(process)
        log.close()
        if self.process is None:
            raise RuntimeError("Xvnc did not start; see %s/xvnc.log" % self.directory)
        subprocess.run(["xsetroot", "-solid", COLOUR],
                       env=dict(os.environ, DISPLAY=":%d" % self.display), check=True,
                       timeout=10)

    def stop(self):
        if self.process is not None:
            end_process(self.process)
            self.process = None
