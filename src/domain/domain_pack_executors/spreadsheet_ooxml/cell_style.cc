/*
 * Gives worksheet cells a number format by splicing the text of styles.xml and of the sheet,
 * without building an XML tree. ensure_number_format_style turns a format code into a format id,
 * appends a matching xf to cellXfs and returns the new styles text with that xf's index. That
 * index is what set_cell_style_index puts on a cell already present in the sheet. cell_style_index
 * reads a cell's present index, which can serve as the base so that the font, fill and border
 * carry over. Nothing is shared between calls; each takes text and returns new text, so the caller
 * has to keep both results together.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/cell_style.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "utils/text.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

// Returns the bare unexpected, which converts to an OoxmlResult of any value type, so functions
// with different results can share it.
std::unexpected<OoxmlError> styles_invalid(std::string message) {
  return std::unexpected(OoxmlError{"spreadsheet_edit_styles_invalid", std::move(message)});
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs of blanks yield no empty pieces, so a head broken over several lines splits the same way as
// one on a single line. The first piece is the tag name with its "<".
std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) pieces.emplace_back(text.substr(start, i - start));
  }
  return pieces;
}

std::string join_blanks(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// The limit matters to callers that add to the result: with UINT32_MAX as max, adding 1 cannot
// overflow 64 bits.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max) {
  const auto value = parse_plus_decimal_u64(text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

// A tag head without its "/" ends, the self-closing flag, and the pieces kept by `keep`.
template <class Keep>
std::string rewrite_head(std::string_view head, bool& self_closing, Keep keep,
                         std::string_view appended) {
  // The head ends just before ">", so a self-closing tag shows as a trailing "/". It is taken off
  // first and put back last, otherwise the appended attributes would land behind it. The appended
  // text must bring its own leading space.
  self_closing = head.ends_with('/');
  while (head.ends_with('/')) head.remove_suffix(1);
  std::vector<std::string> pieces;
  for (auto& p : split_blanks(head))
    if (keep(p)) pieces.push_back(std::move(p));
  std::string out = join_blanks(pieces);
  out += appended;
  if (self_closing) out += '/';
  return out;
}

// These codes have fixed ids in SpreadsheetML and need no numFmt entry. The match is exact, so
// 0.0% is not found here and takes the custom route.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> kBuiltinFormats = {{
    {"General", 0}, {"0", 1}, {"0.00", 2}, {"#,##0", 3}, {"#,##0.00", 4},
    {"0%", 9}, {"0.00%", 10}, {"@", 49},
}};

}  // namespace

// Returns the half-open range from "<" to just past the closing tag. The ">" or space after the
// name keeps a longer element name from matching. A self-closing element has no closing tag and so
// comes back as an error, which ensure_number_format_style relies on for numFmts.
OoxmlResult<std::pair<std::size_t, std::size_t>> find_styles_element(std::string_view styles,
                                                                     std::string_view name) {
  std::size_t start = styles.find(fmt::format("<{}>", name));
  if (start == std::string_view::npos) start = styles.find(fmt::format("<{} ", name));
  if (start == std::string_view::npos) return styles_invalid(fmt::format("styles.xml has no {}.", name));
  const std::string close = fmt::format("</{}>", name);
  const std::size_t end = styles.find(close, start);
  if (end == std::string_view::npos)
    return styles_invalid(fmt::format("styles.xml {} is not closed.", name));
  return std::pair{start, end + close.size()};
}

// Expects the element text to start at its own tag. An existing count is removed and written again
// at the end of the head; the text from ">" on is copied unchanged. With count 3, <cellXfs
// count="2"> becomes <cellXfs count="3">.
std::string set_count_attribute(std::string_view element, std::string_view name, std::size_t count) {
  const std::size_t gt = element.find('>');
  const std::string_view head = element.substr(0, gt);
  const std::string_view rest = gt == std::string_view::npos ? "" : element.substr(gt);
  std::string new_head;
  if (head.find("count=\"") != std::string_view::npos) {
    std::vector<std::string> kept;
    for (auto& p : split_blanks(head))
      if (!(p.size() > 6 && p.starts_with("count=\""))) kept.push_back(std::move(p));
    new_head = join_blanks(kept) + fmt::format(" count=\"{}\"", count);
  } else {
    new_head = fmt::format("<{} count=\"{}\"", name, count);
  }
  return new_head + std::string(rest);
}

// Gives the raw text between the quotes, so callers can tell a missing id (nullopt) from one that
// is present but not a number.
std::optional<std::string> numfmt_id_value(std::string_view segment) {
  constexpr std::string_view kKey = "numFmtId=\"";
  const std::size_t at = segment.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + kKey.size();
  const std::size_t quote = segment.find('"', from);
  if (quote == std::string_view::npos) return std::nullopt;
  return std::string(segment.substr(from, quote - from));
}

OoxmlResult<StyledText> ensure_number_format_style(std::string_view styles_in,
                                                   std::optional<std::uint64_t> base_index,
                                                   std::string_view format_code) {
  const std::string_view code = trim(format_code);
  if (code.empty() || code.size() > 120)
    return std::unexpected(
        OoxmlError{"spreadsheet_edit_number_format_invalid",
                   "A number format must be 1\u2013120 characters, such as #,##0 or 0.0%."});
  std::string styles(styles_in);
  std::optional<std::uint64_t> id;
  for (const auto& [builtin, builtin_id] : kBuiltinFormats)
    if (builtin == code) id = builtin_id;
  // Custom codes reuse an entry with the same formatCode or add a new one. The code is escaped
  // first because the stored attribute holds escaped text, and the search compares against that.
  if (!id) {
    const std::string escaped = xml_escape_text(code);
    auto element = find_styles_element(styles, "numFmts");
    // Reached both when numFmts is absent and when it is self-closing, since neither form has a
    // closing tag to find.
    if (!element) {
      const std::string inserted =
          fmt::format("<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"{}\"/></numFmts>",
                      escaped);
      // A self-closing <numFmts/> is taken over rather than doubled.
      const auto empty = find_start_tag(styles, "numFmts", 0, styles.size());
      const auto empty_tag = empty ? start_tag_end(styles, *empty) : OoxmlResult<StartTag>();
      if (empty && empty_tag && empty_tag->self_closing) {
        styles = splice_text(styles, empty_tag->begin, empty_tag->end, inserted);
      } else {
        const std::size_t sheet = styles.find("<styleSheet");
        // A failed first search passes npos on, so the single check below covers both a missing
        // styleSheet and an unclosed one. Inserting right after its ">" makes numFmts the first
        // child, the place the schema gives it.
        const std::size_t gt = sheet == std::string::npos ? sheet : styles.find('>', sheet);
        if (gt == std::string::npos) return styles_invalid("styles.xml has no styleSheet.");
        styles = splice_text(styles, gt + 1, gt + 1, inserted);
      }
      // Ids from 164 up are the range for custom formats, and with no entries present the first
      // one is free.
      id = 164;
    } else {
      // The segments are views into this copy, so it must stay unchanged while they are in use;
      // the edit below goes into a separate string.
      const std::string text = styles.substr(element->first, element->second - element->first);
      std::vector<std::string_view> segments;
      constexpr std::string_view kMarker = "<numFmt ";
      // Each segment runs from one numFmt to the start of the next, and the last one to the end of
      // the element. The space in the marker keeps the numFmts tag itself out.
      for (std::size_t at = text.find(kMarker); at != std::string::npos;) {
        const std::size_t next = text.find(kMarker, at + kMarker.size());
        segments.push_back(std::string_view(text).substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
      }
      const std::string wanted = fmt::format("formatCode=\"{}\"", escaped);
      for (std::string_view segment : segments) {
        if (segment.find(wanted) == std::string_view::npos) continue;
        const auto raw = numfmt_id_value(segment);
        // A matching entry without an id cannot be reused, so the search ends and a new entry is
        // added. An id that is present but unreadable is an error instead.
        if (!raw) break;
        id = unsigned_decimal(*raw, UINT32_MAX);
        if (!id) return styles_invalid("Unreadable numFmtId.");
        break;
      }
      if (!id) {
        std::uint64_t next = 164;
        for (std::string_view segment : segments) {
          const auto raw = numfmt_id_value(segment);
          const auto n = raw ? unsigned_decimal(*raw, UINT32_MAX) : std::nullopt;
          // Ends up one above the highest readable id, but at least 164: ids 164 and 170 give 171,
          // while a lone id of 5 leaves 164.
          if (n && *n + 1 > next) next = *n + 1;
        }
        if (next > UINT32_MAX) return styles_invalid("styles.xml has no free numFmtId.");
        const std::size_t close = text.find("</numFmts>");
        if (close == std::string::npos) return styles_invalid("styles.xml numFmts is not closed.");
        std::string updated = splice_text(
            text, close, close, fmt::format("<numFmt numFmtId=\"{}\" formatCode=\"{}\"/>", next, escaped));
        updated = set_count_attribute(updated, "numFmts", segments.size() + 1);
        styles = splice_text(styles, element->first, element->second, updated);
        id = next;
      }
    }
  }

  // Looked up only now because the numFmts splice may have shifted every later offset.
  auto xfs_range = find_styles_element(styles, "cellXfs");
  if (!xfs_range) return std::unexpected(xfs_range.error());
  const std::string xfs = styles.substr(xfs_range->first, xfs_range->second - xfs_range->first);
  std::vector<std::string> collected;
  const std::size_t head_end = xfs.find('>');
  for (std::size_t at = xfs.find("<xf", head_end); at != std::string::npos;
       at = xfs.find("<xf", at + 3)) {
    const char after = at + 3 < xfs.size() ? xfs[at + 3] : '\0';
    if (!(is_space(after) || after == '>' || after == '/')) continue;  // not <xfs...
    const std::size_t gt = xfs.find('>', at);
    if (gt == std::string::npos) break;
    std::size_t end = gt + 1;
    // An xf with children, such as alignment, is taken up to its closing tag so that the copy
    // keeps them.
    if (xfs[gt - 1] != '/') {
      const std::size_t close = xfs.find("</xf>", gt);
      if (close != std::string::npos) end = close + 5;
    }
    collected.push_back(xfs.substr(at, end - at));
  }
  // No base means xf 0. An index past the end falls back to the first xf, and an empty cellXfs to
  // a plain default.
  const std::size_t index = base_index.value_or(0);
  std::string base = collected.empty() ? R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
                     : index < collected.size() ? collected[index]
                                                : collected.front();
  const std::size_t gt = base.find('>');
  bool self_closing = false;
  // The old number format attributes are dropped before the new ones are added, since a repeated
  // attribute is not well-formed XML. With id 10, <xf numFmtId="0" fontId="1"/> becomes <xf
  // fontId="1" numFmtId="10" applyNumberFormat="1"/>.
  const std::string head = rewrite_head(
      std::string_view(base).substr(0, gt), self_closing,
      [](const std::string& p) {
        return !p.starts_with("numFmtId=\"") && !p.starts_with("applyNumberFormat=\"");
      },
      fmt::format(" numFmtId=\"{}\" applyNumberFormat=\"1\"", *id));
  const std::string new_xf = head + base.substr(gt);
  const std::size_t close = xfs.find("</cellXfs>");
  if (close == std::string::npos) return styles_invalid("styles.xml cellXfs is not closed.");
  // Appending at the end leaves the existing indexes valid, so cells that already refer to a style
  // keep it.
  std::string updated = splice_text(xfs, close, close, new_xf);
  updated = set_count_attribute(updated, "cellXfs", collected.size() + 1);
  styles = splice_text(styles, xfs_range->first, xfs_range->second, updated);
  // Indexes count from 0, so the old number of xfs is the new one's index: with three before, it
  // is 3 and the count becomes 4.
  return StyledText{std::move(styles), collected.size()};
}

// The cell must already be in the sheet, with r as its first attribute after one space. The
// closing quote in the search keeps B4 from matching B40.
OoxmlResult<std::string> set_cell_style_index(std::string_view sheet, std::string_view reference,
                                              std::uint64_t index) {
  const std::size_t at = sheet.find(fmt::format("<c r=\"{}\"", reference));
  if (at == std::string_view::npos)
    return std::unexpected(
        OoxmlError{"spreadsheet_edit_style_target_missing",
                   fmt::format("Cell {} was not written, so it cannot be styled.", reference)});
  const std::size_t gt = sheet.find('>', at);
  if (gt == std::string_view::npos)
    return std::unexpected(OoxmlError{"spreadsheet_edit_sheet_invalid", "Unclosed cell element."});
  bool self_closing = false;
  const std::string head = rewrite_head(
      sheet.substr(at, gt - at), self_closing,
      [](const std::string& p) { return !(p.size() > 2 && p.starts_with("s=\"")); },
      fmt::format(" s=\"{}\"", index));
  // Only the text before ">" is replaced, so the cell's content stays as it was. With index 9, <c
  // r="B4" s="7" t="b"> becomes <c r="B4" t="b" s="9">.
  return splice_text(sheet, at, gt, head);
}

// Gives nullopt for a cell without a style as well as for an index that is not a number. Whether
// the index exists in styles.xml is not checked here.
std::optional<std::uint64_t> cell_style_index(std::string_view cell) {
  const std::size_t gt = cell.find('>');
  for (const std::string& piece : split_blanks(cell.substr(0, gt))) {
    if (!(piece.size() > 2 && piece.starts_with("s=\""))) continue;
    std::string_view v = piece;
    // Drops s= and leaves the quotes to the loops below. They also strip the "/" that stays
    // attached when s is the last attribute of a self-closing cell: s="7"/ gives 7.
    v.remove_prefix(2);
    while (!v.empty() && (v.front() == '"' || v.front() == '/')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '/')) v.remove_suffix(1);
    return unsigned_decimal(v, UINT64_MAX);
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::spreadsheet_ooxml
