/*
 * Pins the scrubbing rules by exact input and output pairs: which words and values are replaced,
 * where a value ends and how white space is rejoined. A second test feeds results back in, since
 * text that was already scrubbed may pass through again.
 */
#include "commands/opc_templates/output_redaction.h"

#include <gtest/gtest.h>

namespace nuvra::commands::opc_templates {
namespace {

struct RedactionCase {
  const char* input;
  const char* expected;
};

// The marker goes in even where the value is empty, so "token=" gives "token=[redacted]". Quotes
// and brackets end a value, hence "[redacted]" in front of "q"; the full-width comma does not, so
// the characters after it go too.
TEST(RedactOutputTextTest, CredentialWordsAndAssignmentValues) {
  const RedactionCase cases[] = {
      {"before\nsk-abcDEF\nafter", "before [redacted] after"},
      {"key rk-1 and sk- alone", "key [redacted] and [redacted] alone"},
      {"ask-me sk", "ask-me sk"},
      {"TOKEN=abc123 rest", "TOKEN=[redacted] rest"},
      {"client_secret=s3cr3t;next", "client_secret=[redacted];next"},
      {"access_token=xyz", "access_token=[redacted]"},
      {"https://h/p?a=1&sig=deadbeef&b=2", "https://h/p?a=1&sig=[redacted]&b=2"},
      {"password= hunter2", "password=[redacted] hunter2"},
      {"api_key=\"q\" api-key=(r) apikey=[s]",
       "api_key=[redacted]\"q\" api-key=[redacted](r) apikey=[redacted][s]"},
      {"token=a,token=b", "token=[redacted],token=[redacted]"},
      {"signature=abc", "signature=[redacted]"},
      {"Password=tab\tafter", "Password=[redacted] after"},
      {"token=", "token=[redacted]"},
      {"  \n\t ", ""},
      {"plain   words\r\nonly", "plain words only"},
      {"值 token=秘密，後 x", "值 token=[redacted] x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_output_text(c.input), c.expected) << c.input;
}

TEST(RedactOutputTextTest, ItsOwnOutputStaysTheSame) {
  // "apikey=[redacted]z" matters here: "[" is a delimiter, so a plain insertion would add one more
  // marker on each pass.
  const char* inputs[] = {"token=abc sk-x sig=1&secret=2", "TOKEN= x", "apikey=[redacted]z",
                          "password=[redacted]"};
  for (const char* input : inputs) {
    const std::string once = redact_output_text(input);
    EXPECT_EQ(redact_output_text(once), once) << input;
  }
  // The loop compares the second pass with the first; this also pins the first pass.
  EXPECT_EQ(redact_output_text("apikey=[redacted]z"), "apikey=[redacted]z");
}

TEST(RedactSecretWordsTest, JoinsWordsWithSingleSpaces) {
  EXPECT_EQ(redact_secret_words("\u3000a\u00a0sk-x  b\n"), "a [redacted] b");
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
