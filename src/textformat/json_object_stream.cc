#include "textformat/json_object_stream.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "textformat/json_reader.h"
#include "textformat/unicode.h"

namespace textformat {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

base::Error Malformed(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::kMalformed);
}

// The high bit of each of the eight bytes of w (in memory order, on a
// little-endian machine) that is a double quote, a backslash or a control
// character: where a string's plain run ends. A byte above a flagged one may
// be flagged wrongly; the lowest flag is always right.
uint64_t StringStops(uint64_t w) {
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t zero_in_quote = (quote - kOnes) & ~quote;
  const uint64_t zero_in_backslash = (backslash - kOnes) & ~backslash;
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  return (zero_in_quote | zero_in_backslash | below_space) & kHighBits;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass over the document; p_ is the next byte to read.
class Scanner {
 public:
  Scanner(std::string_view text, std::span<const std::string_view> keys,
          const JsonEntryFunc& on_entry)
      : p_(text.data()), end_(text.data() + text.size()), keys_(keys), on_entry_(on_entry) {}

  base::Error Run() {
    SkipSpace();
    if (ConsumeLiteral("null")) return ExpectEnd();
    if (!Consume('{')) return Malformed("expected a JSON object");
    SkipSpace();
    if (!Consume('}')) {
      for (;;) {
        if (base::Error err = Member(); !err.ok()) return err;
        SkipSpace();
        if (Consume('}')) break;
        if (!Consume(',')) return Syntax("expected ',' or '}' after a member");
        SkipSpace();
      }
    }
    return ExpectEnd();
  }

 private:
  base::Error Syntax(const char* what) const {
    return Malformed(std::string("invalid JSON: ") + what);
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Consume(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool ConsumeLiteral(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  base::Error ExpectEnd() {
    SkipSpace();
    if (p_ != end_) return Syntax("content after the object");
    return base::Error();
  }

  base::Error Member() {
    std::string_view name;
    if (base::Error err = String(&name_buf_, &name); !err.ok()) return err;
    SkipSpace();
    if (!Consume(':')) return Syntax("expected ':' after a member name");
    SkipSpace();
    const int key = MatchMember(name, keys_);
    if (key < 0) return SkipValue();
    if (ConsumeLiteral("null")) return base::Error();
    if (!Consume('{')) {
      return Malformed("member " + std::string(name) + ": expected an object of strings");
    }
    // The name is copied: the entries reuse its buffer.
    std::string member(name);
    if (base::Error err = Entries(key); !err.ok()) {
      if (err.kind() != base::ErrorKind::kMalformed) return err;
      return Malformed("member " + member + ": " + err.message());
    }
    return base::Error();
  }

  // The entries of an object of strings whose '{' has been read.
  base::Error Entries(int key) {
    SkipSpace();
    if (Consume('}')) return base::Error();
    for (;;) {
      std::string_view name, value;
      if (base::Error err = String(&name_buf_, &name); !err.ok()) return err;
      SkipSpace();
      if (!Consume(':')) return Syntax("expected ':' after an entry name");
      SkipSpace();
      if (p_ < end_ && *p_ == '"') {
        if (base::Error err = String(&value_buf_, &value); !err.ok()) return err;
      } else if (!ConsumeLiteral("null")) {
        return Malformed("entry \"" + std::string(name) + "\": expected a string");
      }
      if (base::Error err = on_entry_(key, name, value); !err.ok()) return err;
      SkipSpace();
      if (Consume('}')) return base::Error();
      if (!Consume(',')) return Syntax("expected ',' or '}' after an entry");
      SkipSpace();
    }
  }

  // Reads the string at p_: a view of the text when it holds no escape, else
  // of *buf holding it unescaped.
  base::Error String(std::string* buf, std::string_view* out) {
    if (!Consume('"')) return Syntax("expected a string");
    const char* start = p_;
    uint64_t high = 0;
    for (;;) {
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        const uint64_t stops = StringStops(w);
        if (stops == 0) {
          high |= w;
          p_ += 8;
          continue;
        }
        if constexpr (std::endian::native == std::endian::little) {
          // Straight to the first stop: most strings here are short.
          const int bytes = std::countr_zero(stops) / 8;
          if (bytes > 0) high |= w & (~uint64_t{0} >> (64 - 8 * bytes));
          p_ += bytes;
        }
        break;
      }
      if (p_ == end_) return Syntax("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') return Escaped(start, buf, out);
      if (c < 0x20) return Syntax("control character in a string");
      high |= c;
      ++p_;
    }
    *out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    if ((high & kHighBits) != 0 && !IsValidUtf8(*out)) return Syntax("string is not UTF-8");
    return base::Error();
  }

  // The rest of a string from start, whose first escape is at p_.
  base::Error Escaped(const char* start, std::string* buf, std::string_view* out) {
    buf->assign(start, static_cast<size_t>(p_ - start));
    for (;;) {
      if (p_ == end_) return Syntax("unterminated string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return Syntax("control character in a string");
      if (c != '\\') {
        buf->push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) return Syntax("unterminated string");
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          buf->push_back(e);
          break;
        case 'b':
          buf->push_back('\b');
          break;
        case 'f':
          buf->push_back('\f');
          break;
        case 'n':
          buf->push_back('\n');
          break;
        case 'r':
          buf->push_back('\r');
          break;
        case 't':
          buf->push_back('\t');
          break;
        case 'u':
          if (base::Error err = UnicodeEscape(buf); !err.ok()) return err;
          break;
        default:
          return Syntax("invalid escape in a string");
      }
    }
    ++p_;
    *out = *buf;
    if (!IsValidUtf8(*out)) return Syntax("string is not UTF-8");
    return base::Error();
  }

  // The four hexadecimal digits at p_ as a number, or -1.
  int32_t Hex4() {
    if (end_ - p_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // A \u escape whose "\u" has been read; a surrogate must come in a pair.
  base::Error UnicodeEscape(std::string* buf) {
    int32_t u = Hex4();
    if (u < 0) return Syntax("invalid \\u escape");
    if (u >= 0xDC00 && u <= 0xDFFF) return Syntax("lone surrogate in a \\u escape");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
        return Syntax("lone surrogate in a \\u escape");
      }
      p_ += 2;
      const int32_t low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF) return Syntax("lone surrogate in a \\u escape");
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendRune(buf, static_cast<char32_t>(u));
    return base::Error();
  }

  // Passes over one value of a member nobody reads: a string, an object or
  // array (by matching brackets outside strings), or a literal or number (up
  // to the next delimiter). Its content is not checked.
  base::Error SkipValue() {
    int depth = 0;
    do {
      if (p_ == end_) return Syntax("unexpected end of the text");
      const char c = *p_;
      if (c == '"') {
        if (base::Error err = SkipString(); !err.ok()) return err;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++p_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return Syntax("expected a value");
        --depth;
        ++p_;
      } else if (depth > 0) {
        ++p_;
      } else {
        const char* start = p_;
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' &&
               *p_ != '\r' && *p_ != '\t') {
          ++p_;
        }
        if (p_ == start) return Syntax("expected a value");
      }
    } while (depth > 0);
    return base::Error();
  }

  base::Error SkipString() {
    ++p_;
    while (p_ < end_ && *p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
    if (p_ >= end_) return Syntax("unterminated string");
    ++p_;
    return base::Error();
  }

  const char* p_;
  const char* const end_;
  std::span<const std::string_view> keys_;
  const JsonEntryFunc& on_entry_;
  std::string name_buf_;
  std::string value_buf_;
};

}  // namespace

base::Error StreamJsonStringObjects(std::string_view text, std::span<const std::string_view> keys,
                                    const JsonEntryFunc& on_entry) {
  if (text.starts_with(kByteOrderMark)) {
    return Malformed("invalid JSON: the text begins with a byte-order mark");
  }
  return Scanner(text, keys, on_entry).Run();
}

}  // namespace textformat
