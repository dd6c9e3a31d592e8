// Provider-auth records in their own key order: nulls for absent texts, empty lists written
// as "[]", the generation time after them.
#include "aux_bins/cli/provider_auth_records.h"

#include <gtest/gtest.h>

#include "commands/provider_auth/provider_auth_service.h"
#include "utils/json_writer.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace pa = commands::provider_auth;

// Each expected text is compared as a whole, so a moved, renamed or dropped key fails the test
// just as a wrong value does.
TEST(ProviderAuthRecords, OverviewAndProjectionInDeclarationOrder) {
  pa::ProviderAuthOverview empty;
  empty.generated_at = "2026-01-01T00:00:00Z";
  std::string text;
  // Pretty style here, to pin the indentation and to show that an empty array stays on its key's
  // line.
  json::Writer w(text, json::Style::kPretty);
  write_provider_auth_overview(empty, w);
  EXPECT_EQ(text,
            "{\n  \"providers\": [],\n  \"pendingSessions\": [],\n  \"generatedAt\": "
            "\"2026-01-01T00:00:00Z\"\n}");

  // Only the id and the generation are set; the remaining fields show how default values are
  // written: "", false, 0 or null.
  pa::ProviderAuthOverview one;
  pa::ProviderAuthProviderSummary p;
  p.provider_id = "openai";
  p.generation = 3;
  one.providers = {p};
  std::string compact;
  json::Writer c(compact);
  write_provider_auth_overview(one, c);
  EXPECT_EQ(
      compact,
      R"({"providers":[{"providerId":"openai","displayName":"","authKind":"","authMode":"",)"
      R"("lifecycleState":"","outcome":"","supportsManualApiKey":false,"defaultBaseUrl":null,)"
      R"("effectiveBaseUrl":null,"docsUrl":null,"accountEmail":null,"hasSecretRef":false,)"
      R"("lastSyncedAt":null,"openclawProjected":false,"projectedModelCount":0,"generation":3,)"
      R"("lastError":null}],"pendingSessions":[],"generatedAt":""})");

  // The values follow the struct's member order: generation 2, then a projected model count of 0,
  // then no projection time, then the message.
  pa::ProviderProjectionSyncResult none{"openai", false, "none", 2, 0, std::nullopt, "Nothing."};
  std::string result;
  json::Writer r(result);
  write_provider_projection_result(none, r);
  EXPECT_EQ(result, R"({"providerId":"openai","changed":false,"action":"none","generation":2,)"
                    R"("projectedModelCount":0,"projectedAt":null,"message":"Nothing."})");
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
