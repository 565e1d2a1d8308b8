#include "defaultexport/accepted_rows.h"

#include <nettle/sha2.h>

#include <cstring>
#include <utility>

#include "textformat/hex.h"

namespace defaultexport {
namespace {

// An entry's line: 32 hexadecimal digits of the digest, a space, 8 of the
// occurrence. Being of one length, a line cut short by a stop is never read
// as another entry.
constexpr size_t kDigestDigits = 32;
constexpr size_t kOccurrenceDigits = 8;
constexpr size_t kEntryLength = kDigestDigits + 1 + kOccurrenceDigits;
constexpr char kCommentMark = '#';

class Sha256 {
 public:
  Sha256() { sha256_init(&ctx_); }
  void Add(std::string_view bytes) {
    sha256_update(&ctx_, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  void AddNumber(uint64_t n) {
    uint8_t bytes[8];
    for (uint8_t& b : bytes) {
      b = static_cast<uint8_t>(n);
      n >>= 8;
    }
    sha256_update(&ctx_, sizeof bytes, bytes);
  }
  std::array<uint8_t, 16> Digest16() {
    uint8_t full[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, sizeof full, full);
    std::array<uint8_t, 16> out{};
    std::memcpy(out.data(), full, out.size());
    return out;
  }

 private:
  sha256_ctx ctx_{};
};

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  textformat::AppendHexLower(&out, bytes);
  return out;
}

// The occurrence as 4 bytes, most significant first.
std::array<uint8_t, 4> OccurrenceBytes(uint32_t occurrence) {
  return {static_cast<uint8_t>(occurrence >> 24), static_cast<uint8_t>(occurrence >> 16),
          static_cast<uint8_t>(occurrence >> 8), static_cast<uint8_t>(occurrence)};
}

std::string EntryLine(const RowKey& key) {
  std::string line = Hex(key.digest);
  line += ' ';
  textformat::AppendHexLower(&line, OccurrenceBytes(key.occurrence));
  line += '\n';
  return line;
}

// The first bytes of a digest, which are as good a hash as any.
size_t DigestPrefix(const std::array<uint8_t, 16>& digest) {
  size_t h = 0;
  std::memcpy(&h, digest.data(), sizeof h);
  return h;
}

bool IsHexDigits(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The entry a line holds; nothing for a comment or a line cut short by a
// stop (a beginning of an entry). Any other line is damage.
base::Result<std::optional<RowKey>> ParseLine(std::string_view line) {
  if (line.empty() || line.front() == kCommentMark) return {std::nullopt, {}};
  const std::string_view digest = line.substr(0, kDigestDigits);
  const std::string_view rest = line.substr(digest.size());
  const bool shaped =
      IsHexDigits(digest) && (rest.empty() || (rest.front() == ' ' && IsHexDigits(rest.substr(1))));
  if (!shaped || line.size() > kEntryLength) {
    return {std::nullopt, base::Error("not an accepted row", base::ErrorKind::kMalformed)};
  }
  if (line.size() < kEntryLength) return {std::nullopt, {}};
  RowKey key;
  textformat::DecodeHexLenient(digest, key.digest.data());
  uint8_t occurrence[4];
  textformat::DecodeHexLenient(rest.substr(1), occurrence);
  for (uint8_t byte : occurrence) key.occurrence = key.occurrence << 8 | byte;
  return {key, {}};
}

// The name of the input file as the record's first line shows it to a
// reader: control characters as '?'.
std::string Printable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

std::string NameKey(std::string_view input_name) {
  Sha256 h;
  h.Add(input_name);
  return Hex(h.Digest16());
}

}  // namespace

size_t RowKeyHash::operator()(const RowKey& key) const {
  return DigestPrefix(key.digest) ^ key.occurrence;
}

size_t RowKeys::DigestHash::operator()(const std::array<uint8_t, 16>& digest) const {
  return DigestPrefix(digest);
}

RowKey RowKeys::Next(std::span<const std::string_view> fields) {
  Sha256 h;
  for (std::string_view field : fields) {
    h.AddNumber(field.size());
    h.Add(field);
  }
  return Counted(h.Digest16());
}

RowKey RowKeys::Next(const textformat::CsvRecord& record) {
  Sha256 h;
  for (size_t i = 0; i < record.Size(); ++i) {
    h.AddNumber(record[i].size());
    h.Add(record[i]);
  }
  return Counted(h.Digest16());
}

RowKey RowKeys::Counted(const std::array<uint8_t, 16>& digest) {
  RowKey key;
  key.digest = digest;
  key.occurrence = seen_[digest]++;
  return key;
}

AcceptedRows::AcceptedRows(platform::Env* env, const workspace::Workspace& workspace,
                           std::string_view input_name)
    : env_(env),
      workspace_(workspace),
      input_name_(input_name),
      path_(workspace.AcceptedRowsOf(NameKey(input_name))) {}

base::Result<std::unique_ptr<AcceptedRows>> AcceptedRows::Open(
    platform::Env* env, const workspace::Workspace& workspace, std::string_view input_name) {
  std::unique_ptr<AcceptedRows> rows(new AcceptedRows(env, workspace, input_name));
  auto [text, err] = env->ReadFile(rows->path_);
  if (err.kind() == base::ErrorKind::kNotFound) {
    rows->group_ = "# accepted rows of " + Printable(input_name) + "\n";
    return {std::move(rows), {}};
  }
  if (!err.ok()) return {nullptr, std::move(err)};
  rows->created_ = true;
  // A last line without its end was cut short: what comes next starts on a
  // line of its own.
  if (!text.empty() && text.back() != '\n') rows->group_ = "\n";
  size_t line_no = 0;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    ++line_no;
    auto [key, line_err] = ParseLine(std::string_view(text).substr(from, end - from));
    if (!line_err.ok()) {
      return {nullptr, base::Error(rows->path_.string() + " line " + std::to_string(line_no) +
                                       ": " + line_err.message(),
                                   base::ErrorKind::kCorruption)};
    }
    if (key) rows->keys_.insert(*key);
    from = end + 1;
  }
  return {std::move(rows), {}};
}

void AcceptedRows::Add(const RowKey& key) {
  if (!keys_.insert(key).second) return;
  group_ += EntryLine(key);
  ++unwritten_;
}

base::Error AcceptedRows::Write() {
  // Nothing goes out before the first accepted row: a file none of whose
  // rows was accepted leaves no record.
  if (unwritten_ == 0) return {};
  if (file_ == nullptr) {
    if (!created_) {
      if (base::Error err = CreateFolder(); !err.ok()) return err;
    }
    auto [file, err] = env_->OpenAppend(path_);
    if (!err.ok()) return err;
    file_ = std::move(file);
    if (!created_) synced_dir_ = false;
    created_ = true;
  }
  if (base::Error err = file_->Append(group_); !err.ok()) return err;
  if (base::Error err = file_->Flush(); !err.ok()) return err;
  group_.clear();
  unwritten_ = 0;
  unsynced_ = true;
  return {};
}

base::Error AcceptedRows::Commit() {
  if (base::Error err = Write(); !err.ok()) return err;
  if (!unsynced_) return {};
  if (base::Error err = file_->Sync(); !err.ok()) return err;
  unsynced_ = false;
  // A record that is new is on disk once its folder's entry for it is.
  if (!synced_dir_) {
    if (base::Error err = env_->SyncDir(workspace_.AcceptedRows()); !err.ok()) return err;
    synced_dir_ = true;
  }
  return {};
}

base::Error AcceptedRows::CreateFolder() {
  const std::filesystem::path folder = workspace_.AcceptedRows();
  base::Error err = env_->Exists(folder);
  if (err.kind() != base::ErrorKind::kNotFound) return err;
  err = env_->CreateDir(folder);
  // Another process may have made it meanwhile.
  if (!err.ok() && env_->Exists(folder).ok()) return {};
  if (err.ok()) err = env_->SyncDir(workspace_.Lookup());
  return err;
}

base::Error AcceptedRows::Remove() {
  if (file_ != nullptr) {
    (void)file_->Close();
    file_.reset();
  }
  base::Error err = env_->RemoveFile(path_);
  if (err.kind() == base::ErrorKind::kNotFound) return {};
  return err;
}

std::string AcceptedRows::IdempotencyKey(const RowKey& key) const {
  Sha256 h;
  h.Add("kelvane idempotency key 1");
  h.AddNumber(input_name_.size());
  h.Add(input_name_);
  h.Add(std::string_view(reinterpret_cast<const char*>(key.digest.data()), key.digest.size()));
  h.AddNumber(key.occurrence);
  return Hex(h.Digest16());
}

base::Error RemoveRecordsOfGoneFiles(platform::Env* env, const workspace::Workspace& workspace,
                                     std::span<const std::string> input_names) {
  auto [entries, err] = env->ListDir(workspace.AcceptedRows());
  if (err.kind() == base::ErrorKind::kNotFound) return {};
  if (!err.ok()) return err;
  std::unordered_set<std::string> kept;
  for (const std::string& name : input_names) {
    kept.insert(NameKey(name) + workspace::kAcceptedRowsSuffix);
  }
  for (const platform::DirEntry& entry : entries) {
    const std::string_view name = entry.name;
    if (!name.ends_with(workspace::kAcceptedRowsSuffix) || kept.contains(entry.name)) continue;
    base::Error remove_err =
        env->RemoveFile(workspace.AcceptedRows() / platform::PathFromUtf8(entry.name));
    if (!remove_err.ok() && remove_err.kind() != base::ErrorKind::kNotFound) return remove_err;
  }
  return {};
}

}  // namespace defaultexport
