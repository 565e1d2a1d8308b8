/* A small iconv for the Windows build of FreeTDS, over Windows' own
 * code-page conversion (MultiByteToWideChar / WideCharToMultiByte).
 *
 * POSIX semantics: iconv_open fails with EINVAL for a charset it does not
 * know; iconv converts whole characters only and fails with E2BIG when the
 * next character does not fit the output, EINVAL when the input ends inside
 * a character, EILSEQ for a byte sequence that is invalid in the source
 * charset or a character the target charset cannot represent. On failure the
 * buffers point just after the last character converted. No character is
 * ever replaced, so the return value on success is always 0.
 *
 * Charsets: UTF-8, ISO-8859-1, US-ASCII, UCS-2LE/BE, UTF-16LE/BE,
 * UCS-4 (big-endian) and UCS-4LE/BE, GB18030, and the Windows code pages
 * named CPnnn or WINDOWS-nnn (1250-1258, 874, 932, 936, 949, 950, 437, 850,
 * ...), with the aliases FreeTDS tries for them. Names are matched without
 * regard to letter case. */
#ifndef KEL_WINDOWS_ICONV_H_
#define KEL_WINDOWS_ICONV_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* iconv_t;

iconv_t iconv_open(const char* tocode, const char* fromcode);
size_t iconv(iconv_t cd, char** inbuf, size_t* inbytesleft, char** outbuf, size_t* outbytesleft);
int iconv_close(iconv_t cd);

#ifdef __cplusplus
}
#endif

#endif /* KEL_WINDOWS_ICONV_H_ */
