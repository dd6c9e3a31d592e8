// Credential scrubbing of texts a workflow step produced before they are copied into Work Pack
// artifacts, flow drafts and reusable summaries.
#pragma once

#include <string>
#include <string_view>

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kRedactedText = "[redacted]";

// The words of the text (split at Unicode white space, empty pieces dropped) with every word
// that starts with "sk-" or "rk-" replaced, joined by single spaces.
std::string redact_secret_words(std::string_view text);

// The words step, then the value after each credential assignment marker ("token=",
// "secret=", "password=", "api_key=", "api-key=", "apikey=", "signature=", "sig=", matched
// ignoring ASCII case, also inside a longer key) replaced up to the next delimiter. Applying it
// to its own output changes nothing.
std::string redact_output_text(std::string_view text);

}  // namespace nuvra::commands::opc_templates
