"""What the loopback test server answers to each query text.

`plan_for(text, script)` turns a query text into a Plan: what to send and how
to end. The built-in results (`SELECT types`, `SELECT visits`, `generate`...)
and the script format are described in README.md beside this file; keep the
two in step, since the harvester's tests assert the documented values.
"""

import csv
import datetime
import json
import os
import re
import struct
import threading

import tds_wire as w

# ---------------------------------------------------------------------------
# Plans.


class Plan:
    """One query's answer.

    kind: "rows" (columns + rows), "generate" (n generated rows), "big"
    (one large nvarchar(max) value), "error" (an error, no result set) or
    "none" (success without a result set).
    then: "done", "drop" (close the socket after the rows) or an ErrorReply.
    delay: seconds to wait, honouring attention, before answering.
    pause: for "generate", (k, s): after row k, everything pending goes out
    and the server says nothing for s seconds, honouring attention, before
    it sends the rest; None for no pause.
    """

    def __init__(self, kind, columns=None, rows=None, count=0, then="done", delay=0.0,
                 error=None, pause=None, since=None):
        self.kind, self.columns, self.rows = kind, columns, rows
        self.count, self.then, self.delay, self.error = count, then, delay, error
        self.pause = pause
        # For "rows" from a script entry with "since": the column whose
        # values must lie above the parameter @since.
        self.since = since


class ErrorReply:

    def __init__(self, number, severity, message, state=1):
        self.number, self.severity, self.message, self.state = number, severity, message, state


class SqlError(Exception):
    """What SQL Server would answer with an error instead of a result."""

    def __init__(self, reply):
        super().__init__(reply.message)
        self.reply = reply


# ---------------------------------------------------------------------------
# Built-in results.

# (name, column declaration, values per row). Row 4 holds NULL in every nullable
# column; the NOT NULL columns (n_*) have a value in every row. README.md
# lists what a harvester must write for each value.
_TYPES = [
    ("c_char", {"type": "char", "length": 10}, ["abc", "café €", ""]),
    ("c_varchar", {"type": "varchar", "length": 50}, ["café €", 'say "hi", ok', ""]),
    ("c_text", {"type": "text"}, ["line one\r\nline two", "text ü", ""]),
    ("c_nchar", {"type": "nchar", "length": 5}, ["Grüß", "世界", "abcde"]),
    ("c_nvarchar", {"type": "nvarchar", "length": 50}, ["Grüße 世界 😀", " leading blank", "\\."]),
    ("c_ntext", {"type": "ntext"}, ["ntext ü 世界", "", "tab\there"]),
    ("c_xml", {"type": "xml"}, ['<a b="1">x</a>', "<e/>", "<r>ü</r>"]),
    ("c_tinyint", {"type": "tinyint"}, [0, 255, 7]),
    ("c_smallint", {"type": "smallint"}, [-32768, 32767, 0]),
    ("c_int", {"type": "int"}, [-2147483648, 2147483647, 42]),
    ("c_bigint", {"type": "bigint"}, [-9223372036854775808, 9223372036854775807, 0]),
    ("c_bit", {"type": "bit"}, [True, False, True]),
    ("c_float", {"type": "float"}, [1000000, 0.1, -1.5e-05]),
    ("c_real", {"type": "real"}, [0.1, 16777216, -2.5]),
    ("c_decimal", {"type": "decimal", "precision": 38, "scale": 10},
     ["-1234567890123456789012345678.0123456789", "0.0000000001", "0"]),
    ("c_numeric", {"type": "numeric", "precision": 5, "scale": 2}, ["123.40", "-0.05", "999.99"]),
    ("c_decimal0", {"type": "decimal", "precision": 9, "scale": 0}, ["42", "-999999999", "0"]),
    ("c_money", {"type": "money"}, ["12.34", "-922337203685477.5808", "922337203685477.5807"]),
    ("c_smallmoney", {"type": "smallmoney"}, ["-0.5", "214748.3647", "-214748.3648"]),
    ("c_date", {"type": "date"}, ["2019-03-01", "0001-01-01", "9999-12-31"]),
    ("c_time", {"type": "time", "scale": 7}, ["13:45:30.1234567", "00:00:00", "23:59:59.9999999"]),
    ("c_smalldatetime", {"type": "smalldatetime"},
     ["2024-02-29T23:59", "1900-01-01T00:00", "2079-06-06T23:59"]),
    ("c_datetime", {"type": "datetime"},
     ["2024-02-29T23:59:59.997", "1753-01-01T00:00:00.002", "2000-06-15T12:30:00.500"]),
    ("c_datetime2", {"type": "datetime2", "scale": 3},
     ["2024-02-29T23:59:59.123", "0001-01-01T00:00:00.000", "9999-12-31T23:59:59.990"]),
    ("c_datetimeoffset", {"type": "datetimeoffset", "scale": 7},
     ["2024-03-01T01:30:00.1234567+05:30", "2023-12-31T20:00:00-08:00", "2000-01-01T12:00:00+00:00"]),
    ("c_binary", {"type": "binary", "length": 4}, ["0x0102", "0xDEADBEEF", "0xFF"]),
    ("c_varbinary", {"type": "varbinary", "length": 16}, ["0x48656C6C6F", "0x", "0x2C22"]),
    ("c_image", {"type": "image"}, ["0x00FF", "0x", "0x0A"]),
    ("c_uniqueidentifier", {"type": "uniqueidentifier"},
     ["6F9619FF-8B86-D011-B42D-00C04FC964FF", "00000000-0000-0000-0000-000000000000",
      "01234567-89AB-CDEF-0123-456789ABCDEF"]),
    ("c_varcharmax", {"type": "varchar", "max": True}, ["max ü €", "", "ab" * 20000]),
    ("c_nvarcharmax", {"type": "nvarchar", "max": True}, ["😀 max", "", "é" * 20000]),
    ("c_varbinarymax", {"type": "varbinary", "max": True}, ["0x0001FF", "0x", "0x41"]),
    ("n_tinyint", {"type": "tinyint", "nullable": False}, [1, 0, 255, 9]),
    ("n_smallint", {"type": "smallint", "nullable": False}, [-1, 32767, -32768, 9]),
    ("n_int", {"type": "int", "nullable": False}, [1, -1, 2147483647, 9]),
    ("n_bigint", {"type": "bigint", "nullable": False}, [1, -1, -9223372036854775808, 9]),
    ("n_bit", {"type": "bit", "nullable": False}, [False, True, False, True]),
    ("n_float", {"type": "float", "nullable": False},
     [123456, 1e-05, 0.0001, 1.7976931348623157e+308]),
    ("n_real", {"type": "real", "nullable": False},
     [0.1, 16777216, 3.4028234663852886e+38, 1e-05]),
    ("n_money", {"type": "money", "nullable": False}, ["0", "1.5", "-12.34", "100"]),
    ("n_smallmoney", {"type": "smallmoney", "nullable": False},
     ["0.0001", "-0.0001", "10", "1.2345"]),
    ("n_datetime", {"type": "datetime", "nullable": False},
     ["1900-01-01T00:00:00", "2019-03-01T08:15:30.123", "1999-12-31T23:59:59.999",
      "2010-10-10T10:10:10.010"]),
    ("n_smalldatetime", {"type": "smalldatetime", "nullable": False},
     ["2000-01-01T00:00", "2079-06-06T23:59", "1999-12-31T23:59:30", "2019-03-01T12:34"]),
]

_EMPTY = [("id", {"type": "int", "nullable": False}), ("name", {"type": "nvarchar", "length": 50})]

_VARIANT = [("id", {"type": "int", "nullable": False}), ("v", {"type": "sql_variant"})]

# `SELECT visits`: the made-up visits of select_visits.expected.csv, which is
# also the exact file a correct harvester writes for them (every column is
# varchar and holds text). Row 6 has no record number and row 7 a visit date
# in the wrong form, so the courier demo shows both kinds of failure.
VISITS_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "select_visits.expected.csv")
_VISITS_LENGTHS = {"record_id": 20, "visit_date": 10, "patient_age": 10, "sex": 1, "site": 40}


def _visits_plan():
    with open(VISITS_FILE, encoding="ascii", newline="") as f:
        header, *rows = csv.reader(f)
    decls = [(name, {"type": "varchar", "length": _VISITS_LENGTHS[name]}) for name in header]
    return Plan("rows", _columns(decls), rows)


# `SELECT codepages`: varchar columns in the code pages of Windows collations
# (the LCID with sort id 0, so the client takes the code page from the LCID),
# each holding a known text as that code page's bytes; row 2 is plain ASCII.
# select_codepages.expected.csv is the exact file a correct harvester writes.
_CODEPAGES = [
    # (column, LCID, Python codec, text)
    ("cp1250", 0x405, "cp1250", "Příliš žluťoučký kůň úpěl"),
    ("cp1251", 0x419, "cp1251", "Съешь же ещё этих булок"),
    ("cp1252", 0x409, "cp1252", "Crème brûlée à 5 € – «ça»"),
    ("cp932", 0x411, "cp932", "日本語のテキスト ｶﾀｶﾅ"),
    ("cp936", 0x804, "gbk", "简体中文的文本"),
    ("cp949", 0x412, "cp949", "한국어 텍스트"),
    ("cp950", 0x404, "cp950", "繁體中文的文字"),
]


class _CodePageVarchar(w.ShortLenType):
    """varchar(100) whose collation names `lcid` and whose values are `codec` bytes."""

    def __init__(self, lcid, codec):
        super().__init__(True, 0xA7, 100, lambda v: v.encode(codec), None, True, False)
        self.collation = struct.pack("<I", 0x00D00000 | lcid) + b"\x00"

    def type_info(self):
        return bytes([self.code]) + struct.pack("<H", self.max_bytes) + self.collation


def _codepage_plan():
    columns = [w.Column(name, _CodePageVarchar(lcid, codec)) for name, lcid, codec, _ in _CODEPAGES]
    rows = [[text for *_, text in _CODEPAGES], ["plain ASCII"] * len(_CODEPAGES)]
    return Plan("rows", columns, rows)


def _columns(decls):
    return [w.Column(name, w.make_type(decl)) for name, decl, *_ in decls]


def _types_rows():
    rows = []
    for r in range(4):
        rows.append([values[r] if r < len(values) else None for _, _, values in _TYPES])
    return rows


# ---------------------------------------------------------------------------
# Generated rows (`generate`, `fail after`, `drop after`).
#
# Row i (1-based) holds values that depend on i through its low 16 bits
# (j = i mod 65536) and its high bits (h = i div 65536). One block of 65536
# encoded rows is built once; each block of the output is a copy of it with
# the few bytes that depend on h patched in place, by strided slice
# assignment, so producing rows costs a few memory copies per 65536 rows.

GEN_BLOCK = 65536
GEN_MAX = 2**31 - 1
_GEN_DAY0 = datetime.date(2020, 1, 1).toordinal() - datetime.date(1900, 1, 1).toordinal()
_GEN_DATE0 = datetime.date(2000, 1, 1).toordinal() - 1
_GEN_FORMAT = struct.Struct("<Bi H8s16s iI BBQ d B q B3s H9s iI")
GEN_STRIDE = _GEN_FORMAT.size  # bytes of one ROW token
_ROW_PREFIX = "row-".encode("utf-16-le")
_HEX_UTF16 = ["%04x" % h for h in range(GEN_BLOCK)]

# Byte offsets inside one ROW token of the bytes that depend on h.
_OFF_ID_HIGH = 3  # int id, bytes 2..3
_OFF_NAME_HIGH = 15  # the first four hex digits of "row-xxxxxxxx" (low bytes)
_OFF_CREATED_DAYS = 31  # datetime days, 4 bytes
_OFF_AMOUNT_HIGH = 43  # decimal magnitude, bytes 2..7
_OFF_COUNTER_HIGH = 64  # bigint i << 32, bytes 6..7

GEN_COLUMNS = [
    ("id", {"type": "int", "nullable": False}),
    ("name", {"type": "nvarchar", "length": 50, "nullable": False}),
    ("created", {"type": "datetime", "nullable": False}),
    ("amount", {"type": "decimal", "precision": 18, "scale": 4, "nullable": False}),
    ("score", {"type": "float", "nullable": False}),
    ("flag", {"type": "bit", "nullable": False}),
    ("counter", {"type": "bigint", "nullable": False}),
    ("day", {"type": "date", "nullable": False}),
    ("code", {"type": "varchar", "length": 20, "nullable": False}),
    ("price", {"type": "money", "nullable": False}),
]

_gen_lock = threading.Lock()
_gen_block = None


def _gen_template():
    """The encoded rows for j = 0..65535 with h = 0 (built once, shared)."""
    global _gen_block
    with _gen_lock:
        if _gen_block is None:
            parts = []
            for j in range(GEN_BLOCK):
                hexj = _HEX_UTF16[j]
                parts.append(
                    _GEN_FORMAT.pack(
                        w.TOKEN_ROW, j, 24, _ROW_PREFIX,
                        ("0000" + hexj).encode("utf-16-le"), _GEN_DAY0, j * 300,
                        9, 1, j, j * 0.25, j & 1, j << 32, 3,
                        (_GEN_DATE0 + j).to_bytes(3, "little"), 9,
                        ("code-" + hexj).encode("ascii"), 0, j * 2500))
            _gen_block = b"".join(parts)
        return _gen_block


def generated_blocks(count, chunk_rows):
    """Yields memoryviews of encoded ROW tokens for rows 1..count, each
    holding whole rows (at most `chunk_rows`). The caller must consume each
    view before asking for the next."""
    if count <= 0:
        return
    template = _gen_template()
    block = bytearray(template)
    first_block, last_block = 1 // GEN_BLOCK, count // GEN_BLOCK
    for h in range(first_block, last_block + 1):
        if h:
            _patch_block(block, h)
        start = 1 if h == 0 else 0
        end = min(GEN_BLOCK, count - h * GEN_BLOCK + 1)
        view = memoryview(block)
        for r in range(start, end, chunk_rows):
            yield view[r * GEN_STRIDE:min(end, r + chunk_rows) * GEN_STRIDE]


def _patch_block(block, h):
    def put(offset, value, size):
        for k, b in enumerate(value.to_bytes(size, "little")):
            block[offset + k::GEN_STRIDE] = bytes([b]) * GEN_BLOCK

    put(_OFF_ID_HIGH, h, 2)
    for k, ch in enumerate("%04x" % h):
        block[_OFF_NAME_HIGH + 2 * k::GEN_STRIDE] = ch.encode("ascii") * GEN_BLOCK
    put(_OFF_CREATED_DAYS, _GEN_DAY0 + h, 4)
    put(_OFF_AMOUNT_HIGH, h, 6)
    put(_OFF_COUNTER_HIGH, h, 2)


# ---------------------------------------------------------------------------
# `big`: one nvarchar(max) value streamed in PLP chunks.

BIG_PATTERN = "0123456789ABCDEF"
BIG_CHUNK = (BIG_PATTERN * (w.PLP_CHUNK // 2 // len(BIG_PATTERN))).encode("utf-16-le")
MIB = 1024 * 1024


# ---------------------------------------------------------------------------
# Query texts.

ERR_INVALID_OBJECT = ErrorReply(208, 16, "Invalid object name 'dbo.missing'.")
ERR_DIVIDE_BY_ZERO = ErrorReply(8134, 16, "Divide by zero error encountered.")

_NUMBER = r"(\d+)"
_SECONDS = r"(\d+(?:\.\d*)?|\.\d+)"


SP_EXECUTESQL_ID = 10  # the procedure id a client may send instead of the name


def statement_and_values(params):
    """The statement of an sp_executesql call and its parameters' values
    ({name: (SQL type, value)}), checked against the declaration as SQL
    Server checks them; ValueError when they do not match."""
    if len(params) < 1 or not isinstance(params[0][2], str):
        raise ValueError("Procedure or function 'sp_executesql' expects parameter "
                         "'@statement', which was not supplied.")
    text = params[0][2].strip()
    declared = {}
    if len(params) >= 2:
        for decl in (params[1][2] or "").split(","):
            parts = decl.split()
            if parts:
                declared[parts[0].lower()] = " ".join(parts[1:]).lower()
    values = {}
    for name, sql_type, value in params[2:]:
        if name.lower() not in declared:
            raise ValueError("The parameter '%s' is not declared in the parameter list." % name)
        values[name.lower()] = (declared[name.lower()], value)
    for name in declared:
        if name not in values:
            raise ValueError("The parameterized query expects the parameter '%s', which was "
                             "not supplied." % name)
    return text, values


def _above(column_value, since):
    """column_value > since as SQL Server decides it: a string compared with
    a number or a date and time is converted to it first; NULL on either
    side is not above."""
    if column_value is None or since is None:
        return False
    if isinstance(column_value, int) and isinstance(since, str):
        try:
            since = int(since)
        except ValueError:
            raise SqlError(ErrorReply(245, 16, "Conversion failed when converting the nvarchar "
                                      "value '%s' to data type int." % since)) from None
    elif isinstance(column_value, str) and isinstance(since, int):
        column_value = int(column_value)
    elif isinstance(column_value, w.Instant) and isinstance(since, str):
        try:
            since = w.instant_of_text(since)
        except ValueError as e:
            raise SqlError(ErrorReply(241, 16, str(e))) from None
    elif isinstance(column_value, str) and isinstance(since, w.Instant):
        column_value = w.instant_of_text(column_value)
    if type(column_value) is not type(since):
        raise SqlError(ErrorReply(206, 16, "Operand type clash: %s is incompatible with %r" %
                                  (type(since).__name__, column_value)))
    return column_value > since


def _rows_since(plan, values):
    """The plan's rows whose `since` column lies above @since."""
    if "@since" not in values:
        raise SqlError(ErrorReply(137, 15, 'Must declare the scalar variable "@since".'))
    since = values["@since"][1]
    index = [c.name for c in plan.columns].index(plan.since)
    ctype = plan.columns[index].ctype
    kept = [r for r in plan.rows if _above(w.column_value(ctype, r[index]), since)]
    return Plan("rows", plan.columns, kept, then=plan.then)


def plan_for(text, script, values=None):
    """The plan for one query text (already stripped), with the values of
    the parameters of an sp_executesql call (None for a batch). Raises
    SqlError where SQL Server would answer with an error."""
    if script is not None and text in script:
        plan = script[text]()
        if plan.since is not None:
            return _rows_since(plan, values or {})
        return plan
    if text == "SELECT types":
        return Plan("rows", _columns(_TYPES), _types_rows())
    if text == "SELECT empty":
        return Plan("rows", _columns(_EMPTY), [])
    if text == "SELECT visits":
        return _visits_plan()
    if text == "SELECT variant":
        return Plan("rows", _columns(_VARIANT), [])
    if text == "SELECT codepages":
        return _codepage_plan()
    if text == "fail":
        return Plan("error", error=ERR_INVALID_OBJECT)
    m = re.fullmatch(r"set\s+fmtonly\s+on\s+(.*?)\s+set\s+fmtonly\s+off", text,
                     re.IGNORECASE | re.DOTALL)
    if m:
        # Metadata only (freebcp asks this way before it reads the rows).
        plan = plan_for(m[1], script)
        return Plan("rows", plan.columns, []) if plan.columns else plan
    if re.match(r"set\s", text, re.IGNORECASE):
        # Session options that client tools send before their query
        # (freebcp: "set textsize 4096") succeed without a result.
        return Plan("none")
    m = re.fullmatch(r"(generate|fail after|drop after)\s+" + _NUMBER, text)
    if m and int(m[2]) <= GEN_MAX:
        then = {"generate": "done", "fail after": ERR_DIVIDE_BY_ZERO, "drop after": "drop"}[m[1]]
        return Plan("generate", _columns(GEN_COLUMNS), count=int(m[2]), then=then)
    m = re.fullmatch(r"generate\s+" + _NUMBER + r"\s+pause\s+" + _SECONDS + r"\s+after\s+" +
                     _NUMBER, text)
    if m and int(m[3]) <= int(m[1]) <= GEN_MAX:
        return Plan("generate", _columns(GEN_COLUMNS), count=int(m[1]),
                    pause=(int(m[3]), float(m[2])))
    m = re.fullmatch(r"sleep\s+" + _SECONDS, text)
    if m:
        return Plan("rows", _columns(_EMPTY), [], delay=float(m[1]))
    m = re.fullmatch(r"big\s+" + _SECONDS, text)
    if m:
        chars = int(float(m[1]) * MIB)
        return Plan("big", [w.Column("big", w.make_type({"type": "nvarchar", "max": True}))],
                    count=chars)
    return Plan("error", error=ErrorReply(2812, 16, "Could not find stored procedure '%s'." % text,
                                         state=62))


# ---------------------------------------------------------------------------
# Script files.


class ScriptError(Exception):
    pass


def load_script(path):
    """Reads a script file; returns {query text: factory() -> Plan}.

    Every entry is built once here, so that a bad type or
    value stops the server at start-up with a message naming the query, the
    row and the column.
    """
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise ScriptError("cannot read %s: %s" % (path, e)) from None
    if not isinstance(doc, dict) or not isinstance(doc.get("queries"), dict):
        raise ScriptError("%s: expected an object with an object \"queries\"" % path)
    script = {}
    for text, entry in doc["queries"].items():
        factory = _entry_factory(text, entry)
        try:
            plan = factory()
            if plan.kind == "rows":
                for n, values in enumerate(plan.rows, 1):
                    try:
                        w.row(plan.columns, values)
                    except ValueError as e:
                        raise ValueError("row %d: %s" % (n, e)) from None
        except (ValueError, TypeError) as e:
            raise ScriptError("%s: query %r: %s" % (path, text, e)) from None
        script[text.strip()] = factory
    return script


def _error_reply(obj):
    if not isinstance(obj, dict) or not isinstance(obj.get("message"), str):
        raise ValueError("an error needs a \"message\" string")
    number, severity, state = obj.get("number", 50000), obj.get("severity", 16), obj.get("state", 1)
    for name, v in (("number", number), ("severity", severity), ("state", state)):
        if isinstance(v, bool) or not isinstance(v, int):
            raise ValueError("error \"%s\" must be an integer" % name)
    if not 0 <= severity <= 25 or not 0 <= state <= 255:
        raise ValueError("error severity must be 0..25 and state 0..255")
    return ErrorReply(number, severity, obj["message"], state)


def _entry_factory(text, entry):
    def factory():
        if not isinstance(entry, dict):
            raise ValueError("an entry must be an object")
        if "error" in entry:
            return Plan("error", error=_error_reply(entry["error"]))
        decls = entry.get("columns")
        if not isinstance(decls, list) or not decls:
            raise ValueError("an entry needs \"columns\" (or \"error\")")
        columns = []
        for decl in decls:
            if not isinstance(decl, dict) or not isinstance(decl.get("name", ""), str):
                raise ValueError("a column is an object with a \"name\" string")
            try:
                columns.append(w.Column(decl.get("name", ""), w.make_type(decl)))
            except ValueError as e:
                raise ValueError("column %r: %s" % (decl.get("name", ""), e)) from None
        rows = entry.get("rows", [])
        if not isinstance(rows, list) or not all(isinstance(r, list) for r in rows):
            raise ValueError("\"rows\" must be a list of lists")
        then = entry.get("then", "done")
        if isinstance(then, dict):
            then = _error_reply(then.get("error"))
        elif then != "done":
            raise ValueError("\"then\" must be \"done\" or {\"error\": {...}}")
        since = entry.get("since")
        if since is not None and since not in [c.name for c in columns]:
            raise ValueError("\"since\" must name a column, not %r" % (since,))
        if since is not None:
            ctype = columns[[c.name for c in columns].index(since)].ctype
            for values in rows:
                if len(values) == len(columns):
                    w.column_value(ctype, values[[c.name for c in columns].index(since)])
        return Plan("rows", columns, rows, then=then, since=since)

    return factory
