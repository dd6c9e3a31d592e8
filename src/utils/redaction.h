// Scrubbing of credentials and e-mail addresses from diagnostic text that leaves the program
// (provider error bodies, server output, channel diagnostics), with an optional length cut.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra {

// One rule that matched at least once, and how many matches it replaced.
struct RuleMatches {
  std::string rule;
  std::size_t count = 0;

  friend bool operator==(const RuleMatches&, const RuleMatches&) = default;
};

// What the rules did to one text: the result and the rules that matched, in the order in
// which they first matched, each once.
struct RedactionReport {
  std::string text;
  std::vector<RuleMatches> matched;
};

// Collapses white space into single spaces, then applies the seven fixed rules in order.
// Bytes that are not valid UTF-8 become U+FFFD first, so no credential can hide behind them.
RedactionReport build_redaction_report(std::string_view text);

// The redacted text; when `max_chars` is given and the text is longer (in Unicode scalar
// values), its first max_chars - 3 characters (none when max_chars < 3) followed by "...".
// The words with every one that starts with a model provider's API-key prefix, "sk-" for
// secret keys or "rk-" for restricted ones, replaced by "[redacted]".
std::vector<std::string> redact_key_words(std::vector<std::string> words);

std::string redact_secrets_and_truncate(std::string_view text,
                                        std::optional<std::size_t> max_chars = std::nullopt);

}  // namespace nuvra
