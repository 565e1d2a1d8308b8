#include "menu.h"

#include <string>

#include "cmdline/line_reader.h"
#include "platform/env.h"

namespace courier {
namespace {

// Prints text, then more, then a line feed.
void Print(std::string_view text, std::string_view more = {}) {
  std::string line;
  line.reserve(text.size() + more.size() + 1);
  line.append(text).append(more).push_back('\n');
  platform::WriteStdout(line);
}

class Menu {
 public:
  Menu(defaultexport::csv::csvExporter& exporter, platform::SequentialFile* in)
      : exporter_(exporter), reader_(in) {}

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
      RunPipeline(kSending, &defaultexport::csv::csvExporter::ExportFiles, kDataSent);
      entry = kBack;
    } else if (nestLevel == "02") {
      if (Ask(kEnterMrn, &entry)) {
        Print(lookups.GetKelvaneId(entry));
        Print("");
      }
    } else if (nestLevel == "03") {
      if (Ask(kEnterKelvaneId, &entry)) {
        Print(lookups.GetMrnId(entry));
        Print("");
      }
    } else if (nestLevel == "04") {
      if (Ask(kEnterMrnToAdd, &entry)) {
        base::Result<std::string> id = lookups.AddMrnGetKelvaneId(entry);
        if (id.err.ok()) {
          Print(kKelvaneIdIs, id.value);
        } else {
          Print(kMrnRefused);
        }
      }
      entry = kBack;
    } else if (nestLevel == "05") {
      RunPipeline(kProcessing, &defaultexport::csv::csvExporter::DuplicateFilesReplaceMrn, kCopied);
      entry = kBack;
    } else {
      Print(kInvalidOption);
      nestLevel.clear();
      nestLevel.push_back('0');
    }
  }

  // Runs one pipeline of the exporter between its announcements.
  void RunPipeline(std::string_view starting, void (defaultexport::csv::csvExporter::*pipeline)(),
                   std::string_view done) {
    Print(starting);
    (exporter_.*pipeline)();
    Print(done);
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
    platform::WriteStdout(kPrompt);
    if (reader_.ReadLine(entry) == cmdline::LineStatus::kLine) return true;
    ended_ = true;
    return false;
  }

  defaultexport::csv::csvExporter& exporter_;
  cmdline::LineReader reader_;
  bool ended_ = false;
};

}  // namespace

int RunMenu(defaultexport::csv::csvExporter& exporter, platform::SequentialFile* in) {
  return Menu(exporter, in).Run();
}

}  // namespace courier
