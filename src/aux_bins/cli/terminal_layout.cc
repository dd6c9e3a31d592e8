// Terminal layout primitives over display widths (utf8proc's East Asian Width tables).
#include "aux_bins/cli/terminal_layout.h"

#include <ctime>
#include <mutex>
#include <ostream>

#include <fmt/core.h>

#include "aux_bins/cli/output.h"
#include "aux_bins/cli/table.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::aux_bins::cli {
namespace {

// Builds rows of styled spans measured in display columns and writes finished frames to a stream
// as escape sequences. Cuts go through prefix_within, so a width counts columns rather than bytes
// and a character is either kept whole or dropped. The padding, column and box builders stack on
// those cuts and on line_width, and they take span text as it is, so text has to be made
// terminal-safe before or while its span is made. Colours stay symbolic as SpanStyle until
// draw_frame asks style_sequence for the escape codes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The longest prefix of whole characters within `width` columns.
std::string prefix_within(std::string_view text, std::size_t width, std::size_t* used = nullptr) {
  std::size_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    // The decoder moves next past the character it returns, while i keeps marking the last
    // accepted boundary until the width check has passed.
    const std::size_t w = char_display_width(next_utf8_scalar(text, next));
    // With width 3 and two-column characters, the first gives total 2 and the second would give 4,
    // so the piece ends at 2 columns. A result can therefore be narrower than width, which is why
    // the columns used are reported separately.
    if (total + w > width) break;
    total += w;
    i = next;
  }
  if (used) *used = total;
  return std::string(text.substr(0, i));
}

}  // namespace

StyledSpan span(std::string_view text, SpanStyle style) {
  return StyledSpan{sanitize_terminal_text(text), style};
}

StatusBadge status_badge(std::string_view status) {
  struct Row {
    std::string_view status, label;
    SpanStyle style;
  };
  // Several statuses share a label on purpose of display, such as success and completed, so a
  // label can't be mapped back to its status.
  static constexpr Row kRows[] = {
      {"running", "Running", SpanStyle::kAccent},
      {"process_observed", "Worker observed", SpanStyle::kAccent},
      {"warm", "Warm", SpanStyle::kGood},
      {"active", "Active", SpanStyle::kGood},
      {"success", "Done", SpanStyle::kGood},
      {"completed", "Done", SpanStyle::kGood},
      {"approved", "Approved", SpanStyle::kGood},
      {"queued", "Queued", SpanStyle::kMuted},
      {"canceled", "Canceled", SpanStyle::kMuted},
      {"unknown", "Unknown", SpanStyle::kMuted},
      {"not_observed", "Not observed", SpanStyle::kMuted},
      {"warming", "Warming", SpanStyle::kWarn},
      {"blocked", "Blocked", SpanStyle::kWarn},
      {"partial_success", "Partial", SpanStyle::kWarn},
      {"waiting_approval", "Needs approval", SpanStyle::kWarn},
      {"pending_approval", "Needs approval", SpanStyle::kWarn},
      {"failed", "Failed", SpanStyle::kBad},
  };
  for (const Row& r : kRows) {
    if (r.status == status) return {std::string(r.label), r.style};
  }
  // A status outside the table is still shown: its underscores become spaces and it is muted, so
  // timed_out reads as "timed out".
  std::string label(status);
  for (char& c : label) {
    if (c == '_') c = ' ';
  }
  return {label, SpanStyle::kMuted};
}

std::size_t line_width(const StyledLine& line) {
  std::size_t w = 0;
  for (const auto& s : line) w += display_width(s.text);
  return w;
}

// Sanitizing comes before measuring, so the columns counted are those of the text that will be
// printed.
std::string fit_to_width(std::string_view text, std::size_t width) {
  return prefix_within(sanitize_terminal_text(text), width);
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t width) {
  // Text that fits is returned as given, without sanitizing; a caller with raw text sanitizes it
  // first, as draw_box does with its title.
  if (display_width(text) <= width) return std::string(text);
  // Without this check, width - 1 would wrap around to a huge value. For width 5, "abcdefg" keeps
  // four columns and becomes "abcd…".
  if (width == 0) return {};
  return fit_to_width(text, width - 1) + "…";
}

// Breaks at the column limit and not at words: "hello world" in 5 columns gives "hello", " worl"
// and "d". Empty text gives no line at all, so a caller that wants a blank row has to add it
// itself.
std::vector<StyledLine> wrap_text(std::string_view text, std::size_t width, SpanStyle style) {
  std::vector<StyledLine> lines;
  if (width == 0 || text.empty()) return lines;
  std::string rest = sanitize_terminal_text(text);
  while (!rest.empty()) {
    std::string piece = prefix_within(rest, width);
    // A character wider than the width ends the wrapping.
    if (piece.empty()) break;
    rest.erase(0, piece.size());
    lines.push_back({StyledSpan{std::move(piece), style}});
  }
  return lines;
}

// Only ever widens; a line already at or past width comes back unchanged.
StyledLine pad_line(StyledLine line, std::size_t width) {
  const std::size_t w = line_width(line);
  if (w < width) line.push_back({std::string(width - w, ' '), SpanStyle::kPlain});
  return line;
}

// The left part is padded but not cut. With width 20 and a 6-column right part, the left is filled
// to 14; a left part longer than that pushes the right one past width.
StyledLine align_right(StyledLine left, const StyledLine& right, std::size_t width) {
  const std::size_t rw = line_width(right);
  StyledLine out = pad_line(std::move(left), width > rw ? width - rw : 0);
  out.insert(out.end(), right.begin(), right.end());
  return out;
}

StyledLine fit_line_to_width(const StyledLine& line, std::size_t width) {
  StyledLine out;
  std::size_t left = width;
  for (const StyledSpan& s : line) {
    std::size_t used = 0;
    std::string piece = prefix_within(s.text, left, &used);
    const bool whole = piece.size() == s.text.size();
    if (!piece.empty()) out.push_back({std::move(piece), s.style});
    left -= std::min(left, used);
    // Stops at the first span that was cut, so text from a later span can't slip into the columns
    // left over and look like a continuation.
    if (!whole) break;
  }
  return pad_line(std::move(out), width);
}

std::vector<StyledLine> place_side_by_side(std::vector<StyledLine> left,
                                           std::vector<StyledLine> right, std::size_t left_width) {
  std::vector<StyledLine> out;
  const std::size_t n = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    // A missing left row becomes left_width spaces, which keeps the right column starting at
    // left_width + 2 on each row.
    StyledLine line = i < left.size()
                          ? fit_line_to_width(left[i], left_width)
                          : StyledLine{{std::string(left_width, ' '), SpanStyle::kPlain}};
    line.push_back({"  ", SpanStyle::kPlain});
    if (i < right.size()) line.insert(line.end(), right[i].begin(), right[i].end());
    out.push_back(std::move(line));
  }
  return out;
}

const std::vector<std::string>& full_banner_logo_mark() {
  static const std::vector<std::string> mark = {
      "  ▄████████████████▄  ", " ████▀▀▀▀▀▀▀▀▀▀▀▀████ ", " ███   ▄██▄  ▄██▄  ███",
      " ███   ████  ████  ███", " ███   ▀██▀  ▀██▀  ███", " ████▄▄▄▄▄▄▄▄▄▄▄▄████ ",
      "  ▀████████████████▀  ",
  };
  return mark;
}

std::vector<StyledLine> build_full_banner_lines(const std::vector<std::string>& logo_mark,
                                                const StyledLine& version_line, std::size_t width) {
  static const char* const kWordArt[] = {
      " _   _", "| \\ | |_   ___   ___ __ _ ", "|  \\| | | | \\ \\ / / '__/ _` |",
      "| |\\  | |_| |\\ V /| | | (_| |", "|_| \\_|\\__,_| \\_/ |_|  \\__,_|"};
  std::vector<StyledLine> lines;
  for (std::size_t i = 0; i < logo_mark.size(); ++i) {
    StyledLine line{span(logo_mark[i], i < 4 ? SpanStyle::kMark : SpanStyle::kFaint), span("    ")};
    // The word art has five rows, so this bound keeps the index inside it; the sixth logo row
    // stands alone and the seventh carries the subtitle.
    if (i < 5) line.push_back(span(kWordArt[i], SpanStyle::kStrong));
    if (i == 6) line.push_back(span("RUNTIME WORKSPACE", SpanStyle::kMuted));
    if (i == 0) {
      const std::size_t vw = line_width(version_line);
      // When the version text needs the whole width, it replaces the logo on this row; otherwise
      // the logo part is fitted to width - vw so the version ends exactly at the edge.
      if (width <= vw) {
        line = fit_line_to_width(version_line, width);
      } else {
        line = fit_line_to_width(line, width - vw);
        line.insert(line.end(), version_line.begin(), version_line.end());
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<StyledLine> fit_indented_lines(const std::vector<StyledLine>& lines,
                                           std::size_t width) {
  std::vector<StyledLine> out;
  out.reserve(lines.size());
  for (const StyledLine& line : lines) {
    StyledLine fitted{{"  ", SpanStyle::kPlain}};
    // One budget is shared by the spans of a line. The indent is not charged to it, so a finished
    // row can take width + 2 columns.
    std::size_t budget = width;
    for (const StyledSpan& s : line) {
      std::string cut = fit_to_width(s.text, budget);
      budget -= std::min(budget, display_width(cut));
      fitted.push_back({std::move(cut), s.style});
    }
    out.push_back(std::move(fitted));
  }
  return out;
}

// min_rows counts both borders, so a value of 8 guarantees six body rows; more lines than that
// make the box taller.
std::vector<StyledLine> draw_box(std::string_view title, const std::vector<StyledLine>& lines,
                                 std::size_t width, std::size_t min_rows) {
  std::vector<StyledLine> out;
  const std::string head =
      " " + truncate_with_ellipsis(sanitize_terminal_text(title), width > 6 ? width - 6 : 0) + " ";
  const std::size_t head_width = display_width(head);
  // The corner pieces take three columns. With width 20 and the title "Runtime", the head is 9
  // columns and the fill 8, and 2 + 9 + 8 + 1 gives 20 again.
  const std::size_t fill = width > head_width + 3 ? width - head_width - 3 : 0;
  out.push_back({{"╭─", SpanStyle::kDim},
                 {head, SpanStyle::kStrong},
                 {repeat("─", fill) + "╮", SpanStyle::kDim}});
  std::vector<StyledLine> body = lines;
  const std::size_t min_body = min_rows > 2 ? min_rows - 2 : 0;
  while (body.size() < min_body) body.emplace_back();
  for (auto& line : body) {
    StyledLine row{{"│ ", SpanStyle::kDim}};
    // Body lines are padded but not cut, so callers must pass lines of at most width - 4 columns
    // or the right border moves out.
    StyledLine padded = pad_line(line, width > 4 ? width - 4 : 0);
    row.insert(row.end(), padded.begin(), padded.end());
    row.push_back({" │", SpanStyle::kDim});
    out.push_back(std::move(row));
  }
  out.push_back({{"╰" + repeat("─", width > 2 ? width - 2 : 0) + "╯", SpanStyle::kDim}});
  return out;
}

StyledLine help_line(const std::vector<std::pair<std::string, std::string>>& keys) {
  StyledLine line;
  for (const auto& [key, label] : keys) {
    line.push_back({" " + key + " ", SpanStyle::kKeyCap});
    line.push_back({" " + label + "  ", SpanStyle::kMuted});
  }
  return line;
}

std::string format_observed_time(const boost::json::value* value) {
  if (value == nullptr || !value->is_string()) return "--:--:--";
  auto t = parse_rfc3339(value->as_string());
  if (!t) return "--:--:--";
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(*t));
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return "--:--:--";
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  char buf[32];
  // The day of the year alone would also match the same day in another year, so the year is
  // compared too.
  const bool same_day = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
  std::strftime(buf, sizeof buf, same_day ? "%H:%M:%S" : "%m-%d %H:%M", &local);
  return buf;
}

std::string format_elapsed(std::string_view start, const std::optional<std::string>& end) {
  auto from = parse_rfc3339(start);
  if (!from) return "unknown";
  Timestamp to = now();
  if (end) {
    auto parsed = parse_rfc3339(*end);
    if (!parsed) return "unknown";
    to = *parsed;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(to - *from).count();
  // An end before the start counts as zero. Minutes are not carried into hours, so 3725 seconds
  // read "62m 05s".
  const std::int64_t s = seconds > 0 ? seconds : 0;
  return fmt::format("{}m {:02}s", s / 60, s % 60);
}

// Each sequence only adds attributes and colours and clears none, so the caller has to reset the
// previous style first, as draw_frame does.
std::string style_sequence(SpanStyle style) {
  switch (style) {
    case SpanStyle::kPlain:
      return "";
    case SpanStyle::kAccent:
      return "\x1b[1m\x1b[38;2;255;137;119m";
    case SpanStyle::kMuted:
      return "\x1b[38;2;149;151;164m";
    case SpanStyle::kDim:
      return "\x1b[38;2;91;94;110m";
    case SpanStyle::kGood:
      return "\x1b[38;2;128;199;145m";
    case SpanStyle::kWarn:
      return "\x1b[38;2;229;186;109m";
    case SpanStyle::kBad:
      return "\x1b[38;2;244;128;132m";
    case SpanStyle::kStrong:
      return "\x1b[1m";
    case SpanStyle::kMark:
      return "\x1b[1m\x1b[38;2;255;59;48m";
    case SpanStyle::kFaint:
      return "\x1b[38;2;123;113;122m";
    case SpanStyle::kSelected:
      return "\x1b[1m\x1b[38;2;24;25;34m\x1b[48;2;255;137;119m";
    case SpanStyle::kKeyCap:
      return "\x1b[1m\x1b[38;2;232;227;222m\x1b[48;2;42;45;58m";
  }
  return "";
}

void draw_frame(std::ostream& out, const std::vector<StyledLine>& frame, bool color) {
  // One lock for the whole process, so frames drawn from different threads don't mix their escape
  // sequences.
  static std::mutex lock;
  const std::lock_guard guard(lock);
  // The whole frame is collected and written in one go, so the cleared rows are not flushed before
  // their new text.
  std::string text;
  for (std::size_t row = 0; row < frame.size(); ++row) {
    // Terminal rows count from 1, hence row + 1.
    text += fmt::format("\x1b[{};1H\x1b[2K", row + 1);
    for (const auto& s : frame[row]) {
      // The reset keeps bold or a background from the previous span out of this one.
      if (color) text += "\x1b[0m" + style_sequence(s.style);
      text += s.text;
    }
    if (color) text += "\x1b[0m";
  }
  // Clears from the end of the last row downwards, which removes what a taller earlier frame left
  // there.
  text += "\x1b[J";
  out << text << std::flush;
}

}  // namespace nuvra::aux_bins::cli
