// Env for POSIX systems (Linux in development and CI).
#ifndef _WIN32

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "platform/console_line.h"
#include "platform/env.h"
#include "platform/random_name.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;

// Builds "op path: reason", so a stat of a/b that meets ENOTDIR gives "stat a/b: Not a directory".
// Only ENOENT becomes kNotFound; every other code, ENOTDIR included, is kIO. The code is a
// parameter so that a caller can save errno before a close() that might change it.
Error PosixError(std::string_view op, const fs::path& path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path.string();
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
}

// One write() may take only part of the data, so the loop drops what was taken and offers the
// rest. A signal that interrupts the call before anything was written just repeats it. On failure,
// part of data may already be in the file.
Error WriteAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// The console mode that a signal ending the process during a password read
// must put back, and the signals' previous actions. A signal handler can
// reach nothing but variables of static storage.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// One set for the process, so only one ConsoleModeGuard may live at a time.
struct termios g_console_mode;
struct sigaction g_previous_actions[std::size(kEndingSignals)];

// Puts the console mode back, then the signal's previous action, then raises the signal again,
// using only calls that are async-signal-safe. Without the previous action in place the raise
// would end up here again and the process would never stop. When that action is
// WritePendingAndResignal, the pending bytes are written next.
void RestoreConsoleAndResignal(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_console_mode);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  }
  // Delivered once this handler returns, with the previous action.
  ::raise(sig);
}

// Installs RestoreConsoleAndResignal for the ending signals that are not
// ignored, for as long as it lives.
class ConsoleModeGuard {
 public:
  explicit ConsoleModeGuard(const struct termios& mode) {
    // The mode is stored before any handler is installed, since a handler may run at once and
    // reads it.
    g_console_mode = mode;
    struct sigaction restore = {};
    restore.sa_handler = RestoreConsoleAndResignal;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &g_previous_actions[i]);
      // An ignored signal stays ignored, as SIGHUP is under nohup; handling it would make it end a
      // process that was meant to survive it.
      installed_[i] = g_previous_actions[i].sa_handler != SIG_IGN;
      if (installed_[i]) ::sigaction(kEndingSignals[i], &restore, nullptr);
    }
  }
  // The mode goes back first, while the handlers are still installed: a signal arriving in between
  // then at worst restores it twice. Signals that the constructor left alone are left alone here
  // as well.
  ~ConsoleModeGuard() {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_console_mode);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &g_previous_actions[i], nullptr);
    }
  }
  ConsoleModeGuard(const ConsoleModeGuard&) = delete;
  ConsoleModeGuard& operator=(const ConsoleModeGuard&) = delete;

 private:
  bool installed_[std::size(kEndingSignals)] = {};
};

// The files that a stop must still write to, each with the bytes it owes
// them (stop_flush.h). The list changes only with the stop signals blocked,
// so that the handler, which interrupts the program wherever it is, never
// finds it half changed.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};

// A node of a singly linked list that lives inside its PosixStopFlush, so neither registering nor
// the handler's walk allocates. Neither fd nor pending is owned: both must stay valid for as long
// as the node is linked.
struct StopTarget {
  int fd;
  const PendingBytes* pending;
  StopTarget* next;
};

// The head of the list. It being null also means that the stop handlers are not installed.
std::atomic<StopTarget*> g_stop_targets{nullptr};
struct sigaction g_before_stop_flush[std::size(kStopSignals)];
bool g_stop_flush_installed[std::size(kStopSignals)];

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// Writes what every registered file is owed, then raises sig again under the
// action it had before the first registration. Only async-signal-safe calls.
void WritePendingAndResignal(int sig) {
  // The previous action may be a handler that returns to the interrupted code, which could be just
  // about to read errno.
  const int saved_errno = errno;
  for (StopTarget* t = g_stop_targets.load(std::memory_order_relaxed); t != nullptr; t = t->next) {
    const char* data = t->pending->data.load(std::memory_order_acquire);
    size_t left = t->pending->size.load(std::memory_order_acquire);
    while (left > 0) {
      // Goes straight to the descriptor, because a handler must not touch the file's std::string
      // buffer. That is why the buffer has to be empty while bytes are pending: its content would
      // be missing from the file or land behind these.
      const ssize_t n = ::write(t->fd, data, left);
      if (n < 0 && errno == EINTR) continue;
      // A failed file is given up, and the walk goes on so that the other files still get their
      // bytes.
      if (n <= 0) break;
      data += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The previous action has to be back before the raise, or the signal would come to this handler
  // again.
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (kStopSignals[i] == sig) ::sigaction(sig, &g_before_stop_flush[i], nullptr);
  }
  errno = saved_errno;
  // Delivered once this handler returns, with the previous action.
  ::raise(sig);
}

// Installs WritePendingAndResignal for the stop signals that are not ignored.
void InstallStopHandler() {
  struct sigaction action = {};
  action.sa_handler = WritePendingAndResignal;
  // Blocks the other stop signals while the handler runs. Otherwise SIGTERM arriving during
  // SIGINT's run could start a second walk and write the same bytes twice.
  action.sa_mask = StopSignalSet();
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    ::sigaction(kStopSignals[i], nullptr, &g_before_stop_flush[i]);
    g_stop_flush_installed[i] = g_before_stop_flush[i].sa_handler != SIG_IGN;
    if (g_stop_flush_installed[i]) ::sigaction(kStopSignals[i], &action, nullptr);
  }
}

// Must run only after InstallStopHandler, whose saved actions it puts back; signals found ignored
// at that time were never changed.
void RemoveStopHandler() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (g_stop_flush_installed[i]) ::sigaction(kStopSignals[i], &g_before_stop_flush[i], nullptr);
  }
}

// Links its own target_ into the list for its lifetime, which is why it cannot be copied: the list
// holds the address of the member. It has to be destroyed before the file is closed, since the
// handler would otherwise write to a descriptor number that is closed or already reused for
// another file.
class PosixStopFlush final : public StopFlush {
 public:
  PosixStopFlush(int fd, const PendingBytes* pending) : target_{fd, pending, nullptr} {
    Hold();
    target_.next = g_stop_targets.load(std::memory_order_relaxed);
    // Only the first registration installs the handlers. A second installation would save
    // WritePendingAndResignal as its own previous action, and the raise would then never reach the
    // original one.
    if (target_.next == nullptr) InstallStopHandler();
    g_stop_targets.store(&target_, std::memory_order_relaxed);
    Release();
  }
  ~PosixStopFlush() override {
    Hold();
    StopTarget* head = g_stop_targets.load(std::memory_order_relaxed);
    if (head == &target_) {
      g_stop_targets.store(target_.next, std::memory_order_relaxed);
    } else {
      for (StopTarget* t = head; t != nullptr; t = t->next) {
        // Unlinking works for a node at any place, so registrations may be destroyed in any order.
        if (t->next == &target_) t->next = target_.next;
      }
    }
    // With the last registration gone the signals get back the actions they had before the first.
    if (g_stop_targets.load(std::memory_order_relaxed) == nullptr) RemoveStopHandler();
    Release();
  }
  PosixStopFlush(const PosixStopFlush&) = delete;
  PosixStopFlush& operator=(const PosixStopFlush&) = delete;

  // Saves the mask it finds and blocks the stop signals; one that arrives meanwhile stays pending
  // until Release. Calls do not nest: a second Hold on the same object would save the blocked
  // mask, and Release would then leave the signals blocked. Holds of two registrations must be
  // released in reverse order for the same reason.
  void Hold() override {
    const sigset_t stops = StopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &stops, &before_hold_);
  }
  void Release() override { ::pthread_sigmask(SIG_SETMASK, &before_hold_, nullptr); }

 private:
  StopTarget target_;
  sigset_t before_hold_;
};

Error SyncFd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) return PosixError("sync", path, errno);
  return Error();
}

class PosixSequentialFile final : public SequentialFile {
 public:
  PosixSequentialFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixSequentialFile() override { ::close(fd_); }

  // Makes one read(), so fewer than n bytes may come back before the end of the file; only 0 means
  // the end when n is not 0.
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return {static_cast<size_t>(r), Error()};
      if (errno != EINTR) return {0, PosixError("read", path_, errno)};
    }
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return {0, PosixError("stat", path_, errno)};
    return {static_cast<uint64_t>(st.st_size), Error()};
  }

  // Seeks instead of reading. lseek accepts a position past the end of a regular file, where the
  // next Read gives 0. A count above INT64_MAX would turn negative as an off_t and move backwards,
  // so it is refused as EINVAL without a call; a pipe, which has no position, fails too.
  Error Skip(uint64_t n) override {
    if (n > static_cast<uint64_t>(INT64_MAX) || ::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0) {
      return PosixError("seek", path_, n > static_cast<uint64_t>(INT64_MAX) ? EINVAL : errno);
    }
    return Error();
  }

 private:
  int fd_;
  fs::path path_;
};

// Owns the descriptor that LockFile locked. The flock belongs to that open file, so closing it
// releases the lock, and no explicit unlock is needed.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int fd) : fd_(fd) {}
  ~PosixFileLock() override { ::close(fd_); }

 private:
  int fd_;
};

// Owns the descriptor and collects small appends in buf_, which reaches the system at 65536 bytes,
// on Flush, on Sync or on Close. An fd_ of -1 marks the file as closed.
class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  // Closing here drops any error, so a caller that has to know whether its data was written must
  // call Close itself.
  ~PosixWritableFile() override {
    if (fd_ >= 0) (void)Close();
  }

  Error Append(std::string_view data) override {
    buf_.append(data);
    // The limit is tested after appending, so a large piece goes out whole in the same call and
    // buf_ may exceed the limit for a moment.
    if (buf_.size() >= kBufferLimit) return Flush();
    return Error();
  }

  Error Flush() override {
    if (fd_ < 0)
      return Error("write " + path_.string() + ": file already closed", base::ErrorKind::kIO);
    Error err = WriteAll(fd_, buf_, path_);
    // Cleared after a failure too: part of the data may already be in the file, and a later Flush
    // or Close would write it a second time. The error returned here is therefore the only report
    // of the loss.
    buf_.clear();
    return err;
  }

  Error Sync() override {
    // fsync covers only what the system has been given, so the buffer has to go first.
    if (Error err = Flush(); !err.ok()) return err;
    return SyncFd(fd_, path_);
  }

  // A second call does nothing and succeeds, which lets the destructor follow an explicit Close.
  // The descriptor is closed even when the flush failed, and the flush's error wins over that of
  // close().
  Error Close() override {
    if (fd_ < 0) return Error();
    Error err = Flush();
    if (::close(fd_) != 0 && err.ok()) err = PosixError("close", path_, errno);
    fd_ = -1;
    return err;
  }

  std::unique_ptr<StopFlush> FlushOnStop(const PendingBytes* pending) override {
    // A closed file has no descriptor for the handler to write to.
    if (fd_ < 0) return std::make_unique<StopFlush>();
    return std::make_unique<PosixStopFlush>(fd_, pending);
  }

 private:
  static constexpr size_t kBufferLimit = 1 << 16;
  int fd_;
  fs::path path_;
  std::string buf_;
};

class PosixScratchFile final : public ScratchFile {
 public:
  PosixScratchFile(int fd, fs::path dir) : fd_(fd), dir_(std::move(dir)) {}
  ~PosixScratchFile() override { ::close(fd_); }

  Error Append(std::string_view data) override { return WriteAll(fd_, data, dir_); }

  // pread takes its own offset and leaves the descriptor's position alone. Append relies on that
  // position staying at the end, so reads and appends can be mixed.
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return {static_cast<size_t>(got), Error()};
      if (errno != EINTR) return {0, PosixError("read", dir_, errno)};
    }
  }

 private:
  int fd_;
  fs::path dir_;  // where the file is, for messages
};

class PosixStandardInput final : public SequentialFile {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(STDIN_FILENO, buf, n);
      if (r >= 0) return {static_cast<size_t>(r), Error()};
      if (errno != EINTR)
        return {0, Error(std::string("read stdin: ") + std::strerror(errno), base::ErrorKind::kIO)};
    }
  }
};

class PosixEnv final : public Env {
 public:
  Result<FileStatus> Stat(const fs::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {{}, PosixError("stat", path, errno)};
    FileStatus status;
    status.is_directory = S_ISDIR(st.st_mode);
    status.is_regular_file = S_ISREG(st.st_mode);
    status.permission_bits = static_cast<int>(st.st_mode & 07777);
    return {status, Error()};
  }

  Result<std::string> ReadFile(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, PosixError("open", path, errno)};
    std::string out;
    struct stat st;
    // Read straight into the string, sized from the file and grown when the
    // file turns out longer.
    size_t size = 0;
    // The extra byte saves a doubling: a file of 10 bytes gets room for 11, the first read fills
    // 10, and the second has one byte of room in which to find the end. Files that report size 0,
    // as those under /proc do, start with 4096.
    out.resize(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1
                                                       : 4096);
    for (;;) {
      // A read into no room would return 0 and be taken for the end of the file, so the string
      // grows first.
      if (size == out.size()) out.resize(out.size() * 2);
      ssize_t n = ::read(fd, out.data() + size, out.size() - size);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return {{}, PosixError("read", path, e)};
      }
      size += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(size);
    return {std::move(out), Error()};
  }

  Error Exists(const fs::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PosixError("stat", path, errno);
    return Error();
  }

  Result<std::unique_ptr<WritableFile>> CreateNew(const fs::path& path, int mode) override {
    // O_EXCL makes the call fail when anything is at path, a dangling symbolic link included.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return {nullptr, PosixError("open", path, errno)};
    // The mode passed to open is filtered by the umask; set it exactly.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      Error err = PosixError("chmod", path, errno);
      ::close(fd);
      ::unlink(path.c_str());
      // The file is removed again, so a failed call leaves nothing at path.
      return {nullptr, err};
    }
    return {std::make_unique<PosixWritableFile>(fd, path), Error()};
  }

  Result<std::unique_ptr<SequentialFile>> OpenSequential(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {nullptr, PosixError("open", path, errno)};
    return {std::make_unique<PosixSequentialFile>(fd, path), Error()};
  }

  Result<std::unique_ptr<WritableFile>> CreateTruncate(const fs::path& path) override {
    // Unlike in CreateNew the umask applies here, and a file that exists keeps the bits it has.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return {nullptr, PosixError("open", path, errno)};
    return {std::make_unique<PosixWritableFile>(fd, path), Error()};
  }

  Result<std::unique_ptr<WritableFile>> OpenAppend(const fs::path& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return {nullptr, PosixError("open", path, errno)};
    return {std::make_unique<PosixWritableFile>(fd, path), Error()};
  }

  Result<std::unique_ptr<ScratchFile>> CreateScratchFile(const fs::path& dir) override {
#ifdef O_TMPFILE
    // The file never has a name, so there is no moment at which a stop could leave one behind.
    const int unnamed_fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed_fd >= 0) return {std::make_unique<PosixScratchFile>(unnamed_fd, dir), Error()};
    // File systems without unnamed files say so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return {nullptr, PosixError("create a file in", dir, errno)};
    }
#endif
    // Otherwise a file with a fresh name, unnamed as soon as it is open.
    for (;;) {
      Result<std::string> digits = RandomNameDigits(this);
      if (!digits.err.ok()) return {nullptr, digits.err};
      const fs::path path = dir / (".scratch." + digits.value);
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
      // Somebody else's file has this name; new digits are drawn rather than opening it.
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return {nullptr, PosixError("create a file in", dir, errno)};
      // On POSIX an unlinked file lives on until its last descriptor is closed, so its data goes
      // away with the PosixScratchFile.
      if (::unlink(path.c_str()) != 0) {
        Error err = PosixError("remove", path, errno);
        ::close(fd);
        return {nullptr, err};
      }
      return {std::make_unique<PosixScratchFile>(fd, dir), Error()};
    }
  }

  Result<std::vector<DirEntry>> ListDir(const fs::path& path) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return {{}, PosixError("open", path, errno)};
    std::vector<DirEntry> entries;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared each time because the calls further down may have set it.
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        int e = errno;
        ::closedir(dir);
        if (e != 0) return {{}, PosixError("readdir", path, e)};
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // Looks at the entry itself, not at what a link points to, so a dangling link is listed with
      // its own time instead of failing the listing.
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        // An entry removed while the listing runs is simply not listed.
        if (e == ENOENT) continue;
        ::closedir(dir);
        return {{}, PosixError("lstat", path / ent->d_name, e)};
      }
      int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      entries.push_back(DirEntry{std::string(name), ns});
    }
    return {std::move(entries), Error()};
  }

  Error CreateDir(const fs::path& path) override {
    if (::mkdir(path.c_str(), 0777) != 0) return PosixError("mkdir", path, errno);
    return Error();
  }

  Error RemoveFile(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return PosixError("remove", path, errno);
    return Error();
  }

  Result<std::unique_ptr<FileLock>> LockFile(const fs::path& path, LockMode mode) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return {nullptr, PosixError("open", path, errno)};
    const int op = mode == LockMode::kExclusive ? LOCK_EX : LOCK_SH;
    // Without LOCK_NB the call waits for conflicting holders; a signal that interrupts the wait
    // only starts it again.
    while (::flock(fd, op) != 0) {
      if (errno == EINTR) continue;
      Error err = PosixError("lock", path, errno);
      ::close(fd);
      return {nullptr, err};
    }
    return {std::make_unique<PosixFileLock>(fd), Error()};
  }

  Result<bool> RenameNoReplace(const fs::path& from, const fs::path& to) override {
    // link() refuses to replace anything at to, which rename() would do.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) return {false, Error()};
      return {false, PosixError("link", to, errno)};
    }
    // Until this unlink both names lead to the same file. If it fails the result is true with an
    // error: the file is in place at to, but from still exists as well.
    if (::unlink(from.c_str()) != 0) return {true, PosixError("remove", from, errno)};
    return {true, Error()};
  }

  Error SyncDir(const fs::path& path) override {
    // A directory can be opened only for reading, which is enough for fsync to write its entries
    // out.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return PosixError("open", path, errno);
    Error err = SyncFd(fd, path);
    ::close(fd);
    return err;
  }

  Error Rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // Saved first, since building the message may change errno. The text names both paths, which
      // PosixError cannot do, but the error kinds are chosen as there.
      int e = errno;
      return Error("rename " + from.string() + " " + to.string() + ": " + std::strerror(e),
                   e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIO);
    }
    return Error();
  }

  int64_t NowUnixNanos() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

  CivilTime NowLocal() override {
    time_t now = ::time(nullptr);
    struct tm tm;
    ::localtime_r(&now, &tm);
    // struct tm counts years from 1900 and months from 0, so tm_year 100 and tm_mon 1 become
    // February 2000.
    return CivilTime{tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour,          tm.tm_min,     tm.tm_sec};
  }

  Result<int64_t> LocalToUnixSeconds(const CivilTime& t) override {
    struct tm tm = {};
    int64_t year = t.year - 1900;
    // tm_year is an int, so a year that does not fit after subtracting 1900 is refused before the
    // cast could change it.
    if (year < INT32_MIN || year > INT32_MAX)
      return {0, Error("time out of range", base::ErrorKind::kInvalidArgument)};
    tm.tm_year = static_cast<int>(year);
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    // Lets mktime work out from the time zone whether daylight saving applies at that moment.
    tm.tm_isdst = -1;
    errno = 0;
    time_t s = ::mktime(&tm);
    // -1 is also a proper answer, the second before 1970-01-01 00:00 UTC, so it counts as a
    // failure only when errno was set as well.
    if (s == static_cast<time_t>(-1) && errno != 0)
      return {0, Error("time out of range", base::ErrorKind::kInvalidArgument)};
    return {static_cast<int64_t>(s), Error()};
  }

  Error RandomBytes(void* buf, size_t n) override {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
      // May give fewer bytes than asked for, so the loop goes on behind those already filled. On
      // an error the buffer may be partly filled and must not be used.
      ssize_t r = ::getrandom(p, n, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("getrandom: ") + std::strerror(errno), base::ErrorKind::kIO);
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
    return Error();
  }

  Result<std::string> ReadPasswordNoEcho() override {
    struct termios old_mode;
    if (::tcgetattr(STDIN_FILENO, &old_mode) != 0) {
      return {{}, Error(std::string("console: ") + std::strerror(errno), base::ErrorKind::kIO)};
    }
    // In place before echo goes off, so there is no moment at which a signal could end the process
    // with the console left silent. Its destructor restores the mode on every return below.
    ConsoleModeGuard guard(old_mode);
    struct termios quiet = old_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW keeps what was typed ahead, which TCSAFLUSH would throw away.
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      return {{}, Error(std::string("console: ") + std::strerror(errno), base::ErrorKind::kIO)};
    }
    // Reads through StandardInput, which keeps no buffer, so whatever follows the line is still
    // there for the next reader.
    return ReadConsoleLine(StandardInput());
  }

  bool StderrIsTerminal() override { return ::isatty(STDERR_FILENO) == 1; }

  int StderrColumns() override {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
  }

  Error WriteStandardError(std::string_view text) override {
    // The write below goes past stdio, so text still buffered there has to go out first to keep
    // the order.
    std::fflush(stderr);
    return WriteAll(STDERR_FILENO, text, "stderr");
  }
};

}  // namespace

Env* Env::Default() {
  // Never deleted, so it can still be used by destructors that run while the process exits.
  static Env* env = new PosixEnv;
  return env;
}

std::filesystem::path PathFromUtf8(std::string_view text) { return std::filesystem::path(text); }

// Counts bytes, not characters: "é" in UTF-8 has length 2.
size_t NameLength(std::string_view name) { return name.size(); }

SequentialFile* StandardInput() {
  static SequentialFile* in = new PosixStandardInput;
  return in;
}

void WriteStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void UnsetEnvVar(const char* name) { ::unsetenv(name); }

void SetEnvVar(const char* name, const char* value) { ::setenv(name, value, 1); }

Error DisableCoreDumps() {
  // With the hard limit at 0 as well, an unprivileged process cannot raise the limit again. If the
  // prctl below fails, this limit stays in force although an error is returned.
  const struct rlimit none = {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return Error(std::string("setrlimit RLIMIT_CORE: ") + std::strerror(errno),
                 base::ErrorKind::kIO);
  }
#ifdef __linux__
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error(std::string("prctl PR_SET_DUMPABLE: ") + std::strerror(errno),
                 base::ErrorKind::kIO);
  }
#endif
  return Error();
}

Error SetModificationTime(const std::filesystem::path& path, int64_t unix_ns) {
  struct timespec times[2];
  // Division rounds towards zero, but tv_nsec must lie in 0..999999999, so times before 1970 are
  // rounded down. For -1 the quotient 0 becomes -1, and tv_nsec is -1 + 1000000000 = 999999999.
  times[0].tv_sec = static_cast<time_t>(unix_ns / 1000000000 - (unix_ns % 1000000000 < 0 ? 1 : 0));
  times[0].tv_nsec =
      static_cast<long>(unix_ns - static_cast<int64_t>(times[0].tv_sec) * 1000000000);
  // The access time is set to the same moment, as utimensat takes both.
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return PosixError("utimes", path, errno);
  }
  return Error();
}

void AdviseHugePages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  // Only whole large pages inside the buffer can be backed by one.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  // The start is rounded up and the end down: a buffer from 3 MB to 9 MB gives 4 MB to 8 MB, two
  // large pages. One that holds no whole large page ends up with end at or below begin and is left
  // alone.
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (p == nullptr || end <= begin) return;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address rounded to a page
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace platform

#endif  // !_WIN32
