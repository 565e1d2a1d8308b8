/*
 * Runs a program on a pseudo-terminal of its own, types to it and collects what it writes. The
 * constructor forks a child that has the slave end as its standard input, output and error, while
 * the parent works through the master end. Output reaches raw_ only through ReadSome, which Poll
 * and Wait call, so shown() is as fresh as the last of these. Wait reaps the child and must come
 * last, since it gives up pid_.
 */
#include "e2e/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace e2e {
namespace {

void Die(const char* what) {
  std::fprintf(stderr, "terminal: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

// Carriage returns are dropped, not acted on, so text drawn over stays in the result. A cursor
// move to the right becomes blanks: "\x1b[3C" gives three, "\x1b[C" one. A sequence cut off at the
// end of text yields nothing.
std::string StripTerminalCodes(const std::string& text) {
  std::string shown;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\r') {
      ++i;
    } else if (c != '\x1b') {
      shown += c;
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == '[') {
      // A control sequence: parameters, then one final byte.
      size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
      if (end < text.size() && text[end] == 'C') {
        int n = std::atoi(text.substr(i + 2, end - i - 2).c_str());
        shown.append(n > 0 ? static_cast<size_t>(n) : 1u, ' ');
      }
      i = end + 1;
    } else if (i + 1 < text.size() && text[i + 1] == ']') {
      // An operating system command (a window title), ended by BEL or ESC \.
      size_t end = text.find_first_of("\a\x1b", i + 2);
      if (end == std::string::npos) end = text.size();
      i = end + (end < text.size() && text[end] == '\x1b' ? 2 : 1);
    } else {
      i += 2;
    }
  }
  return shown;
}

Terminal::Terminal(const Program& program, const std::vector<std::string>& args,
                   const std::filesystem::path& cwd, const ChildProcess::EnvChanges& env) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) Die("posix_openpt");
  const std::string slave = ::ptsname(master_);
  ExecCommand command(program, args, env);

  const bool raw = !program.launcher.empty();
  pid_ = ::fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    ::setsid();
    // After setsid the child has no controlling terminal; on Linux this open, without O_NOCTTY,
    // gives it one.
    int fd = ::open(slave.c_str(), O_RDWR);
    if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Raw mode is set before the program starts, so that the terminal neither echoes input nor
    // turns "\n" into "\r\n".
    if (raw) {
      struct termios mode;
      if (::tcgetattr(fd, &mode) != 0) ::_exit(127);
      ::cfmakeraw(&mode);
      if (::tcsetattr(fd, TCSANOW, &mode) != 0) ::_exit(127);
    }
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2) ::close(fd);
    command.Exec();
    ::_exit(127);
  }
}

Terminal::~Terminal() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(master_);
}

bool Terminal::WaitFor(const std::string& text) {
  return Poll([&] { return shown().find(text) != std::string::npos; });
}

bool Terminal::WaitForEcho(bool on) {
  return Poll([&] { return EchoIsOn() == on; });
}

// On Linux the master end reports the settings the program made on the slave.
bool Terminal::EchoIsOn() {
  struct termios mode;
  return ::tcgetattr(master_, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

void Terminal::Type(const std::string& keys) {
  if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
    Die("write");
  }
}

RunResult Terminal::Wait() {
  RunResult result;
  int status = 0;
  // Reading on meanwhile: a program blocked on a full terminal never ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    // The loop still goes round to reap the killed program, whose result then carries SIGKILL.
    if (std::chrono::steady_clock::now() > deadline) ::kill(pid_, SIGKILL);
    ReadSome(20);
  }
  // A reaped pid may be reused, so the destructor must not kill it.
  pid_ = -1;
  // Output written just before the exit may still be waiting in the terminal.
  while (ReadSome(100)) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = shown();
  return result;
}

std::string Terminal::shown() const { return StripTerminalCodes(raw_); }

bool Terminal::Poll(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ReadSome(20);
  }
  return true;
}

// False means no new output: time ran out or the read failed.
bool Terminal::ReadSome(int timeout_ms) {
  pollfd p = {master_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;
  raw_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace e2e
