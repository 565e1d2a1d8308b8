#!/usr/bin/env python3
"""Loopback TDS (SQL Server protocol) test server for the harvester.

Speaks enough of TDS 7.4 for FreeTDS db-lib: PRELOGIN, TLS (with a
certificate given: the handshake inside PRELOGIN packets, then the login
alone or the whole session encrypted), LOGIN7, SQL batches answered from
built-in results or a JSON script, errors before and after rows, dropped
connections, attention (cancel), and the SQL Server Browser's UDP answers for
named instances. Standard library only.

Interface (command line, query texts, script format, the values of
`SELECT types`): README.md beside this file.
"""

import argparse
import collections
import json
import os
import re
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tds_queries as q  # noqa: E402
import tds_wire as w  # noqa: E402

EXIT_USAGE = 2
EXIT_BIND = 3

READY_LINE = "listening on 127.0.0.1:%d"
LOGIN_FAILED = "Login failed for user '%s'."
DEFAULT_DATABASE = "master"

FLUSH_BYTES = 256 * 1024  # pending reply bytes that trigger a send
GEN_CHUNK_ROWS = 4096  # generated rows between two looks for an attention
DEFAULT_PACKET_SIZE = 4096


class Disconnected(Exception):
    """The client closed the connection or the socket failed."""


class ProtocolError(Exception):
    """The client sent something this server does not understand."""


class EventLog:
    """One line per connection event, to the --log file (or nowhere)."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8", buffering=1) if path else None

    def event(self, conn_id, text):
        if self._file is None:
            return
        now = time.time()
        stamp = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (now % 1 * 1000)
        with self._lock:
            self._file.write("%s conn %d: %s\n" % (stamp, conn_id, text))


# PRELOGIN ENCRYPTION values.
ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP, ENCRYPT_REQ = 0x00, 0x01, 0x02, 0x03
ENCRYPT_CHOICES = {"off": ENCRYPT_OFF, "on": ENCRYPT_ON, "not-sup": ENCRYPT_NOT_SUP,
                   "req": ENCRYPT_REQ}
ENCRYPT_NAMES = {v: k for k, v in ENCRYPT_CHOICES.items()}
TLS_RECORD_HANDSHAKE = 0x16


class WireLog:
    """Every byte the server receives, as received (TLS records encrypted),
    appended to the --wire-log file (or nowhere)."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "ab", buffering=0) if path else None

    def received(self, data):
        if self._file is not None:
            with self._lock:
                self._file.write(data)


class Config:

    def __init__(self, args, script, tls_context=None, wire=None):
        self.user, self.password = args.user, args.password
        self.script = script
        self.encrypt = ENCRYPT_CHOICES[args.encrypt]
        self.tls_context = tls_context
        self.wire = wire or WireLog(None)


# ---------------------------------------------------------------------------
# One client connection.


class Session:

    def __init__(self, sock, conn_id, config, log):
        self.sock, self.id, self.config, self.log = sock, conn_id, config, log
        self.inbuf = bytearray()
        self.packets = collections.deque()  # (type, status, payload)
        self.packet_size = DEFAULT_PACKET_SIZE
        self.packet_id = 1
        # The TLS session once the handshake is done and while it encrypts:
        # reads feed tls_in and take plain text out, writes the other way.
        self.tls = None
        self.tls_in = self.tls_out = None
        # SET FMTONLY ON: queries are answered with their columns and no
        # row until SET FMTONLY OFF.
        self.fmtonly = False

    # -- input ------------------------------------------------------------

    def _raw_receive(self):
        try:
            data = self.sock.recv(65536)
        except OSError as e:
            raise Disconnected(e.strerror or str(e)) from None
        if not data:
            raise Disconnected("closed by client")
        self.config.wire.received(data)
        return data

    def _decrypt(self, data):
        self.tls_in.write(data)
        plain = bytearray()
        while True:
            try:
                piece = self.tls.read(65536)
            except ssl.SSLWantReadError:
                return bytes(plain)
            except ssl.SSLZeroReturnError:
                raise Disconnected("closed by client (TLS close_notify)") from None
            except ssl.SSLError as e:
                raise ProtocolError("TLS: %s" % e) from None
            if not piece:
                return bytes(plain)
            plain += piece

    def _receive(self):
        data = self._raw_receive()
        if self.tls is not None:
            data = self._decrypt(data)
        self.inbuf += data
        while len(self.inbuf) >= w.HEADER_SIZE:
            length = struct.unpack_from(">H", self.inbuf, 2)[0]
            if length < w.HEADER_SIZE:
                raise ProtocolError("packet length %d" % length)
            if len(self.inbuf) < length:
                break
            self.packets.append((self.inbuf[0], self.inbuf[1], bytes(self.inbuf[8:length])))
            del self.inbuf[:length]

    def _readable(self, timeout):
        try:
            ready, _, _ = select.select([self.sock], [], [], timeout)
        except (OSError, ValueError) as e:
            raise Disconnected(str(e)) from None
        return bool(ready)

    def read_message(self):
        """The next whole client message: (packet type, payload)."""
        while not self.packets:
            self._receive()
        ptype, status, payload = self.packets.popleft()
        parts = [payload]
        while not status & w.STATUS_EOM:
            while not self.packets:
                self._receive()
            more_type, status, payload = self.packets.popleft()
            if more_type != ptype:
                raise ProtocolError("packet type %#x inside a message of type %#x" %
                                    (more_type, ptype))
            parts.append(payload)
        return ptype, b"".join(parts)

    def attention_arrived(self, timeout=0.0):
        """Looks (waiting at most `timeout` s) for an attention packet from
        the client and consumes it. Other packets stay queued."""
        deadline = time.monotonic() + timeout
        while True:
            for i, (ptype, _, _) in enumerate(self.packets):
                if ptype == w.PKT_ATTENTION:
                    del self.packets[i]
                    return True
            left = deadline - time.monotonic()
            if not self._readable(max(0.0, left)):
                return False
            self._receive()

    # -- output -----------------------------------------------------------

    def send(self, data):
        if self.tls is not None:
            self.tls.write(data)
            data = self.tls_out.read()
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise Disconnected(e.strerror or str(e)) from None

    def send_message(self, payload):
        data, self.packet_id = w.packets(payload, self.packet_size, self.packet_id, True)
        self.send(data)

    # -- the conversation -------------------------------------------------

    def run(self):
        peer = "%s:%d" % self.sock.getpeername()[:2]
        self.log.event(self.id, "connected from %s" % peer)
        try:
            if self.login():
                self.serve_batches()
        except Disconnected as e:
            self.log.event(self.id, "disconnected (%s)" % e)
        except ProtocolError as e:
            self.log.event(self.id, "protocol error, closing: %s" % e)
        except Exception as e:  # noqa: BLE001 - a fault here must not leave the client hanging
            self.log.event(self.id, "internal error, closing: %r" % e)
            traceback.print_exc()
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def login(self):
        ptype, payload = self.read_message()
        login_only = False
        if ptype == w.PKT_PRELOGIN:
            if payload[:1] == bytes([TLS_RECORD_HANDSHAKE]):
                raise ProtocolError("TLS handshake before PRELOGIN")
            client = _prelogin_encryption(payload)
            answer = self.config.encrypt
            if client == ENCRYPT_NOT_SUP and answer == ENCRYPT_OFF:
                answer = ENCRYPT_NOT_SUP  # neither side asks for it
            self.log.event(self.id, "prelogin (client encryption %s, answered %s)" %
                           (_encryption_name(client), ENCRYPT_NAMES[answer]))
            self.send_message(_prelogin_reply(answer))
            if answer != ENCRYPT_NOT_SUP:
                self._tls_handshake()
                login_only = answer == ENCRYPT_OFF
            ptype, payload = self.read_message()
        if ptype != w.PKT_LOGIN7:
            raise ProtocolError("expected LOGIN7, got packet type %#x" % ptype)
        self.log.event(self.id, "LOGIN7 received%s" %
                       (" over TLS" if self.tls is not None else " in clear"))
        if login_only:
            # Only the login was encrypted; the client goes on in clear.
            self.tls = None
            self.log.event(self.id, "TLS ends after the login")
        login = _parse_login7(payload)
        requested = login["packet_size"]
        self.packet_size = requested if 512 <= requested <= 32767 else DEFAULT_PACKET_SIZE
        user, database = login["user"], login["database"]
        cfg = self.config
        if login["version"] >> 24 < w.TDS_7_4 >> 24:
            # Older clients would need other encodings; harvester asks for 7.4.
            self._refuse(user, "TDS version %#x, not 7.4" % login["version"], [])
            return False
        if user != cfg.user or login["password"] != cfg.password:
            self._refuse(user, "wrong user or password", [])
            return False
        database = database or DEFAULT_DATABASE
        reply = [
            w.env_text(w.ENV_DATABASE, database, DEFAULT_DATABASE),
            w.info(5701, "Changed database context to '%s'." % database, state=2),
            w.env_collation(w.COLLATION_CP1252),
            w.env_text(w.ENV_LANGUAGE, "us_english", ""),
            w.info(5703, "Changed language setting to us_english."),
            w.loginack(),
        ]
        if login["extension"]:
            reply.append(w.featureextack())
        reply.append(w.env_text(w.ENV_PACKETSIZE, str(self.packet_size), str(requested)))
        reply.append(w.done(w.DONE_FINAL))
        self.log.event(self.id, "login ok user %s database %s tds 7.4 packet size %d" %
                       (json.dumps(user), json.dumps(database), self.packet_size))
        self.send_message(b"".join(reply))
        return True

    def _tls_handshake(self):
        """Runs the TLS handshake whose records travel inside PRELOGIN
        packets; afterwards the session's bytes are TLS records on the
        stream, without packet headers."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.config.tls_context.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            ptype, payload = self.read_message()
            if ptype != w.PKT_PRELOGIN:
                raise ProtocolError("expected a TLS handshake in PRELOGIN, got packet type %#x" %
                                    ptype)
            incoming.write(payload)
            failure = None
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            except ssl.SSLError as e:
                done, failure = False, e
            out = outgoing.read()
            if out:
                data, self.packet_id = w.packets(out, self.packet_size, self.packet_id, True,
                                                 w.PKT_PRELOGIN)
                self.send(data)
            if failure is not None:
                raise ProtocolError("TLS handshake failed: %s" %
                                    (failure.reason or failure))
            if done:
                break
        self.tls, self.tls_in, self.tls_out = tls, incoming, outgoing
        self.log.event(self.id, "TLS handshake done (%s, %s)" % (tls.version(), tls.cipher()[0]))

    def _refuse(self, user, why, first):
        tokens = first + [w.error(18456, 14, LOGIN_FAILED % user), w.done(w.DONE_ERROR)]
        self.log.event(self.id, "login failed user %s: %s" % (json.dumps(user), why))
        self.send_message(b"".join(tokens))

    def serve_batches(self):
        while True:
            ptype, payload = self.read_message()
            if ptype == w.PKT_SQL_BATCH:
                if not self.run_batch(self._batch_text(payload)):
                    return
            elif ptype == w.PKT_ATTENTION:
                # The answer to the cancelled batch was already sent.
                self.log.event(self.id, "attention while idle, acknowledged")
                self.send_message(w.done(w.DONE_ATTN))
            elif ptype == w.PKT_RPC:
                if not self.run_rpc(self._skip_headers(payload)):
                    return
            elif ptype == w.PKT_TRANSACTION:
                self.log.event(self.id, "refused packet type %#x" % ptype)
                self.send_message(
                    w.error(50000, 16, "This test server runs SQL batches and sp_executesql "
                                       "only.") + w.done(w.DONE_ERROR))
            else:
                raise ProtocolError("unexpected packet type %#x" % ptype)

    @staticmethod
    def _skip_headers(payload):
        """The message after its ALL_HEADERS."""
        if len(payload) >= 4:
            headers = struct.unpack_from("<I", payload)[0]
            if 4 <= headers <= len(payload):
                return payload[headers:]
        return payload

    def _batch_text(self, payload):
        return self._skip_headers(payload).decode("utf-16-le", "replace").strip()

    def run_rpc(self, payload):
        """Answers one remote procedure call: sp_executesql with its
        statement, the declaration of its parameters and their values, the
        statement answered as a batch of that text is, with the values at
        hand (a script entry with "since" keeps the rows above @since).
        Returns False when the connection was closed."""
        try:
            proc, params = w.read_rpc(payload)
        except (ValueError, UnicodeDecodeError) as e:
            raise ProtocolError("RPC: %s" % e) from None
        described = " ".join("%s %s %s" % (name or "?", sql_type, _shown(value))
                             for name, sql_type, value in params)
        self.log.event(self.id, "rpc %s %s" % (proc, described))
        if proc not in (q.SP_EXECUTESQL_ID,) and str(proc).lower() != "sp_executesql":
            return self._answer(q.Plan("error", error=q.ErrorReply(
                2812, 16, "Could not find stored procedure '%s'." % proc, state=62)), rpc=True)
        try:
            text, values = q.statement_and_values(params)
            plan = self._metadata_only(q.plan_for(text, self.config.script, values))
        except ValueError as e:
            plan = q.Plan("error", error=q.ErrorReply(8178, 16, str(e)))
        except q.SqlError as e:
            plan = q.Plan("error", error=e.reply)
        return self._answer(plan, rpc=True)

    def run_batch(self, text):
        """Answers one batch; returns False when the connection was closed."""
        self.log.event(self.id, "query %s" % json.dumps(text, ensure_ascii=False))
        m = re.fullmatch(r"set\s+fmtonly\s+(on|off)", text, re.IGNORECASE)
        if m:
            self.fmtonly = m[1].lower() == "on"
            return self._answer(q.Plan("none"), rpc=False)
        try:
            plan = self._metadata_only(q.plan_for(text, self.config.script))
        except ValueError as e:
            plan = q.Plan("error", error=q.ErrorReply(50000, 16, str(e)))
        except q.SqlError as e:
            plan = q.Plan("error", error=e.reply)
        return self._answer(plan, rpc=False)

    def _metadata_only(self, plan):
        """Under SET FMTONLY ON, the plan's columns without its rows."""
        if self.fmtonly and plan.columns:
            return q.Plan("rows", plan.columns, [])
        return plan

    def _answer(self, plan, rpc):
        if plan.delay > 0 and self.attention_arrived(plan.delay):
            self.log.event(self.id, "cancelled by attention while waiting")
            self.send_message(w.done(w.DONE_ATTN))
            return True
        if plan.kind == "none":
            self.log.event(self.id, "done, no result set")
            self.send_message(_closing(rpc, w.DONE_FINAL))
            return True
        if plan.kind == "error":
            e = plan.error
            self.log.event(self.id, "error %d sent, no rows" % e.number)
            self.send_message(
                w.error(e.number, e.severity, e.message, e.state) + _closing(rpc, w.DONE_ERROR))
            return True
        return _Reply(self, plan, rpc).run()


def _closing(rpc, status, count=0, curcmd=0):
    """The tokens that end a batch's reply (DONE), or a procedure call's
    (DONEINPROC for its statement, RETURNSTATUS, DONEPROC)."""
    if not rpc:
        return w.done(status, count, curcmd)
    return (w.done(status, count, curcmd, w.TOKEN_DONEINPROC) +
            w.return_status(0 if status & w.DONE_ERROR == 0 else 1) +
            w.done(status & w.DONE_ERROR, token=w.TOKEN_DONEPROC))


def _shown(value):
    """A parameter's value as the log shows it."""
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    return str(value)


class _Reply:
    """Streams one result set: metadata, rows, then how the plan ends."""

    def __init__(self, session, plan, rpc=False):
        self.session, self.plan, self.rpc = session, plan, rpc
        self.pending = bytearray()
        self.sent_rows = 0
        self.cancelled = False

    def write(self, data):
        """Queues reply bytes; sends whole packets once enough are pending
        and then looks for an attention."""
        self.pending += data
        if len(self.pending) < FLUSH_BYTES:
            return
        payload_size = self.session.packet_size - w.HEADER_SIZE
        # Keep at least one byte back so that the last packet, which carries
        # EOM, is never empty.
        n = (len(self.pending) - 1) // payload_size * payload_size
        s = self.session
        data, s.packet_id = w.packets(memoryview(self.pending)[:n], s.packet_size, s.packet_id,
                                      False)
        s.send(data)
        del self.pending[:n]
        if not self.cancelled and s.attention_arrived():
            self.cancelled = True

    def end(self, closing_tokens):
        """Sends the rest of the reply with its closing tokens. It does not
        look for an attention: one that arrives now stays queued and is
        acknowledged on its own once the reply is out."""
        self.pending += closing_tokens
        self.session.send_message(self.pending)
        self.pending = bytearray()

    def run(self):
        s, plan = self.session, self.plan
        try:
            self.write(w.colmetadata(plan.columns))
            if plan.kind == "rows":
                self._rows()
            elif plan.kind == "generate":
                self._generated()
            else:
                self._big()
        except Disconnected as e:
            s.log.event(s.id, "disconnected mid-stream after %d rows (%s)" % (self.sent_rows, e))
            return False
        # Each ending is logged before its last bytes leave, so that a test
        # reading the log after the reply finds the line.
        if self.cancelled:
            s.log.event(s.id, "cancelled by attention after %d rows" % self.sent_rows)
            self.end(w.done(w.DONE_ATTN))
        elif plan.then == "drop":
            # The rows go out in whole packets, none marked as the end of
            # the message, and the socket closes in the middle of it.
            data, s.packet_id = w.packets(self.pending, s.packet_size, s.packet_id, False)
            s.log.event(s.id, "rows sent %d, then dropped the connection" % self.sent_rows)
            s.send(data)
            s.sock.shutdown(socket.SHUT_RDWR)
            return False
        elif isinstance(plan.then, q.ErrorReply):
            e = plan.then
            s.log.event(s.id, "rows sent %d, then error %d" % (self.sent_rows, e.number))
            self.end(w.error(e.number, e.severity, e.message, e.state) +
                     _closing(self.rpc, w.DONE_ERROR))
        else:
            s.log.event(s.id, "rows sent %d" % self.sent_rows)
            self.end(_closing(self.rpc, w.DONE_COUNT, self.sent_rows, w.CURCMD_SELECT))
        return True

    def _rows(self):
        for values in self.plan.rows:
            if self.cancelled:
                return
            self.write(w.row(self.plan.columns, values))
            self.sent_rows += 1

    def _generated(self):
        pause_after = self.plan.pause[0] if self.plan.pause else None
        for chunk in q.generated_blocks(self.plan.count, GEN_CHUNK_ROWS):
            if self.cancelled:
                return
            rows = len(chunk) // q.GEN_STRIDE
            if pause_after is not None and self.sent_rows + rows >= pause_after:
                before = (pause_after - self.sent_rows) * q.GEN_STRIDE
                self.write(chunk[:before])
                self.sent_rows = pause_after
                self._pause()
                pause_after = None
                if self.cancelled:
                    return
                chunk = chunk[before:]
            self.write(chunk)
            self.sent_rows += len(chunk) // q.GEN_STRIDE

    def _pause(self):
        """Sends everything pending in packets none of which ends the
        message, then says nothing for the plan's seconds, or until an
        attention arrives."""
        s = self.session
        data, s.packet_id = w.packets(self.pending, s.packet_size, s.packet_id, False)
        s.send(data)
        self.pending = bytearray()
        s.log.event(s.id, "rows sent %d, pausing %g s" % (self.sent_rows, self.plan.pause[1]))
        if s.attention_arrived(self.plan.pause[1]):
            self.cancelled = True

    def _big(self):
        chars = self.plan.count
        total = 2 * chars
        self.write(bytes([w.TOKEN_ROW]) + struct.pack("<Q", total))
        chunk = q.BIG_CHUNK
        left = total
        while left:
            # Once cancelled the value is still finished, so that the token
            # stream stays whole up to the acknowledgement.
            piece = chunk if left >= len(chunk) else memoryview(chunk)[:left]
            self.write(struct.pack("<I", len(piece)))
            self.write(piece)
            left -= len(piece)
        self.write(b"\x00\x00\x00\x00")
        self.sent_rows = 1


# ---------------------------------------------------------------------------
# PRELOGIN and LOGIN7.


def _prelogin_options(payload):
    options, pos = {}, 0
    while pos < len(payload) and payload[pos] != 0xFF:
        if pos + 5 > len(payload):
            raise ProtocolError("truncated PRELOGIN")
        token, offset, length = struct.unpack_from(">BHH", payload, pos)
        options[token] = payload[offset:offset + length]
        pos += 5
    return options


def _prelogin_encryption(payload):
    """The client's ENCRYPTION value; NOT_SUP when it sends none."""
    value = _prelogin_options(payload).get(0x01, b"")
    return value[0] if value else ENCRYPT_NOT_SUP


def _encryption_name(value):
    return ENCRYPT_NAMES.get(value, "%#04x" % value)


def _prelogin_reply(encryption):
    options = [
        (0x00, bytes([15, 0, 0x07, 0xD0, 0, 0])),  # VERSION 15.0.2000.0
        (0x01, bytes([encryption])),  # ENCRYPTION
        (0x02, b"\x00"),  # INSTOPT
        (0x03, b""),  # THREADID
        (0x04, b"\x00"),  # MARS off
    ]
    offset = len(options) * 5 + 1
    head, body = [], []
    for token, data in options:
        head.append(struct.pack(">BHH", token, offset, len(data)))
        body.append(data)
        offset += len(data)
    return b"".join(head) + b"\xff" + b"".join(body)


def _parse_login7(payload):
    if len(payload) < 94:
        raise ProtocolError("LOGIN7 too short")
    version = struct.unpack_from("<I", payload, 4)[0]
    packet_size = struct.unpack_from("<I", payload, 8)[0]
    option_flags3 = payload[27]

    def field(at):
        offset, chars = struct.unpack_from("<HH", payload, at)
        return payload[offset:offset + 2 * chars]

    password = bytes(((b ^ 0xA5) >> 4) | (((b ^ 0xA5) & 0x0F) << 4) for b in field(44))
    return {
        "version": version,
        "packet_size": packet_size,
        "user": field(40).decode("utf-16-le", "replace"),
        "password": password.decode("utf-16-le", "replace"),
        "database": field(68).decode("utf-16-le", "replace"),
        "extension": bool(option_flags3 & 0x10),
    }


# ---------------------------------------------------------------------------
# SQL Server Browser (UDP): the port of a named instance.

BROWSER_INSTANCE = 0x04
BROWSER_REPLY = 0x05


def _browser_text(instance, tcp_port):
    return ("ServerName;%s;InstanceName;%s;IsClustered;No;Version;15.0.2000.5;tcp;%d;;" %
            (w.SERVER_NAME, instance, tcp_port)).encode("ascii")


def serve_browser(sock, instance, tcp_port, log):
    reply_text = _browser_text(instance, tcp_port)
    reply = bytes([BROWSER_REPLY]) + struct.pack("<H", len(reply_text)) + reply_text
    while True:
        try:
            data, addr = sock.recvfrom(4096)
        except OSError:
            return
        if not data:
            continue
        if data[0] == BROWSER_INSTANCE:
            name = data[1:].split(b"\x00")[0].decode("ascii", "replace")
            if name.upper() == instance.upper():
                sock.sendto(reply, addr)
                log.event(0, "browser: port of instance %s sent" % json.dumps(name))
            else:
                # The real browser stays silent about instances it lacks.
                log.event(0, "browser: unknown instance %s, no answer" % json.dumps(name))


# ---------------------------------------------------------------------------
# Start-up.


class _Stop(Exception):
    pass


def _stop(signum, frame):
    raise _Stop()


def _parse_args(argv):
    p = argparse.ArgumentParser(description="Loopback TDS test server (see README.md).")
    p.add_argument("--port", type=int, required=True, help="TCP port; 0 picks a free one")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--script", help="JSON file of scripted query results")
    p.add_argument("--browser-port", type=int, help="also answer SQL Server Browser requests")
    p.add_argument("--instance", help="instance name the browser announces")
    p.add_argument("--log", help="file that receives one line per connection event")
    p.add_argument("--tls-cert", help="PEM certificate (chain) of the server: offers TLS")
    p.add_argument("--tls-key", help="PEM private key of --tls-cert")
    p.add_argument("--encrypt", choices=sorted(ENCRYPT_CHOICES),
                   help="the PRELOGIN encryption answer: off (TLS for the login only), on or "
                        "req (the whole session), not-sup (no TLS); default req with a "
                        "certificate, not-sup without")
    p.add_argument("--wire-log", help="file that receives every byte the server receives")
    args = p.parse_args(argv)
    if (args.browser_port is None) != (args.instance is None):
        p.error("--browser-port and --instance go together")
    if (args.tls_cert is None) != (args.tls_key is None):
        p.error("--tls-cert and --tls-key go together")
    if args.encrypt is None:
        args.encrypt = "req" if args.tls_cert else "not-sup"
    if args.encrypt != "not-sup" and not args.tls_cert:
        p.error("--encrypt %s needs --tls-cert and --tls-key" % args.encrypt)
    return args


def _tls_context(cert, key):
    """TLS 1.2 at most, as SQL Server speaks it inside TDS 7.x: TLS 1.3 would
    send session tickets after the handshake, inside PRELOGIN packets that
    the client no longer reads."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    return context


def _fail(status, text):
    sys.stderr.write("tds_server: %s\n" % text)
    sys.stderr.flush()
    os._exit(status)


def main(argv):
    args = _parse_args(argv)
    script = None
    if args.script:
        try:
            script = q.load_script(args.script)
        except q.ScriptError as e:
            _fail(EXIT_USAGE, str(e))
    tls_context = None
    if args.tls_cert:
        try:
            tls_context = _tls_context(args.tls_cert, args.tls_key)
        except (OSError, ssl.SSLError) as e:
            _fail(EXIT_USAGE, "cannot load the TLS certificate: %s" % e)
    try:
        log = EventLog(args.log)
        wire = WireLog(args.wire_log)
    except OSError as e:
        _fail(EXIT_USAGE, "cannot open log file: %s" % e)
    config = Config(args, script, tls_context, wire)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", args.port))
        listener.listen(64)
    except OSError as e:
        _fail(EXIT_BIND, "cannot listen on TCP 127.0.0.1:%d: %s" % (args.port, e.strerror or e))
    port = listener.getsockname()[1]

    if args.browser_port is not None:
        browser = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            browser.bind(("127.0.0.1", args.browser_port))
        except OSError as e:
            _fail(EXIT_BIND, "cannot bind the browser to UDP 127.0.0.1:%d: %s" %
                  (args.browser_port, e.strerror or e))
        threading.Thread(target=serve_browser, args=(browser, args.instance, port, log),
                         daemon=True).start()

    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    sys.stdout.write(READY_LINE % port + "\n")
    sys.stdout.flush()

    conn_id = 0
    try:
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn_id += 1
            threading.Thread(target=Session(sock, conn_id, config, log).run, daemon=True).start()
    except _Stop:
        pass
    log.event(0, "server stopping")
    # Connection threads may be blocked in a send; they end with the process.
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
