// Terminal layout primitives: styled spans and lines, widths, cutting and wrapping, boxes and
// columns, status words, help lines, the time texts of the screens and drawing a frame.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::aux_bins::cli {

enum class SpanStyle : std::uint8_t {
  kPlain,
  kAccent,
  kMuted,
  kDim,
  kGood,
  kWarn,
  kBad,
  kStrong,
  kMark,
  kFaint,
  kSelected,
  kKeyCap
};

struct StyledSpan {
  std::string text;  // terminal-safe
  SpanStyle style = SpanStyle::kPlain;
  friend bool operator==(const StyledSpan&, const StyledSpan&) = default;
};
using StyledLine = std::vector<StyledSpan>;

// A span whose text is made terminal-safe first.
StyledSpan span(std::string_view text, SpanStyle style = SpanStyle::kPlain);

struct StatusBadge {
  std::string label;
  SpanStyle style;
};
StatusBadge status_badge(std::string_view status);

std::size_t line_width(const StyledLine& line);
std::string fit_to_width(std::string_view text, std::size_t width);
std::string truncate_with_ellipsis(std::string_view text, std::size_t width);
std::vector<StyledLine> wrap_text(std::string_view text, std::size_t width, SpanStyle style);
StyledLine pad_line(StyledLine line, std::size_t width);
StyledLine align_right(StyledLine left, const StyledLine& right, std::size_t width);
// Cut to `width` columns at whole characters (a wide character that would cross the edge is
// dropped), then padded with spaces to exactly `width`.
StyledLine fit_line_to_width(const StyledLine& line, std::size_t width);
// Rows of two columns: the left line fitted to `left_width`, a two-space gutter, the right line
// as it is; as many rows as the longer column.
std::vector<StyledLine> place_side_by_side(std::vector<StyledLine> left,
                                           std::vector<StyledLine> right, std::size_t left_width);
// The home screen's seven-line banner: the logo mark, the word art, "RUNTIME WORKSPACE", and
// the version line ending at column `width` on the first line.
std::vector<StyledLine> build_full_banner_lines(const std::vector<std::string>& logo_mark,
                                                const StyledLine& version_line, std::size_t width);
// The seven 22-column lines of the logo mark.
const std::vector<std::string>& full_banner_logo_mark();
// Each line behind a two-space indent, its spans cut to a budget of `width` columns per line
// (no ellipsis; a wide character that would overrun is dropped).
std::vector<StyledLine> fit_indented_lines(const std::vector<StyledLine>& lines, std::size_t width);
std::vector<StyledLine> draw_box(std::string_view title, const std::vector<StyledLine>& lines,
                                 std::size_t width, std::size_t min_rows);
StyledLine help_line(const std::vector<std::pair<std::string, std::string>>& keys);

// Local "%H:%M:%S" today, else "%m-%d %H:%M"; "--:--:--" when not an RFC 3339 text.
std::string format_observed_time(const boost::json::value* value);
// "2m 05s" from start to end (now when absent); "unknown" when either is unreadable.
std::string format_elapsed(std::string_view start, const std::optional<std::string>& end);

// The escape sequence that sets a style (after a reset); empty for Plain.
std::string style_sequence(SpanStyle style);
// The frame's lines at rows 0.., each row cleared first, then the rest of the screen cleared.
// Without colour no style sequence is written.
void draw_frame(std::ostream& out, const std::vector<StyledLine>& frame, bool color);

}  // namespace nuvra::aux_bins::cli
