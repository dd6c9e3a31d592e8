// The text toolkit that checks a model's hook against what the speaker said: script
// detection, a hook-strength score, a short hook line from a transcript, the numbers of a text
// and whether another text supports them, and word-evidence tokens for overlap measures.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace nuvra::commands::capability_runtime::video_auto_edit {

// At least 30 % of the characters are CJK (kana, CJK ideographs, Hangul syllables).
bool is_mostly_cjk(std::string_view text);
// 〇/零 0, 一 1, 二/两 2, … 九 9.
std::optional<unsigned> cjk_numeral_digit(char32_t c);
// A whole number below 10^15 as an integer, another finite one in its shortest decimal form,
// anything else as the fallback.
std::string format_number_token(double value, std::string_view fallback);
// Digits (with 万 and 亿), Chinese numerals and English number words, canonical and unique.
std::set<std::string> extract_number_tokens(std::string_view text);
bool numbers_supported(std::string_view claim, std::string_view source);
double hook_score(std::string_view text);
std::string hook_excerpt(std::string_view text);
std::set<std::string> evidence_tokens(std::string_view text);
// Trimmed; a longer text keeps its first `max_chars` characters and gets "…".
std::string truncate_chars(std::string_view text, std::size_t max_chars);
// Letters and digits only, lower-cased, at most 18 characters.
std::string text_key(std::string_view text);

// Letters and digits only, lower-cased, full-width forms folded to ASCII first.
std::string normalize_for_match(std::string_view text);
// The pieces of a text that could stand as a hook: cut after sentence and clause ends (and at
// ". "), trimmed, long enough for their script.
std::vector<std::string> hook_candidate_lines(std::string_view text);
// The highest hook score; on equal scores the shorter line, on a full tie the later one.
std::string best_hook_line(const std::vector<std::string>& lines);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
