// The provider support policy document: the compiled-in one as the checks read it, and the
// reading faults a changed document would meet.
#include "commands/config/provider_policy.h"

#include <gtest/gtest.h>

namespace nuvra::commands::config {
namespace {

TEST(ProviderSupportPolicyTest, TheCompiledInDocumentReads) {
  auto parsed = parse_provider_support_policy(provider_support_policy_text());
  ASSERT_TRUE(parsed) << parsed.error().text();
  // A rule added to or removed from the policy document changes this count, so it must be updated
  // along with the document.
  EXPECT_EQ(parsed->size(), 20u);
  const ProviderPolicyEntry& velkora = parsed->at("velkora");
  EXPECT_EQ(velkora.kind, ProviderPolicyKind::kManaged);
  EXPECT_EQ(velkora.endpoints.size(), 5u);
  // The two OpenAI entries must allow the same endpoints, since their presets share one default
  // base URL and differ in API type.
  EXPECT_EQ(parsed->at("openai").endpoints, parsed->at("openai-image2").endpoints);
  EXPECT_EQ(parsed->at("openrouter").kind, ProviderPolicyKind::kAggregator);
  // The checks answer from the same map.
  const ProviderPolicyEntry* entry = provider_policy_entry("anthropic");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->endpoints, parsed->at("anthropic").endpoints);
  EXPECT_EQ(provider_policy_entry("no-such-provider"), nullptr);
}

// Each case feeds one small document to the parser. The expected text is matched only as a prefix,
// so a message may go on to give more detail. The `note` case shows that an unknown field is
// skipped, even when its value is a nested object.
TEST(ProviderSupportPolicyTest, ReadingFaultsNameWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error_start;  // empty: reads
  } cases[] = {
      {R"({"a":{"kind":"official"}})", "missing field `endpoints`"},
      {R"({"a":{"endpoints":[]}})", "missing field `kind`"},
      {R"({"a":{"kind":"official","kind":"local","endpoints":[]}})", "duplicate field `kind`"},
      {R"({"a":{"kind":"cloud","endpoints":[]}})", "unknown provider support kind `cloud` for `a`"},
      {R"({"a":{"kind":"local","endpoints":"x"}})", "invalid type: string \"x\""},
      {R"({"a":{"kind":"local","endpoints":[],"note":{"x":1}}})", ""},
      {R"({"a":{"kind":"local","endpoints":[]}} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_provider_support_policy(c.text);
    if (*c.error_start == '\0') {
      // The streamed message is evaluated only when the check fails, so `error()` is not called on
      // a successful result.
      EXPECT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    } else {
      // This has to be an ASSERT, because the next check reads `error()`, which a successful
      // result does not have.
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_TRUE(parsed.error().text().starts_with(c.error_start))
          << c.text << ": " << parsed.error().text();
    }
  }
  // A repeated provider id keeps its last rule.
  auto repeated = parse_provider_support_policy(
      R"({"a":{"kind":"official","endpoints":["https://one.test"]},)"
      R"("a":{"kind":"local","endpoints":["http://127.0.0.1:11434"]}})");
  // Repetition is treated differently by level: a second `kind` inside one rule is an error, while
  // a second rule for the same id replaces the first.
  ASSERT_TRUE(repeated) << repeated.error().text();
  EXPECT_EQ(repeated->at("a").kind, ProviderPolicyKind::kLocal);
}

}  // namespace
}  // namespace nuvra::commands::config
