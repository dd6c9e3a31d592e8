/*
 * Judges transcript and hook text by fixed Chinese and English rules, with no state kept between
 * calls. Text is decoded into Unicode scalars, and the share of CJK letters decides whether length
 * is counted in characters or in words. For number checks, claim and source both become canonical
 * tokens, so 三万 and 30,000 meet as "30000" before the sets are compared. Candidate lines cut from
 * a transcript can be ranked by the hook score, which the excerpt also uses to choose a clause
 * from long Chinese text. Overlap tokens and match keys are built apart from the score, each with
 * its own folding.
 */
#include "commands/capability_runtime/video_auto_edit/hook_evidence.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace {

using Chars = std::vector<char32_t>;

constexpr std::string_view kChineseHooks[] = {"但是", "可是", "结果", "其实", "没想到",
                                              "为什么", "竟然", "原来", "关键", "所以",
                                              "居然", "千万", "一定", "真正", "问题"};
// Entries must be lower case, since they are compared with whole lower-cased words.
constexpr std::string_view kEnglishHooks[] = {"but",     "actually", "because", "why", "instead",
                                              "finally", "wrong",    "mistake", "never", "secret",
                                              "how",     "nobody",   "stop",    "truth"};
// ASCII fillers are matched as whole words, so "like" does not hit "likely"; the Chinese ones are
// searched as substrings, because that text has no word breaks.
constexpr std::string_view kFillers[] = {"嗯", "呃", "啊", "那个", "就是说", "um", "uh", "like", "yeah"};
// Compared after apostrophes are dropped and before suffixes are cut, so "it's" is caught through
// "its".
constexpr std::string_view kStopWords[] = {
    "the", "a",    "an",  "is",   "are",   "was",    "were",  "be",   "in",   "of",  "to",
    "and", "or",   "with", "this", "that", "for",    "on",    "it",   "its",  "his", "her",
    "he",  "she",  "they", "their", "my",  "me",     "him",   "i",    "you",  "your", "we",
    "our", "how",  "why", "what", "when",  "who",    "do",    "does", "did",  "not", "no",
    "so",  "just", "really", "can", "will", "would", "should", "about"};
// The position of a word is its value, so the order must not change and no entry may be left out.
constexpr std::string_view kUnits[] = {"zero",     "one",      "two",     "three",    "four",
                                       "five",     "six",      "seven",   "eight",    "nine",
                                       "ten",      "eleven",   "twelve",  "thirteen", "fourteen",
                                       "fifteen",  "sixteen",  "seventeen", "eighteen", "nineteen"};
// The value is (position + 2) * 10: "twenty" at 0 gives 20, "ninety" at 7 gives 90.
constexpr std::string_view kTens[] = {"twenty", "thirty",  "forty",  "fifty",
                                      "sixty",  "seventy", "eighty", "ninety"};

template <std::size_t N>
bool listed(std::string_view word, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Indexes into the result count characters, not bytes, which the excerpt windows and the
// look-ahead in the number scan rely on. The decoder moves `i` itself, so the loop has no step of
// its own.
Chars chars_of(std::string_view text) {
  Chars out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next_utf8_scalar(text, i));
  return out;
}

// `to` may lie beyond the end; the copy stops at the last character.
std::string text_of(const Chars& chars, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  std::string out;
  for (std::size_t i = from; i < chars.size() && i < to; ++i) append_utf8(out, chars[i]);
  return out;
}

bool is_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_alnum(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || is_unicode_alphanumeric(c); }

// Full-width forms to ASCII and the ideographic space to a space.
char32_t narrow(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFEE0;
  if (c == 0x3000) return U' ';
  return c;
}

std::string lower(std::string_view text) { return lowercase_unicode(text); }

// Apostrophes count as part of a word, so "don't" stays one word and is not split into "don" and
// "t".
std::vector<std::string> hook_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : chars_of(lower(text))) {
    if (is_alnum(c) || c == U'\'') {
      append_utf8(word, c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// `pending` holds the last digit, `section` the part below the next 万 or 亿, and `total` the parts
// already closed by one. In 两万三千, 万 closes 2 as 20,000, then 三千 leaves 3,000 in the section, which
// makes 23,000.
std::optional<double> chinese_value(const Chars& run) {
  double section = 0, total = 0, pending = 0;
  bool has_pending = false;
  for (char32_t c : run) {
    if (auto d = cjk_numeral_digit(c)) {
      pending = *d;
      has_pending = true;
    } else if (c == U'十' || c == U'百' || c == U'千') {
      const double m = c == U'十' ? 10 : c == U'百' ? 100 : 1000;
      // A multiplier without a digit before it counts once: 十五 is 1 * 10 + 5 = 15.
      section += (has_pending ? pending : 1) * m;
      pending = 0;
      has_pending = false;
    } else {
      const double unit = c == U'万' ? 1e4 : 1e8;
      total += std::max(section + pending, 1.0) * unit;
      section = 0;
      pending = 0;
      has_pending = false;
    }
  }
  return section + total + pending;
}

void strip_trailing_marks(std::string& text) {
  while (!text.empty() && (text.back() == ',' || text.back() == ';' || text.back() == ':')) {
    text.pop_back();
  }
}

}  // namespace

bool is_mostly_cjk(std::string_view text) {
  // Only letters and digits count: spaces and punctuation say nothing about the language.
  std::size_t letters = 0, cjk = 0;
  for (char32_t c : chars_of(text)) {
    if (!is_alnum(c)) continue;
    ++letters;
    cjk += is_cjk(c);
  }
  // The 30 % test is done in integers: 3 CJK letters of 10 give 30 >= 30 and pass. Text without
  // letters or digits is not CJK, so callers treat it by the word rules.
  return letters > 0 && 10 * cjk >= 3 * letters;
}

// 零 gives an optional that holds 0, so callers must test for presence and not for a nonzero value.
// 十, 百 and 千 are multipliers and give nullopt here.
std::optional<unsigned> cjk_numeral_digit(char32_t c) {
  switch (c) {
    case U'〇': case U'零': return 0;
    case U'一': return 1;
    case U'二': case U'两': return 2;
    case U'三': return 3;
    case U'四': return 4;
    case U'五': return 5;
    case U'六': return 6;
    case U'七': return 7;
    case U'八': return 8;
    case U'九': return 9;
    default: return std::nullopt;
  }
}

std::string format_number_token(double value, std::string_view fallback) {
  if (!std::isfinite(value)) return std::string(fallback);
  // Below 10^15 a double holds whole numbers exactly and the cast to int64 cannot overflow.
  // Without this branch and its shared form, equal numbers from different spellings could not be
  // matched as strings.
  if (value == std::trunc(value) && std::abs(value) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  // Fixed notation of the largest and smallest doubles runs to more than 300 characters, hence the
  // large buffer.
  char buffer[400];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buffer, end) : std::string(fallback);
}

// Two passes over the same characters feed one set: the first reads digits and Chinese numerals,
// the second English number words. Each spelling ends in the same token, so "3万", "三万", "30,000"
// and "thirty thousand" all give "30000".
std::set<std::string> extract_number_tokens(std::string_view text) {
  std::set<std::string> tokens;
  const Chars ch = chars_of(text);
  const std::size_t n = ch.size();
  const bool cjk = is_mostly_cjk(text);
  auto multiplier = [](char32_t c) { return c == U'十' || c == U'百' || c == U'千'; };
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = ch[i];
    if (is_ascii_digit(c)) {
      // In mostly Chinese text, digits directly after a Latin letter, or after a letter and one
      // space, are taken as part of a name: the 12 of "B 12" gives no token. In other text they
      // count.
      if (cjk && ((i >= 1 && is_ascii_letter(ch[i - 1])) ||
                  (i >= 2 && ch[i - 1] == U' ' && is_ascii_letter(ch[i - 2])))) {
        while (i < n && is_ascii_digit(ch[i])) ++i;
        continue;
      }
      std::string buffer;
      std::size_t j = i;
      bool digits = false;
      // A comma or point belongs to the number only between two digits, so the full stop of "in
      // 2020." ends it. Commas are dropped and points kept: "1,200.5" becomes "1200.5".
      while (j < n) {
        if (is_ascii_digit(ch[j])) {
          buffer.push_back(static_cast<char>(ch[j]));
          digits = true;
          ++j;
        } else if ((ch[j] == U',' || ch[j] == U'.') && digits && j + 1 < n &&
                   is_ascii_digit(ch[j + 1])) {
          if (ch[j] == U'.') buffer.push_back('.');
          ++j;
        } else {
          break;
        }
      }
      // One space may stand before the unit, but it is consumed only if 万 or 亿 follows. "1.5 万"
      // gives 1.5 * 10,000 = "15000".
      std::size_t unit = j < n && ch[j] == U' ' ? j + 1 : j;
      double scale = 1;
      if (unit < n && (ch[unit] == U'亿' || ch[unit] == U'万')) {
        scale = ch[unit] == U'亿' ? 1e8 : 1e4;
        j = unit + 1;
      }
      double value = 0;
      const auto [end, ec] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value);
      // The whole buffer has to parse. "1.2.3" stops after 1.2, so it is kept as written and can
      // match only the same spelling.
      if (ec == std::errc() && end == buffer.data() + buffer.size()) {
        tokens.insert(format_number_token(value * scale, buffer));
      } else {
        tokens.insert(buffer);
      }
      i = j;
      continue;
    }
    if (!cjk_numeral_digit(c) && !multiplier(c)) {
      ++i;
      continue;
    }
    std::size_t k = i;
    // 万 and 亿 can continue a run but not start one, so a lone 万 in a word is not read as a number.
    while (k < n && (cjk_numeral_digit(ch[k]) || multiplier(ch[k]) ||
                     (k > i && (ch[k] == U'万' || ch[k] == U'亿')))) {
      ++k;
    }
    const Chars run(ch.begin() + i, ch.begin() + k);
    // 0 stands for the end of the text.
    const char32_t next = k < n ? ch[k] : 0;
    const char32_t after = k + 1 < n ? ch[k + 1] : 0;
    bool number = true;
    // 千万 before 不, 别 or 要 is an adverb ("be sure to"), not ten million.
    if (run == Chars{U'千', U'万'} && (next == U'不' || next == U'别' || next == U'要')) {
      number = false;
    } else if (run == Chars{U'一'} || run == Chars{U'两'}) {
      // A lone 一 or 两 is mostly an article or a vague "a couple", so it makes no claim; inside a
      // longer run such as 一百 it still counts.
      number = false;
    } else if (run == Chars{U'十'} && next == U'分') {
      // 十分 means "very" unless 钟 follows: 十分钟 is ten minutes and gives "10".
      number = after == U'钟';
    } else if (run == Chars{U'百'} && next == U'分' && after == U'之') {
      // In 百分之五十 the 百 belongs to the percent phrase; only the run after it gives a token, "50".
      number = false;
    }
    if (number) {
      if (auto value = chinese_value(run)) tokens.insert(format_number_token(*value, text_of(run)));
    }
    // Skips the whole run even when it was rejected, so its characters are not read again one by
    // one.
    i = k;
  }

  // English number words; the extra empty piece ends a number at the end of the text.
  std::vector<std::string> pieces(1);
  for (char32_t c : ch) {
    if (is_ascii_letter(c)) {
      pieces.back().push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c));
    } else {
      pieces.emplace_back();
    }
  }
  pieces.emplace_back();
  // `current` is the group being read and `total` the groups closed by thousand, million or
  // billion. "three thousand two hundred and five" puts 3,000 in the total, then makes 2, 200 and
  // 205 in the current group: "3205".
  double current = 0, total = 0;
  bool in_number = false;
  for (const std::string& piece : pieces) {
    const auto unit = std::find(std::begin(kUnits), std::end(kUnits), piece);
    const auto tens = std::find(std::begin(kTens), std::end(kTens), piece);
    if (unit != std::end(kUnits)) {
      current += static_cast<double>(unit - std::begin(kUnits));
      in_number = true;
    } else if (tens != std::end(kTens)) {
      current += static_cast<double>((tens - std::begin(kTens) + 2) * 10);
      in_number = true;
    } else if (in_number && piece == "hundred") {
      current = std::max(current, 1.0) * 100;
    } else if (in_number && (piece == "thousand" || piece == "million" || piece == "billion")) {
      total += std::max(current, 1.0) * (piece == "thousand" ? 1e3 : piece == "million" ? 1e6 : 1e9);
      // "and" leaves the number open, as in "two hundred and five", but cannot start one.
      current = 0;
    } else if (in_number && piece == "and") {
    } else {
      if (in_number) tokens.insert(format_number_token(current + total, ""));
      current = total = 0;
      in_number = false;
    }
  }
  return tokens;
}

// Passes when each number of the claim also occurs in the source; a claim without numbers passes
// at once. Units and context are not compared, so "50%" is supported by any 50.
bool numbers_supported(std::string_view claim, std::string_view source) {
  const auto claimed = extract_number_tokens(claim);
  if (claimed.empty()) return true;
  const auto supported = extract_number_tokens(source);
  return std::all_of(claimed.begin(), claimed.end(),
                     [&](const std::string& t) { return supported.contains(t); });
}

// Hook words and a question mark add 1 each, a filler costs 0.8, a repeated word 0.25, and each
// character over 20 (CJK) or word over 12 costs 0.05. "um, but why did nobody stop?" has four hook
// words, a question and one filler: 4 + 1 - 0.8 = 4.2.
double hook_score(std::string_view text) {
  const auto words = hook_words(text);
  const std::set<std::string> distinct(words.begin(), words.end());
  double h = 0;
  // Each phrase adds 0 or 1, however often it occurs.
  for (std::string_view phrase : kChineseHooks) h += text.find(phrase) != std::string_view::npos;
  for (std::string_view word : kEnglishHooks) h += distinct.contains(std::string(word));
  double f = 0;
  for (std::string_view filler : kFillers) {
    const bool ascii = std::all_of(filler.begin(), filler.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    f += ascii ? distinct.contains(std::string(filler)) : text.find(filler) != std::string_view::npos;
  }
  const double q = text.find('?') != std::string_view::npos || text.find("？") != std::string_view::npos;
  double excess = 0;
  if (is_mostly_cjk(text)) {
    std::size_t count = 0;
    // Only letters and digits count towards the 20, so punctuation does not make a line too long.
    for (char32_t c : chars_of(text)) count += is_alnum(narrow(c));
    excess = count > 20 ? static_cast<double>(count - 20) : 0;
  } else {
    excess = words.size() > 12 ? static_cast<double>(words.size() - 12) : 0;
  }
  return h + q - 0.8 * f - 0.25 * static_cast<double>(words.size() - distinct.size()) -
         0.05 * excess;
}

// Long Chinese text is cut to at most 20 characters, by whole clauses if possible and otherwise by
// a window around the first hook phrase. Other text of 10 words or more is cut to 9 words around
// its first hook word.
std::string hook_excerpt(std::string_view text) {
  const std::string t(trim(text));
  const Chars chars = chars_of(t);
  if (is_mostly_cjk(t)) {
    if (chars.size() <= 20) return t;
    std::vector<std::string> clauses;
    std::string clause;
    auto flush = [&] {
      std::string trimmed(trim(clause));
      if (!trimmed.empty()) clauses.push_back(std::move(trimmed));
      clause.clear();
    };
    for (char32_t c : chars) {
      if (c == U'，' || c == U'、' || c == U',' || c == U';' || c == U'；' || c == U':' ||
          c == U'：') {
        flush();
      } else {
        append_utf8(clause, c);
      }
    }
    flush();
    if (!clauses.empty()) {
      std::size_t best = 0;
      for (std::size_t i = 1; i < clauses.size(); ++i) {
        // The strict comparison keeps the earliest clause on equal scores.
        if (hook_score(clauses[i]) > hook_score(clauses[best])) best = i;
      }
      if (char_count(clauses[best]) <= 20) {
        std::string result = clauses[best];
        // Following clauses are added while the whole stays within 20 characters, commas included.
        // The original separator is not kept: clauses are joined with "，".
        for (std::size_t i = best + 1; i < clauses.size(); ++i) {
          std::string joined = result + "，" + clauses[i];
          if (char_count(joined) > 20) break;
          result = std::move(joined);
        }
        return result;
      }
    }
    // Reached when even the best clause is longer than 20 characters. npos is the largest size_t,
    // so taking the minimum finds the earliest phrase and stays npos when there is none.
    std::size_t byte = std::string::npos;
    for (std::string_view phrase : kChineseHooks) byte = std::min(byte, t.find(phrase));
    const std::size_t p = byte == std::string::npos ? 0 : char_count(std::string_view(t).substr(0, byte));
    // Starts 4 characters before the phrase, but early enough for a full window: with 30
    // characters and the phrase at 25, min(10, 21) starts at 10. The subtraction cannot wrap, as
    // shorter texts returned above.
    const std::size_t start = std::min(chars.size() - 20, p >= 4 ? p - 4 : 0);
    return std::string(trim(text_of(chars, start, start + 20)));
  }
  std::vector<std::string> words;
  std::string word;
  for (char32_t c : chars) {
    if (is_unicode_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      append_utf8(word, c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::string result;
  if (words.size() < 10) {
    result = t;
  } else {
    std::size_t s = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Punctuation is removed for the comparison only, so "But," matches "but" while the excerpt
      // keeps the word as written.
      std::string key;
      for (char32_t c : chars_of(lower(words[i]))) {
        if (is_alnum(c)) append_utf8(key, c);
      }
      if (listed(key, kEnglishHooks)) {
        s = i >= 2 ? i - 2 : 0;
        break;
      }
    }
    // Gives two words of lead-in, yet always leaves 9 words to take: with 12 words and the hook at
    // index 8, min(3, 6) starts at 3. Texts under 10 words never get here, so the subtraction
    // cannot wrap.
    const std::size_t start = std::min(words.size() - 9, s);
    for (std::size_t i = start; i < start + 9; ++i) {
      if (!result.empty()) result += ' ';
      result += words[i];
    }
  }
  strip_trailing_marks(result);
  return result;
}

// CJK runs become overlapping pairs, since they have no word breaks: 关键问题 gives 关键, 键问 and 问题.
// Other words are lower-cased, dropped if they are stop words, and cut to a rough stem. At most
// one of `run` and `word` holds text at a time, because adding to one first flushes the other.
std::set<std::string> evidence_tokens(std::string_view text) {
  std::set<std::string> tokens;
  Chars run;
  std::string word;
  auto flush_run = [&] {
    // A single character has no pair, so it stands for itself and is not lost.
    if (run.size() == 1) tokens.insert(text_of(run));
    for (std::size_t i = 0; i + 1 < run.size(); ++i) tokens.insert(text_of(run, i, i + 2));
    run.clear();
  };
  auto flush_word = [&] {
    if (!word.empty() && !listed(word, kStopWords)) {
      std::string stem = word;
      // The first suffix that leaves more than 3 characters wins, so "es" must come before "s".
      // "watches" gives "watch"; "makes" would keep only 3 characters without "es" and so loses
      // just the "s", giving "make".
      for (std::string_view suffix : {"ing", "ed", "es", "s"}) {
        if (word.ends_with(suffix) && char_count(word) - suffix.size() > 3) {
          stem = word.substr(0, word.size() - suffix.size());
          break;
        }
      }
      tokens.insert(std::move(stem));
    }
    word.clear();
  };
  for (char32_t raw : chars_of(text)) {
    const char32_t c = narrow(raw);
    if (is_cjk(c)) {
      flush_word();
      run.push_back(c);
    } else if (is_alnum(c)) {
      flush_run();
      append_lowercase(word, c);
    } else if (c == U'\'') {
      // An apostrophe ends a CJK run but not a word, so "don't" becomes "dont".
      flush_run();
    } else {
      flush_run();
      flush_word();
    }
  }
  // The last run or word has no separator after it and would be lost without these calls.
  flush_run();
  flush_word();
  return tokens;
}

// The mark comes on top of the limit, so a cut text can have max_chars + 1 characters.
std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  const std::string_view t = trim(text);
  if (char_count(t) <= max_chars) return std::string(t);
  // The namespace must be spelled out: the plain name would find this function again and recurse.
  return std::string(nuvra::truncate_chars(t, max_chars)) + "…";
}

// Full-width forms are not folded here, unlike in normalize_for_match, so keys from the two
// functions should not be compared with each other.
std::string text_key(std::string_view text) {
  std::string key;
  std::size_t count = 0;
  for (char32_t c : chars_of(text)) {
    if (!is_alnum(c)) continue;
    // The 19th letter or digit ends the loop before it is added; skipped characters do not use up
    // the limit.
    if (count++ == 18) break;
    append_lowercase(key, c);
  }
  return key;
}

std::string normalize_for_match(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_utf8_scalar(text, i);
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    if (c == 0x3000) c = U' ';
    if (is_unicode_alphanumeric(c)) append_lowercase(out, c);
  }
  return out;
}

std::vector<std::string> hook_candidate_lines(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_utf8_scalar(text, i);
    // A full stop and the space after it only separate; the other marks stay with their piece.
    if (c == U'.' && i < text.size() && text[i] == ' ') {
      pieces.push_back(std::exchange(piece, std::string()));
      ++i;
      continue;
    }
    append_utf8(piece, c);
    const bool ends = c == U'。' || c == U'！' || c == U'？' || c == U'；' || c == U'!' ||
                      c == U'?' || c == U';' || c == U'…' || c == U'\n';
    if (ends) pieces.push_back(std::exchange(piece, std::string()));
  }
  // Text after the last mark is a piece too; it may be empty and is then dropped below.
  pieces.push_back(std::move(piece));
  std::vector<std::string> lines;
  for (const std::string& p : pieces) {
    const std::string line(trim(p));
    if (line.empty()) continue;
    bool usable = false;
    if (is_mostly_cjk(line)) {
      // Chinese lines need at least 6 letters or digits, other lines at least 3 words. "真的吗？" has
      // 3 and "Wait what?" has 2 words, so both are dropped.
      usable = char_count(normalize_for_match(line)) > 5;
    } else {
      std::size_t words = 0;
      bool in_word = false;
      for (std::size_t i = 0; i < line.size();) {
        const bool space = is_unicode_white_space(next_utf8_scalar(line, i));
        if (!space && !in_word) ++words;
        in_word = !space;
      }
      usable = words > 2;
    }
    if (usable) lines.push_back(line);
  }
  return lines;
}

// Gives an empty string for an empty list.
std::string best_hook_line(const std::vector<std::string>& lines) {
  if (lines.empty()) return {};
  std::size_t best = 0;
  double best_score = hook_score(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const double score = hook_score(lines[i]);
    // Length is compared in bytes, where a common Chinese character takes three. The current best
    // stays only if it scores higher or is strictly shorter on an equal score, which is why a full
    // tie moves to the later line.
    const bool best_greater =
        best_score > score || (best_score == score && lines[best].size() < lines[i].size());
    if (!best_greater) {
      best = i;
      best_score = score;
    }
  }
  return lines[best];
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
