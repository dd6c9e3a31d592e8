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

std::unique_ptr<RE2> compile(const char* name, const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) {
    std::fprintf(stderr, "valid %s redaction regex\n", name);
    std::abort();
  }
  return re;
}

constexpr std::string_view kKeyValueName = "key-value secret";

struct Lists {
  std::vector<std::unique_ptr<RE2>> owned;
  std::vector<NamedPattern> private_keys;
  std::vector<NamedPattern> secrets;
  // The key-value secret with an explicit separator, for redact_secret_values.
  std::unique_ptr<RE2> key_value_with_separator;
};

const Lists& lists() {
  static const Lists* const kLists = [] {
    auto* l = new Lists();
    auto add = [&](std::vector<NamedPattern>& list, const char* name, const std::string& text) {
      l->owned.push_back(compile(name, text));
      list.push_back(NamedPattern{name, l->owned.back().get()});
    };
    // (?is): case-insensitive, "." matches line ends; lazy up to the nearest end marker.
    add(l->private_keys, "private key",
        R"((?is)-----BEGIN (?:[A-Z]+ )?PRIVATE KEY-----.*?-----END (?:[A-Z]+ )?PRIVATE KEY-----)");
    add(l->private_keys, "openssh private key",
        R"((?is)-----BEGIN OPENSSH PRIVATE KEY-----.*?-----END OPENSSH PRIVATE KEY-----)");
    add(l->private_keys, "pgp private key",
        R"((?is)-----BEGIN PGP PRIVATE KEY BLOCK-----.*?-----END PGP PRIVATE KEY BLOCK-----)");
    const std::pair<const char*, const char*> secrets[] = {
        {"bearer token", R"((?i)bearer\s+[A-Za-z0-9._~+/=-]{8,})"},
        {kKeyValueName.data(),
         R"((?i)\b(api[_-]?key|token|access[_-]?token|refresh[_-]?token|client[_-]?secret|password|secret)\b\s*[=:\s]\s*["']?[^\s"'&]+)"},
        {"cookie", R"((?i)\b(cookie|set-cookie)\b\s*[:=]\s*["']?[^\r\n]+)"},
        {"openai-like key", R"(\bsk-[A-Za-z0-9]{20,}\b)"},
        {"scoped key", R"(\bsk-(?:proj|org|ant)-[A-Za-z0-9_-]{12,}\b)"},
        {"github token", R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{20,}\b)"},
        {"github pat", R"(\bgithub_pat_[A-Za-z0-9_]{20,}\b)"},
        {"aws access key", R"(\bAKIA[A-Z0-9]{16}\b)"},
        {"aws secret key",
         R"(\b(?:aws_)?secret(?:_access)?_key\b\s*[=:\s]\s*["']?[A-Za-z0-9/+=]{16,})"},
        // The header segment is plain base64url; the two after it may hold dots themselves.
        {"jwt", R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9._-]{8,}\.[A-Za-z0-9._-]{8,}\b)"},
        {"google api key", R"(\bAIza[A-Za-z0-9_-]{35}\b)"},
        {"stripe key", R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}\b)"},
        {"slack token", R"(\bxox[abpsr]-[A-Za-z0-9-]{10,}\b)"},
    };
    for (const auto& [name, pattern] : secrets) add(l->secrets, name, ws(pattern));
    l->key_value_with_separator = compile(
        "key-value secret with separator",
        ws(R"((?i)\b(api[_-]?key|token|access[_-]?token|refresh[_-]?token|client[_-]?secret|password|secret)\b["']?\s*[=:]\s*["']?[^\s"'&]+)"));
    return l;
  }();
  return *kLists;
}

std::size_t replace_all(std::string& text, const RE2& re, std::string_view marker) {
  const int n = RE2::GlobalReplace(&text, re, std::string(marker));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Both lists in order; `key_value`, when given, stands in for the key-value secret.
SecretRedaction redact(std::string_view text, const RE2* key_value) {
  SecretRedaction out;
  out.text = std::string(text);
  for (const NamedPattern& p : lists().private_keys) {
    out.private_keys += replace_all(out.text, *p.pattern, kRedactedPrivateKey);
  }
  out.redactions = out.private_keys;
  for (const NamedPattern& p : lists().secrets) {
    const RE2& re = key_value != nullptr && p.name == kKeyValueName ? *key_value : *p.pattern;
    out.redactions += replace_all(out.text, re, kRedactedSecret);
  }
  return out;
}

}  // namespace

std::span<const NamedPattern> private_key_redaction_patterns() { return lists().private_keys; }
std::span<const NamedPattern> secret_redaction_patterns() { return lists().secrets; }

SecretRedaction redact_secret_patterns(std::string_view text) { return redact(text, nullptr); }

SecretRedaction redact_secret_values(std::string_view text) {
  return redact(text, lists().key_value_with_separator.get());
}

}  // namespace nuvra
