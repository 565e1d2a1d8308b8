// The console seam of both programs: every text the operator reads on
// standard output (prompts, the menu, problem and status lines, outcome
// lines) is written through a Console, so that a test can read what was
// printed from a StringConsole instead of capturing the process's standard
// output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cmdline {

class Console {
 public:
  virtual ~Console() = default;

  // Writes text exactly as given, nothing added.
  virtual void Write(std::string_view text) = 0;
  // Writes text followed by a line feed, in one write.
  void PrintLine(std::string_view text);
};

// Standard output, through platform::WriteStdout.
class StdoutConsole final : public Console {
 public:
  void Write(std::string_view text) override;
};

// Holds what is written to it and passes it on to target in one write: when
// Flush is called, once it holds kHeldBytes or more, and when it goes away.
// Lines that come together so go out together; the caller flushes before it
// waits for anything, so that no line waits with it.
class GatheringConsole final : public Console {
 public:
  static constexpr size_t kHeldBytes = size_t{64} * 1024;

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

// Keeps everything written, in order, in text.
class StringConsole final : public Console {
 public:
  void Write(std::string_view text) override { this->text.append(text); }

  std::string text;
};

}  // namespace cmdline
