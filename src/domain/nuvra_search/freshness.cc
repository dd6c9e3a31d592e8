/*
 * Turns wording and dates into a judgement of how recent a source is. A query's own words give a
 * window of 1 or 7 days, and a date supplied with a hit or found in its title and snippet is
 * reduced to a calendar day and compared with the current one. The check over a provider's hits
 * joins these steps: it takes the hit's own date first, searches the text only when there is none,
 * and stops at the first fresh hit. Text that can't be read as a date ends as unknown, not as an
 * error.
 */
#include "domain/nuvra_search/freshness.h"

#include <re2/re2.h>

#include <array>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::domain::nuvra_search {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

// Counted in Unicode scalar values on each side of the date, not in bytes: 96 Chinese characters
// of three bytes each span 288 bytes.
constexpr std::size_t kDateWindowChars = 96;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Byte offset of the point `chars` scalar values before `at` (or 0).
std::size_t back_chars(std::string_view text, std::size_t at, std::size_t chars) {
  std::size_t pos = at;
  for (std::size_t n = 0; n < chars && pos > 0; ++n) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the loop runs on to its lead byte.
    // A three-byte character takes three steps but counts once, and the window never starts inside
    // one.
    do {
      --pos;
    } while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
  }
  return pos;
}

std::size_t forward_chars(std::string_view text, std::size_t at, std::size_t chars) {
  std::size_t pos = at;
  // The call is made for its side effect of moving pos past one character; the character itself is
  // not needed. Near the end of the text the window is simply shorter.
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) (void)next_utf8_scalar(text, pos);
  return pos;
}

std::optional<sys_days> plain_date(std::string_view text) {
  unsigned y = 0, m = 0, d = 0;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Positions 4 and 7 hold the dashes. Checking the other eight for digits first means std::stoi
  // below can't throw.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  y = static_cast<unsigned>(std::stoi(std::string(text.substr(0, 4))));
  m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  const year_month_day ymd{year(static_cast<int>(y)), month(m), day(d)};
  // The digits may still name no real day: 2025-02-30 passes the checks above and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

// "[Day, ]DD Mon YYYY HH:MM[:SS] zone[ (comment)]": the date as written, in its own offset. The
// names are read in any letter case; the obsolete forms RFC 2822 keeps readable are taken too:
// a two- or three-digit year, the zone names and the military zone letters.
std::optional<sys_days> rfc2822_date(std::string_view text) {
  static const RE2 re(
      "(?i)^(?:(?:mon|tue|wed|thu|fri|sat|sun)\\s*,\\s*)?(\\d{1,2})\\s+"
      "(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)\\s+(\\d{2,4})\\s+"
      "\\d{2}:\\d{2}(?::\\d{2})?\\s+(?:[+-]\\d{4}|ut|gmt|[ecmp][sd]t|[a-ik-z])"
      "(?:\\s*\\([^()]*\\))?$");
  int d = 0;
  std::string mon, year_text;
  // The year is captured as text because its number of digits decides how it is read. The weekday
  // is matched but never compared with the date.
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re, &d, &mon, &year_text)) {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lower = ascii_lowercase(mon);
  unsigned m = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == lower) m = i + 1;
  }
  // The rules below go by digits as written, not by value: "25" gives 2025, "99" gives 1999 and
  // "125" gives 2025, while "0025" stays the year 25.
  int y = std::stoi(year_text);
  // Two digits: 00-49 are this century, 50-99 the last; three digits count from 1900.
  if (year_text.size() == 2) y += y < 50 ? 2000 : 1900;
  if (year_text.size() == 3) y += 1900;
  const year_month_day ymd{year(y), month(m), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd);
}

std::optional<sys_days> parse_any_date(std::string_view text) {
  // Floor, unlike a truncating cast, also puts times before 1970 on the right day. The bare
  // ten-character date is tried last, after both forms that carry a time.
  if (auto t = parse_rfc3339(text)) return std::chrono::floor<std::chrono::days>(*t);
  if (auto d = rfc2822_date(text)) return d;
  return plain_date(text);
}

}  // namespace

std::optional<std::uint32_t> query_recency_days(std::string_view query) {
  const std::string lower = lowercase_unicode(query);
  const std::vector<std::string_view> words = split_white_space_words(lower);
  // These phrases contain a word for today but only set an upper limit, so they cancel the one-day
  // answer. The week rules still apply: "as of today, sales last week" gives 7.
  const bool cut_off = contains(lower, "as of today") || contains(lower, "up to today") ||
                       contains(query, "截至今天") || contains(query, "截至今日") ||
                       contains(query, "截止今天") || contains(query, "截止今日");
  bool today = contains(query, "今天") || contains(query, "今日") || contains(query, "刚刚");
  // English words must match whole. The Chinese words above are looked up as substrings because
  // they are not separated by spaces.
  for (std::string_view w : words) {
    if (w == "today's" || w == "tonight" || w == "today") today = true;
  }
  if (today && !cut_off) return 1;
  for (std::string_view prefix : {"this", "past", "last"}) {
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != prefix) continue;
      // The possessive ending is dropped, so "this week's news" is read like "this week".
      std::string_view second = words[i + 1];
      while (second.ends_with("'s")) second.remove_suffix(2);
      if (second == "week") return 7;
      // "past 7 days" gives 7. For "last 7 games" the break gives up on this prefix only, and the
      // next prefix is still tried.
      if (second == "7") {
        if (contains(lower, "7 days")) return 7;
        break;
      }
    }
  }
  for (std::string_view cjk : {"本周", "这周", "近一周", "最近一周"}) {
    if (contains(query, cjk)) return 7;
  }
  return std::nullopt;
}

std::optional<std::string> published_date_from_text(std::string_view title,
                                                    std::string_view snippet) {
  // White space here is any Unicode white space, as in the text the patterns are read from.
  static const RE2 date_re(
      "(?P<year>20\\d{2})[\\s\\p{Z}]*(?:-|/|\\.)[\\s\\p{Z}]*(?P<month>1[0-2]|0?[1-9])"
      "[\\s\\p{Z}]*(?:-|/|\\.)[\\s\\p{Z}]*(?P<day>3[01]|[12]\\d|0?[1-9])");
  static const RE2 publication_re(
      "(?i)published|publication[\\s\\p{Z}]*date|发布日期|發布日期|发布时间|發布時間|发表|發表|"
      "发布|發佈|刊登|日报道|日報道|日讯|日訊");
  // Joined into one text so that a publication word in the title can vouch for a date in the
  // snippet.
  const std::string text = std::string(title) + " " + std::string(snippet);
  re2::StringPiece input(text);
  re2::StringPiece whole;
  int y = 0, m = 0, d = 0;
  std::array<re2::StringPiece, 4> groups;
  std::size_t from = 0;
  while (from <= text.size() &&
         date_re.Match(input, from, text.size(), RE2::UNANCHORED, groups.data(), 4)) {
    whole = groups[0];
    y = std::stoi(std::string(groups[1]));
    m = std::stoi(std::string(groups[2]));
    d = std::stoi(std::string(groups[3]));
    const year_month_day ymd{year(y), month(static_cast<unsigned>(m)),
                             day(static_cast<unsigned>(d))};
    // An impossible day such as 2025-02-30 ends the whole search, even if a valid date follows it.
    if (!ymd.ok()) return std::nullopt;
    // The match points into text itself, so subtracting the pointers gives its byte offset.
    const std::size_t start = static_cast<std::size_t>(whole.data() - text.data());
    const std::size_t end = start + whole.size();
    const std::size_t lo = back_chars(text, start, kDateWindowChars);
    const std::size_t hi = forward_chars(text, end, kDateWindowChars);
    const re2::StringPiece window(text.data() + lo, hi - lo);
    // Built anew for each candidate because it contains that date's month and day without leading
    // zeros: 2025-03-05 looks for 3月5日讯, with optional white space between the parts.
    const RE2 dateline(fmt::format("{0}{2}*月{2}*{1}{2}*日{2}*[讯訊]", m, d, "[\\s\\p{Z}]"));
    if (RE2::PartialMatch(window, dateline) || RE2::PartialMatch(window, publication_re)) {
      return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    }
    // Continues behind the rejected date. Each pass moves forward by at least one byte, so the
    // loop ends.
    from = end > start ? end : start + 1;
  }
  return std::nullopt;
}

std::string freshness_status(const std::optional<std::string>& date_text,
                             std::optional<std::uint32_t> recency_days, bool freshness_required,
                             Timestamp now) {
  if (!date_text) return "unknown";
  const auto date = parse_any_date(trim(*date_text));
  if (!date) return "unknown";
  // Without a freshness demand any readable date is enough, even one in the future, as this comes
  // before the comparison with today.
  if (!freshness_required) return "dated";
  const sys_days today = std::chrono::floor<std::chrono::days>(now);
  if (*date > today) return "unknown";
  const auto age = (today - *date).count();
  // The limit is inclusive: with 7, a date seven days back is fresh and one eight days back is
  // stale. Without a window the limit is 0, so only today's date is fresh.
  return age <= static_cast<long>(recency_days.value_or(0)) ? "fresh" : "stale";
}

bool freshness_admits(std::span<const SearchHit> hits, std::optional<std::uint32_t> recency_days,
                      bool freshness_required, bool fallback_enabled) {
  // Comes before the empty check on purpose of order: with fallback disabled even an empty list is
  // admitted.
  if (!fallback_enabled) return true;
  if (hits.empty()) return false;
  if (!freshness_required) return true;
  for (const SearchHit& hit : hits) {
    // A date supplied with the hit wins even when it can't be parsed; the title and snippet are
    // then not searched.
    std::optional<std::string> date =
        hit.published_at ? hit.published_at : published_date_from_text(hit.title, hit.snippet);
    if (freshness_status(date, recency_days, freshness_required, nuvra::now()) == "fresh") {
      return true;
    }
  }
  return false;
}

}  // namespace nuvra::domain::nuvra_search
