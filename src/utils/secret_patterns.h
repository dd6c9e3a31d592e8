// redact_secret_patterns: private-key blocks and secret-looking values (bearer credentials,
// named secrets, cookies, provider keys and tokens) removed from free text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace nuvra {

inline constexpr std::string_view kRedactedPrivateKey = "[REDACTED_PRIVATE_KEY]";
inline constexpr std::string_view kRedactedSecret = "[REDACTED_SECRET]";

// One compiled expression of the lists and the name it is known by.
struct NamedPattern {
  const char* name;
  const re2::RE2* pattern;
};

// The lists, compiled once on first use and then only read; a pattern that does not compile
// stops the process with "valid <name> redaction regex".
std::span<const NamedPattern> private_key_redaction_patterns();
std::span<const NamedPattern> secret_redaction_patterns();

struct SecretRedaction {
  std::string text;
  // Matches of both lists, and of those the private-key blocks.
  std::size_t redactions = 0;
  std::size_t private_keys = 0;
};

// The private-key expressions first, then the secret expressions, each over the text the
// earlier ones left. Never fails; text without such patterns comes back unchanged.
SecretRedaction redact_secret_patterns(std::string_view text);

// The same lists, except that a named secret counts only with "=" or ":" after its name (the
// name may be quoted, as a JSON key is): the words after a name in prose, as in "Token has been
// expired or revoked.", are no secret. For the replies of outside services shown to the user.
SecretRedaction redact_secret_values(std::string_view text);

}  // namespace nuvra
