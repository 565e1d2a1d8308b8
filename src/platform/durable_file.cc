/*
 * Puts whole files in place under their final names by way of a temporary neighbour.
 * CreateExclusive and ReplaceDurably both go through WriteTemporary, which creates, fills, syncs
 * and closes that file; they differ in the rename, which refuses or replaces an existing target.
 * The directory is flushed last, and a failure there does not undo the rename.
 */
#include "platform/durable_file.h"

#include <memory>
#include <string>

#include "platform/random_name.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// "<path>.<16 hexadecimal digits>.tmp", in path's directory.
Result<fs::path> TempPathFor(Env* env, const fs::path& path) {
  Result<std::string> digits = RandomNameDigits(env);
  if (!digits.err.ok()) return {{}, digits.err};
  std::string name = path.filename().string();
  name += '.';
  name += digits.value;
  name += kTempSuffix;
  return {path.parent_path() / name, Error()};
}

// Creates a temporary file for path, lets write() fill it and flushes it to
// disk. On failure the file is removed again.
Result<fs::path> WriteTemporary(Env* env, const fs::path& path, int mode,
                                const std::function<Error(WritableFile*)>& write) {
  Result<fs::path> tmp = TempPathFor(env, path);
  if (!tmp.err.ok()) return tmp;
  Result<std::unique_ptr<WritableFile>> file = env->CreateNew(tmp.value, mode);
  // Nothing is removed here: a file already at that name would belong to somebody else.
  if (!file.err.ok()) return {{}, file.err};
  Error err = write(file.value.get());
  if (err.ok()) err = file.value->Sync();
  // Close runs even after a failure, so the file is closed before it is removed; the first error
  // is the one reported.
  Error closed = file.value->Close();
  if (err.ok()) err = closed;
  if (!err.ok()) {
    (void)env->RemoveFile(tmp.value);
    return {{}, err};
  }
  return tmp;
}

// A bare name such as "file.json" has an empty parent path, which cannot be opened as a directory,
// so "." stands for it.
fs::path DirectoryOf(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

Result<bool> CreateExclusive(Env* env, const fs::path& path, std::string_view data, int mode) {
  Result<fs::path> tmp =
      WriteTemporary(env, path, mode, [data](WritableFile* file) { return file->Append(data); });
  if (!tmp.err.ok()) return {false, tmp.err};
  Result<bool> placed = env->RenameNoReplace(tmp.value, path);
  if (!placed.err.ok() || !placed.value) {
    (void)env->RemoveFile(tmp.value);
    return placed;
  }
  // An error beside true means that path holds all of data but the directory flush failed.
  return {true, env->SyncDir(DirectoryOf(path))};
}

ReplaceResult ReplaceDurably(Env* env, const fs::path& path, int mode,
                             const std::function<Error(WritableFile*)>& write) {
  Result<fs::path> tmp = WriteTemporary(env, path, mode, write);
  if (!tmp.err.ok()) return {tmp.err, false};
  if (Error err = env->Rename(tmp.value, path); !err.ok()) {
    (void)env->RemoveFile(tmp.value);
    return {err, false};
  }
  return {env->SyncDir(DirectoryOf(path)), true};
}

bool IsTemporaryOf(std::string_view name, std::string_view file) {
  // The name, a full stop, 16 hexadecimal digits, the suffix.
  if (name.size() != file.size() + 1 + 16 + kTempSuffix.size()) return false;
  // The length check keeps these accesses in range: for "file.json", 9 + 1 + 16 + 4 = 30
  // characters.
  if (!name.starts_with(file) || name[file.size()] != '.' || !name.ends_with(kTempSuffix)) {
    return false;
  }
  for (char c : name.substr(file.size() + 1, 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace platform
