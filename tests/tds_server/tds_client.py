"""A bare TDS 7.4 client for the smoke test's checks where FreeTDS's tools
cannot reach: attention (cancel) at a chosen moment, a client that vanishes
mid-stream, the exact bytes of a reply.

It reads replies as raw bytes and looks only at the tokens it needs (the
first ERROR, the final DONE); it is no general TDS client.
"""

import socket
import struct

PKT_SQL_BATCH, PKT_ATTENTION, PKT_LOGIN7, PKT_PRELOGIN = 0x01, 0x06, 0x10, 0x12
TOKEN_ERROR, TOKEN_DONE = 0xAA, 0xFD
DONE_ERROR, DONE_COUNT, DONE_ATTN = 0x02, 0x10, 0x20
DONE_SIZE = 13  # token, status, curcmd, 8-byte count


class Reply:
    """One server message: its bytes and the final DONE token's fields."""

    def __init__(self, data):
        self.data = data
        tail = data[-DONE_SIZE:]
        if len(tail) != DONE_SIZE or tail[0] != TOKEN_DONE:
            raise AssertionError("reply does not end with DONE: %r" % tail)
        self.status, _, self.count = struct.unpack_from("<HHQ", tail, 1)

    def first_error(self):
        """(number, text) of the first ERROR token if it opens the reply."""
        if not self.data or self.data[0] != TOKEN_ERROR:
            return None
        number = struct.unpack_from("<i", self.data, 3)[0]
        chars = struct.unpack_from("<H", self.data, 9)[0]
        return number, self.data[11:11 + 2 * chars].decode("utf-16-le")


class Client:

    def __init__(self, port, user, password, database="", timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.pos = 0  # start of the unread bytes in buf
        self._send(PKT_PRELOGIN, _prelogin())
        self.read_message()
        self._send(PKT_LOGIN7, _login7(user, password, database))
        self.login_reply = self.read_message()

    def close(self):
        self.sock.close()

    def _send(self, ptype, payload):
        self.sock.sendall(struct.pack(">BBHHBB", ptype, 1, len(payload) + 8, 0, 1, 0) + payload)

    def batch(self, text):
        """Sends one SQL batch; read the answer with read_reply()."""
        all_headers = struct.pack("<IIHQI", 22, 18, 2, 0, 1)  # transaction descriptor
        self._send(PKT_SQL_BATCH, all_headers + text.encode("utf-16-le"))

    def attention(self):
        self._send(PKT_ATTENTION, b"")

    def read_packet(self):
        """(status, payload) of the next packet; raises EOFError at the end."""
        while True:
            pos, have = self.pos, len(self.buf) - self.pos
            if have >= 8:
                length = struct.unpack_from(">H", self.buf, pos + 2)[0]
                if have >= length:
                    self.pos = pos + length
                    return self.buf[pos + 1], bytes(self.buf[pos + 8:pos + length])
            # Drop what was read only now, so that draining a long reply
            # does not move the buffer once per packet.
            del self.buf[:self.pos]
            self.pos = 0
            data = self.sock.recv(1 << 20)
            if not data:
                raise EOFError("server closed the connection")
            self.buf += data

    def read_message(self, limit=None):
        """The payload of the next message; with `limit`, raises
        AssertionError once more than `limit` bytes arrived without its end
        (a server that ignores an attention streams on for ever)."""
        parts, size = [], 0
        while True:
            status, payload = self.read_packet()
            parts.append(payload)
            size += len(payload)
            if status & 1:
                return b"".join(parts)
            if limit is not None and size > limit:
                raise AssertionError("no end of message after %d bytes" % size)

    def read_reply(self, limit=None):
        return Reply(self.read_message(limit))


def _prelogin():
    options = [(0x00, bytes(6)), (0x01, b"\x02"), (0xFF, b"")]
    head, body, offset = b"", b"", 2 * 5 + 1
    for token, data in options[:-1]:
        head += struct.pack(">BHH", token, offset, len(data))
        body += data
        offset += len(data)
    return head + b"\xff" + body


def _login7(user, password, database):
    def obfuscate(text):
        return bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in text.encode("utf-16-le"))

    fields = [("host", "smoke".encode("utf-16-le")), ("user", user.encode("utf-16-le")),
              ("password", obfuscate(password)), ("app", "tds_client".encode("utf-16-le")),
              ("server", b""), ("extension", b""), ("library", "tds_client".encode("utf-16-le")),
              ("language", b""), ("database", database.encode("utf-16-le"))]
    fixed = 94
    offsets, data, pos = b"", b"", fixed
    for name, value in fields:
        offsets += struct.pack("<HH", pos, len(value) // 2 if name != "extension" else 0)
        data += value
        pos += len(value)
    offsets += bytes(6)  # client id
    offsets += struct.pack("<HHHHHHI", pos, 0, pos, 0, pos, 0, 0)  # sspi, attach, change pw
    head = struct.pack("<IIIIII4BiI", fixed + len(data), 0x74000004, 4096, 7, 0, 0,
                       0xE0, 0x03, 0x00, 0x00, 0, 0x0409)
    return head + offsets + data

