// The programs under test, and the few things the end-to-end tests expect
// differently of their Linux and Windows builds.
//
// By default the tests run this tree's Linux build. When the environment
// names the Windows programs (KEL_E2E_COURIER=.../courier.exe,
// KEL_E2E_HARVESTER=.../harvester.exe), they run through the launcher named
// by KEL_E2E_LAUNCHER (words separated by blanks, such as "wine"); the test
// binary itself, the stand-in web service and the TDS test server stay the
// Linux ones. Under Wine the launcher's environment (WINEPREFIX, WINEDEBUG)
// is inherited as it is, and the first program started makes the prefix's
// wineserver persistent (wineserver -p): it stays when the tests end, until
// "wineserver -k".
#pragma once

#include <string>
#include <string_view>

#include "e2e/child_process.h"

namespace e2e {

Program CourierPath();
Program HarvesterPath();
// The stand-in for Kelvane's web service (tools/kelvane-receiver).
inline const char* ReceiverPath() { return KEL_RECEIVER_BIN; }

// True when the programs under test are the Windows build.
bool WindowsPrograms();
// True when they run under Wine, which differs from Windows in a few known
// places (each test that meets one says which).
bool UnderWine();

// A relative path as the programs name it in messages: "lookup/file.txt",
// or "lookup\file.txt" from the Windows programs.
std::string ShownPath(std::string_view path);

// text with every character that a std::regex (ECMAScript) gives a meaning
// to escaped, to match itself only.
std::string RegexQuote(std::string_view text);

}  // namespace e2e
