// The line read that both platforms' password prompts share, apart from the
// console calls that switch the echo off and on.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/env.h"

namespace platform {

// Reads in one byte at a time, so that nothing after the line end is taken
// from it, up to and including the first line feed. Carriage returns are
// dropped wherever they appear; the end of input or a read error ends the
// line. Fails only when not one byte arrives before that. The line is a
// base::SecretBuffer, grown without leaving copies of its bytes behind.
base::Result<std::string> ReadConsoleLine(SequentialFile* in);

}  // namespace platform
