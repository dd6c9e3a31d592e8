// The command line's result tables: box-drawn text tables fitted to the terminal width, and
// the two cell rules of the generic rendering (status words, shortened ids).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::aux_bins::cli {

// Display columns of a text by East Asian Width: wide and fullwidth 2, control and combining
// 0, everything else 1.
std::size_t display_width(std::string_view text);
// One character's columns by the Unicode East Asian Width tables (utf8proc).
std::size_t char_display_width(char32_t c);

class ResultTable {
 public:
  explicit ResultTable(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void add_row(std::vector<std::string> cells);
  // The whole table, lines joined by "\n" without a final one. With a width, columns shrink
  // (their cells wrap) until the table fits, as far as three columns a cell allow.
  std::string render(std::optional<std::size_t> max_width) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

// A table with the given header; render it with terminal_width().
ResultTable new_result_table(std::vector<std::string> headers);
// The width of standard output when it is a terminal, else nothing.
std::optional<std::size_t> terminal_width();

std::string status_cell(std::string_view text);
// At most `limit` bytes: a longer text keeps its first limit-1 bytes, moved back to a
// character boundary, and "…".
std::string shorten_cell_text(std::string_view text, std::size_t limit);

}  // namespace nuvra::aux_bins::cli
