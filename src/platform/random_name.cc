/*
 * Draws eight random bytes and writes each as two hex digits, high half first (0x3f becomes "3f"),
 * or returns the source's error.
 */
#include "platform/random_name.h"

#include <cstdint>
#include <utility>

namespace platform {

Result<std::string> RandomNameDigits(Env* env) {
  uint8_t bytes[8];
  if (Error err = env->RandomBytes(bytes, sizeof bytes); !err.ok()) return {{}, err};
  std::string digits;
  for (uint8_t b : bytes) {
    digits += "0123456789abcdef"[b >> 4];
    digits += "0123456789abcdef"[b & 15];
  }
  return {std::move(digits), Error()};
}

}  // namespace platform
