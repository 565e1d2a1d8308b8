// The loopback TDS test server (tests/tds_server) for harvester's end-to-end
// tests: started on a free port, with TLS by default, and the working
// directory harvester runs in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e/run_program.h"
#include "testutil/temp_dir.h"

namespace e2e {

inline constexpr char kTdsUser[] = "harvester";
inline constexpr char kTdsPassword[] = "S3cret!pw";

// The extract of SELECT empty: its two columns' names alone.
inline constexpr char kEmptyExtract[] = "id,name\n";

// True when out ends with the screen of a complete extract: the outcome
// line, the figures (rows, a regular expression, and any elapsed time), and
// the closing prompt.
inline bool EndsCompleted(const std::string& out, const std::string& rows = "[0-9]+") {
  return std::regex_search(out, std::regex("Extract completed\\. Check the 'outgoing' "
                                           "directory\\.\nRows extracted: " +
                                           rows +
                                           " in [0-9]+\\.[0-9] s\n\nPress Enter to close "
                                           "this window \\. \\. \\.$"));
}

// A file kept beside the test server (tests/tds_server/*.expected.csv): the
// exact extract a correct harvester writes for one of its canned results.
inline std::string TdsExpectedFile(const std::string& name) {
  return testutil::ReadFileOrDie(std::filesystem::path(KEL_TDS_SERVER).parent_path() / name);
}

// The certificates of the TLS tests (tests/tds_server/test_pki.py), made
// once per test binary: ca.pem, server.pem/.key for 127.0.0.1, wrong-host,
// other-ca.pem and other.pem/.key.
inline const std::filesystem::path& TestPki() {
  static testutil::TempDir dir;
  static bool made = [] {
    const std::string script =
        (std::filesystem::path(KEL_TDS_SERVER).parent_path() / "test_pki.py").string();
    RunResult r = RunProgram(KEL_PYTHON3, {script, dir.path().string()}, dir.path(), "");
    if (r.exit_status != 0) {
      ADD_FAILURE() << "test_pki.py: " << r.err;
      return false;
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

// How the server offers TLS: --encrypt and the certificate's name in
// TestPki(), or no TLS at all.
struct TdsTls {
  std::string encrypt = "req";  // off, on, req, not-sup
  std::string cert = "server";  // server, wrong-host, other
};
inline const TdsTls kPlaintext{"not-sup", ""};

// The test server on a free port; stopped when this goes away. Its event
// log and every byte it received are kept in dir.
class TdsServer {
 public:
  explicit TdsServer(const std::filesystem::path& dir, std::vector<std::string> extra = {},
                     const TdsTls& tls = {})
      : dir_(dir) {
    using namespace std::chrono_literals;
    std::vector<std::string> args = {KEL_TDS_SERVER,
                                     "--port",
                                     "0",
                                     "--user",
                                     kTdsUser,
                                     "--password",
                                     kTdsPassword,
                                     "--encrypt",
                                     tls.encrypt,
                                     "--log",
                                     (dir / "events.log").string(),
                                     "--wire-log",
                                     (dir / "wire.bin").string()};
    if (!tls.cert.empty()) {
      const std::filesystem::path& pki = TestPki();
      args.insert(args.end(), {"--tls-cert", (pki / (tls.cert + ".pem")).string(), "--tls-key",
                               (pki / (tls.cert + ".key")).string()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    process_.emplace(KEL_PYTHON3, args, dir);
    std::optional<size_t> end = process_->WaitForOutput("\n", 30s);
    const std::string prefix = "listening on ";
    if (end && process_->out().rfind(prefix, 0) == 0) {
      address_ = process_->out().substr(prefix.size(), *end - 1 - prefix.size());
    } else {
      stopped_ = process_->Finish();
    }
  }
  ~TdsServer() {
    if (!stopped_) {
      process_->Kill();
      process_->Finish();
    }
  }
  // "127.0.0.1:<port>", or empty when the server did not start.
  const std::string& address() const { return address_; }
  std::string port() const { return address_.substr(address_.find(':') + 1); }
  // How the server ended when it did not start.
  const std::optional<RunResult>& stopped() const { return stopped_; }
  // One line per connection event so far.
  std::string Events() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "events.log", ec)) return "";
    return testutil::ReadFileOrDie(dir_ / "events.log");
  }
  // Every byte received so far, TLS records as they came.
  std::string Wire() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "wire.bin", ec)) return "";
    return testutil::ReadFileOrDie(dir_ / "wire.bin");
  }

 private:
  std::filesystem::path dir_;
  std::optional<ChildProcess> process_;
  std::string address_;
  std::optional<RunResult> stopped_;
};

// The "database" members naming the server, the query, and the test CA.
inline std::string TlsServer(const TdsServer& server, const std::string& query) {
  return R"("ip":")" + server.address() + R"(","query":")" + query + R"(","caFile":")" +
         (TestPki() / "ca.pem").string() + "\"";
}

// A working directory with the folders a site sets up, and a temporary
// folder of its own for the run.
struct Site {
  Site() {
    for (const char* d : {"lookup", "logs", "outgoing", "tmp"}) {
      std::filesystem::create_directory(dir / d);
    }
  }
  testutil::TempDir dir;
};

struct Outcome {
  RunResult run;
  std::set<std::string> outgoing;  // file names
  std::string extract;             // the content of the one file in outgoing
  std::string logs;                // the one read_errors table, if any
  std::string stamp;               // the run's log directory, if any
};

// Runs harvester with a "database" object built from members (the user name
// and the password as fallbackPassword are added unless given); standard
// input is a pipe, so the password comes from fallbackPassword. The run's
// temporary folder is the site's tmp, which must be empty afterwards.
inline Outcome RunHarvester(const Site& site, const std::string& members,
                            ChildProcess::EnvChanges env = {}) {
  namespace fs = std::filesystem;
  std::string database = members;
  if (database.find("\"username\"") == std::string::npos) {
    database += std::string(R"(,"username":")") + kTdsUser + "\"";
  }
  if (database.find("\"fallbackPassword\"") == std::string::npos) {
    database += std::string(R"(,"fallbackPassword":")") + kTdsPassword + "\"";
  }
  testutil::WriteFileOrDie(site.dir / "config.json", R"({"database":{)" + database + "}}");
  if (env.find("TMPDIR") == env.end()) env["TMPDIR"] = (site.dir / "tmp").string();
  Outcome o;
  o.run = RunProgram(HarvesterPath(), {}, site.dir.path(), "\n", env);
  if (fs::exists(site.dir / "outgoing")) {
    o.outgoing = testutil::Names(site.dir / "outgoing");
    if (o.outgoing.size() == 1) {
      o.extract = testutil::ReadFileOrDie(site.dir / "outgoing" / *o.outgoing.begin());
    }
  }
  std::set<std::string> runs = testutil::Names(site.dir / "logs");
  if (runs.size() == 1) {
    o.stamp = *runs.begin();
    o.logs = testutil::ReadFileOrDie(site.dir / "logs" / o.stamp / "read_errors.csv");
  }
  // Whatever the run, the password shows nowhere, and the private
  // connection files are gone.
  for (const std::string* text : {&o.run.out, &o.run.err, &o.logs, &o.extract}) {
    EXPECT_EQ(text->find(kTdsPassword), std::string::npos) << *text;
  }
  // Under Wine a Windows program keeps its private files in the Windows
  // user's temporary folder, and TMPDIR holds Wine's own files.
  if (!UnderWine() && fs::exists(site.dir / "tmp")) {
    EXPECT_EQ(testutil::Names(site.dir / "tmp"), std::set<std::string>{});
  }
  return o;
}

}  // namespace e2e
