/*
 * Cuts a text at separators, then cleans and filters the pieces into a list. Two internal cutters
 * do the walking, one asking a predicate about each Unicode scalar value and one searching for a
 * whole substring. Both keep empty pieces between separators, so dropping them is left to the
 * public splitters. Lists of views point into the caller's text, which must outlive them, while
 * lists of strings own their copies. No state is kept between calls.
 */
#include "utils/text_split.h"

#include <algorithm>
#include <limits>

#include "utils/text.h"

namespace nuvra {

namespace {

// The pieces between the scalar values `is_separator` accepts.
template <typename IsSeparator>
std::vector<std::string_view> pieces_at_chars(std::string_view text, IsSeparator is_separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    // The decoder moves `i` past the character, so its start is saved first: the piece ends before
    // a multi-byte separator and the next one begins after it.
    const std::size_t at = i;
    const char32_t c = next_utf8_scalar(text, i);
    if (is_separator(c)) {
      out.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> pieces_at(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  // An empty separator would be found at `start` again and again without moving forward, so the
  // loop below would never end.
  if (separator.empty()) {
    if (!text.empty()) out.push_back(text);
    return out;
  }
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    out.push_back(text.substr(start, at - start));
    // Resuming after the whole match keeps matches from overlapping: "aXXXb" cut at "XX" gives "a"
    // and "Xb".
    start = at + separator.size();
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

bool one_of(char32_t c, std::u32string_view set) {
  return set.find(c) != std::u32string_view::npos;
}

// The two ends are stripped independently, so quotes need not be paired; quotes inside the text
// stay.
std::string_view strip_both(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

// The order matters: "'a'" inside double quotes loses both kinds, but double quotes inside single
// ones remain. Blanks inside the quotes are kept too.
std::string_view unquoted(std::string_view piece) {
  return strip_both(strip_both(trim(piece), '"'), '\'');
}

template <typename Clean>
std::vector<std::string> owned_pieces(std::string_view text, std::string_view separator,
                                      Clean clean) {
  std::vector<std::string> out;
  for (std::string_view piece : pieces_at(text, separator)) {
    std::string cleaned = clean(piece);
    // Emptiness is tested after cleaning, so a piece made only of quotes or tags can vanish here.
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

// Covers Hangul syllables, the main, Extension A and compatibility ideographs, and kana.
// Ideographs above U+FFFF are not counted.
bool is_cjk(char32_t c) {
  return (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

}  // namespace

std::vector<std::string_view> split_alphanumeric_words(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece :
       pieces_at_chars(text, [](char32_t c) { return !is_unicode_alphanumeric(c); })) {
    piece = trim(piece);
    // The size is in bytes: "a" is dropped, while a single "é" or ideograph is kept.
    if (piece.size() > 1) out.push_back(piece);
  }
  return out;
}

std::vector<std::string_view> split_clause_list(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece : pieces_at_chars(
           text, [](char32_t c) { return one_of(c, U"\uFF0C\u3001,;\uFF1B:\uFF1A"); })) {
    piece = trim(piece);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

std::vector<std::string_view> split_sentences_then_phrases(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view sentence : pieces_at_chars(
           text, [](char32_t c) { return one_of(c, U"\n!;?\u2026\u3002\uFF01\uFF1B\uFF1F"); })) {
    // The blank after the period is required, so "v1.2" stays whole, and a period that ends the
    // sentence stays on its piece.
    for (std::string_view piece : pieces_at(sentence, ". ")) {
      piece = trim(piece);
      if (!piece.empty() && is_substantive_text(piece)) out.push_back(piece);
    }
  }
  return out;
}

std::vector<std::string_view> split_phrases(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece : pieces_at_chars(text, [](char32_t c) {
         return is_unicode_white_space(c) || one_of(c, U"!,.:;?\uFF01\uFF1A\uFF1B\uFF1F\u3002");
       })) {
    piece = trim(piece);
    // Counts characters, not bytes, so a lone ideograph is dropped; "3.5" gives "3" and "5", and
    // both go.
    if (has_several_characters(piece)) out.push_back(piece);
  }
  return out;
}

// `invalid` is only ever set, never cleared, so the caller must start it at false. An empty text
// or one trailing separator is not an error, but "1,,2" stops after 1.
std::vector<std::uint64_t> split_unsigned_numbers(std::string_view text, std::string_view separator,
                                                  bool& invalid) {
  std::vector<std::uint64_t> out;
  for (std::string_view piece : pieces_at(text, separator)) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t value = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      // Characters below '0' wrap to a huge unsigned value, so the one test against 9 rejects both
      // sides.
      const unsigned digit = static_cast<unsigned char>(c) - '0';
      // Checked before multiplying, so nothing overflows: after 1844674407370955161 a digit 5
      // still fits, a 6 does not.
      if (digit > 9 || value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + digit;
    }
    if (!ok) {
      invalid = true;
      break;
    }
    out.push_back(value);
  }
  return out;
}

std::vector<std::string_view> split_without_lock_files(std::string_view text,
                                                       std::string_view separator) {
  std::vector<std::string_view> out;
  for (std::string_view piece : pieces_at(text, separator)) {
    piece = trim(piece);
    if (!piece.empty() && !piece.ends_with(".lock")) out.push_back(piece);
  }
  return out;
}

// Quotes do not protect a separator: "a,b" in double quotes, cut at a comma, gives a and b.
std::vector<std::string> split_quoted_items(std::string_view text, std::string_view separator) {
  return owned_pieces(text, separator,
                      [](std::string_view piece) { return std::string(unquoted(piece)); });
}

std::vector<std::string> split_clean_list_items(std::string_view text, std::string_view separator) {
  return owned_pieces(text, separator, clean_list_item);
}

std::vector<std::string> split_caption_items(std::string_view text, std::string_view separator) {
  return owned_pieces(text, separator, clean_caption_text);
}

std::vector<std::string> split_trimmed_items(std::string_view text, std::string_view separator) {
  return owned_pieces(text, separator,
                      [](std::string_view piece) { return std::string(trim(piece)); });
}

std::vector<std::string> split_skill_list_items(std::string_view text, std::string_view separator) {
  return owned_pieces(text, separator, [](std::string_view piece) {
    std::string_view item = unquoted(piece);
    while (!item.empty() && item.back() == ',') item.remove_suffix(1);
    // Removing commas can expose a blank: 'a ,,' in single quotes becomes "a " and then "a".
    return std::string(trim(item));
  });
}

std::string_view trim_list_punctuation(std::string_view text) {
  const auto trimmed = [](char32_t c) {
    return is_unicode_white_space(c) || one_of(c, U",\uFF0C\u3001:\uFF1A.");
  };
  // These starting values leave `begin` above or equal to `end` when no character is kept, which
  // yields the empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!trimmed(next_utf8_scalar(text, i))) {
      begin = std::min(begin, at);
      // Moves on with every kept character, so marks between kept ones survive: ", a.b: " gives
      // "a.b".
      end = i;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string clean_list_item(std::string_view piece) { return std::string(trim(unquoted(piece))); }

// Tags go before entities are decoded, so "&lt;b&gt;" ends as a literal "<b>". A "<" that is never
// closed drops the rest of the piece.
std::string clean_caption_text(std::string_view piece) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},  {"&lt;", "<"},  {"&gt;", ">"},        {"&quot;", "\""},
      {"&apos;", "'"}, {"&#39;", "'"}, {"&nbsp;", "\u00A0"},
  };
  std::string untagged;
  bool in_tag = false;
  for (char c : piece) {
    if (in_tag) {
      in_tag = c != '>';
    } else if (c == '<') {
      in_tag = true;
    } else {
      untagged += c;
    }
  }
  std::string out;
  // Decoded characters go to `out` and are not scanned again: "&amp;lt;" becomes "&lt;". An
  // unknown entity is copied unchanged.
  for (std::size_t i = 0; i < untagged.size();) {
    bool decoded = false;
    if (untagged[i] == '&') {
      for (const auto& [entity, character] : kEntities) {
        if (std::string_view(untagged).substr(i).starts_with(entity)) {
          out += character;
          i += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += untagged[i++];
  }
  return out;
}

bool has_several_characters(std::string_view text) { return char_count(text) > 1; }

bool is_substantive_text(std::string_view text) {
  std::size_t all = 0;
  std::size_t cjk = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_utf8_scalar(text, i);
    if (c == 0x3000) c = ' ';
    // Maps full-width forms to ASCII, for example U+FF21 to "A".
    if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;
    if (!is_unicode_alphanumeric(c)) continue;
    ++all;
    if (is_cjk(c)) ++cjk;
  }
  // Integer form of the 30% share: 2 CJK among 6 characters gives 20 >= 18, and 6 passes. With 1
  // among 4, 10 < 12, so words decide. A text without letters or digits also goes to the word
  // count.
  if (all > 0 && 10 * cjk >= 3 * all) return all > 5;
  return unicode_word_count(text) > 2;
}

std::size_t unicode_word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const bool space = is_unicode_white_space(next_utf8_scalar(text, i));
    // Counts only the step from white space into a word, so repeated, leading or trailing blanks
    // add nothing.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// The result does not depend on the locale, and a non-ASCII character fails at its first byte.
bool is_ascii_letters(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace nuvra
