// Directory, file and log-table names of harvester.
#pragma once

namespace defaultextract {

inline constexpr char FilesDirname[] = "outgoing";
inline constexpr char FileName[] = "auto_file";
inline constexpr char LogsDirname[] = "logs";
inline constexpr char ReadErrorName[] = "read_errors";

}  // namespace defaultextract
