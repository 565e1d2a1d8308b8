// The random part of a temporary file's name.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/env.h"

namespace platform {

// Sixteen lower-case hexadecimal digits from env's random source, which keep
// a temporary file's name apart from every other's.
Result<std::string> RandomNameDigits(Env* env);

}  // namespace platform
