// The two ordered expression lists over RE2, compiled once. RE2's \b is an ASCII word
// boundary: next to a non-ASCII letter it finds a boundary where a Unicode one would not, so
// it redacts in more places, never fewer. White space is widened to Unicode by hand.
#include "utils/secret_patterns.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <re2/re2.h>

namespace nuvra {
namespace {

// Unicode white space (RE2's \s is ASCII only), for use inside a character class.
constexpr std::string_view kWsClassBody = R"(\s\x{0B}\x{85}\p{Zs}\x{2028}\x{2029})";

// Widens every \s of `pattern` to Unicode white space, inside character classes and out.
std::string ws(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        if (in_class) {
          out.append(kWsClassBody);
        } else {
          out.append("[").append(kWsClassBody).append("]");
        }
      } else {
        out.push_back(c);
        out.push_back(pattern[i + 1]);
      }
      ++i;
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out.push_back(c);
  }
  return out;
}

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    std::fprintf(stderr, "secret pattern does not compile: %s\n", re->error().c_str());
    std::abort();
  }
  return re;
}

struct Lists {
  std::vector<std::unique_ptr<RE2>> private_keys;
  std::vector<std::unique_ptr<RE2>> secrets;
};

const Lists& lists() {
  static const Lists* const kLists = [] {
    auto* l = new Lists();
    // (?is): case-insensitive, "." matches line ends; lazy up to the nearest end marker.
    l->private_keys.push_back(compile(
        R"((?is)-----BEGIN (?:[A-Z]+ )?PRIVATE KEY-----.*?-----END (?:[A-Z]+ )?PRIVATE KEY-----)"));
    l->private_keys.push_back(
        compile(R"((?is)-----BEGIN OPENSSH PRIVATE KEY-----.*?-----END OPENSSH PRIVATE KEY-----)"));
    l->private_keys.push_back(compile(
        R"((?is)-----BEGIN PGP PRIVATE KEY BLOCK-----.*?-----END PGP PRIVATE KEY BLOCK-----)"));
    const char* secrets[] = {
        R"((?i)bearer\s+[A-Za-z0-9._~+/=-]{8,})",
        R"((?i)\b(api[_-]?key|token|access[_-]?token|refresh[_-]?token|client[_-]?secret|password|secret)\b\s*[=:\s]\s*["']?[^\s"'&]+)",
        R"((?i)\b(cookie|set-cookie)\b\s*[:=]\s*["']?[^\r\n]+)",
        R"(\bsk-[A-Za-z0-9]{20,}\b)",
        R"(\bsk-(?:proj|org|ant)-[A-Za-z0-9_-]{12,}\b)",
        R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{20,}\b)",
        R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)",
        R"(\bAKIA[A-Z0-9]{16}\b)",
        R"(\b(?:aws_)?secret(?:_access)?_key\b\s*[=:\s]\s*["']?[A-Za-z0-9/+=]{16,})",
        R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9._-]{8,}\.[A-Za-z0-9._-]{8,}\b)",
        R"(\bAIza[A-Za-z0-9_-]{35}\b)",
        R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}\b)",
        R"(\bxox[abpsr]-[A-Za-z0-9-]{10,}\b)",
    };
    for (const char* pattern : secrets) l->secrets.push_back(compile(ws(pattern)));
    return l;
  }();
  return *kLists;
}

std::size_t replace_all(std::string& text, const RE2& re, std::string_view marker) {
  const int n = RE2::GlobalReplace(&text, re, std::string(marker));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

SecretRedaction redact_secret_patterns(std::string_view text) {
  SecretRedaction out;
  out.text = std::string(text);
  for (const auto& re : lists().private_keys) {
    out.private_keys += replace_all(out.text, *re, kRedactedPrivateKey);
  }
  out.redactions = out.private_keys;
  for (const auto& re : lists().secrets)
    out.redactions += replace_all(out.text, *re, kRedactedSecret);
  return out;
}

}  // namespace nuvra
