// The two pipelines of courier against their floors, run in-process in a
// temporary working directory.
//
//   pipeline_bench [copy [rows]]    copy pipeline, default 1,000,000 rows of
//                                   10 columns (about 126 MB) whose record
//                                   numbers are all in the crosswalk, against
//                                   writing the same copy bytes with one
//                                   write per record
//   pipeline_bench send [rows]      send pipeline, default 20,000 rows with
//                                   known record numbers, posting to
//                                   kelvane-receiver on 127.0.0.1 (built beside
//                                   this program), against a bare libcurl loop
//                                   posting the same bodies over one reused
//                                   connection to the same receiver, and
//                                   against wrk -t1 -c1 posting one of them
//   pipeline_bench first-copy [rows]  copy pipeline over rows (default
//                                   100,000) naming half as many record
//                                   numbers, each twice, with an empty
//                                   crosswalk, against the same run once every
//                                   number is known; each run both in a
//                                   process of its own, as a site runs
//                                   courier, and in this process with the
//                                   memory of earlier runs kept
//   pipeline_bench first-send [rows]  the same for the send pipeline, posting
//                                   to kelvane-receiver
//   pipeline_bench timed-run copy|send  one run in the working directory,
//                                   its seconds printed: how first-copy and
//                                   first-send start a run in a new process
//   pipeline_bench memory [MB]      peak memory of each pipeline over an input
//                                   file of that size (default 1024), against
//                                   the peak of building the exporter alone
//   pipeline_bench mlr [rows]       copy pipeline, default 1,000,000 rows as
//                                   for copy, against Miller's
//                                   mlr --icsv --ocsv cat over the same input
//                                   (skipped when mlr is missing); then the
//                                   CSV writer alone with blocks of several
//                                   sizes against one write per record
//   pipeline_bench site-copy [rows]  courier -copy (built beside this
//                                   program) as a site runs it, a whole
//                                   process in the working directory, over
//                                   rows as for copy (default 1,000,000),
//                                   against mlr --icsv --ocsv cat as a whole
//                                   process over the same input: seconds,
//                                   peak resident memory, minor page faults
//   pipeline_bench site-send [rows]  courier -send as a whole process, posting
//                                   rows as for send (default 20,000) to
//                                   kelvane-receiver, against wrk -t1 -c1
//                                   posting to the same receiver
//                                   (PIPELINE_BENCH_WRAP, when set, is put
//                                   before courier's command line in these
//                                   two: "strace -c -f -o counts.txt")
//   pipeline_bench send-options [rows]  courier -send as a whole process
//                                   with skipAcceptedRows, and with retry,
//                                   against the same send without options
//                                   (default 20,000 rows)
//
// Each figure is the median of three rounds (five for the send pipeline, the
// first loads and the whole-process runs, which vary more; the whole-process
// modes print the load average too, as the machine may be shared).
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cmdline/console.h"
#include "crosslookup/crosswalk_file.h"
#include "crosslookup/lookup_map.h"
#include "defaultexport/csv/exporter.h"
#include "platform/env.h"
#include "testutil/scoped_cwd.h"
#include "testutil/temp_dir.h"
#include "textformat/csv_reader.h"
#include "textformat/csv_writer.h"
#include "textformat/json_writer.h"
#include "workspace/workspace.h"
#include "wrk_rate.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMrnPool = 100000;
constexpr int kRounds = 3;

void Die(const std::string& what) {
  std::fprintf(stderr, "pipeline_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// CPU time of this process so far, user and system, in seconds.
double CpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Standard output sent to /dev/null while it lives: what the pipelines
// print is not what is measured.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) Die("cannot silence output");
    close(null);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_ = -1;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Mrn(int i) {
  char mrn[16];
  std::snprintf(mrn, sizeof mrn, "MRN%08d", i);
  return mrn;
}

// A crosswalk holding kMrnPool record numbers, written directly.
void WriteCrosswalk(const fs::path& lookup) {
  std::vector<uint32_t> ids(crosslookup::kIdCount);
  std::iota(ids.begin(), ids.end(), crosslookup::kFirstId);
  std::mt19937 rng(42);
  std::shuffle(ids.begin(), ids.end(), rng);
  std::map<std::string, std::string> k2m, m2k;
  for (int i = 0; i < kMrnPool; ++i) {
    k2m.emplace(std::to_string(ids[i]), Mrn(i));
    m2k.emplace(Mrn(i), std::to_string(ids[i]));
  }
  std::vector<uint8_t> key(crosslookup::kKeySize);
  std::string key_text;
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(i * 7 + 1);
    key_text += {"0123456789abcdef"[key[i] >> 4], "0123456789abcdef"[key[i] & 15]};
  }
  std::ofstream(lookup / crosslookup::kKeyFileName) << key_text << '\n';
  std::string text = R"({"kelvaneToMrn":)";
  textformat::AppendJsonStringMap(&text, k2m);
  text += R"(,"mrnToKelvane":)";
  textformat::AppendJsonStringMap(&text, m2k);
  text += "}";
  if (!crosslookup::encryptIt(platform::Env::Default(), lookup / crosslookup::kCrossFileName, &text,
                              key)
           .err.ok()) {
    Die("cannot write the crosswalk");
  }
}

// A working directory with a crosswalk, a configuration and the folders.
void MakeWorkspace(const fs::path& dir, const std::string& endpoint = "http://127.0.0.1:9/",
                   const std::string& more_keys = "") {
  for (const char* sub : {"lookup", "outgoing", "outgoing_copied_kelvane_ids", "archive", "logs"}) {
    fs::create_directory(dir / sub);
  }
  WriteCrosswalk(dir / "lookup");
  std::ofstream(dir / "config.json")
      << R"({"endpoint":")" << endpoint << R"(","token":"bench-token",)" << more_keys
      << R"("csv":{"delimiter":","},"multiSelectSeparator":{"delimiter":";"}})";
}

// Writes an input of at least the given rows or bytes: ten columns, one
// repeated, record numbers from the crosswalk. With future set every visit
// date lies in the future, so every row fails its check.
void WriteInput(const fs::path& path, size_t rows, size_t bytes, bool future = false) {
  static const char* kDates[] = {"3/14/2024", "11/02/2023", "1/5/2024", "6/30/2022"};
  static const char* kBirths[] = {"5/15/1980", "12/25/2019", "07/01/1955", "42"};
  static const char* kDiagnoses[] = {"J45.909", "E11.9", "I10", "", "Z00.00", "R05"};
  std::ofstream out(path, std::ios::binary);
  out << "record_id,visit_date,patient_age,sex,race,ethnicity,zip_code,diagnosis,diagnosis,"
         "facility_name\n";
  std::mt19937 rng(7);
  size_t written = 0;
  std::string line;
  for (size_t i = 0; i < rows || written < bytes; ++i) {
    line = Mrn(static_cast<int>(rng() % kMrnPool));
    line += ',';
    line += future ? "12/31/2999" : kDates[rng() % 4];
    line += ',';
    line += kBirths[rng() % 4];
    line += rng() % 2 ? ",F,White,Not Hispanic or Latino," : ",M,Asian,Hispanic or Latino,";
    line += std::to_string(10000 + rng() % 90000);
    line += ',';
    line += kDiagnoses[rng() % 6];
    line += ',';
    line += kDiagnoses[rng() % 6];
    line += ",North Clinic Main Campus Building 4 East Wing\n";
    out << line;
    written += line.size();
  }
}

// The exporter of the working directory, printing on standard output.
std::unique_ptr<defaultexport::csv::csvExporter> NewExporter() {
  static cmdline::StdoutConsole console;
  return defaultexport::csv::NewExporter("config.json", platform::Env::Default(), &console,
                                         workspace::Workspace{});
}

using Pipeline = defaultexport::csv::RunSummary (defaultexport::csv::csvExporter::*)();

// One run of a pipeline (the copy pipeline unless named), its output
// silenced: its seconds and CPU seconds. It starts with no dirty pages
// waiting, so that it does not pay for the write-back of what ran before it.
std::pair<double, double> TimedRun(
    defaultexport::csv::csvExporter* exporter,
    Pipeline pipeline = &defaultexport::csv::csvExporter::DuplicateFilesReplaceMrn) {
  SilencedStdout silenced;
  ::sync();
  const auto start = Clock::now();
  const double cpu = CpuSeconds();
  (void)(exporter->*pipeline)();
  return {Seconds(start), CpuSeconds() - cpu};
}

// The copy pipeline against one write per record of the same bytes.
int BenchCopy(size_t rows) {
  testutil::TempDir dir;
  MakeWorkspace(dir.path());
  WriteInput(dir / "outgoing/visits.csv", rows, 0);
  const auto input_bytes = fs::file_size(dir / "outgoing/visits.csv");
  testutil::ScopedCwd cwd(dir.path());
  auto exporter = NewExporter();

  std::vector<double> pipeline, floor, pipeline_cpu, floor_cpu;
  std::string copy;
  for (int round = 0; round < kRounds; ++round) {
    const auto [seconds, cpu] = TimedRun(exporter.get());
    pipeline.push_back(seconds);
    pipeline_cpu.push_back(cpu);

    // Back to where it started: the input out of archive, no copy, no logs.
    for (const auto& e : fs::directory_iterator("archive"))
      fs::rename(e.path(), "outgoing/visits.csv");
    for (const auto& e : fs::directory_iterator("outgoing_copied_kelvane_ids")) {
      if (copy.empty()) copy = testutil::ReadFileOrDie(e.path());
      fs::remove(e.path());
    }
    fs::remove_all("logs");
    fs::create_directory("logs");

    // The floor: the copy's bytes, one write per record.
    auto file = platform::Env::Default()->CreateTruncate("floor.csv");
    if (!file.err.ok()) Die(file.err.message());
    ::sync();
    const auto floor_start = Clock::now();
    const double floor_cpu_start = CpuSeconds();
    for (size_t at = 0; at < copy.size();) {
      const size_t end = copy.find('\n', at) + 1;
      if (!file.value->Append(std::string_view(copy).substr(at, end - at)).ok() ||
          !file.value->Flush().ok()) {
        Die("floor write failed");
      }
      at = end;
    }
    floor.push_back(Seconds(floor_start));
    floor_cpu.push_back(CpuSeconds() - floor_cpu_start);
    (void)file.value->Close();
    fs::remove("floor.csv");
  }
  const double p = Median(pipeline), f = Median(floor);
  std::printf("copy pipeline: %zu rows, %.1f MB in, %.1f MB out\n", rows,
              static_cast<double>(input_bytes) / 1e6, static_cast<double>(copy.size()) / 1e6);
  std::printf("  pipeline            %8.3f s  %8.0f rows/s  (CPU %.3f s)\n", p,
              static_cast<double>(rows) / p, Median(pipeline_cpu));
  std::printf("  one write/record    %8.3f s  %8.0f rows/s  (CPU %.3f s)\n", f,
              static_cast<double>(rows) / f, Median(floor_cpu));
  std::printf("  ratio               %8.2fx  (goal: at most 1.30x)\n", p / f);
  return 0;
}

// kelvane-receiver on a free port of 127.0.0.1, stopped when the object goes
// away.
class Receiver {
 public:
  explicit Receiver(const fs::path& program) {
    int fds[2];
    if (pipe(fds) != 0) Die("pipe failed");
    pid_ = fork();
    if (pid_ < 0) Die("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(program.c_str(), program.c_str(), "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    const std::string ready = "listening on ";
    if (!line.starts_with(ready)) Die("kelvane-receiver did not start (" + program.string() + ")");
    url_ = "http://" + line.substr(ready.size()) + "/records";
  }
  ~Receiver() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& Url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

// The Data column of the successes log: the bodies that were posted.
std::vector<std::string> PostedBodies(const fs::path& log) {
  auto file = platform::Env::Default()->OpenSequential(log);
  if (!file.err.ok()) Die(file.err.message());
  textformat::CsvReader reader(file.value.get(), ",");
  std::vector<std::string> fields, bodies;
  base::Error err;
  if (reader.Next(&fields, &err) != textformat::CsvReadStatus::kRecord) Die("empty log");
  while (reader.Next(&fields, &err) == textformat::CsvReadStatus::kRecord) {
    bodies.push_back(fields.at(3));
  }
  return bodies;
}

size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Posts every body over one reused connection, as a client would at best;
// returns the seconds taken.
double BareCurlLoop(const std::string& url, const std::vector<std::string>& bodies) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-token");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  // Straight to the receiver, as the client goes to a loopback address.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  auto start = Clock::now();
  for (const std::string& body : bodies) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) Die("bare post failed");
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 201) Die("bare post not accepted");
  }
  const double secs = Seconds(start);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return secs;
}

// The send pipeline against the bare loop, both posting to one receiver.
int BenchSend(const char* self, size_t rows) {
  const Receiver receiver(fs::absolute(self).parent_path() / "kelvane-receiver");
  testutil::TempDir dir;
  MakeWorkspace(dir.path(), receiver.Url());
  WriteInput(dir / "outgoing/visits.csv", rows, 0);
  testutil::ScopedCwd cwd(dir.path());
  auto exporter = NewExporter();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<double> pipeline, bare;
  std::vector<std::string> bodies;
  // Posting on a loopback connection swings with whatever else the machine
  // runs: more rounds, the two alternating.
  for (int round = 0; round < 2 * kRounds - 1; ++round) {
    {
      // The pipeline prints a line per post; the console is not measured.
      SilencedStdout silenced;
      auto start = Clock::now();
      (void)exporter->ExportFiles();
      pipeline.push_back(Seconds(start));
    }

    for (const auto& e : fs::directory_iterator("archive")) {
      fs::rename(e.path(), "outgoing/visits.csv");
    }
    // Every round must have posted every row.
    for (const auto& e : fs::directory_iterator("logs")) {
      bodies = PostedBodies(e.path() / "successes.csv");
    }
    if (bodies.size() != rows) Die("not every row was accepted");
    fs::remove_all("logs");
    fs::create_directory("logs");

    bare.push_back(BareCurlLoop(receiver.Url(), bodies));
  }
  const double p = Median(pipeline), b = Median(bare);
  std::printf("send pipeline: %zu rows to kelvane-receiver at %s\n", rows, receiver.Url().c_str());
  std::printf("  pipeline            %8.3f s  %8.0f posts/s\n", p, static_cast<double>(rows) / p);
  std::printf("  bare libcurl loop   %8.3f s  %8.0f posts/s\n", b, static_cast<double>(rows) / b);
  std::printf("  ratio (posts/s)     %8.2fx\n", b / p);
  const double wrk = bench::WrkRate(receiver.Url(), bodies.front(), "bench-token");
  if (wrk < 0) {
    std::printf("  wrk row skipped: wrk is not installed or did not run\n");
  } else {
    std::printf("  wrk -t1 -c1         %8.3f s  %8.0f posts/s  (the first body, for 3 s)\n",
                static_cast<double>(rows) / wrk, wrk);
    std::printf("  ratio pipeline/wrk  %8.2fx  (goal: at least 0.80x)\n",
                static_cast<double>(rows) / p / wrk);
  }
  return 0;
}

// A site's first run: rows naming record numbers the crosswalk does not hold
// yet, each named twice, against the same rows once every number is known.
// Input in the layout of WriteInput, record numbers NEW00000000 onwards.
void WriteFirstLoadInput(const fs::path& path, size_t rows) {
  std::vector<size_t> order(rows);
  std::iota(order.begin(), order.end(), size_t{0});
  std::mt19937 rng(9);
  std::shuffle(order.begin(), order.end(), rng);
  std::ofstream out(path, std::ios::binary);
  out << "record_id,visit_date,patient_age,sex,race,ethnicity,zip_code,diagnosis,diagnosis,"
         "facility_name\n";
  char mrn[32];
  for (size_t i : order) {
    std::snprintf(mrn, sizeof mrn, "NEW%08zu", i / 2);
    out << mrn << ",3/14/2024,5/15/1980,F,White,Not Hispanic or Latino," << 10000 + i % 90000
        << ",J45.909,I10,North Clinic Main Campus Building 4 East Wing\n";
  }
}

Pipeline PipelineNamed(std::string_view name) {
  return name == "send" ? &defaultexport::csv::csvExporter::ExportFiles
                        : &defaultexport::csv::csvExporter::DuplicateFilesReplaceMrn;
}

// pipeline_bench timed-run copy|send: one TimedRun in the working directory,
// its exporter built before the clock starts; prints the seconds.
int TimedRunMode(std::string_view pipeline) {
  auto exporter = NewExporter();
  const double seconds = TimedRun(exporter.get(), PipelineNamed(pipeline)).first;
  std::printf("%.9f\n", seconds);
  return 0;
}

// Runs child(fd) in a forked process, where fd is the writing end of a
// pipe, and returns all that the child wrote to it. The child may exit, exec
// another program, or return (status 0); a status other than 0 ends the
// benchmark.
std::string ChildOutput(const std::function<void(int fd)>& child) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe failed");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die("child failed");
  }
  return out;
}

// The seconds of one run of the pipeline by a new process of this program
// (timed-run), so that the run starts with fresh memory, as a site's does.
double TimedRunInNewProcess(const fs::path& self, const char* pipeline) {
  const std::string program = self.string();
  const std::string out = ChildOutput([&](int fd) {
    if (dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    close(fd);
    execl(program.c_str(), program.c_str(), "timed-run", pipeline, static_cast<char*>(nullptr));
    _exit(127);
  });
  if (out.empty()) Die("a timed run printed nothing");
  return std::strtod(out.c_str(), nullptr);
}

// Runs the pipeline over outgoing/visits.csv twice, first with an empty
// crosswalk, then with every record number paired, in new processes or in
// this one, and puts the workspace back after each run; returns the seconds
// of both.
std::pair<double, double> RunFirstAndKnown(const fs::path& self, const char* pipeline,
                                           bool new_processes) {
  fs::remove_all("lookup");
  fs::create_directory("lookup");
  double seconds[2];
  for (double& s : seconds) {
    if (new_processes) {
      s = TimedRunInNewProcess(self, pipeline);
    } else {
      auto exporter = NewExporter();
      s = TimedRun(exporter.get(), PipelineNamed(pipeline)).first;
    }
    size_t archived = 0;
    for (const auto& e : fs::directory_iterator("archive")) {
      fs::rename(e.path(), "outgoing/visits.csv");
      ++archived;
    }
    if (archived != 1) Die("the input was not archived");
    for (const char* dir : {"outgoing_copied_kelvane_ids", "logs"}) {
      fs::remove_all(dir);
      fs::create_directory(dir);
    }
  }
  return {seconds[0], seconds[1]};
}

// The first-load figures of one pipeline: the median of five rounds each,
// with each run in a new process, then in this one.
int BenchFirstLoad(const char* self_arg, bool send, size_t rows) {
  const fs::path self = fs::absolute(self_arg);
  std::unique_ptr<Receiver> receiver;
  if (send) receiver = std::make_unique<Receiver>(self.parent_path() / "kelvane-receiver");
  testutil::TempDir dir;
  MakeWorkspace(dir.path(), send ? receiver->Url() : "http://127.0.0.1:9/");
  WriteFirstLoadInput(dir / "outgoing/visits.csv", rows);
  testutil::ScopedCwd cwd(dir.path());
  std::printf("%s pipeline, first load: %zu rows naming %zu record numbers\n",
              send ? "send" : "copy", rows, (rows + 1) / 2);
  // Freed memory stays with this process, so that no run here pays for
  // the pages that the frees of the run before it gave back; the runs in new
  // processes pay for all their pages, as a site's do.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  for (const bool new_processes : {true, false}) {
    std::vector<double> first, known;
    for (int round = 0; round < 2 * kRounds - 1; ++round) {
      auto [f, k] = RunFirstAndKnown(self, send ? "send" : "copy", new_processes);
      first.push_back(f);
      known.push_back(k);
    }
    const double f = Median(first), k = Median(known);
    std::printf("  %s\n", new_processes ? "each run in a new process, as a site runs courier"
                                        : "each run in this process, its memory kept from the "
                                          "runs before");
    std::printf("    empty crosswalk     %8.3f s  %8.0f rows/s\n", f,
                static_cast<double>(rows) / f);
    std::printf("    every number known  %8.3f s  %8.0f rows/s\n", k,
                static_cast<double>(rows) / k);
    std::printf("    ratio               %8.2fx  (goal: at most 1.50x)\n", f / k);
  }
  return 0;
}

// A figure of /proc/self/status in MB ("VmRSS:", "VmHWM:"); Linux only.
double StatusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return -1;
}

struct Memory {
  double exporter = 0;  // resident once the exporter is built
  double peak = 0;      // the highest resident size while the pipeline ran
  double seconds = 0;
};

// Builds the exporter and runs one pipeline in a child process, so that the
// figures are its own; the peak counts from when the exporter was built, not
// while the crosswalk was being read.
Memory MeasureChild(Pipeline pipeline) {
  const std::string out = ChildOutput([&](int fd) {
    auto e = NewExporter();
    Memory m;
    m.exporter = StatusMegabytes("VmRSS:");
    // Resets the high-water mark to the present size.
    std::ofstream("/proc/self/clear_refs") << "5";
    if (std::freopen("/dev/null", "w", stdout) == nullptr) Die("cannot silence output");
    auto start = Clock::now();
    (void)(e.get()->*pipeline)();
    m.seconds = Seconds(start);
    m.peak = StatusMegabytes("VmHWM:");
    if (write(fd, &m, sizeof m) != sizeof m) _exit(1);
  });
  Memory m;
  if (out.size() != sizeof m) Die("child failed");
  std::memcpy(&m, out.data(), sizeof m);
  return m;
}

// Peak memory of each pipeline over an input of the given size: for the copy
// all rows valid, for the send all rows failing their check, so that its log
// grows with the input and nothing is posted.
int BenchMemory(size_t megabytes) {
  testutil::TempDir dir;
  MakeWorkspace(dir.path());
  testutil::ScopedCwd cwd(dir.path());
  const size_t bytes = megabytes << 20;

  WriteInput("outgoing/visits.csv", 0, bytes);
  const double input_mb = static_cast<double>(fs::file_size("outgoing/visits.csv")) / 1e6;
  const Memory copy = MeasureChild(&defaultexport::csv::csvExporter::DuplicateFilesReplaceMrn);
  fs::remove_all("outgoing_copied_kelvane_ids");
  fs::create_directory("outgoing_copied_kelvane_ids");
  fs::remove_all("archive");
  fs::create_directory("archive");

  WriteInput("outgoing/visits.csv", 0, bytes, /*future=*/true);
  const Memory send = MeasureChild(&defaultexport::csv::csvExporter::ExportFiles);
  std::uintmax_t log_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator("logs")) {
    if (e.is_regular_file()) log_bytes += e.file_size();
  }

  std::printf("resident memory (input %.0f MB, crosswalk %d pairs)\n", input_mb, kMrnPool);
  std::printf("                                    exporter built   peak in the run\n");
  std::printf("  copy, all rows valid              %8.1f MB      %8.1f MB (%+.1f MB, %.1f s)\n",
              copy.exporter, copy.peak, copy.peak - copy.exporter, copy.seconds);
  std::printf(
      "  send, all rows failing the check  %8.1f MB      %8.1f MB (%+.1f MB, %.1f s, "
      "logs %.0f MB)\n",
      send.exporter, send.peak, send.peak - send.exporter, send.seconds,
      static_cast<double>(log_bytes) / 1e6);
  return 0;
}

// Whether name is a program found through PATH.
bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

struct ToolRun {
  double seconds = -1;  // negative when the tool failed
  double cpu = 0;       // user and system, all its threads
  double peak_mb = 0;   // the highest resident size
  long minor_faults = 0;
};

// Runs args with standard output to out_path and waits for it.
ToolRun RunTool(const std::vector<std::string>& args, const fs::path& out_path) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  ToolRun run;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) run.seconds = Seconds(start);
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.minor_faults = usage.ru_minflt;
  return run;
}

// The records of a CSV file, read into memory.
std::vector<std::vector<std::string>> ReadRecords(const fs::path& path) {
  auto file = platform::Env::Default()->OpenSequential(path);
  if (!file.err.ok()) Die(file.err.message());
  textformat::CsvReader reader(file.value.get(), ",");
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> fields;
  base::Error err;
  while (reader.Next(&fields, &err) == textformat::CsvReadStatus::kRecord) {
    records.push_back(fields);
  }
  return records;
}

// The copy pipeline against Miller's plain CSV-to-CSV pass (mlr --icsv
// --ocsv cat) over the same input, both reading it from the disk and writing
// a file; then the copy's records written through the CSV writer with blocks
// of several sizes, against one write per record.
int BenchCopyAgainstMlr(size_t rows) {
  if (!OnPath("mlr")) {
    std::printf("copy pipeline against mlr: skipped, mlr not found (Debian package miller)\n");
    return 0;
  }
  testutil::TempDir dir;
  MakeWorkspace(dir.path());
  WriteInput(dir / "outgoing/visits.csv", rows, 0);
  const auto input_bytes = fs::file_size(dir / "outgoing/visits.csv");
  testutil::ScopedCwd cwd(dir.path());
  auto exporter = NewExporter();

  std::vector<double> pipeline, pipeline_cpu, mlr, mlr_cpu;
  fs::path copy;
  for (int round = 0; round < kRounds; ++round) {
    const auto [seconds, cpu] = TimedRun(exporter.get());
    pipeline.push_back(seconds);
    pipeline_cpu.push_back(cpu);
    for (const auto& e : fs::directory_iterator("archive")) {
      fs::rename(e.path(), "outgoing/visits.csv");
    }
    for (const auto& e : fs::directory_iterator("outgoing_copied_kelvane_ids")) {
      copy = "copy.csv";
      fs::rename(e.path(), copy);
    }
    fs::remove_all("logs");
    fs::create_directory("logs");

    ::sync();
    const ToolRun m = RunTool({"mlr", "--icsv", "--ocsv", "cat", "outgoing/visits.csv"}, "mlr.csv");
    if (m.seconds < 0) Die("mlr failed");
    mlr.push_back(m.seconds);
    mlr_cpu.push_back(m.cpu);
    fs::remove("mlr.csv");
  }
  if (copy.empty()) Die("the pipeline made no copy");
  const double p = Median(pipeline), m = Median(mlr);
  std::printf("copy pipeline against mlr: %zu rows, %.1f MB in\n", rows,
              static_cast<double>(input_bytes) / 1e6);
  std::printf("  pipeline                %8.3f s  %8.0f rows/s  (CPU %.3f s)\n", p,
              static_cast<double>(rows) / p, Median(pipeline_cpu));
  std::printf("  mlr --icsv --ocsv cat   %8.3f s  %8.0f rows/s  (CPU %.3f s, all threads)\n", m,
              static_cast<double>(rows) / m, Median(mlr_cpu));
  std::printf("  ratio (rows/s)          %8.2fx  (goal: at least 2x)\n", m / p);

  // The writer alone, over the copy's records held in memory.
  const auto records = ReadRecords(copy);
  const auto copy_bytes = fs::file_size(copy);
  std::printf("CSV writer alone: %zu records, %.1f MB\n", records.size(),
              static_cast<double>(copy_bytes) / 1e6);
  struct Writing {
    const char* name;
    size_t block;  // 0: each record formed and flushed alone, without the writer
    bool clock;    // whether the writer reads the clock after each record
  };
  const Writing kWritings[] = {{"one write per record", 0, false},
                               {"blocks of 4 KiB", size_t{4} << 10, true},
                               {"blocks of 64 KiB", size_t{64} << 10, true},
                               {"blocks of 256 KiB", size_t{256} << 10, true},
                               {"256 KiB, no clock", size_t{256} << 10, false},
                               {"blocks of 1 MiB", size_t{1} << 20, true}};
  double per_record = 0;
  for (const Writing& w : kWritings) {
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
      auto file = platform::Env::Default()->CreateTruncate("blocks.csv");
      if (!file.err.ok()) Die(file.err.message());
      ::sync();
      const auto start = Clock::now();
      if (w.block == 0) {
        std::string line;
        for (const auto& record : records) {
          line.clear();
          textformat::AppendCsvRecord(&line, record);
          if (!file.value->Append(line).ok() || !file.value->Flush().ok()) Die("write failed");
        }
        if (!file.value->Close().ok()) Die("close failed");
      } else {
        textformat::CsvFileWriter writer(
            file.value.get(),
            {.block_size = w.block, .clock = w.clock ? platform::Env::Default() : nullptr});
        for (const auto& record : records) {
          if (!writer.Write(record).ok()) Die("write failed");
        }
        if (!writer.Close().ok()) Die("close failed");
      }
      times.push_back(Seconds(start));
      if (fs::file_size("blocks.csv") != copy_bytes) Die("the writer wrote another copy");
      fs::remove("blocks.csv");
    }
    const double t = Median(times);
    if (w.block == 0) per_record = t;
    std::printf("  %-22s %8.3f s  %8.0f records/s  %6.2fx one write per record\n", w.name, t,
                static_cast<double>(records.size()) / t, per_record / t);
  }
  return 0;
}

// The load of the machine: the three averages of /proc/loadavg.
std::string LoadAverages() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The command line of courier (built beside this program) with flag, put
// behind the words of PIPELINE_BENCH_WRAP when that is set (say "strace -c
// -f -o counts.txt"), so that a run can be traced as a site runs it.
std::vector<std::string> CourierCommand(const char* self, const char* flag) {
  std::vector<std::string> args;
  if (const char* wrap = std::getenv("PIPELINE_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string word; words >> word;) args.push_back(word);
  }
  args.push_back((fs::absolute(self).parent_path() / "courier").string());
  args.emplace_back(flag);
  return args;
}

// Puts the workspace back after a run of courier that archived the input:
// the input back in outgoing, no copy, no logs.
void RestoreAfterSiteRun() {
  size_t archived = 0;
  for (const auto& e : fs::directory_iterator("archive")) {
    fs::rename(e.path(), "outgoing/visits.csv");
    ++archived;
  }
  if (archived != 1) Die("courier did not archive the input");
  for (const char* dir : {"outgoing_copied_kelvane_ids", "logs"}) {
    fs::remove_all(dir);
    fs::create_directory(dir);
  }
}

// courier -copy as a site runs it, a process of its own started in the
// working directory (its crosswalk read at start-up included), against mlr
// --icsv --ocsv cat over the same input, each a whole process writing a
// file: seconds, peak resident memory and minor page faults of each.
int BenchSiteCopy(const char* self, size_t rows) {
  if (!OnPath("mlr")) {
    std::printf("courier -copy against mlr: skipped, mlr not found (Debian package miller)\n");
    return 0;
  }
  const std::vector<std::string> courier = CourierCommand(self, "-copy");
  testutil::TempDir dir;
  MakeWorkspace(dir.path());
  WriteInput(dir / "outgoing/visits.csv", rows, 0);
  const auto input_bytes = fs::file_size(dir / "outgoing/visits.csv");
  testutil::ScopedCwd cwd(dir.path());
  const std::string load_before = LoadAverages();

  std::vector<double> seconds, cpu, peak, faults, mlr, mlr_cpu, mlr_peak;
  for (int round = 0; round < 2 * kRounds - 1; ++round) {
    ::sync();
    const ToolRun c = RunTool(courier, "courier.out");
    if (c.seconds < 0) Die("courier -copy failed");
    seconds.push_back(c.seconds);
    cpu.push_back(c.cpu);
    peak.push_back(c.peak_mb);
    faults.push_back(static_cast<double>(c.minor_faults));
    RestoreAfterSiteRun();

    ::sync();
    const ToolRun m = RunTool({"mlr", "--icsv", "--ocsv", "cat", "outgoing/visits.csv"}, "mlr.csv");
    if (m.seconds < 0) Die("mlr failed");
    mlr.push_back(m.seconds);
    mlr_cpu.push_back(m.cpu);
    mlr_peak.push_back(m.peak_mb);
    fs::remove("mlr.csv");
  }
  const double c = Median(seconds), m = Median(mlr);
  std::printf("courier -copy against mlr, each a whole process: %zu rows, %.1f MB in\n", rows,
              static_cast<double>(input_bytes) / 1e6);
  std::printf("  load average before %s, after %s\n", load_before.c_str(), LoadAverages().c_str());
  std::printf(
      "  courier -copy           %8.3f s  %8.0f rows/s  (CPU %.3f s)  peak %6.1f MB  "
      "%8.0f minor faults\n",
      c, static_cast<double>(rows) / c, Median(cpu), Median(peak), Median(faults));
  std::printf("  mlr --icsv --ocsv cat   %8.3f s  %8.0f rows/s  (CPU %.3f s)  peak %6.1f MB\n", m,
              static_cast<double>(rows) / m, Median(mlr_cpu), Median(mlr_peak));
  std::printf("  ratio (rows/s)          %8.2fx  (goal: at least 2x)\n", m / c);
  std::printf("  courier peak            %8.1f MB  (goal: under 40 MB)\n", Median(peak));
  return 0;
}

// courier -send as a site runs it, a process of its own posting every row to
// kelvane-receiver (its start-up included), against wrk -t1 -c1 posting one
// of the same bodies to the same receiver, the two alternating.
int BenchSiteSend(const char* self, size_t rows) {
  const std::vector<std::string> courier = CourierCommand(self, "-send");
  const Receiver receiver(fs::absolute(self).parent_path() / "kelvane-receiver");
  testutil::TempDir dir;
  MakeWorkspace(dir.path(), receiver.Url());
  WriteInput(dir / "outgoing/visits.csv", rows, 0);
  testutil::ScopedCwd cwd(dir.path());
  const std::string load_before = LoadAverages();

  std::vector<double> seconds, cpu, wrk;
  std::string body;
  for (int round = 0; round < 2 * kRounds - 1; ++round) {
    const ToolRun c = RunTool(courier, "courier.out");
    if (c.seconds < 0) Die("courier -send failed");
    seconds.push_back(c.seconds);
    cpu.push_back(c.cpu);
    std::vector<std::string> bodies;
    for (const auto& e : fs::directory_iterator("logs")) {
      bodies = PostedBodies(e.path() / "successes.csv");
    }
    if (bodies.size() != rows) Die("not every row was accepted");
    body = bodies.front();
    RestoreAfterSiteRun();

    const double rate = bench::WrkRate(receiver.Url(), body, "bench-token");
    if (rate < 0) {
      std::printf("courier -send against wrk: skipped, wrk is not installed or did not run\n");
      return 0;
    }
    wrk.push_back(rate);
  }
  const double c = Median(seconds), w = Median(wrk);
  const double rate = static_cast<double>(rows) / c;
  std::printf(
      "courier -send against wrk -t1 -c1, each a whole process: %zu rows to "
      "kelvane-receiver at %s\n",
      rows, receiver.Url().c_str());
  std::printf("  load average before %s, after %s\n", load_before.c_str(), LoadAverages().c_str());
  std::printf("  courier -send       %8.3f s  %8.0f posts/s  (CPU %.3f s)\n", c, rate, Median(cpu));
  std::printf("  wrk -t1 -c1                    %8.0f posts/s  (the first body, for 3 s)\n", w);
  std::printf("  ratio courier/wrk   %8.2fx  (goal: at least 0.80x)\n", rate / w);
  return 0;
}

// courier -send as a whole process with each opt-in option of the send, in
// rounds taking turns with the same send without options, so that all see the
// same machine: skipAcceptedRows records every row (each group on disk
// before the file is archived) and sends an Idempotency-Key with each post;
// retry, with nothing to try again, only changes how outcomes are taken.
int BenchSendOptions(const char* self, size_t rows) {
  const std::vector<std::string> courier = CourierCommand(self, "-send");
  const Receiver receiver(fs::absolute(self).parent_path() / "kelvane-receiver");
  struct Variant {
    const char* name;
    std::string keys;
    testutil::TempDir dir = {};
    std::vector<double> seconds = {};
    std::vector<double> cpu = {};
  };
  Variant variants[] = {{.name = "no option", .keys = ""},
                        {.name = "skipAcceptedRows", .keys = R"("skipAcceptedRows":true,)"},
                        {.name = "retry", .keys = R"("retry":{"attempts":3},)"}};
  for (Variant& v : variants) {
    MakeWorkspace(v.dir.path(), receiver.Url(), v.keys);
    WriteInput(v.dir / "outgoing/visits.csv", rows, 0);
  }
  const std::string load_before = LoadAverages();
  // More rounds than elsewhere: the differences sought are a few per cent.
  for (int round = 0; round < 9; ++round) {
    for (Variant& v : variants) {
      testutil::ScopedCwd cwd(v.dir.path());
      const ToolRun c = RunTool(courier, "courier.out");
      if (c.seconds < 0) Die("courier -send failed");
      v.seconds.push_back(c.seconds);
      v.cpu.push_back(c.cpu);
      RestoreAfterSiteRun();
      if (fs::exists("lookup/accepted_rows") && !fs::is_empty("lookup/accepted_rows")) {
        Die("an accepted-rows record outlived its archived file");
      }
    }
  }
  std::printf(
      "courier -send with each option against the same send without, whole processes: "
      "%zu rows to kelvane-receiver\n",
      rows);
  std::printf("  load average before %s, after %s\n", load_before.c_str(), LoadAverages().c_str());
  const double base = Median(variants[0].seconds);
  for (Variant& v : variants) {
    std::printf("  %-18s %8.3f s  (CPU %.3f s)  %6.3fx  (goal: at most 1.10x)\n", v.name,
                Median(v.seconds), Median(v.cpu), Median(v.seconds) / base);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const size_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  if (mode == "copy" || mode.empty()) return BenchCopy(n ? n : 1000000);
  if (mode == "send") return BenchSend(argv[0], n ? n : 20000);
  if (mode == "memory") return BenchMemory(n ? n : 1024);
  if (mode == "first-copy") return BenchFirstLoad(argv[0], false, n ? n : 100000);
  if (mode == "first-send") return BenchFirstLoad(argv[0], true, n ? n : 100000);
  if (mode == "mlr") return BenchCopyAgainstMlr(n ? n : 1000000);
  if (mode == "site-copy") return BenchSiteCopy(argv[0], n ? n : 1000000);
  if (mode == "site-send") return BenchSiteSend(argv[0], n ? n : 20000);
  if (mode == "send-options") return BenchSendOptions(argv[0], n ? n : 20000);
  if (mode == "timed-run" && argc > 2) return TimedRunMode(argv[2]);
  std::fprintf(stderr,
               "usage: pipeline_bench [copy [rows] | send [rows] | memory [MB] | first-copy [rows] "
               "| first-send [rows] | mlr [rows] | site-copy [rows] | site-send [rows] "
               "| send-options [rows]]\n");
  return 2;
}
