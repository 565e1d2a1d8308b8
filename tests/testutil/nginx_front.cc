#include "testutil/nginx_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "testutil/loopback_listener.h"

namespace testutil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 15s;
constexpr auto kStopTimeout = 10s;
constexpr auto kPoll = 10ms;
// Tries with another free port when the one chosen was taken meanwhile.
constexpr int kStartAttempts = 3;

// Where Debian puts nginx, outside a normal user's PATH.
std::optional<fs::path> FindNginx() {
  std::string dirs = "/usr/sbin:/usr/local/sbin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  for (size_t from = 0; from <= dirs.size();) {
    size_t to = dirs.find(':', from);
    if (to == std::string::npos) to = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(from, to - from)) / "nginx";
    if (to > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return std::nullopt;
}

std::string ReadIfThere(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts argv[0] (found through PATH when it has no slash) in the directory
// cwd, with standard input from /dev/null and its output appended to
// cwd/out_name. With own_group, the child leads a process group of its own
// (so that what it starts can be stopped with it) and is sent SIGTERM when
// the calling thread ends.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const char* out_name,
            bool own_group) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open((cwd / out_name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = (in < 0 || out < 0) ? -1 : ::fork();
  if (pid == 0) {
    if (own_group) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
    }
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return pid;
}

// Waits for the child to end and reaps it; its exit status, or -1 when a
// signal ended it.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether the child has ended, leaving it unreaped: until it is reaped, its
// process id (and that of its group) stays its own.
bool Ended(pid_t pid) {
  siginfo_t info = {};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Runs openssl with args in dir; "" when it succeeded, else what it said.
std::string OpenSsl(std::vector<std::string> args, const fs::path& dir) {
  args.insert(args.begin(), "openssl");
  const pid_t pid = Spawn(args, dir, "openssl.out", false);
  if (pid > 0 && Reap(pid) == 0) return "";
  std::string command;
  for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
  return command + " failed (is openssl installed?): " + ReadIfThere(dir / "openssl.out");
}

// A certificate authority and a server certificate it signed, for 127.0.0.1
// and localhost, made the way the TLS tests of the TDS server make theirs.
std::string MakeCertificates(const fs::path& dir) {
  const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with_key = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 2, kNewKey.begin(), kNewKey.end());
    return args;
  };
  WriteFileOrDie(dir / "server.ext",
                 "basicConstraints=critical,CA:FALSE\n"
                 "keyUsage=critical,digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\n"
                 "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  for (const std::vector<std::string>& args : {
           with_key({"req", "-x509", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj",
                     "/CN=Kelvane Test Front CA", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign"}),
           with_key({"req", "-new", "-keyout", "server.key", "-out", "server.csr", "-subj",
                     "/CN=127.0.0.1"}),
           std::vector<std::string>{"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
                                    "ca.key", "-set_serial", "1", "-days", "30", "-extfile",
                                    "server.ext", "-out", "server.pem"},
       }) {
    if (std::string failed = OpenSsl(args, dir); !failed.empty()) return failed;
  }
  return "";
}

// text as a single-quoted nginx string.
std::string Quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string Config(const NginxOptions& o, const fs::path& dir, int port) {
  const std::string d = dir.string();
  std::string c;
  c += "daemon off;\nmaster_process on;\n";
  c += "worker_processes " + std::to_string(o.worker_processes) + ";\n";
  // Without it, a master started as root runs its workers as "nobody", who
  // may not enter the test's temporary directory.
  if (::geteuid() == 0) c += "user root;\n";
  c += "pid " + d + "/nginx.pid;\n";
  c += "lock_file " + d + "/nginx.lock;\n";
  c += "error_log " + d + "/error.log notice;\n";
  c += "events { worker_connections 4096; }\n";
  c += "http {\n";
  c += "  log_format front '$connection $connection_requests $server_protocol $request_method "
       "$request_uri $status';\n";
  c += "  access_log " + d + "/access.log front;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += "  " + std::string(kind) + "_temp_path " + d + "/temp/" + kind + ";\n";
  }
  c += "  client_max_body_size 64m;\n";
  c += "  default_type application/json;\n";
  if (o.upstream_port != 0) {
    c += "  upstream upstream_server {\n";
    c += "    server 127.0.0.1:" + std::to_string(o.upstream_port) + ";\n";
    if (o.upstream_keepalive > 0) {
      c += "    keepalive " + std::to_string(o.upstream_keepalive) + ";\n";
      // Below the 5 idle seconds after which cpp-httplib's servers close a
      // connection: a post sent on a connection the upstream is closing would
      // fail (nginx sends a POST only once).
      c += "    keepalive_timeout 4s;\n";
    }
    c += "  }\n";
  }
  c += "  server {\n";
  c += "    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n";
  c += "    ssl_certificate " + d + "/server.pem;\n";
  c += "    ssl_certificate_key " + d + "/server.key;\n";
  c += "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  c += "    keepalive_requests " + std::to_string(o.keepalive_requests) + ";\n";
  c += "    keepalive_timeout " + std::to_string(o.keepalive_timeout_seconds) + "s;\n";
  c += "    http2_max_concurrent_streams " + std::to_string(o.max_concurrent_streams) + ";\n";
  c += "    location / {\n";
  if (o.upstream_port != 0) {
    c += "      proxy_pass http://upstream_server;\n";
    c += "      proxy_http_version 1.1;\n";
    c += "      proxy_set_header Connection \"\";\n";
    c += "      proxy_set_header Host $host:$server_port;\n";
  } else {
    c += "      return " + std::to_string(o.answer_status) + " " + Quoted(o.answer_body) + ";\n";
  }
  c += "    }\n  }\n}\n";
  return c;
}

}  // namespace

std::string NginxFront::Missing() {
  if (FindNginx()) return "";
  return "nginx is not installed (Debian package nginx; scripts/install-deps.sh installs it)";
}

NginxFront::NginxFront(const NginxOptions& options) {
  if (!Missing().empty()) {
    problem_ = Missing();
    return;
  }
  if (options.upstream_port == 0 && options.answer_body.find('$') != std::string::npos) {
    problem_ = "NginxOptions::answer_body holds '$'";
    return;
  }
  problem_ = MakeCertificates(dir_.path());
  if (!problem_.empty()) return;
  // nginx makes the temporary folders themselves, not their parent.
  std::error_code ec;
  fs::create_directory(dir_ / "temp", ec);
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    int port = 0;
    {
      // A port free now; nginx binds it a moment later.
      LoopbackListener free_port;
      port = free_port.port();
    }
    WriteFileOrDie(dir_ / "nginx.conf", Config(options, dir_.path(), port));
    if (Start(port)) return;
    if (problem_.find("Address already in use") == std::string::npos) return;
  }
}

NginxFront::~NginxFront() { Stop(); }

bool NginxFront::Start(int port) {
  const fs::path nginx = *FindNginx();
  const std::string d = dir_.path().string();
  // -e: the error log before the configuration is read, instead of the
  // compiled-in one.
  pid_ = Spawn({nginx.string(), "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
               dir_.path(), "nginx.out", true);
  if (pid_ < 0) {
    problem_ = "cannot start " + nginx.string();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    if (Ended(pid_)) {
      const int status = Reap(pid_);
      pid_ = -1;
      problem_ = "nginx ended with status " + std::to_string(status) + ": " +
                 ReadIfThere(dir_ / "nginx.out") + ErrorLog();
      return false;
    }
    // The pid file is written once the listening socket is open.
    const std::string pid_file = ReadIfThere(dir_ / "nginx.pid");
    if (!pid_file.empty() && std::atoi(pid_file.c_str()) == pid_ && Accepts(port)) {
      port_ = port;
      problem_.clear();
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Stop();
      problem_ = "nginx did not accept connections within 15 seconds: " + ErrorLog();
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void NginxFront::Stop() {
  if (pid_ < 0) return;
  // A fast shutdown: the master ends its workers, waits for them, then ends.
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (!Ended(pid_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
  }
  // Whatever of the group is left, while its id is still the master's.
  ::kill(-pid_, SIGKILL);
  Reap(pid_);
  pid_ = -1;
}

std::string NginxFront::Url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

std::string NginxFront::ErrorLog() const { return ReadIfThere(dir_ / "error.log"); }

std::vector<std::string> NginxFront::AccessLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadIfThere(dir_ / "access.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testutil
