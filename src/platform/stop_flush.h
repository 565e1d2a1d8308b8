// Writing what a file still owes when the process is stopped from outside or
// aborts: on POSIX by SIGINT (Ctrl-C), SIGTERM, SIGHUP, SIGQUIT or SIGABRT;
// on Windows by a console control event (Ctrl-C, Ctrl-Break, the console
// window closing, logoff, shutdown).
//
// A writer that gathers records in memory before they go to its file
// registers the part of its buffer that holds whole records (PendingBytes)
// with WritableFile::FlushOnStop. When a stop arrives, a handler writes that
// part of every registered buffer to its file with the system's own write
// call, then lets the stop go on as it would have gone: on POSIX the signal is
// raised again under the action it had before the first registration (so an
// earlier handler, such as the one that restores the console mode during a
// password read, still runs, and the exit status is the signal's); on Windows
// the next control handler runs, in the end the system's, which ends the
// process. A process that a stop does not end (a signal set to be ignored is
// left so) is outside this facility.
//
// The owner's own writes to the file must not race the handler: it writes
// out and resets its buffer only between StopFlush::Hold and Release.
#pragma once

#include <atomic>
#include <cstddef>

namespace platform {

// The first `size` bytes at `data` are what a stop writes. The owner appends
// beyond `size` freely and publishes whole records by storing the new size;
// it changes `data`, the bytes before `size`, or `size` downwards only
// between StopFlush::Hold and Release.
struct PendingBytes {
  std::atomic<const char*> data{nullptr};
  std::atomic<size_t> size{0};
};

// A handler reads these while the owner may be interrupted anywhere.
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<size_t>::is_always_lock_free);

// One file's registration, ended when the object goes away, which must happen
// before the file is closed. Registrations of several files may overlap; on
// POSIX they end in the reverse order of any other handler of the same
// signals installed while they last (as the console-mode guard is).
class StopFlush {
 public:
  virtual ~StopFlush() = default;
  // Holds a stop off until Release: on POSIX the stop signals are blocked,
  // on Windows the handler, which runs on a thread of its own, waits for a
  // lock. A stop arriving meanwhile then finds what the owner left. Hold and
  // Release come in pairs and do not nest.
  virtual void Hold() {}
  virtual void Release() {}
};

// Holds a stop off for a scope; a null registration holds nothing.
class StopHold {
 public:
  explicit StopHold(StopFlush* flush) : flush_(flush) {
    if (flush_ != nullptr) flush_->Hold();
  }
  ~StopHold() {
    if (flush_ != nullptr) flush_->Release();
  }
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;

 private:
  StopFlush* flush_;
};

}  // namespace platform
