#include "workspace/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace workspace {
namespace {

namespace fs = std::filesystem;

// The names the programs make in the working directory, in one place.
TEST(WorkspaceTest, MadeNames) {
  const Workspace site{"site"};
  constexpr char kStamp[] = "20240615120000";
  EXPECT_EQ(ArchiveName(kStamp, "a.csv"), "20240615120000.a.csv");
  EXPECT_EQ(CopyName("a.csv", kStamp), "a.csv.20240615120000.csv");
  EXPECT_EQ(site.Archived(kStamp, "a.csv"), fs::path("site") / "archive" / "20240615120000.a.csv");
  EXPECT_EQ(site.Copy("a.csv", kStamp),
            fs::path("site") / "outgoing_copied_kelvane_ids" / "a.csv.20240615120000.csv");
  EXPECT_EQ(site.Extract(kStamp), fs::path("site") / "outgoing" / "auto_file.20240615120000.csv");
  EXPECT_EQ(Partial(site.Extract(kStamp)),
            fs::path("site") / "outgoing" / "auto_file.20240615120000.csv.partial");
  EXPECT_EQ(site.Input("a.csv"), fs::path("site") / "outgoing" / "a.csv");
  EXPECT_EQ(site.RunLogs(kStamp), fs::path("site") / "logs" / "20240615120000");
  // The programs' own workspace keeps every path relative.
  EXPECT_EQ(Workspace{}.Archived(kStamp, "a.csv"), fs::path("archive") / "20240615120000.a.csv");
}

}  // namespace
}  // namespace workspace
