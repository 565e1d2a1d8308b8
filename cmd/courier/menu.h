// The numbered console menu of courier.
#pragma once

#include "cmdline/console.h"
#include "defaultexport/csv/exporter.h"
#include "platform/env.h"

namespace courier {

inline constexpr char kTitle[] = "What would you like to do? (type 'back' to Quit)";
inline constexpr const char* kStartingOptions[] = {
    "[1]  Send CSV data to Kelvane",
    "[2]  Lookup Kelvane ID",
    "[3]  Lookup MRN",
    "[4]  Create new Kelvane ID from MRN",
    "[5]  Create CSVs copies with Kelvane IDs instead of MRNs",
};
inline constexpr char kPrompt[] = "?> ";
inline constexpr char kBack[] = "back";
inline constexpr char kBackSuffix[] = " (Type 'back' to choose another option)";
inline constexpr char kEnterMrn[] = "Enter MRN";
inline constexpr char kEnterKelvaneId[] = "Enter Kelvane ID";
inline constexpr char kEnterMrnToAdd[] = "Enter MRN ID to add";
inline constexpr char kKelvaneIdIs[] = "Kelvane ID: ";
// Option 4's answer to an entry the crosswalk cannot store exactly.
inline constexpr char kMrnRefused[] =
    "The MRN is not valid UTF-8; no Kelvane ID was created. Retype it or check the console's "
    "character set.";
inline constexpr char kSending[] = "Sending...";
inline constexpr char kDataSent[] = "Data sent, check logs";
inline constexpr char kProcessing[] = "Processing...";
inline constexpr char kCopied[] = "CSVs copied, check outgoing directory";
inline constexpr char kChecking[] = "Checking...";
inline constexpr char kChecked[] = "Check done, nothing was changed";
inline constexpr char kInvalidOption[] = "Invalid command option!";
inline constexpr char kClosing[] = "Closing...";

// Runs the menu on the entries read from in, printing on console, until the
// operator leaves it, or until the input ends or a line is too long to read;
// then prints "Closing...". Returns the exit status, 0. A pipeline run that
// cannot go to its end, or a crosswalk that fails, ends the process here
// (exit status 1 or 2).
int RunMenu(defaultexport::csv::csvExporter& exporter, platform::SequentialFile* in,
            cmdline::Console& console);

// The pipelines a run without the menu can do (-send, -copy), and the check
// of a site (-check), which has no menu option.
enum class UnattendedRun { kSend, kCopy, kCheck };

// Exit status of a pipeline run that went to its end with at least one file
// not archived (its rows are in the run's logs), and of a check that found a
// file that would not be archived or an endpoint that cannot be reached.
inline constexpr int kFilesFailedStatus = 3;

// Runs one pipeline as menu option 1 or 5 does, with the same lines, or the
// check, between "Checking..." and "Check done, nothing was changed", without
// reading standard input. Returns the exit status: 0 when every file was
// archived (a check: would be, and the endpoint is reachable),
// kFilesFailedStatus otherwise. A run that cannot go to its end ends the
// process as under the menu (loghelper::EndOnError).
int RunUnattended(defaultexport::csv::csvExporter& exporter, UnattendedRun run,
                  cmdline::Console& console);

}  // namespace courier
