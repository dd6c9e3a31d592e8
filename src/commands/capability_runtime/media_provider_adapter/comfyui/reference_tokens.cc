// Reference token patterns and the first-reference rewrite.
#include "commands/capability_runtime/media_provider_adapter/comfyui/reference_tokens.h"

#include <vector>

#include <re2/re2.h>

namespace nuvra::commands::capability_runtime::comfyui {

namespace {

// RE2's "\s" is ASCII white space alone; the patterns mean every Unicode white space.
std::string with_unicode_space(std::string_view pattern) {
  constexpr std::string_view kSpace =
      "[\\t\\n\\v\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
      "\\x{205F}\\x{3000}]";
  std::string out;
  // Only the two characters backslash and s are swapped, and the extra increment skips the s. The
  // replacement is a bracketed class of its own, so a pattern may use \s outside brackets but not
  // inside a class such as [\s,].
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern.substr(at, 2) == "\\s") {
      out += kSpace;
      ++at;
    } else {
      out += pattern[at];
    }
  }
  return out;
}

}  // namespace

const re2::RE2& image_reference_token_pattern() {
  // The number lands in group 1 for the angle bracket form and in group 2 for the others, so one
  // match fills just one of them. "@image" must touch its digits, while the angle form needs white
  // space before them.
  static const re2::RE2 pattern(with_unicode_space(
      "(?i)<(?:image|picture)\\s+([0-9]+)>|(?:@(?:image|图片)|reference\\s+image\\s+|参考图片\\s*)"
      "([0-9]+)"));
  return pattern;
}

const re2::RE2& video_reference_token_pattern() {
  // This pattern has a single group and no angle bracket form, so "<video 1>" is left as it
  // stands.
  static const re2::RE2 pattern(
      with_unicode_space("(?i)(?:@(?:video|视频)|reference\\s+video\\s+|参考视频\\s*)([0-9]+)"));
  return pattern;
}

std::string first_reference_token_replacement(std::string_view whole,
                                              std::optional<std::string_view> first,
                                              std::optional<std::string_view> second,
                                              std::string_view canonical) {
  // The digits are captured greedily and compared as text, so "10" and "01" both fail the test and
  // their tokens stay.
  const std::optional<std::string_view> number = first ? first : second;
  if (number && *number == "1") return std::string(canonical);
  return std::string(whole);
}

std::string rewrite_first_reference_tokens(std::string_view prompt, const re2::RE2& pattern,
                                           std::string_view canonical) {
  const int groups = pattern.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> match(static_cast<std::size_t>(groups) + 1);
  std::string out;
  std::size_t at = 0;
  // Matching runs over the prompt and not over the output, so an inserted canonical token is not
  // scanned again.
  const re2::StringPiece text(prompt.data(), prompt.size());
  while (at <= prompt.size() &&
         pattern.Match(text, at, prompt.size(), re2::RE2::UNANCHORED, match.data(), groups + 1)) {
    const std::size_t start = static_cast<std::size_t>(match[0].data() - prompt.data());
    const std::size_t end = start + match[0].size();
    out.append(prompt.substr(at, start - at));
    auto group = [&](int i) -> std::optional<std::string_view> {
      // A null data pointer is how RE2 marks a group that took no part in the match.
      if (i > groups || match[static_cast<std::size_t>(i)].data() == nullptr) return std::nullopt;
      return std::string_view(match[static_cast<std::size_t>(i)].data(),
                              match[static_cast<std::size_t>(i)].size());
    };
    out += first_reference_token_replacement(prompt.substr(start, end - start), group(1), group(2),
                                             canonical);
    // An empty match would find the same place forever, so one byte is copied and skipped. That
    // can leave the position one past the end, which the loop condition and the tail copy both
    // allow for.
    if (end == start) {
      if (end < prompt.size()) out += prompt[end];
      at = end + 1;
    } else {
      at = end;
    }
  }
  if (at < prompt.size()) out.append(prompt.substr(at));
  return out;
}

}  // namespace nuvra::commands::capability_runtime::comfyui
