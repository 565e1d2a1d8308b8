// A progress line for a person watching a long run: the file at work, the
// rows done, the rows per second and, where the caller knows it, the share
// of the file's bytes read, on one line of standard error that is rewritten
// in place at most four times a second.
//
// Nothing at all is written unless standard error is a terminal, so logs
// and piped output stay as they would be without it. The line is drawn
// first a quarter of a second after Start, so that a short file leaves no
// trace. Clear erases it; call it (or write through ProgressConsole, which
// draws the line again below each whole line it passes on) before any other
// text reaches the terminal, and at the end. Once a write fails, as it does
// when the terminal has gone, the line stays off.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmdline/console.h"
#include "platform/env.h"

namespace cmdline {

class ProgressLine {
 public:
  // Draws through env (its standard error and its clock), which must
  // outlive the line.
  explicit ProgressLine(platform::Env* env);
  // Clears the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Begins a file, shown by file_name; its rows are counted from zero and
  // its rate from now.
  void Start(std::string_view file_name);
  // rows done so far in the file, and share_read (0 to 1) of its bytes read,
  // or a negative value when unknown. Cheap when the line is off.
  void Update(uint64_t rows, double share_read = -1) {
    if (!on_) return;
    rows_ = rows;
    share_read_ = share_read;
    Draw();
  }
  // Erases the line when one is shown.
  void Clear();
  // Erases the line for other text, and Restore draws it again as it was,
  // below that text.
  void Hide();
  void Restore();

  // The text of the line, at most max_columns characters: the file name is
  // shortened from its start when the whole would not fit, and the figures
  // are cut at their end when even they do not.
  static std::string Text(std::string_view file_name, uint64_t rows, double seconds,
                          double share_read, size_t max_columns = kMaxColumns);
  // The longest line drawn; on a narrower terminal the line takes one
  // column less than its width, so that it never wraps.
  static constexpr size_t kMaxColumns = 79;

 private:
  // Draws the line unless the last draw was less than a quarter second ago.
  void Draw();
  // Draws the line with the figures last given, as of now.
  void Show(int64_t now);
  // The columns a line may take on the terminal as it is now.
  size_t Room();
  void Write(const std::string& text);

  platform::Env* env_;
  bool on_ = false;
  std::string file_name_;
  int64_t started_ns_ = 0;
  int64_t next_draw_ns_ = 0;
  size_t shown_columns_ = 0;  // of the line on the terminal now; 0 for none
  bool hidden_ = false;       // erased by Hide, to be drawn again by Restore
  // The figures last given.
  uint64_t rows_ = 0;
  double share_read_ = -1;
};

// A Console that erases the progress line before each text it passes on,
// and draws it again after text that ends a line, so that the line stays
// below everything printed.
class ProgressConsole final : public Console {
 public:
  // Both must outlive this.
  ProgressConsole(Console* target, ProgressLine* progress) : target_(target), progress_(progress) {}
  void Write(std::string_view text) override {
    progress_->Hide();
    target_->Write(text);
    if (text.ends_with('\n')) progress_->Restore();
  }

 private:
  Console* target_;
  ProgressLine* progress_;
};

}  // namespace cmdline
