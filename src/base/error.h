// The one error vocabulary of the project: an error is a value returned next
// to a result, never an exception. An empty Error means success.
#pragma once

#include <string>
#include <utility>

namespace base {

// What a caller may branch on. Most callers only test ok() and pass the
// message on; kNotFound lets a caller tell "does not exist" from other
// failures of the file system.
enum class ErrorKind {
  kNone,
  kNotFound,
  kIO,
  kInvalid,
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kIO)
      : kind_(kind), message_(std::move(message)) {}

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
