/*
 * Works on XML as plain text by byte offset. A caller finds a tag with find_start_tag, passes that
 * offset to start_tag_end for the tag's bounds, passes those to element_end for the end of the
 * element, and can hand the offsets to splice_text, which builds a new string. Offsets belong to
 * the string they were taken from, so they must be found again after a splice. Two address
 * parsers, one strict about the sheet's range and one not, share the same letter and digit
 * readers. Failures come back as values, and no state is kept between calls.
 */
#include "domain/domain_pack_executors/spreadsheet_ooxml/ooxml_text.h"

#include <fmt/core.h>

#include "utils/markup.h"
#include "utils/text.h"

namespace nuvra::domain::spreadsheet_ooxml {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Letters read case-insensitively in bijective base 26; nothing on overflow.
std::optional<std::uint64_t> column_number(std::string_view letters) {
  std::uint64_t value = 0;
  for (char c : letters) {
    // Setting bit 0x20 turns an ASCII capital into its small letter, so "B" and "b" both give 2.
    // This holds for letters only, which is why callers pass just the run measured by letter_run.
    const std::uint64_t digit = static_cast<std::uint64_t>((c | 0x20) - 'a') + 1;
    // Tested before multiplying, because unsigned arithmetic would wrap silently. "XFD" goes 24,
    // then 24 * 26 + 6 = 630, then 630 * 26 + 4 = 16384.
    if (value > (UINT64_MAX - digit) / 26) return std::nullopt;
    value = value * 26 + digit;
  }
  return value;
}

// Plain decimal digits (at least one) as an unsigned 64-bit number; nothing on overflow.
std::optional<std::uint64_t> decimal_number(std::string_view digits) {
  // Without this the loop would not run and "B" would read as row 0 instead of failing.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t letter_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_ascii_letter(text[n])) ++n;
  return n;
}

OoxmlResult<std::string> part_text(const PackagePartList& parts, std::string_view name,
                                   std::string_view code) {
  for (const auto& [part_name, bytes] : parts) {
    if (part_name != name) continue;
    // Only the first entry of a name counts, even when it is not text.
    if (!is_valid_utf8(bytes)) break;
    return bytes;
  }
  // Reached both when no name matched and after the break above, so the two cases give the same
  // error.
  return std::unexpected(
      OoxmlError{std::string(code), fmt::format("XLSX package part {} was not found.", name)});
}

OoxmlError sheet_invalid(std::string message) {
  return OoxmlError{"spreadsheet_edit_sheet_invalid", std::move(message)};
}

}  // namespace

// Strips one optional "$" before the letters and one before the digits, so "  $b3 \t" becomes "b"
// and "3", giving column 2, row 3. Anything left over, such as ":C4" in "B3:C4", stays in the
// digit text and makes decimal_number fail.
OoxmlResult<CellPosition> parse_a1_cell_address(std::string_view address) {
  const std::string_view trimmed = trim(address);
  const auto invalid = [&] {
    return std::unexpected(OoxmlError{"spreadsheet_a1_address_invalid",
                                      fmt::format("Invalid A1 cell address: {}", trimmed)});
  };
  std::string_view rest = trimmed;
  if (!rest.empty() && rest.front() == '$') rest.remove_prefix(1);
  const std::size_t letters = letter_run(rest);
  if (letters == 0) return invalid();
  const std::string_view column_text = rest.substr(0, letters);
  rest.remove_prefix(letters);
  if (!rest.empty() && rest.front() == '$') rest.remove_prefix(1);
  const auto column = column_number(column_text);
  const auto row = decimal_number(rest);
  if (!column || !row) return invalid();
  // Row 0 parses as a number, so the lower bound is needed here as well as the upper one.
  if (*column < 1 || *column > kMaxSheetColumn || *row < 1 || *row > kMaxSheetRow) {
    return invalid();
  }
  return CellPosition{*column, *row};
}

std::optional<CellPosition> parse_cell_reference(std::string_view reference) {
  const std::size_t letters = letter_run(reference);
  if (letters == 0) return std::nullopt;
  std::string_view digits = reference.substr(letters);
  // One plus sign may precede the digits, so "B+3" is row 3, while "B+" leaves no digits and
  // fails. Spaces and "$" are not skipped.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto column = column_number(reference.substr(0, letters));
  const auto row = decimal_number(digits);
  if (!column || !row) return std::nullopt;
  return CellPosition{*column, *row};
}

std::string column_letters_text(std::uint64_t column) {
  std::string out;
  while (column > 0) {
    // Letters run from 1 to 26 with no zero digit, hence the minus one in both steps. For 28, 27 %
    // 26 = 1 gives "B" and 27 / 26 = 1 carries on to give "A" in front: "AB".
    out.insert(out.begin(), static_cast<char>('A' + (column - 1) % 26));
    column = (column - 1) / 26;
  }
  return out;
}

std::string cell_reference_text(CellPosition position) {
  return column_letters_text(position.column) + std::to_string(position.row);
}

std::string xml_escape_text(std::string_view text) { return xml_escape(text); }

OoxmlResult<std::string> package_part_text(const PackagePartList& parts, std::string_view name) {
  return part_text(parts, name, "spreadsheet_edit_package_part_missing");
}

OoxmlResult<std::string> chart_package_part_text(const PackagePartList& parts,
                                                 std::string_view name) {
  return part_text(parts, name, "spreadsheet_chart_package_part_missing");
}

std::optional<std::size_t> find_start_tag(std::string_view xml, std::string_view name,
                                          std::size_t from, std::size_t to) {
  to = std::min(to, xml.size());
  if (from >= to) return std::nullopt;
  // The cut is made at the end only, so positions in range are also positions in xml.
  const std::string_view range = xml.substr(0, to);
  std::string needle = "<";
  needle.append(name);
  for (std::size_t at = range.find(needle, from); at != std::string_view::npos;
       at = range.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    // The character after the name lies outside the range, so the match can't be confirmed, and no
    // later match could fit either.
    if (after >= range.size()) return std::nullopt;
    const char c = range[after];
    // The name must end here. "<row" inside "<rowBreaks" is followed by "B", so the search moves
    // on.
    if (is_xml_space(c) || c == '/' || c == '>') return at;
  }
  return std::nullopt;
}

OoxmlResult<StartTag> start_tag_end(std::string_view xml, std::size_t begin) {
  char quote = 0;
  for (std::size_t i = begin + 1; i < xml.size(); ++i) {
    const char c = xml[i];
    // Inside a value only the same kind of quote closes it; the other kind and ">" are plain
    // characters.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      // The slash counts only directly before ">". In a tag ending with a quoted "/" the previous
      // character is the quote, so it is not self-closing.
      return StartTag{begin, i + 1, xml[i - 1] == '/'};
    }
  }
  return std::unexpected(sheet_invalid("Worksheet XML has an unterminated tag."));
}

OoxmlResult<std::size_t> element_end(std::string_view xml, const StartTag& tag,
                                     std::string_view name, std::size_t limit) {
  if (tag.self_closing) return tag.end;
  const std::string end_tag = fmt::format("</{}>", name);
  limit = std::min(limit, xml.size());
  // The whole end tag must lie before the limit. Depth is not counted, so the element must not
  // contain another of its own name.
  const std::size_t at = tag.end <= limit ? xml.substr(0, limit).find(end_tag, tag.end)
                                          : std::string_view::npos;
  if (at == std::string_view::npos) {
    return std::unexpected(sheet_invalid(fmt::format("Worksheet <{}> element is not closed.", name)));
  }
  return at + end_tag.size();
}

std::optional<std::string> attribute_value(std::string_view tag, std::string_view name) {
  // An empty name would match at every position.
  if (name.empty()) return std::nullopt;
  for (std::size_t at = tag.find(name); at != std::string_view::npos;
       at = tag.find(name, at + 1)) {
    // White space must come before the name, so the second "r" of "rr" is not taken for the
    // attribute "r".
    if (at == 0 || !is_xml_space(tag[at - 1])) continue;
    std::size_t i = at + name.size();
    while (i < tag.size() && is_xml_space(tag[i])) ++i;
    if (i >= tag.size()) return std::nullopt;
    // A longer name such as "spans" when looking for "s" fails here and the search continues.
    if (tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && is_xml_space(tag[i])) ++i;
    if (i >= tag.size()) return std::nullopt;
    const char quote = tag[i];
    if (quote != '"' && quote != '\'') continue;
    const std::size_t close = tag.find(quote, i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // An empty value gives an empty string, which differs from the nothing returned for an absent
    // attribute.
    return std::string(tag.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

// Needs from <= to <= xml.size(), since the reserve below subtracts unsigned sizes. Equal bounds
// insert, and an empty replacement deletes.
std::string splice_text(std::string_view xml, std::size_t from, std::size_t to,
                        std::string_view replacement) {
  std::string out;
  out.reserve(xml.size() - (to - from) + replacement.size());
  out.append(xml.substr(0, from));
  out.append(replacement);
  out.append(xml.substr(to));
  return out;
}

std::optional<std::string> first_element_text(std::string_view xml, std::string_view start_marker,
                                              std::string_view end_marker) {
  const std::size_t marker = xml.find(start_marker);
  if (marker == std::string_view::npos) return std::nullopt;
  // The start marker leaves the tag open, so attributes after it are skipped up to ">".
  const std::size_t open_end = xml.find('>', marker + start_marker.size());
  if (open_end == std::string_view::npos) return std::nullopt;
  const std::size_t close = xml.find(end_marker, open_end + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string text(xml.substr(open_end + 1, close - open_end - 1));
  // One pass per entity kind, "&amp;" last, so "&amp;lt;" reads as "&lt;".
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&amp;", "&");
  return text;
}

}  // namespace nuvra::domain::spreadsheet_ooxml
