/* Checks the Windows iconv against known texts in the code pages SQL Server
 * collations use, and its POSIX error behaviour. Prints each failure and
 * exits 1 if there was one. */
#include "iconv.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* Runs table-driven checks against iconv and counts mismatches in this variable, which Fail alone
   increments and main turns into the exit code. main sends each kTexts row through CheckConversion
   in both directions and each kFailures row through CheckFailure. It then checks four-byte GB18030
   sequences if the system has that code page, names that must be refused, and the reset call. A
   failed check does not stop the run, so one run reports all mismatches it finds. */
static int failures = 0;

/* The explicit lengths are for texts that contain NUL bytes, where strlen would stop early:
   "A\0\xe9\0" is four bytes of UCS-2LE. A row must convert back to the same bytes, and each side
   must fit the 64-byte buffer of CheckConversion. */
struct conversion {
  const char* to;
  const char* from;
  const char* in;
  size_t in_len; /* 0: strlen(in) */
  const char* out;
  size_t out_len; /* 0: strlen(out) */
};

/* "Known text" rows: the bytes of a text in a charset and the same text in
 * the other. Every row is also checked the other way round. */
static const struct conversion kTexts[] = {
    {"UTF-8", "CP1252", "caf\xe9 \x80 \x9f", 0, "caf\xc3\xa9 \xe2\x82\xac \xc5\xb8", 0},
    {"UTF-8", "CP1250", "\x8a\x9a\xe8\xf8", 0, "\xc5\xa0\xc5\xa1\xc4\x8d\xc5\x99", 0},
    {"UTF-8", "CP1251", "\xcf\xf0\xe8\xe2\xe5\xf2", 0,
     "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", 0},
    {"UTF-8", "CP932", "\x93\xfa\x96\x7b\x8c\xea A", 0, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e A",
     0},
    {"UTF-8", "CP936", "\xd6\xd0\xce\xc4", 0, "\xe4\xb8\xad\xe6\x96\x87", 0},
    {"UTF-8", "GB18030", "\xd6\xd0\xce\xc4", 0, "\xe4\xb8\xad\xe6\x96\x87", 0},
    {"UTF-8", "CP949", "\xc7\xd1\xb1\xb9\xbe\xee", 0, "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", 0},
    {"UTF-8", "CP950", "\xa4\xa4\xa4\xe5", 0, "\xe4\xb8\xad\xe6\x96\x87", 0},
    {"UTF-8", "CP874", "\xca\xc7\xd1\xca\xb4\xd5", 0,
     "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5", 0},
    {"UTF-8", "ISO-8859-1", "\xe9\x80\xff", 0, "\xc3\xa9\xc2\x80\xc3\xbf", 0},
    {"UTF-8", "UCS-2LE", "A\0\xe9\0", 4, "A\xc3\xa9", 0},
    {"UTF-8", "UCS-2BE", "\0A\0\xe9", 4, "A\xc3\xa9", 0},
    {"UTF-8", "UTF-16LE", "=\xd8\0\xde", 4, "\xf0\x9f\x98\x80", 0},
    {"UCS-4", "UTF-8", "\xf0\x9f\x98\x80", 0, "\0\x01\xf6\x00", 4},
    {"UCS-4LE", "UTF-8", "A", 0, "A\0\0\0", 4},
    {"windows-1251", "utf8", "\xd0\x9f", 0, "\xcf", 0},
};

/* A conversion that must stop with a given errno at a given place. out_room is the output size
   iconv is told about and must not exceed the 64-byte buffer in CheckFailure. */
struct failure {
  const char* to;
  const char* from;
  const char* in;
  size_t in_len; /* 0: strlen(in) */
  size_t out_room;
  int error;
  size_t consumed; /* input bytes converted before the failure */
};

/* These rows run in one direction only. In the second, "a" takes one of the two output bytes and
   U+00E9 needs two in UTF-8, so iconv stops with E2BIG after one input byte. In the UTF-16LE and
   UCS-2LE rows, "=" is the byte 0x3D, so "=\xd8" reads as the high surrogate 0xD83D. */
static const struct failure kFailures[] = {
    /* The next character does not fit: nothing of it is written. */
    {"CP1252", "UTF-8", "a\xc3\xa9", 0, 1, E2BIG, 1},
    {"UTF-8", "CP1252", "a\xe9", 0, 2, E2BIG, 1},
    /* The input ends inside a character. */
    {"UTF-8", "CP932", "A\x93", 0, 16, EINVAL, 1},
    {"UTF-8", "CP950", "\xa4", 0, 16, EINVAL, 0},
    {"CP1252", "UTF-8", "x\xe2\x82", 0, 16, EINVAL, 1},
    {"UTF-8", "UTF-16LE", "=\xd8", 2, 16, EINVAL, 0},
    {"UTF-8", "UCS-2LE", "A", 1, 16, EINVAL, 0},
    /* Invalid input. */
    {"CP1252", "UTF-8", "ok\xff", 0, 16, EILSEQ, 2},
    {"CP1252", "UTF-8", "\xc0\x80", 0, 16, EILSEQ, 0},
    {"CP1252", "UTF-8", "\xed\xa0\x80", 0, 16, EILSEQ, 0},
    {"CP1252", "UTF-8", "\xf4\x90\x80\x80", 0, 16, EILSEQ, 0},
    {"UTF-8", "UCS-2LE", "=\xd8\0\xde", 4, 16, EILSEQ, 0},
    {"UTF-8", "UTF-16LE", "\0\xde", 2, 16, EILSEQ, 0},
    {"UTF-8", "US-ASCII", "a\x80", 0, 16, EILSEQ, 1},
    {"UTF-8", "CP932", "\x81\x20", 0, 16, EILSEQ, 0},
    /* A character the target cannot represent (no best-fit substitution). */
    {"CP1252", "UTF-8", "ab\xe6\x97\xa5", 0, 16, EILSEQ, 2},
    {"ISO-8859-1", "UTF-8", "\xe2\x82\xac", 0, 16, EILSEQ, 0},
    {"CP1252", "UTF-8", "\xc4\x81", 0, 16, EILSEQ, 0},
    {"UCS-2LE", "UTF-8", "\xf0\x9f\x98\x80", 0, 16, EILSEQ, 0},
};

/* Records a failure and returns, leaving it to the caller to go on or to clean up. The names are
   printed target first, in the argument order of iconv_open. */
static void Fail(const char* what, const char* to, const char* from, const char* detail) {
  fprintf(stderr, "FAIL %s %s <- %s: %s\n", what, to, from, detail);
  ++failures;
}

/* Takes lengths as they are, without the "0 means strlen" rule of the tables; main resolves that
   before calling. */
static void CheckConversion(const char* to, const char* from, const char* in, size_t in_len,
                            const char* want, size_t want_len) {
  char out[64];
  /* The cast only satisfies the char** parameter; iconv reads the input and does not write to it. */
  char* in_ptr = (char*)in;
  char* out_ptr = out;
  size_t in_left = in_len;
  size_t out_left = sizeof out;
  iconv_t cd = iconv_open(to, from);
  if (cd == (iconv_t)-1) {
    Fail("open", to, from, strerror(errno));
    /* No handle exists here, so there is nothing to close. */
    return;
  }
  /* Success needs a return of 0, all input consumed and the exact output length; the bytes are
     compared only once the lengths agree. */
  if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) != 0) {
    Fail("convert", to, from, strerror(errno));
  } else if (in_left != 0 || sizeof out - out_left != want_len || memcmp(out, want, want_len)) {
    Fail("convert", to, from, "wrong bytes");
  }
  iconv_close(cd);
}

static void CheckFailure(const struct failure* f) {
  char out[64];
  size_t in_len = f->in_len ? f->in_len : strlen(f->in);
  char* in_ptr = (char*)f->in;
  char* out_ptr = out;
  size_t in_left = in_len;
  /* iconv sees only this much room, although the buffer behind it is larger, which is how the
     E2BIG rows are provoked. */
  size_t out_left = f->out_room;
  size_t result;
  iconv_t cd = iconv_open(f->to, f->from);
  if (cd == (iconv_t)-1) {
    Fail("open", f->to, f->from, strerror(errno));
    return;
  }
  /* Cleared so that a value left by an earlier call cannot pass for the expected error. */
  errno = 0;
  result = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  if (result != (size_t)-1 || errno != f->error) {
    char detail[96];
    snprintf(detail, sizeof detail, "input %s: errno %d, want %d", f->in, errno, f->error);
    Fail("error", f->to, f->from, detail);
  } else if (in_len - in_left != f->consumed || in_ptr != f->in + f->consumed ||
             (size_t)(out_ptr - out) != f->out_room - out_left) {
    /* Reached when the error was right but the positions were not: the input count and pointer
       must both show the expected bytes consumed, and the output pointer must have moved by as
       much as the room shrank. */
    Fail("error", f->to, f->from, "buffers not left after the last whole character");
  }
  iconv_close(cd);
}

int main(void) {
  size_t i;
  for (i = 0; i < sizeof kTexts / sizeof kTexts[0]; ++i) {
    const struct conversion* t = &kTexts[i];
    size_t in_len = t->in_len ? t->in_len : strlen(t->in);
    size_t out_len = t->out_len ? t->out_len : strlen(t->out);
    CheckConversion(t->to, t->from, t->in, in_len, t->out, out_len);
    /* The same row with the roles swapped: the expected output becomes the input and must give
       back the original bytes. */
    CheckConversion(t->from, t->to, t->out, out_len, t->in, in_len);
  }
  for (i = 0; i < sizeof kFailures / sizeof kFailures[0]; ++i) CheckFailure(&kFailures[i]);
  /* GB18030's four-byte sequences need Windows' code page 54936, which Wine
   * lacks (GBK stands in for it there). */
  if (IsValidCodePage(54936)) {
    /* The digit 0x30 as second byte announces four bytes but only three are given, so iconv must
       report EINVAL and consume nothing. */
    static const struct failure kIncomplete = {"UTF-8", "GB18030", "\x81\x30\x81", 0, 16,
                                               EINVAL,  0};
    CheckConversion("UTF-8", "GB18030", "\x81\x30\x81\x30", 4, "\xc2\x80", 2);
    /* U+1F600 lies beyond U+FFFF, so this also covers the surrogate pair that Encode hands to
       Windows. */
    CheckConversion("GB18030", "UTF-8", "\xf0\x9f\x98\x80", 4, "\x94\x39\xfc\x36", 4);
    CheckFailure(&kIncomplete);
  } else {
    printf("iconv_test: no code page 54936 (Wine): GB18030 four-byte sequences not checked\n");
  }

  /* Unknown names fail with EINVAL; a reset (no input) succeeds. */
  {
    /* Each name is refused for its own reason: CP65001 is a valid number that LookUp excludes,
       "UTF-7" has no table row, and "CP" and "CP12" have fewer than three digits. */
    static const char* const kUnknown[] = {"KOI9", "CP65001", "UTF-7", "CP", "CP12", ""};
    iconv_t cd;
    size_t zero = 0;
    for (i = 0; i < sizeof kUnknown / sizeof kUnknown[0]; ++i) {
      errno = 0;
      if (iconv_open("UTF-8", kUnknown[i]) != (iconv_t)-1 || errno != EINVAL) {
        Fail("open", "UTF-8", kUnknown[i], "an unknown charset was accepted");
      }
    }
    cd = iconv_open("UTF-8", "CP1252");
    /* With a NULL inbuf, iconv returns before it reads the input count, so that pointer may be
       NULL as well. The first test keeps a failed open from being passed on. */
    if (cd == (iconv_t)-1 || iconv(cd, NULL, NULL, NULL, &zero) != 0) {
      Fail("reset", "UTF-8", "CP1252", "failed");
    }
    /* The handle is closed even if the reset failed, but not if the open did. */
    if (cd != (iconv_t)-1) iconv_close(cd);
  }

  if (failures == 0) printf("iconv_test: all passed\n");
  return failures == 0 ? 0 : 1;
}
