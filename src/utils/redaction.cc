// The seven redaction rules over RE2, compiled once, and the white-space collapse and
// character-counted cut around them.
#include "utils/redaction.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/core.h>
#include <re2/re2.h>

#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra {
namespace {

// Key names shared by the JSON, key=value and query rules; the query form drops the two
// dotted property names and adds the names that only make sense as URL parameters.
constexpr std::string_view kKeyNamesHead =
    "api[_-]?key|apiKey|api\\.key|access[_-]?token|accessToken|refresh[_-]?token|refreshToken|"
    "auth[_-]?token|bot[_-]?token|botToken|client[_-]?secret|clientSecret|webhook[_-]?secret|"
    "webhookSecret|secret|token|password|passwd|";
// The trailing bar matters: key_names() joins the pieces without a separator, so dropping it would
// fuse this alternative with kJoinedKeyName. The query-only list carries its bar in front because
// it comes last.
constexpr std::string_view kDottedKeyNames = "spring\\.datasource\\.password|app\\.api\\.key|";
// Catches prefixed names such as db_password: "db" matches the first part and "_password" the
// required ending. The groups are non-capturing, since a capturing one would shift the \2 to \4
// that the rewrites rely on.
constexpr std::string_view kJoinedKeyName =
    "[A-Za-z0-9]+(?:[_-][A-Za-z0-9]+)*(?:[_-](?:token|secret|password|key))";
constexpr std::string_view kQueryOnlyKeyNames = "|signature|code|auth|session|cookie";

std::string key_names() {
  return std::string(kKeyNamesHead) + std::string(kDottedKeyNames) + std::string(kJoinedKeyName);
}

std::string query_key_names() {
  return std::string(kKeyNamesHead) + std::string(kJoinedKeyName) + std::string(kQueryOnlyKeyNames);
}

struct Rule {
  std::string_view name;
  // Held by pointer because RE2 objects can be neither copied nor moved; compile() never returns
  // null.
  std::unique_ptr<RE2> pattern;
  std::string rewrite;  // RE2 form: \1 for the first group
};

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    // The patterns are constants; one that does not compile is a build-time mistake.
    fmt::print(stderr, "redaction regex compiles: {}\n", re->error());
    std::abort();
  }
  return re;
}

// Built on the first call and then shared, with thread-safe initialization. Array order is the
// order of application, so later rules see text that earlier ones have rewritten.
const std::array<Rule, 7>& rules() {
  static const std::array<Rule, 7> kRules = [] {
    const std::string k = key_names();
    const std::string q = query_key_names();
    // Captured groups keep the surroundings of a value: "token": "abc" becomes "token":
    // "[redacted-secret]", with both quotes and the spacing intact.
    return std::array<Rule, 7>{
        Rule{"authorization_header",
             compile(R"((?i)\b(Authorization\s*:\s*(?:Bearer|Basic)\s+)[^\s,;]+)"),
             R"(\1[redacted-secret])"},
        Rule{"json_secret", compile("(?i)([\"'])(" + k + R"()(["']\s*:\s*["'])[^"']+(["']))"),
             R"(\1\2\3[redacted-secret]\4)"},
        Rule{"key_value_secret", compile("(?i)\\b(" + k + R"()(\s*[:=]\s*)["']?[^"'\s;&,]+["']?)"),
             R"(\1\2[redacted-secret])"},
        Rule{"url_query_secret", compile("(?i)([?&](?:" + q + ")=)[^&#\\s]+"),
             R"(\1[redacted-secret])"},
        Rule{
            "provider_token",
            compile(
                R"((?i)\b(?:(?:sk|rk|pk)-[A-Za-z0-9_-]{12,}|(?:ghp|github_pat)_[A-Za-z0-9_]{12,}|xox[baprs]-[A-Za-z0-9-]{10,})\b)"),
            "[redacted-secret]"},
        Rule{"channel_token", compile(R"(\b\d{6,12}:[A-Za-z0-9_-]{20,}\b)"), "[redacted-secret]"},
        Rule{"email", compile(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)"),
             "[redacted-email]"},
    };
  }();
  return kRules;
}

}  // namespace

RedactionReport build_redaction_report(std::string_view text) {
  RedactionReport report;
  // Invalid UTF-8 is converted first because RE2 reads its input as UTF-8 by default. The rules
  // then edit this owned copy in place.
  report.text =
      is_valid_utf8(text) ? collapse_white_space(text) : collapse_white_space(utf8_lossy(text));
  for (const Rule& rule : rules()) {
    // Counts are replacements per rule, not distinct secrets: in ?token=abc the key=value rule
    // redacts the value, then the query rule matches the placeholder and counts one too.
    const int count = RE2::GlobalReplace(&report.text, *rule.pattern, rule.rewrite);
    if (count > 0) {
      report.matched.push_back({std::string(rule.name), static_cast<std::size_t>(count)});
    }
  }
  return report;
}

// Replaces the whole word on a case-sensitive prefix match, keeping the number and order of words.
std::vector<std::string> redact_key_words(std::vector<std::string> words) {
  for (std::string& word : words) {
    if (word.starts_with("sk-") || word.starts_with("rk-")) {
      word = "[redacted]";
    }
  }
  return words;
}

std::string redact_secrets_and_truncate(std::string_view text,
                                        std::optional<std::size_t> max_chars) {
  // Redaction precedes the cut, since a token shortened by the limit could fall below a pattern's
  // minimum length and stay readable.
  std::string redacted = build_redaction_report(text).text;
  if (!max_chars || char_count(redacted) <= *max_chars) return redacted;
  // Three characters are reserved for the dots, so a limit of 10 keeps 7. Below 3 the unsigned
  // subtraction would wrap, so nothing is kept and the result is just the dots.
  const std::size_t keep = *max_chars < 3 ? 0 : *max_chars - 3;
  std::string out(truncate_chars(redacted, keep));
  out += "...";
  return out;
}

}  // namespace nuvra
