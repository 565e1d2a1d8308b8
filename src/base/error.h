// The one error vocabulary of the project: an error is a value returned next
// to a result, never an exception. An empty Error means success.
#pragma once

#include <string>
#include <utility>

namespace base {

// What a caller may branch on. The kinds keep apart the causes whose
// reactions differ, so that no caller has to guess what a shared kind meant.
enum class ErrorKind {
  kNone,
  // Nothing exists at the path.
  kNotFound,
  // The system could not carry out an operation: a read, write, lock or
  // rename that failed, a full disk, a missing permission.
  kIO,
  // Stored bytes failed their check: a sealed file that does not
  // authenticate, a key file that yields no usable key.
  kCorruption,
  // Text that does not follow its format: not JSON, a CSV record of the
  // wrong width, a decrypted crosswalk of the wrong shape.
  kMalformed,
  // A value the operation cannot take: a key of invalid length passed to the
  // cipher, an unusable CSV separator, a record number that is not UTF-8.
  kInvalidArgument,
  // Nothing left to hand out: every Kelvane ID is taken.
  kExhausted,
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // kind is never kNone: an error with a message is an error.
  explicit Error(std::string message, ErrorKind kind) : kind_(kind), message_(std::move(message)) {}

  bool ok() const { return kind_ == ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  std::string message_;
};

// A value together with the error of the operation that produced it. The
// value is meaningful only when err.ok().
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace base
