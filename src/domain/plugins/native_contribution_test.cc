// Which contributions a listing's filters keep.
#include "domain/plugins/native_contribution.h"

#include <gtest/gtest.h>

namespace nuvra::domain::plugins {
namespace {

TEST(PluginContributionQueryTest, EveryGivenFilterMustHold) {
  NativeContributionRecord record;
  record.plugin_id = "acme.docs";
  record.contribution_kind = "connector";
  record.trust_level = "reviewed";
  record.readiness_state = "ready";
  record.provided_capabilities = {"document.read", "document.write"};
  const struct {
    PluginContributionQuery query;
    bool matches;
  } cases[] = {
      {{}, true},
      {{.capability_id = "document.write"}, true},
      {{.capability_id = "document.delete"}, false},
      {{.capability_id = "Document.read"}, false},
      {{.plugin_id = "acme.docs", .readiness_state = "ready"}, true},
      {{.plugin_id = "acme.docs "}, false},
      {{.readiness_state = "blocked"}, false},
      {{.trust_level = "reviewed", .contribution_kind = "connector"}, true},
      {{.trust_level = "local"}, false},
      {{.contribution_kind = "skill"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_contribution_matches_query(record, c.query), c.matches)
        << c.query.capability_id.value_or("-") << " " << c.query.plugin_id.value_or("-");
  }
  // A capability filter never matches a record that provides nothing.
  record.provided_capabilities.clear();
  EXPECT_FALSE(plugin_contribution_matches_query(record, {.capability_id = ""}));
  EXPECT_TRUE(plugin_contribution_matches_query(record, {.plugin_id = "acme.docs"}));
}

}  // namespace
}  // namespace nuvra::domain::plugins
