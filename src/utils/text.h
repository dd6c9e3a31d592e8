// Text helpers over UTF-8: Unicode white-space trimming, optional-text rules, counting and
// truncating by Unicode scalar values, lossy validation, and small error and SQL text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Trimming of Unicode white space. Bytes that are not valid UTF-8 are never white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when the text is empty after trimming.
bool is_blank(std::string_view text);

// The text trimmed, or absent when absent or blank. Also named trimmed_non_empty_str_owned and
// trim_optional_text.
std::optional<std::string> trimmed_non_blank_owned(std::optional<std::string_view> text);

// `&`, `<`, `>`, `"` and `'` as character references: safe in HTML and XML text and attributes.
std::string escape_html(std::string_view text);
// The same, appended to `out`.
void append_escaped_html(std::string& out, std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, a space as "+",
// every other byte as %XX.
std::string form_encode(std::string_view text);
// Its reverse: "+" is a space, %XX a byte; a bad or cut-off escape stays as it is.
std::string form_decode(std::string_view text);

// The text trimmed, also when that leaves it empty; absent only when absent.
std::optional<std::string> trimmed_owned_string(std::optional<std::string_view> text);

// The text unchanged (untrimmed) when its trimmed form is not empty, else absent.
std::optional<std::string> non_blank_string(std::optional<std::string_view> text);

// The first line-feed-separated piece that is not blank, trimmed; absent when all are blank.
std::optional<std::string> first_non_blank_item(std::string_view text);

// The item of one trimmed markdown list line: the text after the first of the markers "- [ ] ",
// "* [ ] ", "- [x] ", "- [X] ", "* [x] ", "* [X] ", "- ", "* ", or after ASCII digits and ". ",
// trimmed (it may be empty); nothing for any other line.
std::optional<std::string_view> strip_list_marker(std::string_view line);
// The item of the first line (each trimmed) that has one.
std::optional<std::string> first_list_item(std::string_view text);

// "[" + code + "] " + message.
std::string format_with_owned_detail(std::string_view code, std::string_view message);

// The identifier between double quotes with every double quote inside it doubled.
std::string quote_sql_identifier(std::string_view identifier);
// The text as one word of a POSIX shell: between single quotes, each quote inside as '\''.
std::string shell_single_quoted(std::string_view text);

// Three owned texts in order; callers give them their meaning (level, code, message; kind,
// id, reason code).
struct ThreeStrings {
  std::string first;
  std::string second;
  std::string third;

  friend bool operator==(const ThreeStrings&, const ThreeStrings&) = default;
};
ThreeStrings three_strings_record(std::string_view first, std::string_view second,
                                  std::string_view third);

// Counting and truncating by Unicode scalar values. An invalid UTF-8 sequence counts as one
// character, as it becomes one U+FFFD in the lossy form, and is never split.
std::size_t char_count(std::string_view text);
std::string_view truncate_chars(std::string_view text, std::size_t max_chars);

bool is_valid_utf8(std::string_view text);
// The UTF-8 sequence that starts `text` (not empty): its length and whether it is well formed.
// An ill-formed one has the length of its maximal invalid subpart (at least one byte), the bytes
// one U+FFFD stands for. Inline: the JSON writer asks it for every non-ASCII character.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
inline Utf8Sequence utf8_sequence_at(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= text.size()) return {k, false};
    const auto b = static_cast<unsigned char>(text[k]);
    if (b < lo || b > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true};
}
// The scalar value that starts at byte `i` (i < text.size()), and `i` moved past it; an
// ill-formed sequence gives U+FFFD and moves past its maximal invalid subpart.
char32_t next_utf8_scalar(std::string_view text, std::size_t& i);
// Appends the UTF-8 bytes of a scalar value (a code point that is not a surrogate).
void append_utf8(std::string& out, char32_t c);
// Strict conversions between UTF-8 and UTF-16 units: nothing for an ill-formed sequence or an
// unpaired surrogate.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

// A plain unsigned decimal (ASCII digits only, no sign or space) that fits 32 bits.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);
// The text with each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Unicode case mapping of single characters by the C library's C.UTF-8 tables, whatever the
// process's locale (ASCII only where those tables are missing). U+0130 lowercases to two
// characters.
void append_lowercase(std::string& out, char32_t c);
std::string lowercase_unicode(std::string_view text);
// Letters and digits of any script (the C.UTF-8 classification; ASCII only where it is
// missing).
bool is_unicode_alphanumeric(char32_t c);
// The first character upper-cased, the rest unchanged.
std::string capitalize_first(std::string_view text);
// Appends the full upper-case form of one character, which may be several characters
// ("ß" -> "SS", "ﬁ" -> "FI"); other characters take their simple mapping.
void append_full_uppercase(std::string& out, char32_t c);
// "weekly-report_writer" -> "Weekly Report Writer": split at every "-" and "_", empty pieces
// dropped, each piece's first character in its full upper-case form, joined with one blank.
std::string title_from_slug(std::string_view slug);

// Only A-Z change; every other byte stays as it is.
std::string ascii_lowercase(std::string_view text);

// Every occurrence of `from`, left to right and not overlapping, replaced by `to`; a
// replacement is never searched again. An empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// -1, 0 or 1. Both texts are split at ".", "-" and "+"; parts compare as unsigned numbers when
// both are decimal and fit 64 bits (a leading "+" allowed), else byte by byte; the one whose parts
// run out first is smaller; equal parts fall back to the whole texts byte by byte.
int compare_version_text(std::string_view a, std::string_view b);

// Decimal digits with an optional leading "+" and nothing else, within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text);

}  // namespace nuvra
