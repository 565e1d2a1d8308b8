// What courier's menu prints, as an operator sees it: the expected texts of
// the end-to-end tests, written out here once instead of taken from the
// program's own constants.
#pragma once

#include <string>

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

}  // namespace e2e
