#include "menu.h"

#include <string>

#include "cmdline/line_reader.h"
#include "crosslookup/lookup_map.h"

namespace courier {
namespace {

class Menu {
 public:
  Menu(defaultexport::csv::csvExporter& exporter, platform::SequentialFile* in,
       cmdline::Console& console)
      : exporter_(exporter), reader_(in), console_(console) {}

  int Run() {
    std::string nestLevel = "0";
    std::string entry;
    while (!nestLevel.empty() && !ended_) {
      Pass(nestLevel, entry);
      if (entry == kBack) nestLevel.pop_back();
    }
    Print(kClosing);
    return 0;
  }

 private:
  // One pass of the menu on the path nestLevel; entry is the last entry.
  void Pass(std::string& nestLevel, std::string& entry) {
    crosslookup::LookupMap& lookups = *exporter_.DefaultExport->LookupMap;
    if (nestLevel == "0") {
      Print(kTitle);
      for (const char* option : kStartingOptions) Print(option);
      if (!getUserInput(&entry)) return;
      if (entry != kBack) nestLevel += entry;
    } else if (nestLevel == "01") {
      RunOption(kSending, &defaultexport::csv::csvExporter::ExportFiles, kDataSent);
      entry = kBack;
    } else if (nestLevel == "02") {
      if (Ask(kEnterMrn, &entry)) PrintFound(lookups.TryGetKelvaneId(entry));
    } else if (nestLevel == "03") {
      if (Ask(kEnterKelvaneId, &entry)) PrintFound(lookups.TryGetMrnId(entry));
    } else if (nestLevel == "04") {
      if (Ask(kEnterMrnToAdd, &entry)) {
        base::Result<std::string> id = lookups.TryAddMrnGetKelvaneId(entry);
        if (id.err.ok()) {
          Print(kKelvaneIdIs, id.value);
        } else if (id.err.kind() == base::ErrorKind::kInvalidArgument) {
          Print(kMrnRefused);
        } else {
          crosslookup::EndOnCrosswalkError(id.err);
        }
      }
      entry = kBack;
    } else if (nestLevel == "05") {
      RunOption(kProcessing, &defaultexport::csv::csvExporter::DuplicateFilesReplaceMrn, kCopied);
      entry = kBack;
    } else {
      Print(kInvalidOption);
      nestLevel.clear();
      nestLevel.push_back('0');
    }
  }

  // Runs one pipeline of the exporter between its announcements; a run that
  // cannot go to its end ends the process there.
  void RunOption(std::string_view starting,
                 defaultexport::csv::RunSummary (defaultexport::csv::csvExporter::*pipeline)(),
                 std::string_view done) {
    Print(starting);
    (void)(exporter_.*pipeline)();
    Print(done);
    Print("");
  }

  // Prints what a look-up found (an empty line for nothing), then an empty
  // line; a crosswalk that cannot be re-read ends the process.
  void PrintFound(const base::Result<std::string>& found) {
    crosslookup::EndOnCrosswalkError(found.err);
    Print(found.value);
    Print("");
  }

  // Prints the entry prompt and reads an entry; true when one other than
  // "back" was read.
  bool Ask(std::string_view prompt, std::string* entry) {
    Print(prompt, kBackSuffix);
    return getUserInput(entry) && *entry != kBack;
  }

  // Prompts and reads one entry. At the end of input, or after a line too
  // long to take, the menu ends instead of repeating its last state.
  bool getUserInput(std::string* entry) {
    console_.Write(kPrompt);
    if (reader_.ReadLine(entry) == cmdline::LineStatus::kLine) return true;
    ended_ = true;
    return false;
  }

  // Prints text, then more, as one line.
  void Print(std::string_view text, std::string_view more = {}) {
    std::string line;
    line.reserve(text.size() + more.size());
    line.append(text).append(more);
    console_.PrintLine(line);
  }

  defaultexport::csv::csvExporter& exporter_;
  cmdline::LineReader reader_;
  cmdline::Console& console_;
  bool ended_ = false;
};

}  // namespace

int RunMenu(defaultexport::csv::csvExporter& exporter, platform::SequentialFile* in,
            cmdline::Console& console) {
  return Menu(exporter, in, console).Run();
}

int RunUnattended(defaultexport::csv::csvExporter& exporter, UnattendedRun run,
                  cmdline::Console& console) {
  if (run == UnattendedRun::kCheck) {
    console.PrintLine(kChecking);
    const defaultexport::csv::CheckResult checked = exporter.CheckFiles();
    console.PrintLine(kChecked);
    return checked.Passed() ? 0 : kFilesFailedStatus;
  }
  const bool send = run == UnattendedRun::kSend;
  console.PrintLine(send ? kSending : kProcessing);
  const defaultexport::csv::RunSummary summary =
      send ? exporter.ExportFiles() : exporter.DuplicateFilesReplaceMrn();
  console.PrintLine(send ? kDataSent : kCopied);
  return summary.FilesFailed() > 0 ? kFilesFailedStatus : 0;
}

}  // namespace courier
