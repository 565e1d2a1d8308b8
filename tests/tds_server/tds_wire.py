"""TDS 7.x wire format for the loopback test server: tokens and column types.

Everything here builds bytes; nothing touches a socket. Column types turn
script values (JSON-like Python values) into the exact bytes SQL Server puts
on the wire, so a client such as db-lib sees what it would see from the real
server: fixed-length types for NOT NULL columns, the N types for nullable
ones, PLP for the (max) types, NBCROW for rows that hold a NULL.

A column type raises ValueError with a readable text for a value it cannot
encode, so a bad script fails when the server starts, not mid-stream.
"""

import datetime
import decimal
import fractions
import re
import struct
import uuid

# Packet types (first byte of the 8-byte packet header).
PKT_SQL_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_TRANSACTION = 0x0E
PKT_LOGIN7 = 0x10
PKT_PRELOGIN = 0x12

STATUS_EOM = 0x01
HEADER_SIZE = 8

# Token types.
TOKEN_COLMETADATA = 0x81
TOKEN_ERROR = 0xAA
TOKEN_INFO = 0xAB
TOKEN_LOGINACK = 0xAD
TOKEN_FEATUREEXTACK = 0xAE
TOKEN_RETURNSTATUS = 0x79
TOKEN_ROW = 0xD1
TOKEN_NBCROW = 0xD2
TOKEN_ENVCHANGE = 0xE3
TOKEN_DONE = 0xFD
TOKEN_DONEPROC = 0xFE
TOKEN_DONEINPROC = 0xFF

# DONE status bits.
DONE_FINAL = 0x0000
DONE_ERROR = 0x0002
DONE_COUNT = 0x0010
DONE_ATTN = 0x0020
CURCMD_SELECT = 0xC1

# ENVCHANGE types.
ENV_DATABASE = 1
ENV_LANGUAGE = 2
ENV_PACKETSIZE = 4
ENV_COLLATION = 7

# The one TDS version this server speaks, as the LOGIN7 and LOGINACK tokens
# carry it (LOGIN7 little-endian, LOGINACK big-endian): the one harvester's
# db-lib asks for.
TDS_7_4 = 0x74000004

# SQL_Latin1_General_CP1_CI_AS: LCID 0x0409, case/kana/width insensitive,
# sort id 52. db-lib maps it to code page 1252.
COLLATION_CP1252 = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
CODEPAGE = "cp1252"

SERVER_NAME = "TDSTEST"
PROGRAM_NAME = "tds_server"
PROGRAM_VERSION = bytes([15, 0, 0x07, 0xD0])  # 15.0.2000

PLP_NULL = 0xFFFFFFFFFFFFFFFF
PLP_CHUNK = 32768

_DAY_1900 = datetime.date(1900, 1, 1).toordinal()
_TICKS_PER_DAY = 300 * 86400


# ---------------------------------------------------------------------------
# Primitive encodings.


def b_varchar(text):
    """B_VARCHAR: a byte count of characters, then UTF-16LE."""
    data = text.encode("utf-16-le")
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    """US_VARCHAR: a 16-bit count of characters, then UTF-16LE."""
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(data) // 2) + data


def packets(payload, packet_size, packet_id, last, ptype=PKT_REPLY):
    """Splits payload into packets of type `ptype` of at most `packet_size`
    bytes; returns (their bytes, the next packet id).

    With `last` the final packet carries EOM, the end of the message (an
    empty payload then still gives one packet). Without it no packet does,
    and a short final packet goes out as it is.
    """
    size = packet_size - HEADER_SIZE
    out = []
    n = len(payload)
    pos = 0
    while pos < n or (last and pos == 0):
        chunk = payload[pos:pos + size]
        pos += len(chunk)
        status = STATUS_EOM if last and pos >= n else 0
        out.append(
            struct.pack(">BBHHBB", ptype, status, len(chunk) + HEADER_SIZE,
                        0, packet_id, 0))
        out.append(chunk)
        packet_id = (packet_id + 1) & 0xFF
        if pos >= n:
            break
    return b"".join(out), packet_id


# ---------------------------------------------------------------------------
# Tokens.


def done(status, count=0, curcmd=0, token=TOKEN_DONE):
    return struct.pack("<BHHQ", token, status, curcmd, count)


def return_status(value=0):
    return struct.pack("<Bi", TOKEN_RETURNSTATUS, value)


def message(token, number, state, severity, text, line=1):
    """An ERROR or INFO token."""
    body = (struct.pack("<iBB", number, state, severity) + us_varchar(text) +
            b_varchar(SERVER_NAME) + b_varchar("") + struct.pack("<I", line))
    return struct.pack("<BH", token, len(body)) + body


def error(number, severity, text, state=1):
    return message(TOKEN_ERROR, number, state, severity, text)


def info(number, text, state=1):
    return message(TOKEN_INFO, number, state, 0, text)


def env_text(kind, new, old):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return struct.pack("<BH", TOKEN_ENVCHANGE, len(body)) + body


def env_collation(collation):
    body = bytes([ENV_COLLATION, len(collation)]) + collation + b"\x00"
    return struct.pack("<BH", TOKEN_ENVCHANGE, len(body)) + body


def loginack():
    body = (b"\x01" + struct.pack(">I", TDS_7_4) + b_varchar(PROGRAM_NAME) +
            PROGRAM_VERSION)
    return struct.pack("<BH", TOKEN_LOGINACK, len(body)) + body


def featureextack():
    """An acknowledgement that takes up none of the offered features."""
    return bytes([TOKEN_FEATUREEXTACK, 0xFF])


# ---------------------------------------------------------------------------
# Value parsing helpers shared by the column types.

_DATE_RE = re.compile(r"(\d{4})-(\d{2})-(\d{2})")
_TIME_RE = re.compile(r"(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?")
_OFFSET_RE = re.compile(r"(?:Z|([+-])(\d{2}):(\d{2}))")


def _parse_date(text):
    m = _DATE_RE.fullmatch(text)
    if not m:
        raise ValueError("expected a date YYYY-MM-DD, got %r" % text)
    return datetime.date(int(m[1]), int(m[2]), int(m[3]))


def _parse_time(text, need_seconds=True):
    """Returns (seconds of the day, fraction as a Fraction, fraction digits)."""
    m = _TIME_RE.fullmatch(text)
    if not m or (need_seconds and m[3] is None):
        raise ValueError("expected a time HH:MM:SS[.fffffff], got %r" % text)
    h, mi, s = int(m[1]), int(m[2]), int(m[3] or 0)
    if h > 23 or mi > 59 or s > 59:
        raise ValueError("time out of range: %r" % text)
    digits = m[4] or ""
    frac = fractions.Fraction(int(digits or "0"), 10**len(digits))
    return h * 3600 + mi * 60 + s, frac, len(digits)


def _split_datetime(text, with_offset=False):
    if not isinstance(text, str) or "T" not in text:
        raise ValueError("expected YYYY-MM-DDTHH:MM:SS..., got %r" % (text,))
    date_part, time_part = text.split("T", 1)
    offset = None
    if with_offset:
        m = re.search(r"(Z|[+-]\d{2}:\d{2})$", time_part)
        if not m:
            raise ValueError("expected an offset +HH:MM, -HH:MM or Z in %r" % text)
        om = _OFFSET_RE.fullmatch(m[1])
        offset = 0
        if om[1]:
            offset = int(om[2]) * 60 + int(om[3])
            if int(om[2]) > 14 or int(om[3]) > 59 or offset > 14 * 60:
                raise ValueError("offset out of range in %r" % text)
            if om[1] == "-":
                offset = -offset
        time_part = time_part[:m.start()]
    return _parse_date(date_part), time_part, offset


def _round_half_up(frac):
    return (frac * 2 + 1) // 2


def _scaled_time(seconds, frac, scale, text):
    """Time of day in units of 10^-scale seconds; refuses lost digits."""
    units = frac * 10**scale
    if units.denominator != 1:
        raise ValueError("%r has more fraction digits than scale %d" %
                         (text, scale))
    return seconds * 10**scale + int(units)


def _time_bytes(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def _decimal(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise ValueError("%s values are decimal strings or integers, got %r" %
                         (what, value))
    try:
        d = decimal.Decimal(value)
    except decimal.InvalidOperation:
        raise ValueError("not a decimal number: %r" % (value,)) from None
    if not d.is_finite():
        raise ValueError("not a finite decimal number: %r" % (value,))
    return d


def _scaled_int(d, scale, what):
    scaled = d.scaleb(scale, context=decimal.Context(prec=100))
    if scaled != scaled.to_integral_value():
        raise ValueError("%s %s has more than %d digits after the point" %
                         (what, d, scale))
    return int(scaled)


def _integer(value, lo, hi):
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError("expected an integer, got %r" % (value,))
    if not lo <= value <= hi:
        raise ValueError("%d is out of range %d..%d" % (value, lo, hi))
    return value


# ---------------------------------------------------------------------------
# Column types.
#
# Each type knows its TYPE_INFO and how to encode a non-NULL value (`value`)
# and a NULL (`null`), both as ROW bytes; an NBCROW leaves the NULLs out.


class ColumnType:
    plp = False
    blob = False  # text/ntext/image: TYPE_INFO is followed by a table name

    def __init__(self, nullable):
        self.nullable = nullable

    def type_info(self):
        raise NotImplementedError

    def value(self, v):
        raise NotImplementedError

    def null(self):
        raise NotImplementedError


class FixedOrN(ColumnType):
    """A type with a fixed-length wire form (NOT NULL) and an N form."""

    def __init__(self, nullable, fixed_code, n_code, size):
        super().__init__(nullable)
        self.fixed_code, self.n_code, self.size = fixed_code, n_code, size

    def type_info(self):
        if self.nullable:
            return bytes([self.n_code, self.size])
        return bytes([self.fixed_code])

    def value(self, v):
        raw = self.pack(v)
        return bytes([self.size]) + raw if self.nullable else raw

    def null(self):
        return b"\x00"

    def pack(self, v):
        raise NotImplementedError


class IntType(FixedOrN):
    CODES = {1: 0x30, 2: 0x34, 4: 0x38, 8: 0x7F}
    FORMATS = {1: "<B", 2: "<h", 4: "<i", 8: "<q"}

    def __init__(self, nullable, size):
        super().__init__(nullable, self.CODES[size], 0x26, size)

    def pack(self, v):
        if self.size == 1:
            return struct.pack("<B", _integer(v, 0, 255))
        bits = self.size * 8
        return struct.pack(self.FORMATS[self.size],
                           _integer(v, -(1 << (bits - 1)), (1 << (bits - 1)) - 1))


class BitType(FixedOrN):

    def __init__(self, nullable):
        super().__init__(nullable, 0x32, 0x68, 1)

    def pack(self, v):
        if v not in (True, False, 0, 1) or not isinstance(v, (bool, int)):
            raise ValueError("bit values are true/false or 0/1, got %r" % (v,))
        return b"\x01" if v else b"\x00"


class FloatType(FixedOrN):

    def __init__(self, nullable, size):
        super().__init__(nullable, 0x3E if size == 8 else 0x3B, 0x6D, size)

    def pack(self, v):
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise ValueError("float/real values are JSON numbers, got %r" % (v,))
        try:
            return struct.pack("<d" if self.size == 8 else "<f", float(v))
        except OverflowError:
            raise ValueError("%r is out of range for real" % (v,)) from None


class MoneyType(FixedOrN):

    def __init__(self, nullable, size):
        super().__init__(nullable, 0x3C if size == 8 else 0x7A, 0x6E, size)

    def pack(self, v):
        units = _scaled_int(_decimal(v, "money"), 4, "money")
        if self.size == 4:
            if not -(1 << 31) <= units < (1 << 31):
                raise ValueError("%r is out of range for smallmoney" % (v,))
            return struct.pack("<i", units)
        if not -(1 << 63) <= units < (1 << 63):
            raise ValueError("%r is out of range for money" % (v,))
        return struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)


class DateTimeType(FixedOrN):
    """datetime (8 bytes, 1/300 s ticks) or smalldatetime (4, minutes)."""

    def __init__(self, nullable, size):
        super().__init__(nullable, 0x3D if size == 8 else 0x3A, 0x6F, size)

    def pack(self, v):
        day, time_text, _ = _split_datetime(v)
        if self.size == 8:
            seconds, frac, _ = _parse_time(time_text)
            # SQL Server stores 1/300 s, rounding half up (.002 -> .003,
            # .005 -> .007, .999 -> next second).
            ticks = seconds * 300 + int(_round_half_up(frac * 300))
            days = day.toordinal() - _DAY_1900
            if ticks >= _TICKS_PER_DAY:
                days, ticks = days + 1, ticks - _TICKS_PER_DAY
            if day.year < 1753 or days > datetime.date(9999, 12, 31).toordinal() - _DAY_1900:
                raise ValueError("%r is out of range for datetime" % v)
            return struct.pack("<iI", days, ticks)
        seconds, frac, _ = _parse_time(time_text, need_seconds=False)
        minutes = (seconds + int(_round_half_up(frac)) + 30) // 60
        days = day.toordinal() - _DAY_1900
        if minutes >= 1440:
            days, minutes = days + 1, minutes - 1440
        if not 0 <= days <= 0xFFFF:
            raise ValueError("%r is out of range for smalldatetime" % v)
        return struct.pack("<HH", days, minutes)


class DecimalType(ColumnType):

    def __init__(self, nullable, numeric, precision, scale):
        super().__init__(nullable)
        if not 1 <= precision <= 38 or not 0 <= scale <= precision:
            raise ValueError("bad precision/scale %d/%d" % (precision, scale))
        self.code = 0x6C if numeric else 0x6A
        self.precision, self.scale = precision, scale
        self.size = (4 if precision <= 9 else 8 if precision <= 19 else
                     12 if precision <= 28 else 16)

    def type_info(self):
        return bytes([self.code, self.size + 1, self.precision, self.scale])

    def value(self, v):
        units = _scaled_int(_decimal(v, "decimal"), self.scale, "decimal")
        if abs(units) >= 10**self.precision:
            raise ValueError("%r does not fit decimal(%d,%d)" %
                             (v, self.precision, self.scale))
        sign = 0 if units < 0 else 1  # the wire says 1 for positive
        return (bytes([self.size + 1, sign]) +
                abs(units).to_bytes(self.size, "little"))

    def null(self):
        return b"\x00"


class GuidType(ColumnType):

    def type_info(self):
        return bytes([0x24, 16])

    def value(self, v):
        try:
            # bytes_le is SQL Server's order: the first three groups
            # little-endian, the last two as written.
            return b"\x10" + uuid.UUID(v).bytes_le
        except (ValueError, TypeError, AttributeError):
            raise ValueError("not a uniqueidentifier: %r" % (v,)) from None

    def null(self):
        return b"\x00"


class DateType(ColumnType):

    def type_info(self):
        return bytes([0x28])

    def value(self, v):
        if not isinstance(v, str):
            raise ValueError("date values are strings YYYY-MM-DD, got %r" % (v,))
        return b"\x03" + (_parse_date(v).toordinal() - 1).to_bytes(3, "little")

    def null(self):
        return b"\x00"


class ScaledTimeType(ColumnType):
    """time, datetime2 and datetimeoffset: a time of day in 10^-scale s."""

    CODES = {"time": 0x29, "datetime2": 0x2A, "datetimeoffset": 0x2B}

    def __init__(self, nullable, kind, scale):
        super().__init__(nullable)
        if not 0 <= scale <= 7:
            raise ValueError("scale must be 0..7, got %d" % scale)
        self.kind, self.scale = kind, scale

    def type_info(self):
        return bytes([self.CODES[self.kind], self.scale])

    def value(self, v):
        if not isinstance(v, str):
            raise ValueError("%s values are strings, got %r" % (self.kind, v))
        tb = _time_bytes(self.scale)
        if self.kind == "time":
            seconds, frac, _ = _parse_time(v)
            units = _scaled_time(seconds, frac, self.scale, v)
            return bytes([tb]) + units.to_bytes(tb, "little")
        day, time_text, offset = _split_datetime(
            v, with_offset=self.kind == "datetimeoffset")
        seconds, frac, _ = _parse_time(time_text)
        units = _scaled_time(seconds, frac, self.scale, time_text)
        days = day.toordinal() - 1
        if offset is None:
            return (bytes([tb + 3]) + units.to_bytes(tb, "little") +
                    days.to_bytes(3, "little"))
        # The wire holds the UTC date and time plus the offset in minutes.
        per_day = 86400 * 10**self.scale
        total = days * per_day + units - offset * 60 * 10**self.scale
        days, units = divmod(total, per_day)
        if not 0 <= days <= datetime.date.max.toordinal() - 1:
            raise ValueError("%r is out of range in UTC" % v)
        return (bytes([tb + 5]) + units.to_bytes(tb, "little") +
                days.to_bytes(3, "little") + struct.pack("<h", offset))

    def null(self):
        return b"\x00"


class ShortLenType(ColumnType):
    """char/varchar/nchar/nvarchar/binary/varbinary with a 16-bit length,
    or PLP when `max`."""

    def __init__(self, nullable, code, max_bytes, encode, pad, collated, plp):
        super().__init__(nullable)
        self.code, self.max_bytes, self.encode = code, max_bytes, encode
        self.pad, self.collated, self.plp = pad, collated, plp

    def type_info(self):
        size = 0xFFFF if self.plp else self.max_bytes
        info = bytes([self.code]) + struct.pack("<H", size)
        return info + COLLATION_CP1252 if self.collated else info

    def value(self, v):
        data = self.encode(v)
        if self.plp:
            return plp_value(data)
        if len(data) > self.max_bytes:
            raise ValueError("%r is %d bytes, more than the column's %d" %
                             (v, len(data), self.max_bytes))
        if self.pad is not None:
            data += self.pad * ((self.max_bytes - len(data)) // len(self.pad))
        return struct.pack("<H", len(data)) + data

    def null(self):
        return struct.pack("<Q", PLP_NULL) if self.plp else b"\xff\xff"


class BlobType(ColumnType):
    """text, ntext and image: a text pointer, a timestamp, then the bytes."""

    blob = True

    def __init__(self, nullable, code, max_bytes, encode, collated):
        super().__init__(nullable)
        self.code, self.max_bytes, self.encode = code, max_bytes, encode
        self.collated = collated

    def type_info(self):
        info = bytes([self.code]) + struct.pack("<i", self.max_bytes)
        return info + COLLATION_CP1252 if self.collated else info

    def value(self, v):
        data = self.encode(v)
        return (b"\x10" + b"\x01" * 16 + b"\x00" * 8 + struct.pack("<i", len(data)) +
                data)

    def null(self):
        return b"\x00"


class VariantType(ColumnType):
    """sql_variant, offered as a column only: its values are not sent."""

    def type_info(self):
        return b"\x62" + struct.pack("<i", 8016)

    def value(self, v):
        raise ValueError("sql_variant values are not supported")

    def null(self):
        return b"\x00\x00\x00\x00"


class XmlType(ColumnType):
    plp = True

    def type_info(self):
        return bytes([0xF1, 0x00])  # no schema

    def value(self, v):
        return plp_value(_utf16(v))

    def null(self):
        return struct.pack("<Q", PLP_NULL)


def plp_value(data):
    """A PLP value of known length: chunks, then the zero-length terminator."""
    parts = [struct.pack("<Q", len(data))]
    for pos in range(0, len(data), PLP_CHUNK):
        chunk = data[pos:pos + PLP_CHUNK]
        parts.append(struct.pack("<I", len(chunk)))
        parts.append(chunk)
    parts.append(b"\x00\x00\x00\x00")
    return b"".join(parts)


def _cp1252(v):
    if not isinstance(v, str):
        raise ValueError("expected a string, got %r" % (v,))
    try:
        return v.encode(CODEPAGE)
    except UnicodeEncodeError:
        raise ValueError("%r cannot be written in code page 1252" % v) from None


def _utf16(v):
    if not isinstance(v, str):
        raise ValueError("expected a string, got %r" % (v,))
    return v.encode("utf-16-le", "surrogatepass")


def _hex(v):
    if not isinstance(v, str) or not v.startswith("0x"):
        raise ValueError("binary values are strings 0x..., got %r" % (v,))
    try:
        return bytes.fromhex(v[2:])
    except ValueError:
        raise ValueError("not hexadecimal: %r" % v) from None


def make_type(decl):
    """Builds the column type for one script column; raises ValueError.

    `decl` is a dict with "type" and optionally "nullable" (default true),
    "length", "precision", "scale" and "max".
    """
    t = decl.get("type")
    nullable = decl.get("nullable", True)
    is_max = bool(decl.get("max", False))
    if not isinstance(nullable, bool):
        raise ValueError("\"nullable\" must be true or false")
    ints = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8}
    if t in ints:
        return IntType(nullable, ints[t])
    if t == "bit":
        return BitType(nullable)
    if t in ("float", "real"):
        return FloatType(nullable, 8 if t == "float" else 4)
    if t in ("money", "smallmoney"):
        return MoneyType(nullable, 8 if t == "money" else 4)
    if t in ("datetime", "smalldatetime"):
        return DateTimeType(nullable, 8 if t == "datetime" else 4)
    if t in ("decimal", "numeric"):
        return DecimalType(nullable, t == "numeric", _int_opt(decl, "precision", 18),
                           _int_opt(decl, "scale", 0))
    if t == "uniqueidentifier":
        return GuidType(nullable)
    if t in ("date", "time", "datetime2", "datetimeoffset"):
        if t == "date":
            return DateType(nullable)
        return ScaledTimeType(nullable, t, _int_opt(decl, "scale", 7))
    if t in ("char", "varchar", "binary", "varbinary"):
        if is_max and t in ("char", "binary"):
            raise ValueError("%s has no (max) form" % t)
        length = _int_opt(decl, "length", 1 if t in ("char", "binary") else 8000)
        if not 1 <= length <= 8000:
            raise ValueError("length must be 1..8000")
        binary = t.endswith("binary")
        code = {"char": 0xAF, "varchar": 0xA7, "binary": 0xAD, "varbinary": 0xA5}[t]
        pad = (b"\x00" if binary else b" ") if t in ("char", "binary") else None
        return ShortLenType(nullable, code, length, _hex if binary else _cp1252, pad,
                            not binary, is_max)
    if t in ("nchar", "nvarchar"):
        if is_max and t == "nchar":
            raise ValueError("nchar has no (max) form")
        length = _int_opt(decl, "length", 1 if t == "nchar" else 4000)
        if not 1 <= length <= 4000:
            raise ValueError("length must be 1..4000")
        return ShortLenType(nullable, 0xEF if t == "nchar" else 0xE7, length * 2, _utf16,
                            " ".encode("utf-16-le") if t == "nchar" else None, True,
                            is_max)
    if t == "text":
        return BlobType(nullable, 0x23, 0x7FFFFFFF, _cp1252, True)
    if t == "ntext":
        return BlobType(nullable, 0x63, 0x7FFFFFFE, _utf16, True)
    if t == "image":
        return BlobType(nullable, 0x22, 0x7FFFFFFF, _hex, False)
    if t == "xml":
        return XmlType(nullable)
    if t == "sql_variant":
        return VariantType(nullable)
    raise ValueError("unknown column type %r" % (t,))


def _int_opt(decl, key, default):
    v = decl.get(key, default)
    if isinstance(v, bool) or not isinstance(v, int):
        raise ValueError("\"%s\" must be an integer" % key)
    return v


# ---------------------------------------------------------------------------
# Results.


class Column:

    def __init__(self, name, ctype):
        self.name, self.ctype = name, ctype


def colmetadata(columns):
    parts = [struct.pack("<BH", TOKEN_COLMETADATA, len(columns))]
    for col in columns:
        flags = 0x0008 | (0x0001 if col.ctype.nullable else 0)  # updateable: unknown
        user_type = struct.pack("<I", 0)
        parts.append(user_type + struct.pack("<H", flags) + col.ctype.type_info())
        if col.ctype.blob:
            parts.append(b"\x01" + us_varchar("t"))
        parts.append(b_varchar(col.name))
    return b"".join(parts)


def row(columns, values):
    """ROW or NBCROW token for one row of Python values (None is NULL)."""
    if len(values) != len(columns):
        raise ValueError("row has %d values for %d columns" % (len(values), len(columns)))
    has_null = any(v is None for v in values)
    for col, v in zip(columns, values):
        if v is None and not col.ctype.nullable:
            raise ValueError("NULL in NOT NULL column %r" % col.name)
    if has_null:
        bitmap = bytearray((len(columns) + 7) // 8)
        body = []
        for i, (col, v) in enumerate(zip(columns, values)):
            if v is None:
                bitmap[i // 8] |= 1 << (i % 8)
            else:
                body.append(_encode(col, v))
        return bytes([TOKEN_NBCROW]) + bytes(bitmap) + b"".join(body)
    return bytes([TOKEN_ROW]) + b"".join(
        col.ctype.null() if v is None else _encode(col, v) for col, v in zip(columns, values))


def _encode(col, v):
    try:
        return col.ctype.value(v)
    except ValueError as e:
        raise ValueError("column %r: %s" % (col.name, e)) from None


# ---------------------------------------------------------------------------
# Values sent by the client: the parameters of a remote procedure call.
#
# A value is read as its TYPE_INFO and its bytes and becomes a Python value
# that compares as SQL Server compares values of its type: an int, an
# Instant for the date and time types, a str for the character types, None
# for NULL. The same reader serves the values of the server's own columns
# (encoded as their nullable wire form), so a column's value and a
# parameter compare alike.

_EPOCH_1900_DAYS = 693595  # days from 0001-01-01 to 1900-01-01


class Instant:
    """A point in time (or a time of day) as exact seconds since
    0001-01-01T00:00:00 UTC, with the SQL type it came in."""

    def __init__(self, seconds, sql_type):
        self.seconds, self.sql_type = fractions.Fraction(seconds), sql_type

    def _key(self, other):
        if not isinstance(other, Instant):
            raise TypeError("cannot compare %s with %r" % (self.sql_type, other))
        return other.seconds

    def __lt__(self, other):
        return self.seconds < self._key(other)

    def __gt__(self, other):
        return self.seconds > self._key(other)

    def __eq__(self, other):
        return isinstance(other, Instant) and self.seconds == other.seconds

    def __hash__(self):
        return hash(self.seconds)

    def __str__(self):
        whole = int(self.seconds // 1)
        days, rest = divmod(whole, 86400)
        frac = self.seconds - whole
        moment = datetime.datetime.combine(datetime.date.fromordinal(days + 1),
                                           datetime.time()) + datetime.timedelta(seconds=rest)
        text = moment.strftime("%Y-%m-%dT%H:%M:%S")
        if frac:
            digits = "%07d" % int(frac * 10**7)
            text += "." + digits.rstrip("0")
        return text + "Z"


def instant_of_text(text):
    """A date and time as text (YYYY-MM-DD, optionally THH:MM:SS[.f...] or a
    blank instead of T, optionally Z or an offset), as SQL Server converts a
    string it compares with a date and time; ValueError when it is none."""
    m = re.fullmatch(r"(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2}(?::\d{2}(?:\.\d{1,9})?)?))?"
                     r"(Z|[+-]\d{2}:\d{2})?", text.strip())
    if not m:
        raise ValueError("Conversion failed when converting date and/or time from character "
                         "string.")
    day = _parse_date(m[1])
    seconds, frac = 0, fractions.Fraction(0)
    if m[2]:
        seconds, frac, _ = _parse_time(m[2], need_seconds=False)
    offset = 0
    if m[3] and m[3] != "Z":
        om = _OFFSET_RE.fullmatch(m[3])
        offset = (int(om[2]) * 60 + int(om[3])) * (-1 if om[1] == "-" else 1)
    return Instant((day.toordinal() - 1) * 86400 + seconds + frac - offset * 60, "datetime2")


class _Reader:

    def __init__(self, data, pos=0):
        self.data, self.pos = data, pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("parameter data ends early")
        piece = self.data[self.pos:self.pos + n]
        self.pos += n
        return piece

    def unpack(self, fmt):
        return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]

    def at_end(self):
        return self.pos >= len(self.data)


# TYPE_INFO codes this reader knows: code -> (SQL type name or a function of
# the length, shape of the type information).
_INT_NAMES = {1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"}
_FIXED = {0x30: 1, 0x34: 2, 0x38: 4, 0x7F: 8, 0x3D: 8, 0x3A: 4}


def read_value(reader):
    """Reads one TYPE_INFO and its value; returns (SQL type name, value)."""
    code = reader.unpack("<B")
    if code in _FIXED:
        size = _FIXED[code]
        raw = reader.take(size)
        return _typed(code, size, raw, None)
    if code in (0x26, 0x6F, 0x68, 0x6D, 0x6E):  # INTN, DATETIMN, BITN, FLTN, MONEYN
        reader.unpack("<B")
        size = reader.unpack("<B")
        if size == 0:
            return _n_name(code, None), None
        return _typed(code, size, reader.take(size), None)
    if code == 0x28:  # DATEN
        size = reader.unpack("<B")
        return "date", None if size == 0 else _typed(code, size, reader.take(size), None)[1]
    if code in (0x29, 0x2A, 0x2B):  # TIMEN, DATETIME2N, DATETIMEOFFSETN
        scale = reader.unpack("<B")
        size = reader.unpack("<B")
        name = {0x29: "time", 0x2A: "datetime2", 0x2B: "datetimeoffset"}[code]
        if size == 0:
            return name, None
        return name, _scaled_instant(code, scale, reader.take(size))
    if code in (0xE7, 0xA7, 0xEF, 0xAF):  # NVARCHAR, BIGVARCHAR, NCHAR, BIGCHAR
        max_bytes = reader.unpack("<H")
        reader.take(5)  # collation
        name = {0xE7: "nvarchar", 0xA7: "varchar", 0xEF: "nchar", 0xAF: "char"}[code]
        if max_bytes == 0xFFFF:
            name += "(max)"
            data = _read_plp(reader)
        else:
            size = reader.unpack("<H")
            data = None if size == 0xFFFF else reader.take(size)
        if data is None:
            return name, None
        return name, data.decode("utf-16-le" if code in (0xE7, 0xEF) else CODEPAGE)
    if code in (0x63, 0x23):  # NTEXT, TEXT
        reader.unpack("<i")
        reader.take(5)
        size = reader.unpack("<i")
        if size < 0:
            return "ntext" if code == 0x63 else "text", None
        data = reader.take(size)
        return ("ntext", data.decode("utf-16-le")) if code == 0x63 else ("text",
                                                                         data.decode(CODEPAGE))
    raise ValueError("parameter of TDS type %#04x is not supported here" % code)


def _read_plp(reader):
    total = reader.unpack("<Q")
    if total == PLP_NULL:
        return None
    parts = []
    while True:
        n = reader.unpack("<I")
        if n == 0:
            return b"".join(parts)
        parts.append(reader.take(n))


def _n_name(code, size):
    if code == 0x26:
        return _INT_NAMES.get(size, "int")
    if code == 0x6F:
        return "smalldatetime" if size == 4 else "datetime"
    return {0x68: "bit", 0x6D: "float", 0x6E: "money"}[code]


def _typed(code, size, raw, _):
    if code in (0x26, 0x30, 0x34, 0x38, 0x7F):
        if size == 1:
            return "tinyint", raw[0]
        fmt = {2: "<h", 4: "<i", 8: "<q"}[size]
        return _INT_NAMES[size], struct.unpack(fmt, raw)[0]
    if code in (0x6F, 0x3D, 0x3A):
        if size == 8:
            days, ticks = struct.unpack("<iI", raw)
            return "datetime", Instant((days + _EPOCH_1900_DAYS) * 86400 +
                                       fractions.Fraction(ticks, 300), "datetime")
        days, minutes = struct.unpack("<HH", raw)
        return "smalldatetime", Instant((days + _EPOCH_1900_DAYS) * 86400 + minutes * 60,
                                        "smalldatetime")
    if code == 0x28:
        return "date", Instant(int.from_bytes(raw, "little") * 86400, "date")
    raise ValueError("parameter of TDS type %#04x is not supported here" % code)


def _scaled_instant(code, scale, raw):
    tb = _time_bytes(scale)
    units = int.from_bytes(raw[:tb], "little")
    seconds = fractions.Fraction(units, 10**scale)
    if code == 0x29:
        return Instant(seconds, "time")
    days = int.from_bytes(raw[tb:tb + 3], "little")
    # datetimeoffset: the wire holds UTC, the offset is for display.
    return Instant(days * 86400 + seconds, "datetime2" if code == 0x2A else "datetimeoffset")


def column_value(ctype, v):
    """A script value of a column as read_value gives it, for comparing with
    a parameter: encoded in the column's nullable wire form and read back.
    text and ntext values are their script strings."""
    if v is None:
        return None
    if ctype.blob:
        return v
    nullable = ctype.nullable
    ctype.nullable = True
    try:
        data = ctype.type_info() + ctype.value(v)
    finally:
        ctype.nullable = nullable
    return read_value(_Reader(data))[1]


def read_rpc(payload):
    """An RPC request (after ALL_HEADERS): (procedure name or id, [(parameter
    name, SQL type name, value)])."""
    reader = _Reader(payload)
    length = reader.unpack("<H")
    if length == 0xFFFF:
        proc = reader.unpack("<H")
    else:
        proc = reader.take(2 * length).decode("utf-16-le")
    reader.unpack("<H")  # option flags
    params = []
    while not reader.at_end():
        name = reader.take(2 * reader.unpack("<B")).decode("utf-16-le")
        reader.unpack("<B")  # status flags
        sql_type, value = read_value(reader)
        params.append((name, sql_type, value))
    return proc, params
