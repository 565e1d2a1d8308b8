// Where the built programs are, for the end-to-end tests; running them is
// child_process.h's.
#pragma once

#include "e2e/child_process.h"

namespace e2e {

inline const char* CourierPath() { return KEL_COURIER_BIN; }
inline const char* HarvesterPath() { return KEL_HARVESTER_BIN; }
// The stand-in for Kelvane's web service (tools/kelvane-receiver).
inline const char* ReceiverPath() { return KEL_RECEIVER_BIN; }

}  // namespace e2e
