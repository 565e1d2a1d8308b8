// The platform layer: every facility of the operating system that the
// programs use (files and directories, the clock, random bytes, the console)
// goes through Env. env_posix.cc and env_win32.cc implement it; nothing else
// in the project includes an OS header.
//
// Tests use Env::Default() against temporary directories, and derive from Env
// where a fault must be injected (a write that fails, a disk that fills up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/stop_flush.h"

namespace platform {

using base::Error;
using base::Result;

// A file read from its start to its end.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Reads up to n bytes into buf. Returns the number read; 0 at end of file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The file's size when it was opened, where the platform can tell.
  virtual Result<uint64_t> Size() { return {0, Error("size unknown", base::ErrorKind::kIO)}; }
  // Moves the read position n bytes on; past the end, the next Read returns
  // 0. The platforms seek; this default reads and drops.
  virtual Error Skip(uint64_t n);
};

// A lock held on a lock file; released when the object goes away (and by
// the operating system when the process ends, however it ends).
class FileLock {
 public:
  virtual ~FileLock() = default;
};

enum class LockMode {
  kShared,     // any number of holders, none exclusive
  kExclusive,  // one holder
};

// A file written from its start. Data appended is buffered by the caller's
// choice of Flush; Close flushes what is left.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Error Append(std::string_view data) = 0;
  // Hands everything appended so far to the operating system.
  virtual Error Flush() = 0;
  // Flushes, then waits until the operating system has the file's data on
  // disk.
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
  // Registers pending, which must outlive the registration, as what a stop
  // of the process writes to this file before the process ends
  // (stop_flush.h). While pending holds bytes, the file's own buffer must be
  // empty: the caller appends and flushes only between the registration's
  // Hold and Release. A file that is not the operating system's gives a
  // registration that does nothing.
  virtual std::unique_ptr<StopFlush> FlushOnStop(const PendingBytes* pending);
};

// A file without a name, for data that the process writes and reads back
// itself: it is gone when the object goes away or the process ends, however
// it ends, so a run that dies leaves nothing of it behind.
class ScratchFile {
 public:
  virtual ~ScratchFile() = default;
  // Appends data at the end.
  virtual Error Append(std::string_view data) = 0;
  // Reads up to n bytes from offset into buf. Returns the number read; 0 at
  // the end.
  virtual Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) = 0;
};

// Local calendar time, as the operator's clock shows it.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct DirEntry {
  // The name as the file system keeps it: on Windows in UTF-8. Join it to a
  // path through PathFromUtf8.
  std::string name;
  // Modification time in nanoseconds since 1970-01-01 00:00 UTC.
  int64_t mtime_unix_ns = 0;
};

// What Env::Stat tells of a file.
struct FileStatus {
  bool is_directory = false;
  // A file that holds its bytes on a disk. Not a directory, nor anything that
  // answers as a file but yields bytes of its own when it likes: a FIFO, a
  // socket, a device (a terminal, a console, /dev/null, NUL), a named pipe.
  bool is_regular_file = false;
  // The permission bits (07777) where the platform has them; -1 on Windows,
  // where a file's access list says who may read it.
  int permission_bits = -1;
};

class Env {
 public:
  virtual ~Env() = default;

  // The process-wide environment of the real operating system. Never freed.
  static Env* Default();

  // --- Files and directories. Error texts name the operation, the path and
  // the system's reason, e.g. "open config.json: No such file or directory".
  // On Windows the path is written with backslashes, the common reasons in
  // the words the POSIX build uses, and paths longer than the Win32 limit of
  // 260 characters (the working directory's included) work.

  virtual Result<std::string> ReadFile(const std::filesystem::path& path) = 0;
  // What path is, following links. Fails with ErrorKind::kNotFound when
  // nothing exists at path.
  virtual Result<FileStatus> Stat(const std::filesystem::path& path) = 0;
  // Fails with ErrorKind::kNotFound when nothing exists at path.
  virtual Error Exists(const std::filesystem::path& path) = 0;
  // Creates path, which must not exist, with exactly the permission bits
  // mode where the platform has them. On Windows a mode without the owner's
  // write bit makes the file read-only, and a mode that gives the group and
  // others nothing (0400, 0600) makes it private from its creation on: only
  // the creating user (with the owner bits' access, and leave to rename and
  // remove it), SYSTEM and the Administrators may open it, whatever the
  // folder's inherited permissions.
  virtual Result<std::unique_ptr<WritableFile>> CreateNew(const std::filesystem::path& path,
                                                          int mode) = 0;
  virtual Result<std::unique_ptr<SequentialFile>> OpenSequential(
      const std::filesystem::path& path) = 0;
  // Creates path, or truncates it when it exists.
  virtual Result<std::unique_ptr<WritableFile>> CreateTruncate(
      const std::filesystem::path& path) = 0;
  // Opens path for writing at its end, creating it (bits 0600 where the
  // platform has them) when it does not exist. Every write goes to the end
  // of the file as it is then, whoever else has written to it.
  virtual Result<std::unique_ptr<WritableFile>> OpenAppend(const std::filesystem::path& path) = 0;
  // Creates a ScratchFile on the disk of the directory dir. (On Windows
  // the file has a name in dir while it exists, which no other process may
  // open.)
  virtual Result<std::unique_ptr<ScratchFile>> CreateScratchFile(
      const std::filesystem::path& dir) = 0;
  virtual Result<std::vector<DirEntry>> ListDir(const std::filesystem::path& path) = 0;
  // Creates one directory; its parent must exist and path must not.
  virtual Error CreateDir(const std::filesystem::path& path) = 0;
  // Removes one file (not a directory).
  virtual Error RemoveFile(const std::filesystem::path& path) = 0;
  // Renames from to to, replacing a file at to. On Windows the call returns
  // once the rename is on disk; there, a rename or removal that finds the
  // file held open by another process without leave to share it (an
  // antivirus scanner, a backup agent) is tried again for up to about two
  // seconds before it fails.
  virtual Error Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames from to to unless something exists at to: then returns false,
  // and no error, and leaves both alone.
  virtual Result<bool> RenameNoReplace(const std::filesystem::path& from,
                                       const std::filesystem::path& to) = 0;
  // Waits until the directory's entries (a rename in it, say) are on disk.
  // Nothing to do on Windows, whose renames wait for the disk themselves.
  virtual Error SyncDir(const std::filesystem::path& path) = 0;
  // Removes path and everything beneath it; nothing at path is no error.
  virtual Error RemoveAll(const std::filesystem::path& path);

  // Locks the file at path, creating it (empty, bits 0644) when it is
  // missing; waits while another process holds a conflicting lock. The lock
  // belongs to the returned object: one process must not ask twice for a
  // lock on the same file while holding one, or it waits for itself. The lock
  // file itself is never removed.
  virtual Result<std::unique_ptr<FileLock>> LockFile(const std::filesystem::path& path,
                                                     LockMode mode) = 0;

  // --- Clock. Local time follows the system's time zone, daylight saving
  // included (on Windows the zone set in Windows).
  virtual int64_t NowUnixNanos() = 0;
  virtual CivilTime NowLocal() = 0;
  // The moment that the local clock shows as t, in seconds since 1970-01-01
  // 00:00 UTC. Fields outside their ranges are normalised (day 0 is the last
  // day of the previous month). Fails when the moment cannot be represented.
  virtual Result<int64_t> LocalToUnixSeconds(const CivilTime& t) = 0;

  // --- Random bytes from the operating system's cryptographic source.
  virtual Error RandomBytes(void* buf, size_t n) = 0;

  // --- Console. Reads one line from the console with echo switched off and
  // restores the previous mode, also when Ctrl-C (or another signal that
  // ends the process) arrives meanwhile. Carriage returns are dropped; end of
  // input ends the line. Fails when standard input is not a console, or when
  // the input ends before any character. On Windows the console is read as
  // StandardInput() reads it (UTF-8 whatever its code page), and the mode is
  // also restored when the console window is closed.
  virtual Result<std::string> ReadPasswordNoEcho() = 0;

  // --- Standard error, for a line that a terminal shows and rewrites in
  // place. True when standard error is a terminal (on Windows a console).
  virtual bool StderrIsTerminal() = 0;
  // The width in columns of that terminal now, or 0 when standard error is
  // none or the width is unknown. A terminal may be resized at any time.
  virtual int StderrColumns() = 0;
  // Writes text to standard error as WriteStderr does (UTF-16 to a Windows
  // console), and tells when the write failed, as it does once the terminal
  // is gone.
  virtual Error WriteStandardError(std::string_view text) = 0;
};

// Asks the operating system to back the n bytes at p with large pages
// (2 MB on x86-64 Linux) where it can: for large buffers about to be filled,
// where thousands of page faults would otherwise cost more than the work.
// Only a hint; nothing changes for the caller. Does nothing on Windows.
void AdviseHugePages(void* p, size_t n);

// The path named by text in the encoding of DirEntry::name (a name that
// ListDir gave, or one made from it): on POSIX the bytes as they are, on
// Windows UTF-8, which the C++ library's own conversion of a std::string
// does not take.
std::filesystem::path PathFromUtf8(std::string_view text);

// The longest name of one directory entry that the file systems of both
// platforms take, and the length of a name (in the encoding of
// PathFromUtf8) as they count it: bytes on POSIX, UTF-16 code units on
// Windows.
inline constexpr size_t kMaxNameLength = 255;
size_t NameLength(std::string_view name);

// Writes text to standard output / standard error, unbuffered, byte for
// byte: nothing is added to a line end on any platform. A Windows console
// shows text as UTF-8 whatever its code page.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Standard input, from which the programs read the operator's entries. From
// a pipe or a file it gives the bytes as they are. From a Windows console it
// gives the typed text as UTF-8 whatever the console's code page, and Ctrl-Z
// typed at the start of a line ends the input, as it does for the C library.
// One object for the process, never freed; for one thread at a time.
SequentialFile* StandardInput();

// Ends the process at once with the given status; no destructors run.
[[noreturn]] void ExitNow(int status);

// Removes a variable from the process's environment, so that a library that
// reads it no longer finds it. Nothing happens when it is not set.
void UnsetEnvVar(const char* name);
// Sets a variable in the process's environment, replacing its value.
void SetEnvVar(const char* name, const char* value);

// Keeps the process's memory, and so a secret it holds, out of crash dumps
// for the rest of its life. On POSIX no core file is written (the limit of
// its size, soft and hard, is set to 0) and on Linux the process is no
// longer dumpable either, which also stops a core handed to a program
// (a core_pattern starting with "|") and leaves its memory to root alone.
// On Windows the reports of a crash leave the heap out of their dumps
// (WerSetFlags with WER_FAULT_REPORTING_FLAG_NOHEAP) as far as the system
// allows, and the call never fails. On POSIX the error names the call that
// failed.
Error DisableCoreDumps();

// Sets the modification time of a file or directory (not of what a link
// points to), in nanoseconds since 1970-01-01 00:00 UTC, as precisely as the
// file system keeps it. For tests that need old files.
Error SetModificationTime(const std::filesystem::path& path, int64_t unix_ns);

}  // namespace platform
