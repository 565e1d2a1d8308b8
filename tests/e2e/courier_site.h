// A courier site for the end-to-end tests: a temporary working directory set
// up as an operator sets one up (config.json and the fixed folders), entries
// typed at the menu, and what courier prints, as an operator sees it. The
// expected texts are written out here once instead of taken from the
// program's own constants.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run_program.h"
#include "e2e/saved_crosswalk.h"
#include "testutil/temp_dir.h"

namespace e2e {

// The root menu up to its prompt.
inline const std::string kRootMenu =
    "What would you like to do? (type 'back' to Quit)\n"
    "[1]  Send CSV data to Kelvane\n"
    "[2]  Lookup Kelvane ID\n"
    "[3]  Lookup MRN\n"
    "[4]  Create new Kelvane ID from MRN\n"
    "[5]  Create CSVs copies with Kelvane IDs instead of MRNs\n"
    "?> ";
inline const std::string kClosing = "Closing...\n";
inline const std::string kInvalidOption = "Invalid command option!\n";
// The prompts of options 2, 3 and 4.
inline const std::string kMrnPrompt = "Enter MRN (Type 'back' to choose another option)\n?> ";
inline const std::string kIdPrompt = "Enter Kelvane ID (Type 'back' to choose another option)\n?> ";
inline const std::string kAddPrompt =
    "Enter MRN ID to add (Type 'back' to choose another option)\n?> ";
// The header row of every log table of a pipeline run.
inline const std::string kLogHeader = "Filename,Row #,Description,Data\n";

// What a pipeline option prints before and after its files' lines.
struct PipelineScreens {
  std::string option;  // the entry that starts it
  std::string start;
  std::string done;
};
inline const PipelineScreens kSendScreens = {"1", "Sending...\n", "Data sent, check logs\n\n"};
inline const PipelineScreens kCopyScreens = {"5", "Processing...\n",
                                             "CSVs copied, check outgoing directory\n\n"};

// The entries as typed at the menu, each ended by a line feed.
inline std::string Typed(std::initializer_list<std::string_view> entries) {
  std::string input;
  for (std::string_view entry : entries) {
    input += entry;
    input += '\n';
  }
  return input;
}

// The value of a field of a posted body, whose values are all strings.
inline std::string FieldOf(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const size_t from = body.find(key) + key.size();
  return body.substr(from, body.find('"', from) - from);
}

// A fixture with a working directory of its own, removed afterwards. Each
// test fixture sets up the site it needs with SetUpSite (or parts of it).
class CourierSite : public testing::Test {
 protected:
  // Writes config.json and creates the folders named.
  void SetUpSite(std::string_view config_json, std::initializer_list<const char*> folders) {
    WriteConfig(config_json);
    MakeFolders(folders);
  }
  void WriteConfig(std::string_view config_json) {
    testutil::WriteFileOrDie(dir_ / "config.json", config_json);
  }
  void MakeFolders(std::initializer_list<const char*> folders) {
    for (const char* folder : folders) std::filesystem::create_directory(dir_ / folder);
  }

  RunResult Run(const std::string& input, const std::vector<std::string>& args = {}) {
    return RunProgram(CourierPath(), args, dir_.path(), input);
  }

  // Runs a pipeline option once, then leaves; fails the test unless it ends
  // normally, and, unless err is given to take it, with nothing on standard
  // error. Returns what the run printed between its start and done lines,
  // but for its summary line, the last, which is kept in summary_line_.
  std::string RunPipeline(const PipelineScreens& screens, std::string* err = nullptr) {
    RunResult r = Run(Typed({screens.option, "back"}));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    if (err != nullptr) {
      *err = r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    const std::string head = kRootMenu + screens.start;
    const std::string tail = screens.done + kRootMenu + kClosing;
    EXPECT_TRUE(r.out.starts_with(head) && r.out.ends_with(tail)) << r.out.substr(0, 2000);
    if (r.out.size() < head.size() + tail.size()) return "";
    std::string printed = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
    summary_line_ = TakeSummaryLine(&printed);
    return printed;
  }

  // Removes the summary line that ends what a run printed and returns it;
  // fails the test when there is none.
  static std::string TakeSummaryLine(std::string* printed) {
    static const std::regex kSummary(
        "Run summary: [0-9]+ files seen, [0-9]+ archived, [0-9]+ failed; [0-9]+ rows "
        "(sent|copied), [0-9]+ failed; [0-9]+ new Kelvane IDs; [0-9]+\\.[0-9] s\n$");
    const size_t start = printed->rfind('\n', printed->size() < 2 ? 0 : printed->size() - 2);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    std::string line = printed->substr(from);
    EXPECT_TRUE(std::regex_match(line, kSummary)) << line;
    printed->resize(from);
    return line;
  }

  // The run's timestamp: the name of the one log directory.
  std::string Stamp() {
    std::set<std::string> runs = testutil::Names(dir_ / "logs");
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs.empty() || std::regex_match(*runs.begin(), std::regex("[0-9]{14}")));
    return runs.empty() ? "" : *runs.begin();
  }
  // A log table of the one run ("read_errors"...), empty when it was not
  // written.
  std::string Log(const std::string& table) {
    const std::filesystem::path path = dir_ / "logs" / Stamp() / (table + ".csv");
    return std::filesystem::exists(path) ? testutil::ReadFileOrDie(path) : "";
  }

  // Record number to Kelvane ID, as the crosswalk's files hold them.
  std::map<std::string, std::string> Saved() { return SavedCrosswalk(dir_.path()); }

  testutil::TempDir dir_;
  // The summary line of the last RunPipeline.
  std::string summary_line_;
};

}  // namespace e2e
