// harvester against FreeTDS's own freebcp, both reading the same rows (the
// test server's "generate <rows>": 10 columns of int, nvarchar, datetime,
// decimal, float, bit, bigint, date, varchar and money) from the loopback TDS
// test server and writing them to a file, alternately, in the same run.
// Prints the best time of each, rows per second, peak memory, and the ratio
// freebcp time / harvester time (1.0 or more: harvester at least as fast). A
// run of a tenth of the rows shows whether harvester's peak memory grows with
// the row count. Beside each time stand the CPU seconds of the client and of
// the test server during it: a server busy for about the whole time sets the
// pace, and the client's own CPU time is then what tells the clients apart.
//
//   harvester_bench [rows] [runs]      default: 1000000 3
//
// Needs python3 and freebcp (Debian package freetds-bin); the server is
// tests/tds_server/tds_server.py of the source tree, the harvester the one
// built beside this program.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "bench";
constexpr char kPassword[] = "Bench-Pw-1";

struct Measure {
  double seconds = 0;
  double peak_mb = 0;
  int status = -1;
  double cpu = 0;         // the client's user and system time
  double server_cpu = 0;  // the test server's, over the same time
};

// User and system time of process pid so far, from /proc (Linux).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses: utime and
  // stime are the 12th and 13th of them.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t g_server_pid = -1;

// Runs argv in cwd with standard input from /dev/null and output to
// out_path; waits for it and measures it.
Measure Run(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out_path) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double server_cpu = ProcessCpuSeconds(g_server_pid);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  ::wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.server_cpu = ProcessCpuSeconds(g_server_pid) - server_cpu;
  return m;
}

// The test server, started on a free port and stopped when this goes away.
class Server {
 public:
  explicit Server(const fs::path& script) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script.c_str(), "--port", "0", "--user", kUser, "--password",
               kPassword, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    out_ = out[0];
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0) address_ = line.substr(prefix.size());
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  const std::string& Address() const { return address_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string address_;
};

size_t CountLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  size_t n = 0;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) n += buf[i] == '\n';
  }
  return n;
}

// One harvester run in a fresh working directory; checks the extract. A
// failed run has a status other than 0; main then returns, so that the
// server is stopped.
Measure RunHarvester(const fs::path& harvester, const std::string& address, long rows,
                     const fs::path& base, size_t* bytes) {
  testutil::TempDir dir;
  for (const char* d : {"lookup", "logs", "outgoing"}) fs::create_directory(dir / d);
  // In clear, as freebcp reads it: the benchmark times the rows, not TLS.
  std::ofstream(dir / "config.json")
      << R"({"database":{"username":")" << kUser << R"(","fallbackPassword":")" << kPassword
      << R"(","ip":")" << address << R"(","query":"generate )" << rows
      << R"(","encryption":"request"}})";
  Measure m = Run({harvester.string()}, dir.path(), base / "harvester.out");
  size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir / "outgoing")) {
    lines = CountLines(e.path());
    *bytes = fs::file_size(e.path());
  }
  if (m.status != 0 || lines != static_cast<size_t>(rows) + 1) {
    std::fprintf(stderr, "harvester failed: status %d, %zu lines\n", m.status, lines);
    m.status = -1;
  }
  return m;
}

Measure RunFreebcp(const std::string& address, long rows, const fs::path& base, size_t* bytes) {
  const fs::path out = base / "freebcp.csv";
  Measure m = Run({"freebcp", "generate " + std::to_string(rows), "queryout", out.string(), "-S",
                   address, "-U", kUser, "-P", kPassword, "-c", "-t", ","},
                  base, base / "freebcp.out");
  size_t lines = CountLines(out);
  *bytes = fs::file_size(out);
  if (m.status != 0 || lines != static_cast<size_t>(rows)) {
    std::fprintf(stderr, "freebcp failed: status %d, %zu lines\n", m.status, lines);
    m.status = -1;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path harvester = bin / "harvester";
  const fs::path script = fs::path(KEL_SOURCE_DIR) / "tests/tds_server/tds_server.py";
  Server server(script);
  if (server.Address().empty()) {
    std::fprintf(stderr, "the TDS test server did not start (%s)\n", script.c_str());
    return 1;
  }
  g_server_pid = server.Pid();
  testutil::TempDir scratch;
  Measure best_h{1e30, 0, 0}, best_b{1e30, 0, 0};
  size_t bytes_h = 0, bytes_b = 0;
  for (int i = 0; i < runs; ++i) {
    Measure h = RunHarvester(harvester, server.Address(), rows, scratch.path(), &bytes_h);
    Measure b = RunFreebcp(server.Address(), rows, scratch.path(), &bytes_b);
    if (h.status != 0 || b.status != 0) return 1;
    if (h.seconds < best_h.seconds) best_h = h;
    if (b.seconds < best_b.seconds) best_b = b;
  }
  size_t bytes_small = 0;
  Measure small =
      RunHarvester(harvester, server.Address(), rows / 10, scratch.path(), &bytes_small);
  if (small.status != 0) return 1;

  std::printf("%ld rows x 10 columns from %s, best of %d\n", rows, server.Address().c_str(), runs);
  std::printf("%-24s %9s %12s %9s %10s %9s %11s\n", "", "seconds", "rows/s", "MB out", "peak MB",
              "CPU s", "server CPU");
  const double mb = 1e6;
  auto line = [&](const std::string& name, const Measure& m, long n, size_t bytes) {
    std::printf("%-24s %9.3f %12.0f %9.1f %10.1f %9.3f %11.3f\n", name.c_str(), m.seconds,
                static_cast<double>(n) / m.seconds, static_cast<double>(bytes) / mb, m.peak_mb,
                m.cpu, m.server_cpu);
  };
  line("harvester", best_h, rows, bytes_h);
  line("freebcp queryout -c", best_b, rows, bytes_b);
  line("harvester, " + std::to_string(rows / 10) + " rows", small, rows / 10, bytes_small);
  std::printf("ratio freebcp/harvester time: %.2f (goal: at least 1.30)\n",
              best_b.seconds / best_h.seconds);
  std::printf("peak memory %ld rows / %ld rows: %.2f\n", rows, rows / 10,
              best_h.peak_mb / small.peak_mb);
  return 0;
}
