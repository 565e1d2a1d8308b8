#include "e2e/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace e2e {
namespace {

void Die(const char* what) {
  std::fprintf(stderr, "child_process: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

ExecCommand::ExecCommand(const Program& program, const std::vector<std::string>& args,
                         const ChildProcess::EnvChanges& env) {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!env.contains(name)) env_strings_.emplace_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings_.push_back(name + "=" + *value);
  }
  for (std::string& s : env_strings_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
  words_ = program.launcher;
  words_.push_back(program.path);
  words_.insert(words_.end(), args.begin(), args.end());
  for (std::string& w : words_) argv_.push_back(w.data());
  argv_.push_back(nullptr);
}

void ExecCommand::Exec() { ::execvpe(argv_[0], argv_.data(), envp_.data()); }

ChildProcess::ChildProcess(const Program& program, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd, const EnvChanges& env) {
  std::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    Die("pipe");
  }
  ExecCommand command(program, args, env);

  pid_ = ::fork();
  if (pid_ < 0) Die("fork");
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    command.Exec();
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    Kill(SIGKILL);
    Finish();
  }
  CloseFd(&in_fd_);
  CloseFd(&out_fd_);
  CloseFd(&err_fd_);
}

void ChildProcess::Pump(int timeout_ms, std::string_view pending_input, size_t* written) {
  pollfd fds[3];
  int n = 0, out_i = -1, err_i = -1, in_i = -1;
  if (out_fd_ >= 0) out_i = n, fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) err_i = n, fds[n++] = {err_fd_, POLLIN, 0};
  if (written != nullptr && in_fd_ >= 0) in_i = n, fds[n++] = {in_fd_, POLLOUT, 0};
  if (n == 0) return;
  int ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
  if (ready < 0) {
    if (errno == EINTR) return;
    Die("poll");
  }
  char buf[65536];
  auto drain = [&](int i, int* fd, std::string* into) {
    if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
    ssize_t r = ::read(*fd, buf, sizeof buf);
    if (r <= 0) {
      CloseFd(fd);
    } else {
      into->append(buf, static_cast<size_t>(r));
    }
  };
  drain(out_i, &out_fd_, &result_.out);
  drain(err_i, &err_fd_, &result_.err);
  if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
    ssize_t w = ::write(in_fd_, pending_input.data() + *written, pending_input.size() - *written);
    if (w < 0) {
      // The child stopped reading: what is left of the input is dropped.
      *written = pending_input.size();
    } else {
      *written += static_cast<size_t>(w);
    }
  }
}

void ChildProcess::Write(std::string_view text) {
  size_t written = 0;
  while (written < text.size() && in_fd_ >= 0) Pump(-1, text, &written);
}

void ChildProcess::CloseInput() { CloseFd(&in_fd_); }

std::optional<size_t> ChildProcess::WaitForOutput(std::string_view text,
                                                  std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t at = result_.out.find(text, from);
    if (at != std::string::npos) return at + text.size();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0)) return std::nullopt;
    Pump(static_cast<int>(left.count()));
  }
}

void ChildProcess::Kill(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

RunResult ChildProcess::Finish() {
  CloseInput();
  while (out_fd_ >= 0 || err_fd_ >= 0) Pump(-1);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  }
  return result_;
}

RunResult RunProgram(const Program& program, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const std::string& input,
                     const ChildProcess::EnvChanges& env) {
  ChildProcess child(program, args, cwd, env);
  child.Write(input);
  return child.Finish();
}

}  // namespace e2e
