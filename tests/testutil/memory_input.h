// Input held in memory, for tests of what reads standard input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/env.h"

namespace testutil {

// Hands out data at most chunk bytes a read (as a console hands out a line
// at a time, or a pipe what has arrived); once it is used up, the end of
// input or, with fail_at_end, a read error on every read.
class MemoryInput : public platform::SequentialFile {
 public:
  explicit MemoryInput(std::string data, size_t chunk = SIZE_MAX, bool fail_at_end = false)
      : data_(std::move(data)), chunk_(chunk), fail_at_end_(fail_at_end) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (at_ == data_.size() && fail_at_end_) {
      return {0, base::Error("read stdin: broken", base::ErrorKind::kIO)};
    }
    const size_t k = std::min({n, chunk_, data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return {k, base::Error()};
  }

  // What no read has taken yet.
  std::string_view rest() const { return std::string_view(data_).substr(at_); }

 private:
  std::string data_;
  size_t chunk_;
  bool fail_at_end_;
  size_t at_ = 0;
};

}  // namespace testutil
