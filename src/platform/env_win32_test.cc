// The Windows Env itself: what Windows does differently from POSIX and the
// platform layer must make alike (bytes on the console, files held by other
// processes, long paths, the key file's access list, the time zone). Built
// only for Windows; run under Wine in CI, where Wine is known to differ from
// Windows the test says so and is skipped there.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable_file.h"
#include "platform/env.h"
#include "testutil/scoped_cwd.h"
#include "testutil/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFileOrDie;
using testutil::WriteFileOrDie;

Env* env() { return Env::Default(); }

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Points one standard handle elsewhere for the lifetime of the object.
class ScopedStdHandle {
 public:
  ScopedStdHandle(DWORD which, HANDLE h) : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which, h);
  }
  ~ScopedStdHandle() { ::SetStdHandle(which_, saved_); }
  ScopedStdHandle(const ScopedStdHandle&) = delete;
  ScopedStdHandle& operator=(const ScopedStdHandle&) = delete;

 private:
  DWORD which_;
  HANDLE saved_;
};

// Bytes of every kind a console line can hold: line ends with and without a
// carriage return, UTF-8 of two to four bytes, a NUL.
const std::string kLines =
    std::string("Closing...\nr\xc3\xa9sum\xc3\xa9\r\n\xe2\x82\xac \xf0\x9f\x98\x80\n") +
    std::string("\0end", 4);

TEST(WinEnvTest, StandardOutputAndErrorGoToAFileByteForByte) {
  testutil::TempDir dir;
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const fs::path path = dir / "out.txt";
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    {
      ScopedStdHandle redirect(which, file);
      (which == STD_OUTPUT_HANDLE ? WriteStdout : WriteStderr)(kLines);
    }
    ::CloseHandle(file);
    EXPECT_EQ(ReadFileOrDie(path), kLines) << which;
  }
}

TEST(WinEnvTest, StandardOutputGoesToAPipeByteForByte) {
  HANDLE read_end, write_end;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 1 << 16));
  {
    ScopedStdHandle redirect(STD_OUTPUT_HANDLE, write_end);
    WriteStdout(kLines);
  }
  ::CloseHandle(write_end);
  std::string got;
  char buf[4096];
  DWORD n;
  while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  ::CloseHandle(read_end);
  EXPECT_EQ(got, kLines);
}

TEST(WinEnvTest, TheCRuntimeStreamsAddNoCarriageReturn) {
  // _setmode answers with the mode a stream had: already binary.
  for (std::FILE* stream : {stdin, stdout, stderr}) {
    EXPECT_EQ(::_setmode(::_fileno(stream), _O_BINARY), _O_BINARY);
  }
}

TEST(WinEnvTest, StandardInputFromAPipeIsReadAsBytes) {
  HANDLE read_end, write_end;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 1 << 16));
  const std::string sent = std::string("1\r\n\xe9\xff\n", 7) + std::string(
                                                                   "\0\x1a"
                                                                   "back",
                                                                   6);
  DWORD n;
  ASSERT_TRUE(::WriteFile(write_end, sent.data(), static_cast<DWORD>(sent.size()), &n, nullptr));
  ::CloseHandle(write_end);
  std::string got;
  {
    ScopedStdHandle redirect(STD_INPUT_HANDLE, read_end);
    char buf[3];
    for (;;) {
      Result<size_t> r = StandardInput()->Read(buf, sizeof buf);
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      if (r.value == 0) break;
      got.append(buf, r.value);
    }
  }
  ::CloseHandle(read_end);
  EXPECT_EQ(got, sent);
}

// --- The console, where Wine gives the process one.

// A console of the process's own with its input and output handles; the
// console's code pages are set to 437 (the US one), where typed UTF-8 would
// show as mojibake without conversion. Restores everything it changed.
class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!::AllocConsole() && ::GetLastError() != ERROR_ACCESS_DENIED) {
      GTEST_SKIP() << "no console for this process: " << ::GetLastError();
    }
    in_ = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    out_ = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in_ == INVALID_HANDLE_VALUE || out_ == INVALID_HANDLE_VALUE) {
      GTEST_SKIP() << "the console cannot be opened";
    }
    input_cp_ = ::GetConsoleCP();
    output_cp_ = ::GetConsoleOutputCP();
    ::SetConsoleCP(437);
    ::SetConsoleOutputCP(437);
    ::GetConsoleMode(in_, &mode_);
    ::SetConsoleMode(in_, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    ::FlushConsoleInputBuffer(in_);
  }
  void TearDown() override {
    if (in_ != INVALID_HANDLE_VALUE) {
      ::SetConsoleMode(in_, mode_);
      ::CloseHandle(in_);
    }
    if (out_ != INVALID_HANDLE_VALUE) ::CloseHandle(out_);
    if (input_cp_ != 0) ::SetConsoleCP(input_cp_);
    if (output_cp_ != 0) ::SetConsoleOutputCP(output_cp_);
  }

  // Puts text into the console's input as key presses, as if typed.
  void Type(std::wstring_view text) {
    std::vector<INPUT_RECORD> keys;
    for (wchar_t c : text) {
      for (BOOL down : {TRUE, FALSE}) {
        INPUT_RECORD r = {};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = down;
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
        r.Event.KeyEvent.uChar.UnicodeChar = c;
        keys.push_back(r);
      }
    }
    DWORD written = 0;
    ASSERT_TRUE(::WriteConsoleInputW(in_, keys.data(), static_cast<DWORD>(keys.size()), &written));
    ASSERT_EQ(written, keys.size());
  }

  // The text of the console's first rows, as shown.
  std::wstring Screen() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!::GetConsoleScreenBufferInfo(out_, &info)) return L"";
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * std::min<SHORT>(info.dwSize.Y, 50);
    std::wstring text(cells, L' ');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(out_, text.data(), cells, COORD{0, 0}, &read);
    text.resize(read);
    return text;
  }

  HANDLE in_ = INVALID_HANDLE_VALUE;
  HANDLE out_ = INVALID_HANDLE_VALUE;
  UINT input_cp_ = 0;
  UINT output_cp_ = 0;
  DWORD mode_ = 0;
};

TEST_F(ConsoleTest, TypedTextArrivesAsUtf8WhateverTheCodePage) {
  ScopedStdHandle redirect(STD_INPUT_HANDLE, in_);
  Type(L"r\u00e9sum\u00e9 \u20ac \U0001F600\r");
  std::string got;
  char buf[5];
  while (got.find('\n') == std::string::npos) {
    Result<size_t> r = StandardInput()->Read(buf, sizeof buf);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    ASSERT_NE(r.value, 0u) << got;
    got.append(buf, r.value);
  }
  EXPECT_EQ(got, "r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\r\n");
}

TEST_F(ConsoleTest, UnicodeTextIsShownAsWritten) {
  ScopedStdHandle redirect(STD_OUTPUT_HANDLE, out_);
  WriteStdout("Kelvane ID: \xc3\xa9t\xc3\xa9 \xe2\x82\xac\n");
  EXPECT_NE(Screen().find(L"Kelvane ID: \u00e9t\u00e9 \u20ac"), std::wstring::npos);
}

TEST_F(ConsoleTest, PasswordIsReadWithoutEchoAndTheModeComesBack) {
  ScopedStdHandle in(STD_INPUT_HANDLE, in_);
  ScopedStdHandle out(STD_OUTPUT_HANDLE, out_);
  DWORD before = 0;
  ASSERT_TRUE(::GetConsoleMode(in_, &before));
  Type(L"s3cr\u00e9t!\r");
  Result<std::string> password = env()->ReadPasswordNoEcho();
  ASSERT_TRUE(password.err.ok()) << password.err.message();
  EXPECT_EQ(password.value, "s3cr\xc3\xa9t!");
  EXPECT_EQ(Screen().find(L"s3cr"), std::wstring::npos);
  DWORD after = 0;
  ASSERT_TRUE(::GetConsoleMode(in_, &after));
  EXPECT_EQ(after, before);
}

TEST(WinEnvTest, PasswordIsRefusedWhenStandardInputIsAPipe) {
  HANDLE read_end, write_end;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  {
    ScopedStdHandle redirect(STD_INPUT_HANDLE, read_end);
    EXPECT_FALSE(env()->ReadPasswordNoEcho().err.ok());
  }
  ::CloseHandle(read_end);
  ::CloseHandle(write_end);
}

// --- Files held by other processes.

// Opens path the way a scanner or backup agent does: without leave to
// delete or rename it. Closes it after hold_for (never when zero) or when
// the object goes away.
class Holder {
 public:
  Holder(const fs::path& path, std::chrono::milliseconds hold_for) {
    h_ = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h_ != INVALID_HANDLE_VALUE && hold_for.count() > 0) {
      releaser_ = std::thread([this, hold_for] {
        std::this_thread::sleep_for(hold_for);
        Release();
      });
    }
  }
  ~Holder() {
    if (releaser_.joinable()) releaser_.join();
    Release();
  }
  bool held() const { return h_ != INVALID_HANDLE_VALUE; }
  void Release() {
    HANDLE h = ::InterlockedExchangePointer(&h_, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }

 private:
  HANDLE h_;
  std::thread releaser_;
};

TEST(WinEnvTest, RenameAndRemoveWaitForAFileHeldBriefly) {
  testutil::TempDir dir;
  WriteFileOrDie(dir / "from", "new");
  WriteFileOrDie(dir / "to", "old");
  {
    Holder scanner(dir / "to", std::chrono::milliseconds(300));
    ASSERT_TRUE(scanner.held());
    Error err = env()->Rename(dir / "from", dir / "to");
    EXPECT_TRUE(err.ok()) << err.message();
  }
  EXPECT_EQ(ReadFileOrDie(dir / "to"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));

  // The source held, too.
  WriteFileOrDie(dir / "from", "newer");
  {
    Holder scanner(dir / "from", std::chrono::milliseconds(300));
    ASSERT_TRUE(scanner.held());
    Error err = env()->Rename(dir / "from", dir / "to");
    EXPECT_TRUE(err.ok()) << err.message();
  }
  EXPECT_EQ(ReadFileOrDie(dir / "to"), "newer");

  WriteFileOrDie(dir / "fresh", "x");
  {
    Holder scanner(dir / "fresh", std::chrono::milliseconds(300));
    ASSERT_TRUE(scanner.held());
    Result<bool> placed = env()->RenameNoReplace(dir / "fresh", dir / "placed");
    EXPECT_TRUE(placed.err.ok()) << placed.err.message();
    EXPECT_TRUE(placed.value);
  }
  {
    Holder scanner(dir / "placed", std::chrono::milliseconds(300));
    ASSERT_TRUE(scanner.held());
    Error err = env()->RemoveFile(dir / "placed");
    EXPECT_TRUE(err.ok()) << err.message();
  }
  EXPECT_EQ(testutil::Names(dir.path()), std::set<std::string>{"to"});
}

TEST(WinEnvTest, AFileHeldForGoodMakesRenameAndRemoveFailAfterAWhile) {
  testutil::TempDir dir;
  WriteFileOrDie(dir / "from", "new");
  WriteFileOrDie(dir / "to", "old");
  Holder scanner(dir / "to", std::chrono::milliseconds(0));
  ASSERT_TRUE(scanner.held());
  const auto start = std::chrono::steady_clock::now();
  Error renamed = env()->Rename(dir / "from", dir / "to");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(renamed.kind(), base::ErrorKind::kIO);
  EXPECT_EQ(renamed.message().rfind(
                "rename " + (dir / "from").string() + " " + (dir / "to").string() + ": ", 0),
            0u)
      << renamed.message();
  // It tried for about two seconds, not forever.
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_EQ(ReadFileOrDie(dir / "to"), "old");
  EXPECT_EQ(ReadFileOrDie(dir / "from"), "new");

  Error removed = env()->RemoveFile(dir / "to");
  EXPECT_EQ(removed.kind(), base::ErrorKind::kIO);
  EXPECT_TRUE(fs::exists(dir / "to"));
}

TEST(WinEnvTest, RenameReplacesAFileThatAReaderHasOpen) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine refuses to rename over a file open elsewhere even with "
                    "FILE_SHARE_DELETE (access denied); Windows allows it";
  }
  testutil::TempDir dir;
  WriteFileOrDie(dir / "file.json", "old");
  WriteFileOrDie(dir / "new", "new");
  Result<std::unique_ptr<SequentialFile>> reader = env()->OpenSequential(dir / "file.json");
  ASSERT_TRUE(reader.err.ok());
  Error err = env()->Rename(dir / "new", dir / "file.json");
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(ReadFileOrDie(dir / "file.json"), "new");
  char buf[8];
  Result<size_t> got = reader.value->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, got.value), "old");
}

// --- Paths.

TEST(WinEnvTest, PathsLongerThanTheWin32LimitWork) {
  testutil::TempDir dir;
  // A folder whose path is well past 260 characters, made level by level.
  fs::path deep = dir.path();
  const std::string level(60, 'd');
  while (deep.native().size() < 400) {
    deep /= level;
    Error err = env()->CreateDir(deep);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  const fs::path file = deep / "file.json";
  Result<std::unique_ptr<WritableFile>> created = env()->CreateNew(file, 0644);
  ASSERT_TRUE(created.err.ok()) << created.err.message();
  ASSERT_TRUE(created.value->Append("data").ok());
  ASSERT_TRUE(created.value->Close().ok());
  EXPECT_TRUE(env()->Exists(file).ok());
  EXPECT_EQ(env()->ReadFile(file).value, "data");

  ReplaceResult replaced =
      ReplaceDurably(env(), file, 0644, [](WritableFile* f) { return f->Append("new data"); });
  ASSERT_TRUE(replaced.err.ok()) << replaced.err.message();
  EXPECT_EQ(env()->ReadFile(file).value, "new data");
  Result<bool> key = CreateExclusive(env(), deep / "file.txt", "key\n", 0400);
  ASSERT_TRUE(key.err.ok()) << key.err.message();
  EXPECT_TRUE(key.value);
  {
    Result<std::unique_ptr<FileLock>> lock = env()->LockFile(deep / "file.lock", LockMode::kShared);
    EXPECT_TRUE(lock.err.ok()) << lock.err.message();
  }
  Result<std::vector<DirEntry>> listed = env()->ListDir(deep);
  ASSERT_TRUE(listed.err.ok()) << listed.err.message();
  std::set<std::string> names;
  for (const DirEntry& e : listed.value) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"file.json", "file.lock", "file.txt"}));
  EXPECT_TRUE(env()->RemoveFile(deep / "file.lock").ok());
  EXPECT_TRUE(SetModificationTime(deep, 0).ok());

  // Below a working directory of its own, a short relative path reaches past
  // the limit too.
  {
    fs::path cwd = dir.path();
    while (cwd.native().size() < 200) cwd /= level;
    testutil::ScopedCwd in(cwd);
    const fs::path relative = fs::path(level) / level / level / "file.json";
    ASSERT_GT((cwd / relative).native().size(), 260u);
    EXPECT_TRUE(env()->Exists(relative).ok());
    EXPECT_EQ(env()->ReadFile(relative).value, "new data");
  }

  Error removed = env()->RemoveAll(dir / level);
  EXPECT_TRUE(removed.ok()) << removed.message();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WinEnvTest, ErrorsShowPathsWithBackslashesAndThePosixReasons) {
  testutil::TempDir dir;
  const fs::path missing = dir.path() / "no/such.csv";
  Error err = env()->OpenSequential(missing).err;
  EXPECT_EQ(err.kind(), base::ErrorKind::kNotFound);
  fs::path shown = missing;
  shown.make_preferred();
  EXPECT_EQ(err.message(), "open " + shown.string() + ": No such file or directory");

  ASSERT_TRUE(env()->CreateDir(dir / "d").ok());
  EXPECT_EQ(env()->CreateDir(dir / "d").message(),
            "mkdir " + (dir / "d").string() + ": File exists");
}

TEST(WinEnvTest, NamesAreUtf8) {
  testutil::TempDir dir;
  const std::wstring name = L"r\u00e9sum\u00e9 \u20ac.csv";
  WriteFileOrDie(dir.path() / name, "x");
  Result<std::vector<DirEntry>> listed = env()->ListDir(dir.path());
  ASSERT_TRUE(listed.err.ok());
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0].name, "r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac.csv");
  EXPECT_EQ(env()->ReadFile(dir.path() / PathFromUtf8(listed.value[0].name)).value, "x");
  // Messages name such files in UTF-8 too.
  EXPECT_EQ(env()->OpenSequential(dir.path() / PathFromUtf8("\xe2\x82\xac")).err.message(),
            "open " + (dir.path() / "").string() + "\xe2\x82\xac: No such file or directory");
}

// --- Locks: held per handle, so two in one process exclude each other as
// two processes' would.

TEST(WinEnvTest, LocksKeepOtherHoldersWaitingAsTheirModesSay) {
  testutil::TempDir dir;
  const fs::path lock = dir / "file.lock";
  struct Case {
    LockMode held, wanted;
    bool waits;
  };
  for (Case c : {Case{LockMode::kExclusive, LockMode::kExclusive, true},
                 Case{LockMode::kExclusive, LockMode::kShared, true},
                 Case{LockMode::kShared, LockMode::kExclusive, true},
                 Case{LockMode::kShared, LockMode::kShared, false}}) {
    Result<std::unique_ptr<FileLock>> held = env()->LockFile(lock, c.held);
    ASSERT_TRUE(held.err.ok()) << held.err.message();
    std::atomic<bool> got{false};
    std::thread other([&] {
      Result<std::unique_ptr<FileLock>> second = env()->LockFile(lock, c.wanted);
      got = second.err.ok();
    });
    if (c.waits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(got);
      held.value.reset();
    }
    other.join();
    EXPECT_TRUE(got);
  }
  EXPECT_EQ(ReadFileOrDie(lock), "");
}

// --- The key file's access list.

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = fs::path(text).string();
  ::LocalFree(text);
  return out;
}

std::string CurrentUserSid() {
  HANDLE token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool got = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  return got ? SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) : "?";
}

struct AccessList {
  bool read = false;
  bool is_protected = false;
  std::map<std::string, ACCESS_MASK> allowed;  // by SID, as text
  int denied = 0;
  int inherited = 0;
};

AccessList ReadAccessList(const fs::path& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return out;
  }
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceFlags & INHERITED_ACE) ++out.inherited;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      out.allowed[SidText(&allowed->SidStart)] |= allowed->Mask;
    } else {
      ++out.denied;
    }
  }
  ::LocalFree(sd);
  return out;
}

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";

// Everyone, Authenticated Users, Users.
const std::set<std::string> kOthers = {"S-1-1-0", "S-1-5-11", "S-1-5-32-545"};

TEST(WinEnvTest, PrivateFilesAreOpenToTheirUserSystemAndAdministratorsOnly) {
  testutil::TempDir dir;
  const std::string user = CurrentUserSid();
  ASSERT_NE(user, "?");
  // The key file is made as the crosswalk makes it: a temporary file put in
  // place. The access list must come with the file, not after it.
  Result<bool> key = CreateExclusive(env(), dir / "file.txt", "secret\n", 0400);
  ASSERT_TRUE(key.err.ok()) << key.err.message();
  ASSERT_TRUE(key.value);
  EXPECT_EQ(env()->ReadFile(dir / "file.txt").value, "secret\n");

  const struct {
    const char* name;
    int mode;
    ACCESS_MASK user_gets;
    ACCESS_MASK user_lacks;
  } cases[] = {
      {"file.txt", 0400, FILE_GENERIC_READ | DELETE,
       FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC},
      {"private.conf", 0600, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE, WRITE_DAC},
  };
  {
    Result<std::unique_ptr<WritableFile>> conf = env()->CreateNew(dir / "private.conf", 0600);
    ASSERT_TRUE(conf.err.ok()) << conf.err.message();
    ASSERT_TRUE(conf.value->Append("password").ok());
    ASSERT_TRUE(conf.value->Close().ok());
    EXPECT_EQ(env()->ReadFile(dir / "private.conf").value, "password");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessList acl = ReadAccessList(dir / c.name);
    ASSERT_TRUE(acl.read);
    for (const std::string& sid : kOthers) EXPECT_EQ(acl.allowed.count(sid), 0u) << sid;
    if (UnderWine()) {
      // Wine keeps no access list on a file: it turns the one given at
      // creation into Unix permission bits (none for others) and answers
      // with a list made from those.
      continue;
    }
    EXPECT_TRUE(acl.is_protected);
    EXPECT_EQ(acl.inherited, 0);
    EXPECT_EQ(acl.denied, 0);
    std::set<std::string> who;
    for (const auto& [sid, mask] : acl.allowed) who.insert(sid);
    EXPECT_EQ(who, (std::set<std::string>{user, kSystem, kAdministrators}));
    EXPECT_EQ(acl.allowed[user] & c.user_gets, c.user_gets);
    EXPECT_EQ(acl.allowed[user] & c.user_lacks, 0u);
    EXPECT_EQ(acl.allowed[kSystem] & FILE_ALL_ACCESS, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    EXPECT_EQ(acl.allowed[kAdministrators] & FILE_ALL_ACCESS,
              static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  }

  // A file for others to read keeps what the folder passes on.
  Result<std::unique_ptr<WritableFile>> shared = env()->CreateNew(dir / "file.json", 0644);
  ASSERT_TRUE(shared.err.ok());
  ASSERT_TRUE(shared.value->Close().ok());
  if (!UnderWine()) {
    EXPECT_FALSE(ReadAccessList(dir / "file.json").is_protected);
  }

  // Its user can still remove the read-only key file.
  Error removed = env()->RemoveFile(dir / "file.txt");
  EXPECT_TRUE(removed.ok()) << removed.message();
}

// --- Local time.

// Seconds since 1970 of a UTC date and time.
int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME st = {};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  FILETIME ft;
  ::SystemTimeToFileTime(&st, &ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>(t.QuadPart / 10000000) - 11644473600LL;
}

// Whether the zone in force is Berlin's: one hour east of UTC, summer time
// from the last Sunday of March to the last Sunday of October.
bool ZoneIsBerlin() {
  TIME_ZONE_INFORMATION zone;
  if (!::GetTimeZoneInformationForYear(2026, nullptr, &zone)) return false;
  return zone.Bias == -60 && zone.DaylightBias == -60 && zone.DaylightDate.wMonth == 3 &&
         zone.DaylightDate.wDay == 5 && zone.StandardDate.wMonth == 10 &&
         zone.StandardDate.wDay == 5;
}

// Wine takes the zone from TZ (or /etc/localtime) when it starts, not from a
// child's environment, so the test asks for the zone from outside: CI runs
// it again with TZ=Europe/Berlin.
TEST(WinEnvTimeZoneTest, BerlinAcrossDaylightSaving) {
  if (!ZoneIsBerlin()) {
    GTEST_SKIP() << "needs Berlin's zone: TZ=Europe/Berlin under Wine, W. Europe Standard Time "
                    "on Windows";
  }
  const struct {
    CivilTime local;
    int64_t utc;
  } cases[] = {
      {{2026, 1, 15, 12, 0, 0}, Utc(2026, 1, 15, 11, 0, 0)},
      {{2026, 3, 29, 1, 59, 59}, Utc(2026, 3, 29, 0, 59, 59)},
      {{2026, 3, 29, 3, 0, 0}, Utc(2026, 3, 29, 1, 0, 0)},
      {{2026, 7, 1, 12, 0, 0}, Utc(2026, 7, 1, 10, 0, 0)},
      {{2026, 10, 25, 1, 30, 0}, Utc(2026, 10, 24, 23, 30, 0)},
      {{2026, 10, 25, 3, 30, 0}, Utc(2026, 10, 25, 2, 30, 0)},
      // Each year with its own dates: 2024 changed on 31 March.
      {{2024, 3, 30, 12, 0, 0}, Utc(2024, 3, 30, 11, 0, 0)},
      {{2024, 3, 31, 12, 0, 0}, Utc(2024, 3, 31, 10, 0, 0)},
      // Fields out of range are normalised: 0 March is 28 February, the
      // thirteenth month next January, hour 24 the next day.
      {{2026, 3, 0, 12, 0, 0}, Utc(2026, 2, 28, 11, 0, 0)},
      {{2026, 13, 1, 0, 0, 0}, Utc(2026, 12, 31, 23, 0, 0)},
      {{2026, 6, 30, 24, 0, 0}, Utc(2026, 6, 30, 22, 0, 0)},
      {{2026, 4, -30, 12, 0, 0}, Utc(2026, 3, 1, 11, 0, 0)},
      // Before 1601 the zone's standard offset holds. From 1 July 1500 to 1
      // January 1601: 184 days, then 100 years with 25 leap days.
      {{1500, 7, 1, 1, 0, 0}, Utc(1601, 1, 1, 0, 0, 0) - 36709LL * 86400},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = env()->LocalToUnixSeconds(c.local);
    ASSERT_TRUE(got.err.ok()) << got.err.message();
    EXPECT_EQ(got.value, c.utc) << c.local.year << "-" << c.local.month << "-" << c.local.day << " "
                                << c.local.hour << ":" << c.local.minute;
  }
}

TEST(WinEnvTimeZoneTest, TheClockShowsTheZonesTime) {
  const int64_t now = env()->NowUnixNanos() / 1000000000;
  Result<int64_t> local_now = env()->LocalToUnixSeconds(env()->NowLocal());
  ASSERT_TRUE(local_now.err.ok()) << local_now.err.message();
  // An hour apart only in the hour that the end of summer time repeats.
  const int64_t apart = std::abs(local_now.value - now);
  EXPECT_TRUE(apart <= 5 || std::abs(apart - 3600) <= 5) << apart;
}

}  // namespace
}  // namespace platform
