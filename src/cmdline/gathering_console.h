// A console that gathers lines written close together into one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cmdline/console.h"

namespace cmdline {

// Holds what is written to it and passes it on to target in one write: when
// Flush is called, once it holds kHeldBytes or more (a few hundred outcome
// lines), and when it goes away. Lines that come together so go out
// together; the caller flushes before it waits for anything, so that no
// line waits with it.
class GatheringConsole final : public Console {
 public:
  static constexpr size_t kHeldBytes = size_t{4} * 1024;

  // target must outlive this.
  explicit GatheringConsole(Console* target) : target_(target) {}
  ~GatheringConsole() override { Flush(); }
  GatheringConsole(const GatheringConsole&) = delete;
  GatheringConsole& operator=(const GatheringConsole&) = delete;

  void Write(std::string_view text) override {
    held_.append(text);
    if (held_.size() >= kHeldBytes) Flush();
  }
  void Flush() {
    if (held_.empty()) return;
    target_->Write(held_);
    held_.clear();
  }

 private:
  Console* target_;
  std::string held_;
};

}  // namespace cmdline
