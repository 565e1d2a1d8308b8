/*
 * The default registration: it ignores the pending bytes and holds nothing off.
 */
#include "platform/stop_flush.h"

#include <memory>

#include "platform/env.h"

namespace platform {

std::unique_ptr<StopFlush> WritableFile::FlushOnStop(const PendingBytes*) {
  return std::make_unique<StopFlush>();
}

}  // namespace platform
