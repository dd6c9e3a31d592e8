// Result tables: width measuring, column fitting with wrapped cells, and the border set.
#include "aux_bins/cli/table.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include <utf8proc.h>

#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace {

// Lays out text tables by counting terminal columns, so wide and combining characters still line
// up with the borders. Rendering measures the cells, narrows the columns if a maximum is given,
// then wraps and pads each row to the final widths. It works on local copies, so one table can be
// rendered again at another width. The two cell helpers at the end are separate from this and look
// at bytes or words, not at columns.
int char_width(char32_t c) { return static_cast<int>(char_display_width(c)); }

// Cuts `text` into pieces of at most `width` columns (at least one character a piece).
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Reading a character moves i past it, so the bytes from start to i are that whole character.
    const std::size_t start = i;
    const auto w = static_cast<std::size_t>(char_width(next_utf8_scalar(text, i)));
    // With width 3, "ab中" is cut into "ab" and "中", since 2 + 2 columns would pass 3. The test for
    // an empty piece lets a character wider than the column stand alone, so no empty pieces are
    // produced before it.
    if (used + w > width && !current.empty()) {
      lines.push_back(std::move(current));
      current.clear();
      used = 0;
    }
    current.append(text.substr(start, i - start));
    used += w;
  }
  // An empty text still gives one empty piece, so a cell has at least one line.
  if (!current.empty() || lines.empty()) lines.push_back(std::move(current));
  return lines;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

}  // namespace

std::size_t char_display_width(char32_t c) {
  // Control characters take no column, and this is settled before utf8proc is asked.
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return w > 0 ? static_cast<std::size_t>(w) : 0;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();)
    width += static_cast<std::size_t>(char_width(next_utf8_scalar(text, i)));
  return width;
}

void ResultTable::add_row(std::vector<std::string> cells) {
  // Short rows are filled with empty cells and extra cells are dropped, because render indexes
  // every row by header column.
  cells.resize(headers_.size());
  rows_.push_back(std::move(cells));
}

std::string ResultTable::render(std::optional<std::size_t> max_width) const {
  const std::size_t n = headers_.size();
  if (n == 0) return {};
  std::vector<std::size_t> widths(n, 0);
  for (std::size_t c = 0; c < n; ++c) {
    widths[c] = display_width(headers_[c]);
    for (const auto& row : rows_) widths[c] = std::max(widths[c], display_width(row[c]));
    widths[c] = std::max<std::size_t>(widths[c], 1);
  }
  // Borders and one space of padding on each side of every cell.
  const std::size_t chrome = 1 + 3 * n;
  if (max_width) {
    // Takes one column at a time from the widest cell column, the leftmost on a tie. Two columns
    // of 10 and 4 have 7 columns of borders and padding, 21 in all; for a maximum of 18 the first
    // shrinks to 7 and the second stays at 4.
    while (chrome + std::accumulate(widths.begin(), widths.end(), std::size_t{0}) > *max_width) {
      auto widest = std::max_element(widths.begin(), widths.end());
      // When the widest column is down to 3 no other is wider, so the loop ends even if the table
      // is still too wide.
      if (*widest <= 3) break;
      --*widest;
    }
  }
  auto border = [&](std::string_view left, std::string_view line, std::string_view cross,
                    std::string_view right) {
    std::string out(left);
    for (std::size_t c = 0; c < n; ++c) {
      out.append(repeat(line, widths[c] + 2));
      out.append(c + 1 < n ? cross : right);
    }
    return out;
  };
  auto row_lines = [&](const std::vector<std::string>& cells) {
    std::vector<std::vector<std::string>> wrapped(n);
    // The tallest cell sets the height of the row, and shorter cells are filled with blank lines.
    std::size_t height = 1;
    for (std::size_t c = 0; c < n; ++c) {
      wrapped[c] = wrap(cells[c], widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    std::vector<std::string> lines;
    for (std::size_t h = 0; h < height; ++h) {
      std::string line = "│";
      for (std::size_t c = 0; c < n; ++c) {
        const std::string piece = h < wrapped[c].size() ? wrapped[c][h] : std::string();
        // The subtraction is unsigned and relies on pieces never being wider than their column.
        // That holds because shrinking stops at 3 columns and a character takes at most 2.
        line.append(" ").append(piece).append(widths[c] - display_width(piece), ' ').append(" ");
        line.append(c + 1 < n ? "┆" : "│");
      }
      lines.push_back(std::move(line));
    }
    return lines;
  };
  std::vector<std::string> lines;
  lines.push_back(border("┌", "─", "┬", "┐"));
  for (auto& l : row_lines(headers_)) lines.push_back(std::move(l));
  lines.push_back(border("╞", "═", "╪", "╡"));
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0) lines.push_back(border("├", "╌", "┼", "┤"));
    for (auto& l : row_lines(rows_[r])) lines.push_back(std::move(l));
  }
  lines.push_back(border("└", "─", "┴", "┘"));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

ResultTable new_result_table(std::vector<std::string> headers) {
  return ResultTable(std::move(headers));
}

std::optional<std::size_t> terminal_width() {
  winsize size{};
  if (::isatty(STDOUT_FILENO) == 0 || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 ||
      size.ws_col == 0) {
    return std::nullopt;
  }
  return size.ws_col;
}

// Puts a plain word before the status and keeps the status as spelled: "Paused" becomes "wait
// Paused". Text with none of the listed words comes back unchanged.
std::string status_cell(std::string_view text) {
  // Lower-cased for comparing only; the CJK words have no case.
  const std::string lower = ascii_lowercase(text);
  auto has_any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  if (has_any({"active", "running", "ok", "启用", "healthy", "enabled"})) {
    return "ok " + std::string(text);
  }
  if (has_any({"paused", "pending", "warn", "暂停"})) return "wait " + std::string(text);
  if (has_any({"error", "fail", "禁用", "disabled", "stopped"})) return "fail " + std::string(text);
  return std::string(text);
}

std::string shorten_cell_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // For "中文", six bytes, and a limit of 5 the cut starts at 4, inside the second character, and
  // moves back to 3, so "中" is kept. A limit of 0 keeps no text and is tested first because 0 - 1
  // would wrap around.
  std::size_t cut = limit == 0 ? 0 : limit - 1;
  // Back to the start of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace nuvra::aux_bins::cli
