// Directory and log-table names of courier.
#pragma once

namespace defaultexport {

inline constexpr char FilesDirname[] = "outgoing";
inline constexpr char FilesCopiedDirname[] = "outgoing_copied_kelvane_ids";
inline constexpr char ArchiveDirname[] = "archive";
inline constexpr char LogsDirname[] = "logs";
inline constexpr char ReadErrorName[] = "read_errors";
inline constexpr char TransmitErrorName[] = "transmit_errors";
inline constexpr char SuccessName[] = "successes";

}  // namespace defaultexport
