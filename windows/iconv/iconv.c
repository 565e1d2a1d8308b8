/* iconv over Windows' code-page conversion; see iconv.h for the contract.
 *
 * Every conversion goes one character at a time through a Unicode code
 * point: the source charset decodes one whole character, the target charset
 * encodes it. Legacy code pages go through Windows; the Unicode forms,
 * ISO-8859-1 and ASCII are done here, so that they never depend on the
 * system's tables. */
#include "iconv.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Converts text between charsets behind the three-call iconv interface. iconv_open resolves both
   names through LookUp, first against the alias table and then as a numbered code page, and stores
   the two results in a heap-allocated converter. iconv then loops: Decode turns the next bytes
   into a code point and a byte count, Encode turns the code point into bytes in a local buffer,
   and only then are the output and the caller's pointers and counts updated. The converter is not
   changed after opening, so nothing carries over between iconv calls and a cut-off character must
   be passed again whole. iconv_close frees the converter. */
enum kind {
  kUtf8,
  kLatin1,
  kAscii,
  kUcs2Le,
  kUcs2Be,
  kUtf16Le,
  kUtf16Be,
  kUcs4Le,
  kUcs4Be,
  kCodePage,
};

struct charset {
  enum kind kind;
  UINT code_page; /* kCodePage only */
};

/* Both charsets are held by value, so a handle is one allocation and a single free releases it. */
struct converter {
  struct charset from;
  struct charset to;
};

/* The result of decoding one character. */
enum step { kOk, kIncomplete, kInvalid };

/* Must stay equal to the number in the GB18030 row of kAliases: LookUp, CodePageCharLength and
   Encode compare against it to choose their special handling. */
static const UINT kGb18030 = 54936;

/* One accepted spelling of a charset. code_page is 0 in rows whose kind is not kCodePage, and
   LookUp does not check it with Windows for those. */
struct alias {
  const char* name;
  enum kind kind;
  UINT code_page;
};

/* The names FreeTDS asks for (canonical first, then the aliases it tries). */
static const struct alias kAliases[] = {
    {"UTF-8", kUtf8, 0},
    {"UTF8", kUtf8, 0},
    {"ISO-8859-1", kLatin1, 0},
    {"ISO_8859-1", kLatin1, 0},
    {"ISO8859-1", kLatin1, 0},
    {"ISO88591", kLatin1, 0},
    {"ISO_8859-1:1987", kLatin1, 0},
    {"ISO-IR-100", kLatin1, 0},
    {"LATIN1", kLatin1, 0},
    {"L1", kLatin1, 0},
    {"CP819", kLatin1, 0},
    {"IBM819", kLatin1, 0},
    {"CSISOLATIN1", kLatin1, 0},
    {"ISO81", kLatin1, 0},
    {"US-ASCII", kAscii, 0},
    {"ASCII", kAscii, 0},
    {"ANSI_X3.4-1968", kAscii, 0},
    {"ANSI_X3.4-1986", kAscii, 0},
    {"ISO646-US", kAscii, 0},
    {"646", kAscii, 0},
    {"UCS-2LE", kUcs2Le, 0},
    {"UNICODELITTLE", kUcs2Le, 0},
    {"UCS-2BE", kUcs2Be, 0},
    {"UNICODEBIG", kUcs2Be, 0},
    {"UNICODE-1-1", kUcs2Be, 0},
    {"CSUNICODE11", kUcs2Be, 0},
    {"UTF-16LE", kUtf16Le, 0},
    {"UTF-16BE", kUtf16Be, 0},
    {"UCS-4", kUcs4Be, 0},
    {"UCS-4BE", kUcs4Be, 0},
    {"UCS-4LE", kUcs4Le, 0},
    {"GB18030", kCodePage, 54936},
    {"GBK", kCodePage, 936},
    {"CP936", kCodePage, 936},
    {"MS936", kCodePage, 936},
    {"WINDOWS-936", kCodePage, 936},
    {"MS932", kCodePage, 932},
    {"WINDOWS-31J", kCodePage, 932},
    {"BIG5", kCodePage, 950},
    {"BIG-5", kCodePage, 950},
    {"CN-BIG5", kCodePage, 950},
    {"CSBIG5", kCodePage, 950},
    {"UHC", kCodePage, 949},
    {"MS-EE", kCodePage, 1250},
    {"MS-CYRL", kCodePage, 1251},
    {"MS-ANSI", kCodePage, 1252},
    {"MS-GREEK", kCodePage, 1253},
    {"MS-TURK", kCodePage, 1254},
    {"MS-HEBR", kCodePage, 1255},
    {"MS-ARAB", kCodePage, 1256},
    {"WINBALTRIM", kCodePage, 1257},
};

/* Folds only a to z, so the result does not depend on the locale. */
static int EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char ca = (*a >= 'a' && *a <= 'z') ? (char)(*a - 'a' + 'A') : *a;
    char cb = (*b >= 'a' && *b <= 'z') ? (char)(*b - 'a' + 'A') : *b;
    if (ca != cb) return 0;
  }
  /* The loop stops at the end of the shorter name, so this is true only if both ended together:
     "CP93" against "CP936" compares '\0' with '6' and fails. */
  return *a == *b;
}

/* Reads the number after prefix ("CP1252", "WINDOWS-1252"); 0 if name is not
 * prefix followed by 3 to 5 digits. */
static UINT NumberAfter(const char* name, const char* prefix) {
  size_t n = strlen(prefix);
  size_t digits = 0;
  UINT value = 0;
  size_t i;
  /* A name shorter than the prefix fails here, because its terminating NUL differs from the prefix
     character; nothing past the end is read. */
  for (i = 0; i < n; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != prefix[i]) return 0;
  }
  for (; name[n + digits] >= '0' && name[n + digits] <= '9'; ++digits) {
    value = value * 10 + (UINT)(name[n + digits] - '0');
  }
  /* Checked after the loop, so a long run of digits may wrap value, which is harmless as the digit
     count rejects it. "CP1252" gives 1252; "CP12" has too few digits and "CP1252X" has a trailing
     character, so both give 0. */
  if (name[n + digits] != '\0' || digits < 3 || digits > 5) return 0;
  return value;
}

/* Returns nonzero and fills out if the charset is usable. out may also have been written when the
   result is 0, so callers must not use it then. */
static int LookUp(const char* name, struct charset* out) {
  size_t i;
  UINT cp;
  for (i = 0; i < sizeof kAliases / sizeof kAliases[0]; ++i) {
    if (EqualsIgnoringCase(name, kAliases[i].name)) {
      out->kind = kAliases[i].kind;
      out->code_page = kAliases[i].code_page;
      /* Wine has no GB18030 tables; GBK, its two-byte part, covers the
       * text of Chinese collations there. */
      if (out->code_page == kGb18030 && !IsValidCodePage(kGb18030)) out->code_page = 936;
      /* A name found in the table is decided here and never reaches the numeric parsing below. The
         kinds converted in this file need no system support; a code page must be installed. */
      return out->kind != kCodePage || IsValidCodePage(out->code_page);
    }
  }
  /* Names such as CP819 do not get this far, since the table has already mapped them to a built-in
     kind. */
  cp = NumberAfter(name, "CP");
  if (cp == 0) cp = NumberAfter(name, "WINDOWS-");
  /* The Unicode code pages have their own names above; UTF-7 (65000) is
   * stateful and not offered. */
  if (cp == 0 || cp == CP_UTF7 || cp == CP_UTF8 || cp == 1200 || cp == 1201 || cp == 12000 ||
      cp == 12001) {
    return 0;
  }
  out->kind = kCodePage;
  out->code_page = cp;
  return IsValidCodePage(cp);
}

iconv_t iconv_open(const char* tocode, const char* fromcode) {
  struct converter* cd;
  struct charset from;
  struct charset to;
  /* Both names are resolved before anything is allocated, so a failed lookup leaves nothing to
     free. */
  if (tocode == NULL || fromcode == NULL || !LookUp(tocode, &to) || !LookUp(fromcode, &from)) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  cd = (struct converter*)malloc(sizeof *cd);
  if (cd == NULL) {
    errno = ENOMEM;
    return (iconv_t)-1;
  }
  cd->from = from;
  cd->to = to;
  return cd;
}

int iconv_close(iconv_t cd) {
  if (cd == NULL || cd == (iconv_t)-1) {
    errno = EBADF;
    return -1;
  }
  free(cd);
  return 0;
}

/* Reads two bytes, which the caller must have checked are there. 3D D8 gives 0xD83D in
   little-endian order and 0x3DD8 in big-endian order. */
static uint32_t Get16(const unsigned char* p, int big_endian) {
  return big_endian ? (uint32_t)(p[0] << 8 | p[1]) : (uint32_t)(p[1] << 8 | p[0]);
}

/* Needs at least one byte of input. cp and used are set only when the result is kOk. */
static enum step DecodeUtf8(const unsigned char* in, size_t left, uint32_t* cp, size_t* used) {
  unsigned char b = in[0];
  /* The second byte's range rules out overlong forms, surrogates and values
   * past U+10FFFF, so an incomplete sequence is always a valid prefix. */
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  size_t len;
  uint32_t value;
  size_t i;
  if (b < 0x80) {
    *cp = b;
    *used = 1;
    return kOk;
  }
  /* C0 and C1 are left out because they could only start overlong forms of values below 0x80. */
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, value = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, value = b & 0x0Fu;
    /* E0 A0 80 is U+0800, the first value that needs three bytes; a smaller second byte would be
       overlong. */
    if (b == 0xE0) second_min = 0xA0;
    /* ED 9F BF is U+D7FF; ED A0 would begin the surrogates. */
    if (b == 0xED) second_max = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, value = b & 0x07u;
    /* F0 90 80 80 is U+10000, the first value that needs four bytes, and F4 8F BF BF is U+10FFFF,
       the last code point. */
    if (b == 0xF0) second_min = 0x90;
    if (b == 0xF4) second_max = 0x8F;
  } else {
    return kInvalid;
  }
  for (i = 1; i < len; ++i) {
    /* The bounds test comes before each read, and the bytes that are present are checked first. So
       E2 82 is incomplete, while E2 41 is invalid although its third byte is missing too. */
    if (i >= left) return kIncomplete;
    if (i == 1 ? (in[i] < second_min || in[i] > second_max) : (in[i] & 0xC0) != 0x80) {
      return kInvalid;
    }
    /* Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 gives 0xE9. */
    value = value << 6 | (in[i] & 0x3Fu);
  }
  *cp = value;
  *used = len;
  return kOk;
}

/* Serves UCS-2 and UTF-16 alike. With pairs 0, a surrogate is invalid, since UCS-2 has no
   characters beyond U+FFFF. */
static enum step DecodeUtf16(const unsigned char* in, size_t left, int big_endian, int pairs,
                             uint32_t* cp, size_t* used) {
  uint32_t unit;
  uint32_t low;
  if (left < 2) return kIncomplete;
  unit = Get16(in, big_endian);
  if (unit < 0xD800 || unit > 0xDFFF) {
    *cp = unit;
    *used = 2;
    return kOk;
  }
  /* A low surrogate cannot start a character, so it is invalid at once; only a high one is worth
     waiting for more input. */
  if (!pairs || unit > 0xDBFF) return kInvalid;
  if (left < 4) return kIncomplete;
  /* For the little-endian bytes 3D D8 00 DE, unit is 0xD83D and low is 0xDE00, which gives 0x10000
     + (0x3D << 10) + 0x200 = 0x1F600. */
  low = Get16(in + 2, big_endian);
  if (low < 0xDC00 || low > 0xDFFF) return kInvalid;
  *cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  *used = 4;
  return kOk;
}

/* How many bytes the character starting at in takes in a multi-byte code
 * page; 0 when more input is needed to tell. */
static size_t CodePageCharLength(UINT code_page, const unsigned char* in, size_t left) {
  if (in[0] < 0x80) return 1;
  if (code_page == kGb18030) {
    if (in[0] == 0x80 || in[0] == 0xFF) return 1; /* invalid, reported by Windows */
    if (left < 2) return 0;
    /* In GB18030 a second byte from 0x30 to 0x39 marks a four-byte sequence: 81 30 81 30 takes
       four bytes, D6 D0 takes two. */
    return (in[1] >= 0x30 && in[1] <= 0x39) ? 4 : 2;
  }
  /* A lead byte counts as 2 even if it is the last byte of input; DecodeCodePage compares the
     length with what is left. */
  return IsDBCSLeadByteEx(code_page, in[0]) ? 2 : 1;
}

static enum step DecodeCodePage(UINT code_page, const unsigned char* in, size_t left, uint32_t* cp,
                                size_t* used) {
  WCHAR wide[2];
  size_t len;
  int n;
  /* Bytes below 0x80 stand for themselves without asking Windows. Encode applies the same rule, so
     both directions agree on ASCII. */
  if (in[0] < 0x80) {
    *cp = in[0];
    *used = 1;
    return kOk;
  }
  len = CodePageCharLength(code_page, in, left);
  if (len == 0 || len > left) return kIncomplete;
  /* Exactly one character is passed, so two UTF-16 units are room enough. The flag makes Windows
     fail on invalid bytes instead of substituting a character. */
  n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, (LPCCH)in, (int)len, wide, 2);
  /* One unit must be a character by itself, and two must form a surrogate pair. Two separate
     characters from a single sequence are rejected, as they cannot be returned as one code point. */
  if (n == 1 && (wide[0] < 0xD800 || wide[0] > 0xDFFF)) {
    *cp = wide[0];
  } else if (n == 2 && wide[0] >= 0xD800 && wide[0] <= 0xDBFF && wide[1] >= 0xDC00 &&
             wide[1] <= 0xDFFF) {
    *cp = 0x10000 + (((uint32_t)wide[0] - 0xD800) << 10) + ((uint32_t)wide[1] - 0xDC00);
  } else {
    return kInvalid;
  }
  *used = len;
  return kOk;
}

/* Callers pass at least one byte. A kOk result is a code point up to 0x10FFFF that is not a
   surrogate, and Encode relies on this instead of checking again. */
static enum step Decode(const struct charset* cs, const unsigned char* in, size_t left,
                        uint32_t* cp, size_t* used) {
  switch (cs->kind) {
    case kUtf8:
      return DecodeUtf8(in, left, cp, used);
    case kLatin1:
      *cp = in[0];
      *used = 1;
      return kOk;
    case kAscii:
      if (in[0] >= 0x80) return kInvalid;
      *cp = in[0];
      *used = 1;
      return kOk;
    case kUcs2Le:
    case kUcs2Be:
      return DecodeUtf16(in, left, cs->kind == kUcs2Be, 0, cp, used);
    case kUtf16Le:
    case kUtf16Be:
      return DecodeUtf16(in, left, cs->kind == kUtf16Be, 1, cp, used);
    case kUcs4Le:
    case kUcs4Be: {
      uint32_t value;
      if (left < 4) return kIncomplete;
      /* The casts come before the shifts because an unsigned char promotes to int, where a byte of
         0x80 or more shifted by 24 would not fit. */
      value = cs->kind == kUcs4Be
                  ? ((uint32_t)in[0] << 24 | (uint32_t)in[1] << 16 | (uint32_t)in[2] << 8 | in[3])
                  : ((uint32_t)in[3] << 24 | (uint32_t)in[2] << 16 | (uint32_t)in[1] << 8 | in[0]);
      if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kInvalid;
      *cp = value;
      *used = 4;
      return kOk;
    }
    case kCodePage:
      return DecodeCodePage(cs->code_page, in, left, cp, used);
  }
  return kInvalid;
}

static void Put16(unsigned char* p, uint32_t unit, int big_endian) {
  p[big_endian ? 0 : 1] = (unsigned char)(unit >> 8);
  p[big_endian ? 1 : 0] = (unsigned char)(unit & 0xFF);
}

/* Writes cp in the target charset into out (at least 8 bytes); returns the
 * length, or 0 when the charset cannot represent it. */
static size_t Encode(const struct charset* cs, uint32_t cp, unsigned char* out) {
  switch (cs->kind) {
    case kUtf8:
      /* The limits pick the shortest form, the only one UTF-8 allows. U+20AC falls below 0x10000
         and becomes E2 82 AC. */
      if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
      }
      if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | cp >> 6);
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
      }
      if (cp < 0x10000) {
        out[0] = (unsigned char)(0xE0 | cp >> 12);
        out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
      }
      out[0] = (unsigned char)(0xF0 | cp >> 18);
      out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
      out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      out[3] = (unsigned char)(0x80 | (cp & 0x3F));
      return 4;
    case kLatin1:
    case kAscii:
      if (cp >= (cs->kind == kLatin1 ? 0x100u : 0x80u)) return 0;
      out[0] = (unsigned char)cp;
      return 1;
    case kUcs2Le:
    case kUcs2Be:
      if (cp > 0xFFFF) return 0;
      Put16(out, cp, cs->kind == kUcs2Be);
      return 2;
    case kUtf16Le:
    case kUtf16Be:
      if (cp < 0x10000) {
        Put16(out, cp, cs->kind == kUtf16Be);
        return 2;
      }
      /* Inverse of the arithmetic in DecodeUtf16: U+1F600 less 0x10000 is 0xF600, whose upper bits
         0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00. */
      Put16(out, 0xD800 + ((cp - 0x10000) >> 10), cs->kind == kUtf16Be);
      Put16(out + 2, 0xDC00 + ((cp - 0x10000) & 0x3FF), cs->kind == kUtf16Be);
      return 4;
    case kUcs4Le:
    case kUcs4Be: {
      int i;
      for (i = 0; i < 4; ++i) {
        /* i counts from the least significant byte, so big-endian order stores it from the end:
           U+1F600 becomes 00 01 F6 00. */
        out[cs->kind == kUcs4Be ? 3 - i : i] = (unsigned char)(cp >> (8 * i));
      }
      return 4;
    }
    case kCodePage: {
      WCHAR wide[2];
      int wide_len = 1;
      /* Stays FALSE for GB18030, whose call passes no pointer to it, so the test at the end serves
         both calls. */
      BOOL used_default = FALSE;
      int n;
      if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
      }
      if (cp < 0x10000) {
        wide[0] = (WCHAR)cp;
      } else {
        wide[0] = (WCHAR)(0xD800 + ((cp - 0x10000) >> 10));
        wide[1] = (WCHAR)(0xDC00 + ((cp - 0x10000) & 0x3FF));
        wide_len = 2;
      }
      /* GB18030 represents all of Unicode; Windows refuses the
       * substitution flags for it. */
      if (cs->code_page == kGb18030) {
        n = WideCharToMultiByte(cs->code_page, 0, wide, wide_len, (LPSTR)out, 8, NULL, NULL);
      } else {
        /* Without the flag Windows could swap in a lookalike, such as a plain "a" for U+0101 in
           code page 1252. used_default reports the replacement character, which is turned into a
           failure below. */
        n = WideCharToMultiByte(cs->code_page, WC_NO_BEST_FIT_CHARS, wide, wide_len, (LPSTR)out, 8,
                                NULL, &used_default);
      }
      return (n <= 0 || used_default) ? 0 : (size_t)n;
    }
  }
  return 0;
}

size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft) {
  const struct converter* conv = (const struct converter*)cd;
  const unsigned char* in;
  size_t in_left;
  if (conv == NULL || cd == (iconv_t)-1) {
    errno = EBADF;
    return (size_t)-1;
  }
  /* No charset here keeps a shift state: a reset has nothing to do. */
  if (inbuf == NULL || *inbuf == NULL) return 0;
  in = (const unsigned char*)*inbuf;
  in_left = *inbytesleft;
  while (in_left > 0) {
    uint32_t cp = 0;
    size_t used = 0;
    unsigned char encoded[8];
    size_t len;
    enum step step = Decode(&conv->from, in, in_left, &cp, &used);
    /* The caller's pointers still mark the start of this character, because they move only after a
       character has been written. */
    if (step != kOk) {
      errno = step == kIncomplete ? EINVAL : EILSEQ;
      return (size_t)-1;
    }
    /* Encoding into a local buffer gives the length before any output is touched, so a character
       is written whole or not at all. An unrepresentable character is also reported ahead of a
       full output buffer. */
    len = Encode(&conv->to, cp, encoded);
    if (len == 0) {
      errno = EILSEQ;
      return (size_t)-1;
    }
    /* A missing output buffer counts as one without room. */
    if (outbuf == NULL || *outbuf == NULL || len > *outbytesleft) {
      errno = E2BIG;
      return (size_t)-1;
    }
    memcpy(*outbuf, encoded, len);
    *outbuf += len;
    *outbytesleft -= len;
    in += used;
    /* The local and the caller's positions advance together for each character, so an error in a
       later round returns with all four values consistent. */
    in_left -= used;
    *inbuf = (char*)in;
    *inbytesleft = in_left;
  }
  return 0;
}
