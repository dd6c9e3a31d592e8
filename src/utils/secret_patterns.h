// redact_secret_patterns: private-key blocks and secret-looking values (bearer credentials,
// named secrets, cookies, provider keys and tokens) removed from free text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvra {

inline constexpr std::string_view kRedactedPrivateKey = "[REDACTED_PRIVATE_KEY]";
inline constexpr std::string_view kRedactedSecret = "[REDACTED_SECRET]";

struct SecretRedaction {
  std::string text;
  // Matches of both lists, and of those the private-key blocks.
  std::size_t redactions = 0;
  std::size_t private_keys = 0;
};

// The private-key expressions first, then the secret expressions, each over the text the
// earlier ones left. Never fails; text without such patterns comes back unchanged.
SecretRedaction redact_secret_patterns(std::string_view text);

}  // namespace nuvra
