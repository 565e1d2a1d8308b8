// Env for Windows, the operators' platform.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h first: the other Windows headers need its types.
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>

#include "platform/env.h"

#ifdef _MSC_VER
#pragma comment(lib, "bcrypt.lib")
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

// The console and mode that Ctrl-C or Ctrl-Break during a password read must
// put back. The control handler runs on a thread of its own and reaches
// nothing but variables of static storage.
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

std::string SystemMessage(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

Error WinError(std::string_view op, const fs::path& path, DWORD code) {
  std::string msg(op);
  msg += ' ';
  msg += path.string();
  msg += ": ";
  msg += SystemMessage(code);
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return Error(std::move(msg), missing ? ErrorKind::kNotFound : ErrorKind::kIO);
}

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

// Windows has no permission bits; a mode without the owner's write bit (the
// key file's) makes the file read-only.
DWORD AttributesFor(int mode) {
  return (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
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
      return Error("write " + path_.string() + ": file already closed");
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

 private:
  static constexpr size_t kBufferLimit = 1 << 16;
  HANDLE h_;
  fs::path path_;
  std::string buf_;
};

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

  Error Exists(const fs::path& path) override {
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return WinError("stat", path, ::GetLastError());
    }
    return Error();
  }

  Result<std::unique_ptr<WritableFile>> CreateNew(const fs::path& path, int mode) override {
    // The handle that creates a read-only file may still write it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                             AttributesFor(mode), nullptr);
    if (h == INVALID_HANDLE_VALUE) return {nullptr, WinError("open", path, ::GetLastError())};
    return {std::make_unique<WinWritableFile>(h, path), Error()};
  }

  Result<std::unique_ptr<SequentialFile>> OpenSequential(const fs::path& path) override {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {nullptr, WinError("open", path, ::GetLastError())};
    return {std::make_unique<WinSequentialFile>(h, path), Error()};
  }

  Result<std::unique_ptr<WritableFile>> CreateTruncate(const fs::path& path) override {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {nullptr, WinError("open", path, ::GetLastError())};
    return {std::make_unique<WinWritableFile>(h, path), Error()};
  }

  Result<std::vector<DirEntry>> ListDir(const fs::path& path) override {
    WIN32_FIND_DATAW data;
    fs::path pattern = path / L"*";
    HANDLE h = ::FindFirstFileW(pattern.c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return {{}, WinError("open", path, ::GetLastError())};
    std::vector<DirEntry> entries;
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      entries.push_back(
          DirEntry{fs::path(name).string(), FileTimeToUnixNanos(data.ftLastWriteTime)});
    } while (::FindNextFileW(h, &data));
    DWORD code = ::GetLastError();
    ::FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return {{}, WinError("readdir", path, code)};
    return {std::move(entries), Error()};
  }

  Error CreateDir(const fs::path& path) override {
    if (!::CreateDirectoryW(path.c_str(), nullptr)) {
      return WinError("mkdir", path, ::GetLastError());
    }
    return Error();
  }

  Error RemoveFile(const fs::path& path) override {
    if (::DeleteFileW(path.c_str())) return Error();
    DWORD code = ::GetLastError();
    // A read-only file (a key file's temporary) must lose the attribute first.
    if (code == ERROR_ACCESS_DENIED && ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL) &&
        ::DeleteFileW(path.c_str())) {
      return Error();
    }
    return WinError("remove", path, code);
  }

  Result<std::unique_ptr<FileLock>> LockFile(const fs::path& path, LockMode mode) override {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return {false, Error()};
      return {false, WinError("rename", from, code)};
    }
    return {true, Error()};
  }

  Error SyncDir(const fs::path&) override { return Error(); }

  Error Rename(const fs::path& from, const fs::path& to) override {
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      DWORD code = ::GetLastError();
      bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
      return Error("rename " + from.string() + " " + to.string() + ": " + SystemMessage(code),
                   missing ? ErrorKind::kNotFound : ErrorKind::kIO);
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
    std::tm tm = {};
    int64_t year = t.year - 1900;
    if (year < INT32_MIN || year > INT32_MAX) return {0, Error("time out of range")};
    tm.tm_year = static_cast<int>(year);
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_isdst = -1;
    __time64_t s = ::_mktime64(&tm);
    if (s == -1) return {0, Error("time out of range")};
    return {static_cast<int64_t>(s), Error()};
  }

  Error RandomBytes(void* buf, size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
      NTSTATUS status = ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
      if (!BCRYPT_SUCCESS(status)) return Error("BCryptGenRandom failed");
      p += chunk;
      n -= chunk;
    }
    return Error();
  }

  Result<std::string> ReadPasswordNoEcho() override {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD old_mode;
    if (!::GetConsoleMode(in, &old_mode)) {
      return {{}, Error("console: " + SystemMessage(::GetLastError()))};
    }
    ConsoleModeGuard guard(in, old_mode);
    if (!::SetConsoleMode(in, old_mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
      return {{}, Error("console: " + SystemMessage(::GetLastError()))};
    }
    std::string line;
    bool got_any = false;
    for (;;) {
      char c;
      DWORD got = 0;
      if (!::ReadFile(in, &c, 1, &got, nullptr) || got == 0) break;
      got_any = true;
      if (c == '\n') break;
      if (c != '\r') line.push_back(c);
    }
    if (!got_any) return {{}, Error("console: end of input")};
    return {std::move(line), Error()};
  }
};

}  // namespace

Env* Env::Default() {
  static Env* env = new WinEnv;
  return env;
}

void UnsetEnvVar(const char* name) { ::_putenv_s(name, ""); }

// Large pages on Windows need a privilege that operators' accounts lack.
void AdviseHugePages(void*, size_t) {}

}  // namespace platform

#endif  // _WIN32
