#!/usr/bin/env python3
"""Smoke test of the loopback TDS server, through FreeTDS's own tools.

tsql and freebcp (package freetds-bin) log in and read results the way the
harvester's db-lib does, also over TLS with certificates made by
test_pki.py; the bare client in tds_client.py covers what those tools cannot
drive (attention at a chosen moment, a client that vanishes).
Prints each failed check and exits 1 if there was one; a part that cannot
run here (UDP port 1434 taken) is reported as skipped.
"""

import csv
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tds_client  # noqa: E402
import tds_queries  # noqa: E402
import tds_server  # noqa: E402
import test_pki  # noqa: E402

SERVER = os.path.join(HERE, "tds_server.py")
USER, PASSWORD = "harvester", "S3cret!pw,;'\""
ROW_END = "#ROW#\n"
EXIT_BIND = 3

# `SELECT types` as freebcp's character mode writes it (db-lib's own
# conversions: dates to milliseconds, floats with 17 or 9 digits, binary as
# hexadecimal, an empty value as a NUL byte, NULL as nothing).
TYPES_BCP = [
    ["abc       ", "café €", "line one\r\nline two", "Grüß ", "Grüße 世界 😀", "ntext ü 世界",
     '<a b="1">x</a>', "0", "-32768", "-2147483648", "-9223372036854775808", "1", "1000000",
     "0.100000001", "-1234567890123456789012345678.0123456789", "123.40", "42", "12.3400",
     "-0.5000", "2019-03-01 00:00:00.000", "1900-01-01 13:45:30.123", "2024-02-29 23:59:00.000",
     "2024-02-29 23:59:59.997", "2024-02-29 23:59:59.123", "2024-03-01 01:30:00.123", "01020000",
     "48656c6c6f", "00ff", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "max ü €", "😀 max", "0001ff",
     "1", "-1", "1", "1", "0", "123456", "0.100000001", "0.0000", "0.0001",
     "1900-01-01 00:00:00.000", "2000-01-01 00:00:00.000"],
    ["café €    ", 'say "hi", ok', "text ü", "世界   ", " leading blank", "\0", "<e/>", "255",
     "32767", "2147483647", "9223372036854775807", "0", "0.10000000000000001", "16777216",
     "0.0000000001", "-0.05", "-999999999", "-922337203685477.5808", "214748.3647",
     "1-01-01 00:00:00.000", "1900-01-01 00:00:00.000", "1900-01-01 00:00:00.000",
     "1753-01-01 00:00:00.003", "1-01-01 00:00:00.000", "2023-12-31 20:00:00.000", "deadbeef",
     "\0", "\0", "00000000-0000-0000-0000-000000000000", "\0", "\0", "\0", "0", "32767", "-1",
     "-1", "1", "1.0000000000000001e-05", "16777216", "1.5000", "-0.0001",
     "2019-03-01 08:15:30.123", "2079-06-06 23:59:00.000"],
    ["          ", "\0", "\0", "abcde", "\\.", "tab\there", "<r>ü</r>", "7", "0", "42", "0", "1",
     "-1.5e-05", "-2.5", "0.0000000000", "999.99", "0", "922337203685477.5807", "-214748.3648",
     "9999-12-31 00:00:00.000", "1900-01-01 23:59:59.999", "2079-06-06 23:59:00.000",
     "2000-06-15 12:30:00.500", "9999-12-31 23:59:59.990", "2000-01-01 12:00:00.000", "ff000000",
     "2c22", "0a", "01234567-89AB-CDEF-0123-456789ABCDEF", "ab" * 20000, "é" * 20000, "41", "255",
     "-32768", "2147483647", "-9223372036854775808", "0", "0.0001", "3.40282347e+38", "-12.3400",
     "10.0000", "2000-01-01 00:00:00.000", "2000-01-01 00:00:00.000"],
    [""] * 32 + ["9", "9", "9", "9", "1", "1.7976931348623157e+308", "9.99999975e-06", "100.0000",
                 "1.2345", "2010-10-10 10:10:10.010", "2019-03-01 12:34:00.000"],
]

SCRIPT = {"queries": {
    "SELECT * FROM dbo.scripted": {
        "columns": [{"name": "id", "type": "int", "nullable": False},
                    {"name": "amount", "type": "decimal", "precision": 18, "scale": 4},
                    {"name": "note", "type": "nvarchar", "max": True}],
        "rows": [[1, "12.34", "Grüße"], [2, None, None]],
        "then": {"error": {"number": 50001, "severity": 16, "message": "Scripted failure."}},
    },
    "generate 2": {"error": {"number": 229, "severity": 14, "message": "Permission denied."}},
    "SELECT tiny": {"columns": [{"name": "a", "type": "int"}], "rows": [[1], [None]]},
}}

# The whole reply to "SELECT tiny": COLMETADATA (one nullable int, INTN),
# a ROW, an NBCROW whose bitmap marks the NULL, DONE with the count.
TINY_REPLY = bytes.fromhex("810100 00000000 0900 2604 01 6100"
                           "d1 04 01000000"
                           "d2 01"
                           "fd 1000 c100 0200000000000000")

failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(what)
        print("FAIL: %s%s" % (what, "\n  " + detail.replace("\n", "\n  ") if detail else ""))


def tool_env():
    env = dict(os.environ, LC_ALL="C.UTF-8", TDSVER="7.4")
    for name in ("TDSPORT", "TDSHOST", "TDSDUMP", "TDSDUMPCONFIG", "DSQUERY"):
        env.pop(name, None)
    return env


class Server:
    """The server as a child process, started with this interpreter."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, SERVER] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        self.line = self.proc.stdout.readline() if ready else ""
        self.port = int(self.line.rsplit(":", 1)[1]) if self.line.startswith("listening on") else 0

    def stop(self):
        """SIGTERM; returns the exit status (None if it had to be killed)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()


def tsql(server_args, query, user=USER, password=PASSWORD):
    """Runs one batch through tsql; returns (exit status, all output)."""
    args = ["tsql"] + server_args + ["-U", user, "-P", password, "-o", "q", "-t", "|", "-r", ROW_END]
    r = subprocess.run(args, input=query + "\ngo\n", capture_output=True, text=True,
                       env=tool_env(), timeout=60)
    out = r.stdout + r.stderr
    return r.returncode, out


def rows_of(out):
    """The result rows in tsql output: every text that ends with ROW_END,
    starting at the header row."""
    return out.split(ROW_END)[:-1]


def check_tsql(port):
    at = ["-H", "127.0.0.1", "-p", str(port)]

    # Every value of the visits is text, so tsql shows them as the
    # harvester writes them.
    with open(tds_queries.VISITS_FILE, encoding="ascii", newline="") as f:
        visits = list(csv.reader(f))
    rc, out = tsql(at, "SELECT visits")
    rows = [r.split("|") for r in rows_of(out)]
    check(rc == 0 and rows == visits, "tsql: login and SELECT visits", out)

    rc, out = tsql(at, "SELECT visits", password="wrong")
    check(rc != 0 and tds_server.LOGIN_FAILED % USER in out and "Msg 18456" in out,
          "tsql: a wrong password is refused with 18456", out)

    rc, out = tsql(at, "SELECT visits", user="intruder")
    check(rc != 0 and tds_server.LOGIN_FAILED % "intruder" in out,
          "tsql: an unknown user is refused", out)

    rc, out = tsql(at, "fail")
    check("Msg 208 (severity 16" in out and tds_queries.ERR_INVALID_OBJECT.message in out and
          not rows_of(out), "tsql: fail gives error 208 without a result", out)

    rc, out = tsql(at, "fail after 3")
    rows = rows_of(out)
    check(len(rows) == 4 and rows[3].startswith("3|row-00000003|") and "Msg 8134 (severity 16" in out
          and tds_queries.ERR_DIVIDE_BY_ZERO.message in out.split(ROW_END)[-1],
          "tsql: fail after 3 gives 3 rows, then error 8134", out)

    rc, out = tsql(at, "generate 1000")
    rows = [r.split("|") for r in rows_of(out)]
    check(len(rows) == 1001 and rows[0] == ["id", "name", "created", "amount", "score", "flag",
                                            "counter", "day", "code", "price"] and
          [r[0] for r in rows[1:]] == [str(i) for i in range(1, 1001)] and
          rows[1000] == ["1000", "row-000003e8", "Jan  1 2020 12:16AM", "0.1000", "250", "0",
                         "4294967296000", "Sep 27 2002 12:00AM", "code-03e8", "250.0000"],
          "tsql: generate 1000", out[:2000])

    rc, out = tsql(at, "big 1")
    check(rows_of(out) == ["big", "0123456789ABCDEF" * 65536], "tsql: big 1 is 1 MiB of the pattern",
          out[:300])

    rc, out = tsql(at, "no such thing")
    check("Msg 2812" in out and "Could not find stored procedure 'no such thing'." in out,
          "tsql: an unknown query gives error 2812", out)

    rc, out = tsql(at, "SELECT * FROM dbo.scripted")
    check(rows_of(out) == ["id|amount|note", "1|12.3400|Grüße", "2|NULL|NULL"] and
          "Scripted failure." in out, "tsql: scripted rows, then the scripted error", out)

    rc, out = tsql(at, "generate 2")
    check("Permission denied." in out and not rows_of(out),
          "tsql: a script entry takes precedence over a built-in query", out)


def check_freebcp(port, tmp):
    def bcp(query, name):
        path = os.path.join(tmp, name)
        r = subprocess.run(["freebcp", query, "queryout", path, "-c", "-t", "|", "-r", ROW_END,
                            "-S", "127.0.0.1:%d" % port, "-U", USER, "-P", PASSWORD],
                           capture_output=True, text=True, env=tool_env(), timeout=60)
        if r.returncode != 0 or not os.path.exists(path):
            return None, r.stdout + r.stderr
        with open(path, encoding="utf-8", newline="") as f:
            return f.read(), r.stdout + r.stderr

    data, out = bcp("SELECT types", "types.bcp")
    rows = [r.split("|") for r in data.split(ROW_END)[:-1]] if data is not None else []
    check(len(rows) == len(TYPES_BCP), "freebcp: SELECT types has 4 rows", out)
    for n, (got, want) in enumerate(zip(rows, TYPES_BCP), 1):
        for col, (g, w) in enumerate(zip(got, want), 1):
            check(g == w, "freebcp: SELECT types row %d column %d" % (n, col),
                  "got %r, want %r" % (g[:200], w[:200]))
        check(len(got) == len(want), "freebcp: SELECT types row %d has %d columns" % (n, len(want)))

    data, out = bcp("generate 100000", "generate.bcp")
    rows = data.split(ROW_END)[:-1] if data is not None else []
    check(len(rows) == 100000 and rows[0] == "1|row-00000001|2020-01-01 00:00:01.000|0.0001|0.25|1|"
          "4294967296|2000-01-02 00:00:00.000|code-0001|0.2500" and rows[-1] ==
          "100000|row-000186a0|2020-01-02 09:34:24.000|10.0000|8616|0|429496729600000|"
          "2094-05-11 00:00:00.000|code-86a0|8616.0000", "freebcp: generate 100000",
          out + (rows[0] + "\n" + rows[-1] if rows else ""))


def check_raw_protocol(port):
    try:
        _check_raw_protocol(port)
    except (OSError, EOFError, AssertionError) as e:
        check(False, "raw protocol checks ran to the end", "%s: %s" % (type(e).__name__, e))


def _check_raw_protocol(port):
    c = tds_client.Client(port, USER, PASSWORD, timeout=10)
    c.batch("SELECT tiny")
    reply = c.read_message()
    check(reply == TINY_REPLY, "SELECT tiny: exact reply bytes, NBCROW for the row with a NULL",
          "got %s" % reply.hex())
    # Cancel while rows stream: the reply ends with DONE(ATTN) and the
    # connection stays usable.
    c.batch("generate 1000000000")
    c.read_packet()
    c.attention()
    # What was in flight before the server saw the attention: far less
    # than this.
    reply = c.read_reply(limit=64 << 20)
    check(reply.status & tds_client.DONE_ATTN, "attention during generate is acknowledged",
          "DONE status %#x" % reply.status)
    c.batch("SELECT visits")
    reply = c.read_reply()
    check(reply.status == tds_client.DONE_COUNT and reply.count == 12,
          "the connection works after a cancel", "status %#x count %d" % (reply.status, reply.count))
    # An attention that comes after the whole reply still gets its own
    # acknowledgement (db-lib waits for one).
    c.attention()
    reply = c.read_reply()
    check(reply.status == tds_client.DONE_ATTN, "an attention after the reply is acknowledged",
          "DONE status %#x" % reply.status)
    # Cancel while the server waits.
    c.batch("sleep 30")
    start = time.monotonic()
    c.attention()
    reply = c.read_reply()
    check(reply.status & tds_client.DONE_ATTN and time.monotonic() - start < 5,
          "attention during sleep is acknowledged at once")
    c.batch("sleep 0.1")
    reply = c.read_reply()
    check(reply.status == tds_client.DONE_COUNT and reply.count == 0, "sleep 0.1 ends like SELECT empty")
    # A silence in the middle of the rows: the rows before it come in a
    # packet of their own, which does not end the message; the rest follows
    # it; an attention ends it at once.
    c.batch("generate 4")
    four = c.read_reply().data
    c.batch("generate 10 pause 0.5 after 4")
    status, before = c.read_packet()
    reply = c.read_reply()
    check(not status & 1 and before == four[:-tds_client.DONE_SIZE] and
          reply.status == tds_client.DONE_COUNT and reply.count == 10,
          "generate 10 pause 0.5 after 4 sends 4 rows, then the other 6 after the pause")
    c.batch("generate 10 pause 30 after 4")
    c.read_packet()
    start = time.monotonic()
    c.attention()
    reply = c.read_reply()
    check(reply.status & tds_client.DONE_ATTN and time.monotonic() - start < 5,
          "attention during a pause is acknowledged at once")
    c.close()

    # A client that disappears mid-stream does not disturb the next one.
    gone = tds_client.Client(port, USER, PASSWORD, timeout=10)
    gone.batch("generate 1000000000")
    gone.read_packet()
    gone.close()
    c = tds_client.Client(port, USER, PASSWORD, timeout=10)
    c.batch("drop after 2")
    received, eof = b"", False
    try:
        while True:
            status, payload = c.read_packet()
            received += payload
            if status & 1:
                break
    except EOFError:
        eof = True
    check(eof and len(received) > 2 * 89 and received[-13] != tds_client.TOKEN_DONE,
          "drop after 2 closes the connection after the rows, before any DONE")
    c.close()


def check_named_instance():
    server = Server("--port", "0", "--user", USER, "--password", PASSWORD, "--browser-port", "1434",
                    "--instance", "SMOKE")
    if not server.port:
        err = server.proc.stderr.read()
        status = server.stop()
        check(status == EXIT_BIND and "cannot bind the browser to UDP 127.0.0.1:1434" in err,
              "a browser port that cannot be bound ends the server with status 3",
              "status %s: %s" % (status, err))
        print("skipped: named instance (UDP 127.0.0.1:1434 not available: %s)" % err.strip())
        return
    try:
        rc, out = tsql(["-S", "127.0.0.1\\SMOKE"], "SELECT empty")
        check(rows_of(out) == ["id|name"], "tsql: connects to a named instance through the browser",
              out)
    finally:
        status = server.stop()
    check(status == 0, "the browser-enabled server ends with status 0")


def _obfuscated(password):
    """The password as LOGIN7 carries it."""
    return bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in password.encode("utf-16-le"))


def check_tls(tmp):
    """tsql with `encryption = require` against each --encrypt answer and
    certificate: verified sessions work and keep the password off the wire,
    refused ones never reach LOGIN7."""
    pki = os.path.join(tmp, "pki")
    os.mkdir(pki)
    try:
        test_pki.make(pki)
    except (OSError, RuntimeError) as e:
        check(False, "test_pki.py makes the certificates", str(e))
        return
    cases = [
        # (--encrypt, certificate, ca file, works, event expected)
        ("req", "server", "ca.pem", True, "LOGIN7 received over TLS"),
        ("on", "server", "ca.pem", True, "LOGIN7 received over TLS"),
        ("off", "server", "ca.pem", True, "TLS ends after the login"),
        ("req", "other", "ca.pem", False, "answered req"),
        ("req", "wrong-host", "ca.pem", False, "answered req"),
        ("req", "other", "", True, "LOGIN7 received over TLS"),
        ("not-sup", "", "ca.pem", False, "answered not-sup"),
    ]
    for encrypt, cert, ca, works, event in cases:
        what = "TLS: --encrypt %s, certificate %s, ca file %s" % (encrypt, cert or "none",
                                                                 ca or "none")
        log, wire = os.path.join(tmp, "tls.log"), os.path.join(tmp, "wire.bin")
        for path in (log, wire):
            if os.path.exists(path):
                os.remove(path)
        args = ["--port", "0", "--user", USER, "--password", PASSWORD, "--encrypt", encrypt,
                "--log", log, "--wire-log", wire]
        if cert:
            args += ["--tls-cert", os.path.join(pki, cert + ".pem"),
                     "--tls-key", os.path.join(pki, cert + ".key")]
        server = Server(*args)
        if not server.port:
            check(False, what + ": the server starts", server.proc.stderr.read())
            server.stop()
            continue
        conf = os.path.join(tmp, "tls.conf")
        with open(conf, "w", encoding="ascii") as f:
            f.write("[tls]\n\thost = 127.0.0.1\n\tport = %d\n\ttds version = 7.4\n"
                    "\tencryption = require\n" % server.port)
            if ca:
                f.write("\tca file = %s\n" % os.path.join(pki, ca))
        try:
            env = dict(tool_env(), FREETDSCONF=conf)
            r = subprocess.run(["tsql", "-S", "tls", "-U", USER, "-P", PASSWORD, "-o", "q"],
                               input="SELECT empty\ngo\n", capture_output=True, text=True,
                               env=env, timeout=60)
            out = r.stdout + r.stderr
        finally:
            server.stop()
        with open(log, encoding="utf-8") as f:
            events = f.read()
        with open(wire, "rb") as f:
            received = f.read()
        check(("id\tname" in out) == works, what + (": works" if works else ": refused"), out)
        check(event in events, what + ": the log records %r" % event, events)
        if not works:
            check("LOGIN7" not in events, what + ": no LOGIN7 reaches the server", events)
        check(_obfuscated(PASSWORD) not in received and PASSWORD.encode() not in received,
              what + ": the password is not on the wire in clear")


def _terminated(signum, frame):
    # CTest's timeout sends SIGTERM: leave through the finally clauses, which
    # stop the servers this test started.
    sys.exit("FAIL: terminated")


def main():
    signal.signal(signal.SIGTERM, _terminated)
    missing = [t for t in ("tsql", "freebcp") if shutil.which(t) is None]
    if missing:
        print("FAIL: %s not found; run scripts/install-deps.sh (package freetds-bin)" % ", ".join(missing))
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "script.json")
        with open(script, "w", encoding="utf-8") as f:
            json.dump(SCRIPT, f)
        log = os.path.join(tmp, "server.log")
        server = Server("--port", "0", "--user", USER, "--password", PASSWORD, "--script", script,
                        "--log", log)
        if not server.port:
            print("FAIL: the server did not start: %r %s" % (server.line, server.proc.stderr.read()))
            server.stop()
            return 1
        try:
            check_tsql(server.port)
            check_freebcp(server.port, tmp)
            check_raw_protocol(server.port)
        finally:
            status = server.stop()
        check(status == 0, "SIGTERM ends the server with status 0", "status %s" % status)
        with open(log, encoding="utf-8") as f:
            text = f.read()
        for event in ("connected from", "login ok", "login failed", "query \"fail\"", "rows sent 1000",
                      "then error 8134", "cancelled by attention after", "cancelled by attention while",
                      "attention while idle",
                      "disconnected mid-stream", "then dropped the connection", "server stopping"):
            check(event in text, "the log records %r" % event)
        check(PASSWORD not in text and "S3cret" not in text, "the log never holds the password")

        bad = os.path.join(tmp, "bad.json")
        with open(bad, "w", encoding="utf-8") as f:
            json.dump({"queries": {"q": {"columns": [{"name": "a", "type": "tinyint"}],
                                         "rows": [[256]]}}}, f)
        r = subprocess.run([sys.executable, SERVER, "--port", "0", "--user", "u", "--password", "p",
                            "--script", bad], capture_output=True, text=True, timeout=30)
        check(r.returncode == 2 and "query 'q': row 1: column 'a': 256 is out of range" in r.stderr,
              "a bad script stops the server at start-up", r.stderr)

        check_tls(tmp)
        check_named_instance()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
