"""Syslog sink: a Unix datagram socket (and optionally a stream socket) whose
records are appended, one JSON line each, to a file that tests read back.

A datagram is one record, kept byte for byte. On the stream socket records
are split at "\\n". A record that is not UTF-8 is written as Latin-1 text
with its bytes in "hex" too, so nothing is lost.
"""

import json
import os
import socket
import stat
import threading

RECEIVE_BUFFER = 16 * 1024 * 1024
MAX_DATAGRAM = 1024 * 1024
BATCH_LIMIT = 512
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)


def _unlink_stale(path):
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass


def _large_receive_buffer(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)


class SyslogSink:
    def __init__(self, path, records_path, stream=False, discard=False):
        self.path = str(path)
        self.stream_path = self.path + ".stream" if stream else None
        self.records_path = str(records_path)
        self.discard = discard
        self.count = 0
        self._lock = threading.Lock()
        self._out = None
        self._sockets = []
        self._made = []

    def start(self):
        self._out = open(self.records_path, "w", encoding="utf-8")
        _unlink_stale(self.path)
        dgram = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        _large_receive_buffer(dgram)
        dgram.bind(self.path)
        self._made.append(self.path)
        os.chmod(self.path, 0o666)
        self._sockets.append(dgram)
        threading.Thread(target=self._datagrams, args=(dgram,), name="syslog-dgram",
                         daemon=True).start()
        if self.stream_path:
            _unlink_stale(self.stream_path)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(self.stream_path)
            self._made.append(self.stream_path)
            os.chmod(self.stream_path, 0o666)
            listener.listen(128)
            self._sockets.append(listener)
            threading.Thread(target=self._accept, args=(listener,), name="syslog-stream",
                             daemon=True).start()

    @staticmethod
    def _line(record):
        try:
            line = {"record": record.decode("utf-8")}
        except UnicodeDecodeError:
            line = {"record": record.decode("latin-1"), "hex": record.hex()}
        return json.dumps(line, ensure_ascii=False) + "\n"

    def _keep(self, batch):
        """Writes the records of BATCH and flushes once they are all written."""
        if self.discard:
            with self._lock:
                self.count += len(batch)
            return
        text = "".join(self._line(record) for record in batch)
        with self._lock:
            if self._out is None:
                return
            self.count += len(batch)
            self._out.write(text)
            self._out.flush()

    def _datagrams(self, sock):
        # Waits for one datagram, then takes whatever else is queued already, so a
        # burst costs one write and one flush instead of one per record.
        buffer = bytearray(MAX_DATAGRAM)
        view = memoryview(buffer)
        while True:
            try:
                batch = [bytes(view[:sock.recv_into(buffer)])]
                while len(batch) < BATCH_LIMIT:
                    try:
                        size = sock.recv_into(buffer, 0, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        break
                    batch.append(bytes(view[:size]))
            except OSError:
                return
            self._keep(batch)

    def _accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._stream, args=(conn,), daemon=True).start()

    def _stream(self, conn):
        pending = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    break
                if not chunk:
                    break
                pending += chunk
                *records, pending = pending.split(b"\n")
                if records:
                    self._keep(records)
        if pending:
            self._keep([pending])

    def close(self):
        for sock in self._sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                sock.close()
            except OSError:
                pass
        for path in self._made:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        with self._lock:
            if self._out is not None:
                self._out.close()
                self._out = None
