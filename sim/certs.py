"""Throw-away certificate authority and server certificate for the HTTPS sims.

Made once per working directory with the openssl tool; a later start reuses
them while they are valid for at least another hour.
"""

import fcntl
import os
import subprocess
import tempfile
from pathlib import Path

CA_DAYS = "2"
SERVER_EXT = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
"""


class CertPaths:
    def __init__(self, directory):
        d = Path(directory)
        self.ca = d / "ca.pem"
        self.ca_key = d / "ca.key"
        self.cert = d / "server.pem"
        self.key = d / "server.key"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _valid_for_an_hour(pem):
    if not pem.exists():
        return False
    done = subprocess.run(["openssl", "x509", "-checkend", "3600", "-noout", "-in", str(pem)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


def _generate(paths, directory):
    with tempfile.TemporaryDirectory(dir=directory, prefix=".certs-") as work:
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", CA_DAYS,
                 "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/O=Quillon sim/CN=Quillon sim CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-addext", "subjectKeyIdentifier=hash", cwd=work)
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-keyout", "server.key",
                 "-out", "server.csr", "-subj", "/O=Quillon sim/CN=localhost", cwd=work)
        Path(work, "server.ext").write_text(SERVER_EXT)
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-set_serial", "0x" + os.urandom(12).hex(), "-days", CA_DAYS, "-sha256",
                 "-extfile", "server.ext", "-out", "server.pem", cwd=work)
        # ca.pem goes last: its presence tells a later start that the set is complete.
        for name, target in (("server.key", paths.key), ("server.pem", paths.cert),
                             ("ca.key", paths.ca_key), ("ca.pem", paths.ca)):
            os.replace(os.path.join(work, name), target)


def ensure_certs(directory):
    """Returns the CertPaths of DIRECTORY, generating them when missing or expiring."""
    directory = Path(directory)
    paths = CertPaths(directory)
    with open(directory / ".certs.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        complete = paths.ca.exists() and paths.cert.exists() and paths.key.exists()
        if not (complete and _valid_for_an_hour(paths.ca) and _valid_for_an_hour(paths.cert)):
            _generate(paths, directory)
    return paths
