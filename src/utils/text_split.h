// The list splitters features share to turn a short text into items (request words, hook
// clauses, note tags, skill tools, caption lines), so that they agree with their stored data:
// each walks the text once, cleans every piece between two separators and drops the pieces the
// cleaning leaves empty or its filter refuses. A piece after the last separator counts; an
// empty trailing one does not. Fixed separator sets match Unicode scalar values; a separator
// given by the caller matches as a whole substring (an empty one leaves the text whole).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

// Separators: every character that is not a letter or digit (any script). Keeps trimmed pieces
// longer than one byte.
std::vector<std::string_view> split_alphanumeric_words(std::string_view text);
// Separators "，", "、", ",", ";", "；", ":", "：". Keeps trimmed non-empty pieces.
std::vector<std::string_view> split_clause_list(std::string_view text);
// Sentences at line feed, "!", ";", "?", "…", "。", "！", "；", "？", then phrases at ". " inside
// each; keeps the trimmed pieces `is_substantive_text` accepts.
std::vector<std::string_view> split_sentences_then_phrases(std::string_view text);
// Separators: Unicode white space and "!", ",", ".", ":", ";", "?", "！", "：", "；", "？", "。".
// Keeps trimmed pieces of more than one character.
std::vector<std::string_view> split_phrases(std::string_view text);

// Untrimmed pieces, each an unsigned decimal with an optional leading "+". The first piece that
// is not one (empty, a lone sign, any other character, too large) sets `invalid` and ends the
// list; the numbers before it are kept.
std::vector<std::uint64_t> split_unsigned_numbers(std::string_view text, std::string_view separator,
                                                  bool& invalid);
// Trimmed non-empty pieces that do not end with ".lock".
std::vector<std::string_view> split_without_lock_files(std::string_view text,
                                                       std::string_view separator);
// Trimmed, then stripped of double quotes and then of single quotes at both ends; non-empty.
std::vector<std::string> split_quoted_items(std::string_view text, std::string_view separator);
// `clean_list_item` of each piece; non-empty.
std::vector<std::string> split_clean_list_items(std::string_view text, std::string_view separator);
// `clean_caption_text` of each piece; non-empty.
std::vector<std::string> split_caption_items(std::string_view text, std::string_view separator);
// Trimmed non-empty pieces.
std::vector<std::string> split_trimmed_items(std::string_view text, std::string_view separator);
// As split_quoted_items, then trailing commas removed and trimmed again; non-empty.
std::vector<std::string> split_skill_list_items(std::string_view text, std::string_view separator);

// Trim, strip double quotes at both ends, then single quotes, trim again (maybe empty).
std::string clean_list_item(std::string_view piece);
// One piece of a subtitle text without its markup tags ("<" to ">") and with the entities
// &amp; &lt; &gt; &quot; &apos; &#39; &nbsp; decoded.
std::string clean_caption_text(std::string_view piece);

// The text without Unicode white space and the marks ",", "，", "、", ":", "：", "." at both
// ends, in any mix and number (maybe empty).
std::string_view trim_list_punctuation(std::string_view text);

// Whether a text is long enough to act on: mostly CJK text (at least 30% of its letters and
// digits, after folding full-width forms) needs more than 5 of them, other text more than 2
// words.
// Runs of characters between Unicode white space.
std::size_t unicode_word_count(std::string_view text);
bool is_substantive_text(std::string_view text);
// More than one character, counted as Unicode scalar values.
bool has_several_characters(std::string_view text);
// Every byte an ASCII letter A-Z or a-z; true for an empty text.
bool is_ascii_letters(std::string_view text);

}  // namespace nuvra
