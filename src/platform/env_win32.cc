// Env for Windows, the operators' platform.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/console_line.h"
#include "platform/env.h"
#include "platform/random_name.h"

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#pragma comment(lib, "bcrypt.lib")
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

// Whatever a library prints through the C runtime's streams goes out as
// written: text mode would put a carriage return before every line feed.
const bool g_binary_stdio = [] {
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  ::_setmode(::_fileno(stdin), _O_BINARY);
  return true;
}();

// --- Text conversions between UTF-8 and the UTF-16 of the Win32 calls.

// Converts UTF-8 to UTF-16; an invalid sequence becomes U+FFFD.
std::wstring Widen(std::string_view text) {
  std::wstring out;
  while (!text.empty()) {
    // Pieces an int can count, cut before a lead byte.
    size_t n = std::min<size_t>(text.size(), 1 << 24);
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = std::min<size_t>(text.size(), 1 << 24);
    const int len = static_cast<int>(n);
    const int wide = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, nullptr, 0);
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(wide));
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, out.data() + at, wide);
    text.remove_prefix(n);
  }
  return out;
}

// Converts UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int len = static_cast<int>(text.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), len, out.data(), bytes, nullptr, nullptr);
  return out;
}

// --- Error texts.

// The system's reason for code. The common reasons read as the POSIX build
// words them, so that logs and messages are the same on both platforms; the
// others in Windows' own words.
std::string Reason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return "File exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "No space left on device";
    case ERROR_DIR_NOT_EMPTY:
      return "Directory not empty";
    case ERROR_DIRECTORY:
      return "Not a directory";
    case ERROR_WRITE_PROTECT:
      return "Read-only file system";
    case ERROR_FILENAME_EXCED_RANGE:
      return "File name too long";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return "Cannot allocate memory";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD len = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (len == 0 || text == nullptr) return "Windows error " + std::to_string(code);
  std::wstring_view view(text, len);
  while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ')) {
    view.remove_suffix(1);
  }
  std::string out = Narrow(view);
  ::LocalFree(text);
  return out;
}

// path as messages show it: with backslashes, however it was written.
// In UTF-8, like DirEntry::name: the C++ library's own conversion would fail
// on characters outside Latin-1.
std::string Shown(const fs::path& path) {
  fs::path shown = path;
  shown.make_preferred();
  return Narrow(shown.native());
}

bool IsMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

Error WinError(std::string_view op, const fs::path& path, DWORD code) {
  std::string msg(op);
  msg += ' ';
  msg += Shown(path);
  msg += ": ";
  msg += Reason(code);
  return Error(std::move(msg), IsMissing(code) ? ErrorKind::kNotFound : ErrorKind::kIO);
}

// --- Paths.

// Longer paths than this (the terminating NUL included) need the \\?\ form;
// CreateDirectoryW's limit, MAX_PATH less room for an 8.3 name, is the
// lowest of the calls used here.
constexpr DWORD kShortPathLimit = MAX_PATH - 12;

// path as the Win32 calls take it. A path whose full form is too long for
// them (through a deep working directory, say) is passed as an absolute
// \\?\ path, which they take up to 32,767 characters long; others as
// written, so that their meaning does not change.
std::wstring Win32Path(const fs::path& path) {
  const std::wstring& native = path.native();
  const DWORD needed = ::GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
  if (needed == 0 || needed <= kShortPathLimit) return native;
  std::wstring full(needed, L'\0');
  const DWORD len = ::GetFullPathNameW(native.c_str(), needed, full.data(), nullptr);
  if (len == 0 || len >= needed) return native;
  full.resize(len);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// --- Files held by other processes.

// Antivirus scanners, backup agents and the search indexer open files for a
// moment without leave to share them. A rename or removal that meets one is
// tried again, waiting longer each time, for up to this long.
constexpr DWORD kHeldRetryMillis = 2000;

bool MayBeHeldBriefly(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

// Runs op, which returns ERROR_SUCCESS or the reason it failed, until it
// succeeds, fails otherwise than by a held file, or the time is up.
template <typename Op>
DWORD RetryWhileHeld(Op op) {
  DWORD waited = 0;
  DWORD wait = 10;
  for (;;) {
    const DWORD code = op();
    if (code == ERROR_SUCCESS || !MayBeHeldBriefly(code) || waited >= kHeldRetryMillis) return code;
    const DWORD step = std::min(wait, kHeldRetryMillis - waited);
    ::Sleep(step);
    waited += step;
    wait = std::min<DWORD>(wait * 2, 250);
  }
}

DWORD DeleteFileOnce(const std::wstring& path) {
  if (::DeleteFileW(path.c_str())) return ERROR_SUCCESS;
  DWORD code = ::GetLastError();
  // A read-only file (the key file's temporary) must lose the attribute first.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) &&
      ::SetFileAttributesW(path.c_str(),
                           attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    if (::DeleteFileW(path.c_str())) return ERROR_SUCCESS;
    code = ::GetLastError();
  }
  return code;
}

DWORD MoveFileOnce(const std::wstring& from, const std::wstring& to, DWORD flags) {
  return ::MoveFileExW(from.c_str(), to.c_str(), flags) ? ERROR_SUCCESS : ::GetLastError();
}

// Removes path and everything beneath it; the first failure is returned,
// with the path it concerns in *failed.
DWORD RemoveTree(const fs::path& path, fs::path* failed) {
  const std::wstring win = Win32Path(path);
  const DWORD attributes = ::GetFileAttributesW(win.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (IsMissing(code)) return ERROR_SUCCESS;
    *failed = path;
    return code;
  }
  DWORD code = ERROR_SUCCESS;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    code = RetryWhileHeld([&] { return DeleteFileOnce(win); });
  } else {
    // A link to a directory (a junction) goes, never what it points to.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      WIN32_FIND_DATAW data;
      HANDLE h = ::FindFirstFileW(Win32Path(path / L"*").c_str(), &data);
      if (h != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring_view name = data.cFileName;
          if (name == L"." || name == L"..") continue;
          if (DWORD child = RemoveTree(path / data.cFileName, failed); child != ERROR_SUCCESS) {
            ::FindClose(h);
            return child;
          }
        } while (::FindNextFileW(h, &data));
        ::FindClose(h);
      }
    }
    code = RetryWhileHeld(
        [&] { return ::RemoveDirectoryW(win.c_str()) ? ERROR_SUCCESS : ::GetLastError(); });
  }
  if (code != ERROR_SUCCESS) *failed = path;
  return code;
}

// --- Private files.

// A security descriptor for a new file that only the creating user (with
// user_access), SYSTEM and the Administrators (full control) may open. Its
// access list is protected: nothing is inherited from the folder.
class PrivateSecurity {
 public:
  PrivateSecurity() = default;
  ~PrivateSecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  Error Init(DWORD user_access, const fs::path& path) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return WinError("open", path, ::GetLastError());
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool got = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    const DWORD code = ::GetLastError();
    ::CloseHandle(token);
    if (!got) return WinError("open", path, code);
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      return WinError("open", path, ::GetLastError());
    }
    wchar_t mask[16];
    std::swprintf(mask, std::size(mask), L"0x%lx", static_cast<unsigned long>(user_access));
    // D:P is a protected access list; SY is SYSTEM, BA the Administrators, FA
    // full control.
    const std::wstring sddl =
        std::wstring(L"D:P(A;;") + mask + L";;;" + sid + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    ::LocalFree(sid);
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
      return WinError("open", path, ::GetLastError());
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
    return Error();
  }

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_ = {};
};

// What the creating user of a private file with permission bits mode may do
// with it: what the owner bits say, and always rename and remove it (the
// durable writes put their temporary files in place that way) and change
// its attributes (a read-only file must lose that attribute to be removed).
DWORD PrivateUserAccess(int mode) {
  DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  if (mode & 0400) access |= FILE_GENERIC_READ;
  if (mode & 0200) access |= FILE_GENERIC_WRITE;
  return access;
}

// Windows has no permission bits; a mode without the owner's write bit (the
// key file's) makes the file read-only.
DWORD AttributesFor(int mode) {
  return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

// --- Files.

Error WriteAll(HANDLE h, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return WinError("write", path, ::GetLastError());
    }
    data.remove_prefix(written);
  }
  return Error();
}

int64_t FileTimeToUnixNanos(const FILETIME& ft) {
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // 100-nanosecond intervals since 1601-01-01.
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  return (static_cast<int64_t>(t.QuadPart) - kEpochDiff) * 100;
}

class WinSequentialFile final : public SequentialFile {
 public:
  WinSequentialFile(HANDLE h, fs::path path) : h_(h), path_(std::move(path)) {}
  ~WinSequentialFile() override { ::CloseHandle(h_); }

  Result<size_t> Read(char* buf, size_t n) override {
    DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!::ReadFile(h_, buf, want, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return {0, Error()};
      return {0, WinError("read", path_, code)};
    }
    return {got, Error()};
  }

  Result<uint64_t> Size() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h_, &size)) return {0, WinError("stat", path_, ::GetLastError())};
    return {static_cast<uint64_t>(size.QuadPart), Error()};
  }

  Error Skip(uint64_t n) override {
    if (n > static_cast<uint64_t>(INT64_MAX)) return WinError("seek", path_, ERROR_NEGATIVE_SEEK);
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(n);
    if (!::SetFilePointerEx(h_, distance, nullptr, FILE_CURRENT)) {
      return WinError("seek", path_, ::GetLastError());
    }
    return Error();
  }

 private:
  HANDLE h_;
  fs::path path_;
};

class WinFileLock final : public FileLock {
 public:
  explicit WinFileLock(HANDLE h) : h_(h) {}
  ~WinFileLock() override {
    OVERLAPPED whole = {};
    ::UnlockFileEx(h_, 0, MAXDWORD, MAXDWORD, &whole);
    ::CloseHandle(h_);
  }

 private:
  HANDLE h_;
};

// Every handle the programs open lets other processes read, write and
// rename over the file, so that replacing the crosswalk never fails because
// a reader still has the old one open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The files that a console control event must still write to, each with
// the bytes it owes them (stop_flush.h). The control handler runs on a thread
// of its own: the list, and each owner's writing out of its buffer, are
// guarded by one lock, which the handler takes and never gives back, since
// the process ends with the event.
struct StopTarget {
  HANDLE h;
  const PendingBytes* pending;
  StopTarget* next;
};

SRWLOCK g_stop_lock = SRWLOCK_INIT;
StopTarget* g_stop_targets = nullptr;

BOOL WINAPI WritePendingOnStop(DWORD) {
  ::AcquireSRWLockExclusive(&g_stop_lock);
  for (StopTarget* t = g_stop_targets; t != nullptr; t = t->next) {
    const char* data = t->pending->data.load(std::memory_order_acquire);
    size_t left = t->pending->size.load(std::memory_order_acquire);
    while (left > 0) {
      const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!::WriteFile(t->h, data, chunk, &written, nullptr) || written == 0) break;
      data += written;
      left -= written;
    }
  }
  return FALSE;  // the next handler, in the end the system's, ends the process
}

class WinStopFlush final : public StopFlush {
 public:
  WinStopFlush(HANDLE h, const PendingBytes* pending) : target_{h, pending, nullptr} {
    Hold();
    target_.next = g_stop_targets;
    if (target_.next == nullptr) ::SetConsoleCtrlHandler(WritePendingOnStop, TRUE);
    g_stop_targets = &target_;
    Release();
  }
  ~WinStopFlush() override {
    Hold();
    if (g_stop_targets == &target_) {
      g_stop_targets = target_.next;
    } else {
      for (StopTarget* t = g_stop_targets; t != nullptr; t = t->next) {
        if (t->next == &target_) t->next = target_.next;
      }
    }
    if (g_stop_targets == nullptr) ::SetConsoleCtrlHandler(WritePendingOnStop, FALSE);
    Release();
  }
  WinStopFlush(const WinStopFlush&) = delete;
  WinStopFlush& operator=(const WinStopFlush&) = delete;

  void Hold() override { ::AcquireSRWLockExclusive(&g_stop_lock); }
  void Release() override { ::ReleaseSRWLockExclusive(&g_stop_lock); }

 private:
  StopTarget target_;
};

class WinWritableFile final : public WritableFile {
 public:
  WinWritableFile(HANDLE h, fs::path path) : h_(h), path_(std::move(path)) {}
  ~WinWritableFile() override {
    if (h_ != INVALID_HANDLE_VALUE) (void)Close();
  }

  Error Append(std::string_view data) override {
    buf_.append(data);
    if (buf_.size() >= kBufferLimit) return Flush();
    return Error();
  }

  Error Flush() override {
    if (h_ == INVALID_HANDLE_VALUE)
      return Error("write " + Shown(path_) + ": file already closed", base::ErrorKind::kIO);
    Error err = WriteAll(h_, buf_, path_);
    buf_.clear();
    return err;
  }

  Error Sync() override {
    if (Error err = Flush(); !err.ok()) return err;
    if (!::FlushFileBuffers(h_)) return WinError("sync", path_, ::GetLastError());
    return Error();
  }

  Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return Error();
    Error err = Flush();
    if (!::CloseHandle(h_) && err.ok()) err = WinError("close", path_, ::GetLastError());
    h_ = INVALID_HANDLE_VALUE;
    return err;
  }

  std::unique_ptr<StopFlush> FlushOnStop(const PendingBytes* pending) override {
    if (h_ == INVALID_HANDLE_VALUE) return std::make_unique<StopFlush>();
    return std::make_unique<WinStopFlush>(h_, pending);
  }

 private:
  static constexpr size_t kBufferLimit = 1 << 16;
  HANDLE h_;
  fs::path path_;
  std::string buf_;
};

// Unnamed as far as the programs go: the system deletes the file when its
// one handle is closed, by the object or by the end of the process.
class WinScratchFile final : public ScratchFile {
 public:
  WinScratchFile(HANDLE h, fs::path dir) : h_(h), dir_(std::move(dir)) {}
  ~WinScratchFile() override { ::CloseHandle(h_); }

  Error Append(std::string_view data) override {
    while (!data.empty()) {
      DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      OVERLAPPED at = At(size_);
      DWORD written = 0;
      if (!::WriteFile(h_, data.data(), chunk, &written, &at)) {
        return WinError("write a file in", dir_, ::GetLastError());
      }
      size_ += written;
      data.remove_prefix(written);
    }
    return Error();
  }

  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    if (offset >= size_) return {0, Error()};
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    OVERLAPPED at = At(offset);
    DWORD got = 0;
    if (!::ReadFile(h_, buf, chunk, &got, &at) && ::GetLastError() != ERROR_HANDLE_EOF) {
      return {0, WinError("read a file in", dir_, ::GetLastError())};
    }
    return {got, Error()};
  }

 private:
  static OVERLAPPED At(uint64_t offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
  }

  HANDLE h_;
  fs::path dir_;  // where the file is, for messages
  uint64_t size_ = 0;
};

// --- Console.

bool IsConsole(HANDLE h) {
  DWORD mode;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR &&
         ::GetConsoleMode(h, &mode);
}

// Standard input: bytes from a pipe or a file, UTF-8 from a console.
class WinStandardInput final : public SequentialFile {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (taken_ == pending_.size() && !IsConsole(in)) return ReadBytes(in, buf, n);
    while (taken_ == pending_.size()) {
      Result<bool> more = FillFromConsole(in);
      if (!more.err.ok()) return {0, more.err};
      if (!more.value) return {0, Error()};
    }
    const size_t k = std::min(n, pending_.size() - taken_);
    std::memcpy(buf, pending_.data() + taken_, k);
    taken_ += k;
    return {k, Error()};
  }

 private:
  static Result<size_t> ReadBytes(HANDLE in, char* buf, size_t n) {
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return {0, Error()};
    DWORD got = 0;
    const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!::ReadFile(in, buf, want, &got, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {0, Error()};
      return {0, Error("read stdin: " + Reason(code), base::ErrorKind::kIO)};
    }
    return {got, Error()};
  }

  // Reads what the console gives (in line mode, at most one line) into
  // pending_ as UTF-8. False at the end of input.
  Result<bool> FillFromConsole(HANDLE in) {
    pending_.clear();
    taken_ = 0;
    wchar_t wide[4096];
    DWORD have = 0;
    // The first half of a surrogate pair that the last read ended with.
    if (held_ != 0) wide[have++] = held_;
    held_ = 0;
    DWORD got = 0;
    if (!::ReadConsoleW(in, wide + have, static_cast<DWORD>(std::size(wide)) - have, &got,
                        nullptr)) {
      return {false, Error("read stdin: " + Reason(::GetLastError()), base::ErrorKind::kIO)};
    }
    if (got == 0) return {false, Error()};
    have += got;
    if (at_line_start_ && wide[0] == L'\x1A') return {false, Error()};
    if (IS_HIGH_SURROGATE(wide[have - 1])) held_ = wide[--have];
    if (have > 0) at_line_start_ = wide[have - 1] == L'\n';
    pending_ = Narrow(std::wstring_view(wide, have));
    return {true, Error()};
  }

  std::string pending_;
  size_t taken_ = 0;
  wchar_t held_ = 0;
  bool at_line_start_ = true;
};

// The console and mode that Ctrl-C, Ctrl-Break or closing the window during
// a password read must put back. The control handler runs on a thread of its
// own and reaches nothing but variables of static storage.
HANDLE g_console_in = nullptr;
DWORD g_console_mode = 0;

BOOL WINAPI RestoreConsoleMode(DWORD) {
  ::SetConsoleMode(g_console_in, g_console_mode);
  return FALSE;  // the next handler, in the end the system's, ends the process
}

// Restores the console mode when it goes away, and on Ctrl-C meanwhile.
class ConsoleModeGuard {
 public:
  ConsoleModeGuard(HANDLE in, DWORD mode) {
    g_console_in = in;
    g_console_mode = mode;
    ::SetConsoleCtrlHandler(RestoreConsoleMode, TRUE);
  }
  ~ConsoleModeGuard() {
    ::SetConsoleMode(g_console_in, g_console_mode);
    ::SetConsoleCtrlHandler(RestoreConsoleMode, FALSE);
  }
  ConsoleModeGuard(const ConsoleModeGuard&) = delete;
  ConsoleModeGuard& operator=(const ConsoleModeGuard&) = delete;
};

// Writes text to the console as UTF-16, in pieces small enough for every
// version of the console host.
Error WriteConsoleText(HANDLE h, std::string_view text) {
  const std::wstring wide = Widen(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    size_t n = std::min<size_t>(rest.size(), 8192);
    if (n < rest.size() && IS_HIGH_SURROGATE(rest[n - 1])) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr)) {
      return Error("write console: " + Reason(::GetLastError()), base::ErrorKind::kIO);
    }
    if (written == 0) return Error("write console: nothing written", base::ErrorKind::kIO);
    rest.remove_prefix(written);
  }
  return Error();
}

Error WriteStandard(DWORD which, std::FILE* c_stream, std::string_view text) {
  // What a library left in the C runtime's buffer goes first.
  std::fflush(c_stream);
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return Error("write: no standard handle", base::ErrorKind::kIO);
  }
  if (IsConsole(h)) return WriteConsoleText(h, text);
  return WriteAll(h, text, which == STD_ERROR_HANDLE ? "stderr" : "stdout");
}

// --- Local time.

// Days since 1970-01-01 of the proleptic Gregorian date y-m-d, month 1..12.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of day z since 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

class WinEnv final : public Env {
 public:
  Result<std::string> ReadFile(const fs::path& path) override {
    Result<std::unique_ptr<SequentialFile>> f = OpenSequential(path);
    if (!f.err.ok()) return {{}, f.err};
    std::string out;
    char buf[1 << 16];
    for (;;) {
      Result<size_t> r = f.value->Read(buf, sizeof buf);
      if (!r.err.ok()) return {{}, r.err};
      if (r.value == 0) break;
      out.append(buf, r.value);
    }
    return {std::move(out), Error()};
  }

  Result<FileStatus> Stat(const fs::path& path) override {
    const DWORD attributes = ::GetFileAttributesW(Win32Path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return {{}, WinError("stat", path, ::GetLastError())};
    }
    FileStatus status;
    status.is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (status.is_directory || (attributes & FILE_ATTRIBUTE_DEVICE) != 0) return {status, Error()};
    // A device (NUL, a console, a named pipe) may answer with the attributes
    // of a file; a handle that may read nothing but attributes tells what it
    // is without waiting on it.
    HANDLE h = ::CreateFileW(Win32Path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {{}, WinError("stat", path, ::GetLastError())};
    status.is_regular_file = ::GetFileType(h) == FILE_TYPE_DISK;
    ::CloseHandle(h);
    return {status, Error()};
  }

  Error Exists(const fs::path& path) override {
    if (::GetFileAttributesW(Win32Path(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
      return WinError("stat", path, ::GetLastError());
    }
    return Error();
  }

  Result<std::unique_ptr<WritableFile>> CreateNew(const fs::path& path, int mode) override {
    PrivateSecurity security;
    SECURITY_ATTRIBUTES* attributes = nullptr;
    if ((mode & 077) == 0) {
      if (Error err = security.Init(PrivateUserAccess(mode), path); !err.ok())
        return {nullptr, err};
      attributes = security.attributes();
    }
    // The handle that creates a file may write it, whatever its attributes
    // and access list say.
    HANDLE h = ::CreateFileW(Win32Path(path).c_str(), GENERIC_WRITE, kShareAll, attributes,
                             CREATE_NEW, AttributesFor(mode), nullptr);
    if (h == INVALID_HANDLE_VALUE) return {nullptr, WinError("open", path, ::GetLastError())};
    // Wine derives a new file's attributes from its access list and drops
    // the read-only one; it is set again, which changes nothing on Windows.
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = AttributesFor(mode);
    if (!::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(h);
      (void)RetryWhileHeld([&] { return DeleteFileOnce(Win32Path(path)); });
      return {nullptr, WinError("open", path, code)};
    }
    return {std::make_unique<WinWritableFile>(h, path), Error()};
  }

  Result<std::unique_ptr<SequentialFile>> OpenSequential(const fs::path& path) override {
    HANDLE h = ::CreateFileW(Win32Path(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {nullptr, WinError("open", path, ::GetLastError())};
    return {std::make_unique<WinSequentialFile>(h, path), Error()};
  }

  Result<std::unique_ptr<WritableFile>> CreateTruncate(const fs::path& path) override {
    HANDLE h = ::CreateFileW(Win32Path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {nullptr, WinError("open", path, ::GetLastError())};
    return {std::make_unique<WinWritableFile>(h, path), Error()};
  }

  Result<std::unique_ptr<WritableFile>> OpenAppend(const fs::path& path) override {
    // With FILE_APPEND_DATA and no FILE_WRITE_DATA every write goes to the end.
    HANDLE h = ::CreateFileW(Win32Path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {nullptr, WinError("open", path, ::GetLastError())};
    return {std::make_unique<WinWritableFile>(h, path), Error()};
  }

  Result<std::unique_ptr<ScratchFile>> CreateScratchFile(const fs::path& dir) override {
    for (;;) {
      Result<std::string> digits = RandomNameDigits(this);
      if (!digits.err.ok()) return {nullptr, digits.err};
      // Not shared: no other process opens it, and it goes with its handle.
      HANDLE h = ::CreateFileW(
          Win32Path(dir / PathFromUtf8(".scratch." + digits.value)).c_str(),
          GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
          FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (h != INVALID_HANDLE_VALUE) return {std::make_unique<WinScratchFile>(h, dir), Error()};
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_EXISTS) return {nullptr, WinError("create a file in", dir, code)};
    }
  }

  Result<std::vector<DirEntry>> ListDir(const fs::path& path) override {
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW(Win32Path(path / L"*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return {{}, WinError("open", path, ::GetLastError())};
    std::vector<DirEntry> entries;
    do {
      const std::wstring_view name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      entries.push_back(DirEntry{Narrow(name), FileTimeToUnixNanos(data.ftLastWriteTime)});
    } while (::FindNextFileW(h, &data));
    DWORD code = ::GetLastError();
    ::FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return {{}, WinError("readdir", path, code)};
    return {std::move(entries), Error()};
  }

  Error CreateDir(const fs::path& path) override {
    if (!::CreateDirectoryW(Win32Path(path).c_str(), nullptr)) {
      return WinError("mkdir", path, ::GetLastError());
    }
    return Error();
  }

  Error RemoveFile(const fs::path& path) override {
    const std::wstring win = Win32Path(path);
    if (DWORD code = RetryWhileHeld([&] { return DeleteFileOnce(win); }); code != ERROR_SUCCESS) {
      return WinError("remove", path, code);
    }
    return Error();
  }

  Error RemoveAll(const fs::path& path) override {
    fs::path failed;
    if (DWORD code = RemoveTree(path, &failed); code != ERROR_SUCCESS) {
      return WinError("remove", failed, code);
    }
    return Error();
  }

  Result<std::unique_ptr<FileLock>> LockFile(const fs::path& path, LockMode mode) override {
    HANDLE h = ::CreateFileW(Win32Path(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {nullptr, WinError("open", path, ::GetLastError())};
    OVERLAPPED whole = {};
    const DWORD flags = mode == LockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
    if (!::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &whole)) {
      Error err = WinError("lock", path, ::GetLastError());
      ::CloseHandle(h);
      return {nullptr, err};
    }
    return {std::make_unique<WinFileLock>(h), Error()};
  }

  Result<bool> RenameNoReplace(const fs::path& from, const fs::path& to) override {
    // Without MOVEFILE_REPLACE_EXISTING the move refuses to replace anything.
    const std::wstring win_from = Win32Path(from);
    const std::wstring win_to = Win32Path(to);
    const DWORD code =
        RetryWhileHeld([&] { return MoveFileOnce(win_from, win_to, MOVEFILE_WRITE_THROUGH); });
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return {false, Error()};
    if (code != ERROR_SUCCESS) return {false, WinError("rename", from, code)};
    return {true, Error()};
  }

  Error SyncDir(const fs::path&) override { return Error(); }

  Error Rename(const fs::path& from, const fs::path& to) override {
    const std::wstring win_from = Win32Path(from);
    const std::wstring win_to = Win32Path(to);
    const DWORD code = RetryWhileHeld([&] {
      return MoveFileOnce(win_from, win_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    });
    if (code != ERROR_SUCCESS) {
      return Error("rename " + Shown(from) + " " + Shown(to) + ": " + Reason(code),
                   IsMissing(code) ? ErrorKind::kNotFound : ErrorKind::kIO);
    }
    return Error();
  }

  int64_t NowUnixNanos() override {
    FILETIME ft;
    ::GetSystemTimePreciseAsFileTime(&ft);
    return FileTimeToUnixNanos(ft);
  }

  CivilTime NowLocal() override {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return CivilTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond};
  }

  Result<int64_t> LocalToUnixSeconds(const CivilTime& t) override {
    // Far enough for any date the programs compute, near enough that the
    // seconds below cannot overflow.
    constexpr int64_t kYearLimit = 1000000000;
    if (t.year < -kYearLimit || t.year > kYearLimit)
      return {0, Error("time out of range", base::ErrorKind::kInvalidArgument)};
    // The fields normalised, as seconds since 1970 on a clock without zone.
    const int64_t months = t.year * 12 + (t.month - 1);
    const int64_t year = FloorDiv(months, 12);
    const int month = static_cast<int>(months - year * 12) + 1;
    const int64_t local =
        (DaysFromCivil(year, month, 1) + (static_cast<int64_t>(t.day) - 1)) * 86400 +
        static_cast<int64_t>(t.hour) * 3600 + static_cast<int64_t>(t.minute) * 60 + t.second;
    const int64_t day = FloorDiv(local, 86400);
    const int64_t second_of_day = local - day * 86400;
    int64_t y;
    int m, d;
    CivilFromDays(day, &y, &m, &d);
    // Windows converts dates from 1601 to 30827, with each year's rules of
    // the zone set in Windows. Outside them the zone's standard offset holds.
    if (y < 1601 || y > 30827) {
      TIME_ZONE_INFORMATION zone;
      if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
        return {0, Error("time zone: " + Reason(::GetLastError()), base::ErrorKind::kIO)};
      }
      return {local + static_cast<int64_t>(zone.Bias) * 60, Error()};
    }
    TIME_ZONE_INFORMATION zone;
    if (!::GetTimeZoneInformationForYear(static_cast<USHORT>(y), nullptr, &zone)) {
      return {0, Error("time zone: " + Reason(::GetLastError()), base::ErrorKind::kIO)};
    }
    SYSTEMTIME shown = {};
    shown.wYear = static_cast<WORD>(y);
    shown.wMonth = static_cast<WORD>(m);
    shown.wDay = static_cast<WORD>(d);
    shown.wHour = static_cast<WORD>(second_of_day / 3600);
    shown.wMinute = static_cast<WORD>(second_of_day / 60 % 60);
    shown.wSecond = static_cast<WORD>(second_of_day % 60);
    SYSTEMTIME utc;
    FILETIME ft;
    if (!::TzSpecificLocalTimeToSystemTime(&zone, &shown, &utc) ||
        !::SystemTimeToFileTime(&utc, &ft)) {
      return {0, Error("time out of range", base::ErrorKind::kInvalidArgument)};
    }
    return {FloorDiv(FileTimeToUnixNanos(ft), 1000000000), Error()};
  }

  Error RandomBytes(void* buf, size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
      NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (!BCRYPT_SUCCESS(status)) return Error("BCryptGenRandom failed", base::ErrorKind::kIO);
      p += chunk;
      n -= chunk;
    }
    return Error();
  }

  Result<std::string> ReadPasswordNoEcho() override {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD old_mode;
    if (!::GetConsoleMode(in, &old_mode)) {
      return {{}, Error("console: " + Reason(::GetLastError()), base::ErrorKind::kIO)};
    }
    ConsoleModeGuard guard(in, old_mode);
    // Echo needs line input; Ctrl-C must reach the control handler.
    const DWORD quiet = (old_mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                        ~static_cast<DWORD>(ENABLE_ECHO_INPUT);
    if (!::SetConsoleMode(in, quiet)) {
      return {{}, Error("console: " + Reason(::GetLastError()), base::ErrorKind::kIO)};
    }
    return ReadConsoleLine(StandardInput());
  }

  bool StderrIsTerminal() override { return IsConsole(::GetStdHandle(STD_ERROR_HANDLE)); }

  int StderrColumns() override {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
  }

  Error WriteStandardError(std::string_view text) override {
    return WriteStandard(STD_ERROR_HANDLE, stderr, text);
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new WinEnv;
  return env;
}

fs::path PathFromUtf8(std::string_view text) { return fs::path(Widen(text)); }

size_t NameLength(std::string_view name) { return Widen(name).size(); }

SequentialFile* StandardInput() {
  static SequentialFile* in = new WinStandardInput;
  return in;
}

void WriteStdout(std::string_view text) { (void)WriteStandard(STD_OUTPUT_HANDLE, stdout, text); }

void WriteStderr(std::string_view text) { (void)WriteStandard(STD_ERROR_HANDLE, stderr, text); }

void UnsetEnvVar(const char* name) { ::_putenv_s(name, ""); }

void SetEnvVar(const char* name, const char* value) { ::_putenv_s(name, value); }

Error DisableCoreDumps() {
  // Windows writes no dump of its own accord: Windows Error Reporting does,
  // for a crash, as its settings ask (a minidump to send, or LocalDumps set
  // up by an administrator). The flag keeps the heap, where the password
  // lives, out of those. MinGW's werapi.h lacks the constant, and the call is
  // looked up, as kernel32 of older systems and of Wine may not have it.
  constexpr DWORD kWerFaultReportingFlagNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  using WerSetFlagsCall = HRESULT(WINAPI*)(DWORD);
  const FARPROC found = ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "WerSetFlags");
  if (found == nullptr) return Error();
  const auto wer_set_flags = reinterpret_cast<WerSetFlagsCall>(reinterpret_cast<void (*)()>(found));
  // A system that refuses the flag keeps its reports as they are: the
  // password is overwritten after the login all the same, and harvester
  // runs on.
  (void)wer_set_flags(kWerFaultReportingFlagNoHeap);
  return Error();
}

Error SetModificationTime(const fs::path& path, int64_t unix_ns) {
  // Directories open only with backup semantics; a link itself only with
  // FILE_FLAG_OPEN_REPARSE_POINT.
  HANDLE h = ::CreateFileW(Win32Path(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return WinError("utimes", path, ::GetLastError());
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  const int64_t ticks = FloorDiv(unix_ns, 100) + kEpochDiff;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  const bool set = ::SetFileTime(h, nullptr, nullptr, &ft);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!set) return WinError("utimes", path, code);
  return Error();
}

// Large pages on Windows need a privilege that operators' accounts lack.
void AdviseHugePages(void*, size_t) {}

}  // namespace platform

#endif  // _WIN32
