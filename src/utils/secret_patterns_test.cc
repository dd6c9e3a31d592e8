// redact_secret_patterns: each expression of both lists, their order and the counts; and
// redact_secret_values, which reads a named secret only with a separator.
#include "utils/secret_patterns.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvra {
namespace {

// A text and what the redaction leaves of it.
struct Case {
  std::string in;
  std::string out;
};
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlMTIz";

TEST(RedactSecretPatterns, EachPatternAndWhatItLeaves) {
  const std::vector<Case> cases = {
      {"no secrets here", "no secrets here"},
      {"Authorization: Bearer abcdefgh12345", "Authorization: [REDACTED_SECRET]"},
      {"bearer short", "bearer short"},
      {"api_key=abc123&x=1", "[REDACTED_SECRET]&x=1"},
      {"password: 'hunter2' next", "[REDACTED_SECRET]' next"},
      {"TOKEN hello", "[REDACTED_SECRET]"},
      {"tokens=abc", "tokens=abc"},
      {"Set-Cookie: sid=1; Path=/\nnext", "[REDACTED_SECRET]\nnext"},
      {"key sk-abcdefghijklmnopqrstuvwx end", "key [REDACTED_SECRET] end"},
      {"sk-proj-abc_DEF-123456 x", "[REDACTED_SECRET] x"},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123", "[REDACTED_SECRET]"},
      {"github_pat_abcdefghijklmnopqrstuv_123", "[REDACTED_SECRET]"},
      {"AKIAABCDEFGHIJKLMNOP", "[REDACTED_SECRET]"},
      {"AKIAabcdefghijklmnop", "AKIAabcdefghijklmnop"},
      {"aws_secret_access_key = ABCDEFGHIJKLMNOP/+=1", "[REDACTED_SECRET]"},
      {"jwt " + kJwt, "jwt [REDACTED_SECRET]"},
      // Only the header segment is plain base64url; the later two may hold dots.
      {"jwt eyJhbGciOiJIUzI1NiJ9.abc.defghijk.sig12345 end", "jwt [REDACTED_SECRET] end"},
      {"AIza" + std::string(35, 'x'), "[REDACTED_SECRET]"},
      {"sk_live_abcdefghijklmnop1", "[REDACTED_SECRET]"},
      {"xoxb-1234567890-abc", "[REDACTED_SECRET]"},
      // Case-sensitive provider prefixes.
      {"SK-abcdefghijklmnopqrstuvwx", "SK-abcdefghijklmnopqrstuvwx"},
      // Unicode white space separates a named secret from its value.
      {"password\u3000secretvalue", "[REDACTED_SECRET]"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secret_patterns(c.in).text, c.out) << c.in;
}

// A reply's own words after a secret's name stay; a value given with "=" or ":" (its name
// quoted or not) and every shaped secret go.
TEST(RedactSecretValues, NamedSecretsNeedASeparator) {
  const std::vector<Case> cases = {
      {R"({"error_description": "Token has been expired or revoked."})",
       R"({"error_description": "Token has been expired or revoked."})"},
      {"Invalid client secret provided", "Invalid client secret provided"},
      {"password\u3000secretvalue", "password\u3000secretvalue"},
      {"token=ya29.a0AfB_x&next=1", "[REDACTED_SECRET]&next=1"},
      {"Password : hunter2", "[REDACTED_SECRET]"},
      {R"({"refresh_token": "1//0gabc"})", R"({"[REDACTED_SECRET]"})"},
      {"Authorization: Bearer abcdefgh12345", "Authorization: [REDACTED_SECRET]"},
      {"id " + kJwt, "id [REDACTED_SECRET]"},
      {"-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY-----", "[REDACTED_PRIVATE_KEY]"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secret_values(c.in).text, c.out) << c.in;
  // The tool-output redaction keeps its wider reading of the same text.
  EXPECT_EQ(redact_secret_patterns("Token has been expired").text,
            "[REDACTED_SECRET] been expired");
  EXPECT_EQ(redact_secret_values("token=a token=b").redactions, 2u);
}

TEST(RedactSecretPatterns, PrivateKeysFirstAndCounted) {
  const std::string text =
      "a -----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY----- b "
      "-----begin openssh private key-----\nx\n-----END OPENSSH PRIVATE KEY----- "
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\ny\n-----END PGP PRIVATE KEY BLOCK----- token=t1";
  const SecretRedaction r = redact_secret_patterns(text);
  EXPECT_EQ(r.text,
            "a [REDACTED_PRIVATE_KEY] b [REDACTED_PRIVATE_KEY] [REDACTED_PRIVATE_KEY] "
            "[REDACTED_SECRET]");
  EXPECT_EQ(r.private_keys, 3u);
  EXPECT_EQ(r.redactions, 4u);
  // Lazy: two blocks stay two blocks, the text between them survives.
  const SecretRedaction two = redact_secret_patterns(
      "-----BEGIN PRIVATE KEY-----1-----END PRIVATE KEY----- mid "
      "-----BEGIN EC PRIVATE KEY-----2-----END EC PRIVATE KEY-----");
  EXPECT_EQ(two.text, "[REDACTED_PRIVATE_KEY] mid [REDACTED_PRIVATE_KEY]");
}

}  // namespace
}  // namespace nuvra
