/*
 * Builds the text of a one-section FreeTDS configuration in memory and returns it, or an error,
 * without touching a file. Each setting passes through one local function that checks the value,
 * then the length of the finished line, and only then appends it. The first error skips all later
 * settings, so the caller gets either the complete text or an empty string with that error.
 */
#include "sqlserver/freetds_conf.h"

namespace sqlserver {
namespace {

using base::Error;
using base::ErrorKind;

// FreeTDS reads a configuration line with fgets into 256 bytes: 255 of the
// line, its line feed included, and the terminating NUL.
constexpr size_t kMaxLineBytes = 255;

// Why value would not reach FreeTDS as written; empty when it would.
std::string Unsafe(std::string_view value) {
  if (value.empty()) return "it is empty";
  for (size_t i = 0; i < value.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and be refused
    // as control characters, UTF-8 text included.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
    if (c == ';' || c == '#') return "it holds \"" + std::string(1, static_cast<char>(c)) + "\"";
    // In "a  b" the blank at index 1 is followed by another, so it is refused; "a b" passes.
    if (c == ' ' && (i == 0 || i + 1 == value.size() || value[i + 1] == ' ')) {
      return "it has a blank at either end or two blanks in a row";
    }
  }
  return "";
}

}  // namespace

std::string FreeTdsServerName(const ServerAddress& address) {
  std::string name = address.host;
  if (address.port != 0) name += ":" + std::to_string(address.port);
  return name;
}

base::Result<std::string> FreeTdsConfText(const FreeTdsSettings& settings) {
  const ServerAddress& address = settings.address;
  std::string conf = "[" + FreeTdsServerName(address) + "]\n";
  auto line = [&conf](std::string_view name, std::string_view value) -> Error {
    if (std::string why = Unsafe(value); !why.empty()) {
      return Error("the FreeTDS setting \"" + std::string(name) + "\" cannot be \"" +
                       std::string(value) + "\": " + why,
                   ErrorKind::kInvalidArgument);
    }
    std::string text = "\t" + std::string(name) + " = " + std::string(value) + "\n";
    // The limit covers the tab, name, " = " and line feed too: "ca file" takes 12 bytes, leaving
    // 243 for its value.
    if (text.size() > kMaxLineBytes) {
      return Error("the FreeTDS setting \"" + std::string(name) + "\" cannot be \"" +
                       std::string(value) + "\": it is longer than FreeTDS reads",
                   ErrorKind::kInvalidArgument);
    }
    conf += text;
    return Error();
  };
  Error err = line("host", address.host);
  if (err.ok()) {
    // A port wins over an instance; with neither, 1433 is written here while the section name
    // stays the bare host.
    if (address.port != 0) {
      err = line("port", std::to_string(address.port));
    } else if (!settings.instance.empty()) {
      err = line("instance", settings.instance);
    } else {
      err = line("port", "1433");
    }
  }
  if (err.ok()) err = line("tds version", "7.4");
  if (err.ok()) err = line("client charset", "UTF-8");
  if (err.ok()) {
    err = line("encryption", settings.encryption == Encryption::kRequire ? "require" : "request");
  }
  if (err.ok() && !settings.ca_file.empty()) {
    err = line("ca file", settings.ca_file);
    if (err.ok()) err = line("check certificate hostname", "yes");
  }
  if (!err.ok()) return {"", err};
  return {std::move(conf), Error()};
}

}  // namespace sqlserver
