#include "cmdline/progress_line.h"

#include <algorithm>
#include <cstdio>

namespace cmdline {
namespace {

constexpr int64_t kRedrawNs = 250'000'000;

// The characters of UTF-8 text: every byte but continuation bytes.
size_t Columns(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The last `columns` characters of text.
std::string_view LastColumns(std::string_view text, size_t columns) {
  size_t start = text.size();
  size_t seen = 0;
  while (start > 0 && seen < columns) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(start);
}

}  // namespace

ProgressLine::ProgressLine(platform::Env* env) : env_(env), on_(env->StderrIsTerminal()) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Start(std::string_view file_name) {
  file_name_ = std::string(file_name);
  hidden_ = false;
  rows_ = 0;
  share_read_ = -1;
  if (!on_) return;
  started_ns_ = env_->NowUnixNanos();
  next_draw_ns_ = started_ns_ + kRedrawNs;
}

std::string ProgressLine::Text(std::string_view file_name, uint64_t rows, double seconds,
                               double share_read, size_t max_columns) {
  char figures[96];
  const double rate = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
  int n = std::snprintf(figures, sizeof figures, ": %llu rows, %.0f rows/s",
                        static_cast<unsigned long long>(rows), rate);
  std::string tail(figures, static_cast<size_t>(n));
  if (share_read >= 0) {
    n = std::snprintf(figures, sizeof figures, ", %.0f%% read",
                      share_read > 1 ? 100.0 : share_read * 100);
    tail.append(figures, static_cast<size_t>(n));
  }
  const size_t room = max_columns > tail.size() ? max_columns - tail.size() : 0;
  if (Columns(file_name) <= room) return std::string(file_name) + tail;
  if (room <= 3) return tail.substr(2, max_columns);
  return "..." + std::string(LastColumns(file_name, room - 3)) + tail;
}

size_t ProgressLine::Room() {
  const int columns = env_->StderrColumns();
  if (columns <= 1) return kMaxColumns;
  return std::min(kMaxColumns, static_cast<size_t>(columns) - 1);
}

void ProgressLine::Draw() {
  const int64_t now = env_->NowUnixNanos();
  if (now < next_draw_ns_) return;
  next_draw_ns_ = now + kRedrawNs;
  hidden_ = false;
  Show(now);
}

void ProgressLine::Show(int64_t now) {
  const size_t room = Room();
  const double seconds = static_cast<double>(now - started_ns_) / 1e9;
  const std::string text = Text(file_name_, rows_, seconds, share_read_, room);
  const size_t columns = Columns(text);
  std::string line = "\r" + text;
  // Blanks over what is left of a longer line before, as far as the
  // terminal's width now allows.
  const size_t blank_to = std::min(shown_columns_, room);
  if (blank_to > columns) line.append(blank_to - columns, ' ');
  Write(line);
  if (on_) shown_columns_ = columns;
}

void ProgressLine::Hide() {
  if (!on_ || shown_columns_ == 0) return;
  Clear();
  hidden_ = true;
}

void ProgressLine::Restore() {
  if (!on_ || !hidden_) return;
  hidden_ = false;
  Show(env_->NowUnixNanos());
}

void ProgressLine::Clear() {
  hidden_ = false;
  if (!on_ || shown_columns_ == 0) return;
  Write("\r" + std::string(std::min(shown_columns_, Room()), ' ') + "\r");
  shown_columns_ = 0;
}

void ProgressLine::Write(const std::string& text) {
  if (!env_->WriteStandardError(text).ok()) {
    on_ = false;
    shown_columns_ = 0;
  }
}

}  // namespace cmdline
