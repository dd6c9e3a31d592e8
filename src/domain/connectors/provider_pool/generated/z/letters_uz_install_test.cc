// Letters u to z installed as the program's wiring installs them: the catalog's order across
// the letters, the pool's lookups over their tables (u never asked, y never listed), and the
// listing through the pool.
#include <gtest/gtest.h>

#include "domain/connectors/catalog/provider_pool_adapter.h"
#include "domain/connectors/provider_pool/generated/u/letter_u.h"
#include "domain/connectors/provider_pool/generated/v/letter_v.h"
#include "domain/connectors/provider_pool/generated/x/letter_x.h"
#include "domain/connectors/provider_pool/generated/y/letter_y.h"
#include "domain/connectors/provider_pool/generated/z/letter_z.h"
#include "domain/connectors/provider_pool/request_tables.h"

namespace nuvra::domain::connectors::provider_pool::generated {
namespace {

using Texts = std::vector<std::string>;

class LettersUzInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_provider_pool_letter_u();
    install_provider_pool_letter_v();
    install_provider_pool_letter_x();
    install_provider_pool_letter_y();
    install_provider_pool_letter_z();
  }
  static ConnectionActionRequest request(std::string provider, std::string action) {
    ConnectionActionRequest r;
    r.provider_id = std::move(provider);
    r.action = std::move(action);
    return r;
  }
};

TEST_F(LettersUzInstall, TheCatalogFollowsTheLetterOrder) {
  const catalog::ConnectorCatalogContribution c = catalog::build_provider_pool_catalog();
  Texts ids;
  for (const auto& d : c.definitions) {
    if (d.id >= "u") ids.push_back(d.id);
  }
  EXPECT_EQ(ids, (Texts{"unione", "unipile", "vercel", "verified_email", "veriphone", "vestaboard",
                        "vitally", "xero", "youtube", "zendesk", "zeplin", "zerobounce", "zoom"}));
  Texts apps;
  for (const auto& i : c.instances) {
    if (i.id >= "app:u") apps.push_back(i.id);
  }
  EXPECT_EQ(apps, (Texts{"app:vercel", "app:xero", "app:zeplin", "app:zoom"}));
  Texts handles;
  for (const auto& r : c.resources) {
    if (r.id >= "provider-pool:u") handles.push_back(r.id);
  }
  EXPECT_EQ(handles, (Texts{"provider-pool:vercel:project", "provider-pool:xero:invoice",
                            "provider-pool:zeplin:design_project", "provider-pool:zoom:meeting"}));
}

TEST_F(LettersUzInstall, ThePoolAsksTheLettersTables) {
  const std::pair<std::string, std::string> runnable[] = {
      {"vercel", "project.list"}, {"xero", "invoice.list"},   {"google", "youtube.video.search"},
      {"zoom", "meeting.list"},   {"zoom", "recording.list"}, {"zeplin", "project.list"}};
  const char* dotted[] = {"vercel.project.list",          "xero.invoice.list",
                          "youtube.youtube.video.search", "zoom.meeting.list",
                          "zoom.recording.list",          "zeplin.project.list"};
  for (std::size_t i = 0; i < std::size(runnable); ++i) {
    const auto& [provider, action] = runnable[i];
    SCOPED_TRACE(provider + "/" + action);
    EXPECT_TRUE(provider_pool_supports(provider, action));
    EXPECT_EQ(provider_pool_action_id(request(provider, action)), dotted[i]);
    const auto spec = provider_pool_request_spec(request(provider, action));
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->action_ref, dotted[i]);
  }
  for (const auto& [provider, action] :
       std::vector<std::pair<std::string, std::string>>{{"unione", "account.read"},
                                                        {"unipile", "account.read"},
                                                        {"youtube", "youtube.video.search"},
                                                        {"zendesk", "ticket.search"},
                                                        {"vitally", "account.list"},
                                                        {"zoom", "project.list"}}) {
    EXPECT_FALSE(provider_pool_supports(provider, action)) << provider;
    EXPECT_FALSE(provider_pool_request_spec(request(provider, action))) << provider;
  }
}

// Every registration of the command families installs the letters again (tests and programs
// register them more than once): the tables keep answering, and nothing installed before is
// dropped on the floor (the leak checker of the sanitized build sees to that).
TEST_F(LettersUzInstall, InstallingTheLettersAgainKeepsTheirTables) {
  for (int round = 0; round < 3; ++round) {
    install_provider_pool_letter_v();
    install_provider_pool_letter_z();
  }
  EXPECT_TRUE(provider_pool_supports("vercel", "project.list"));
  EXPECT_EQ(provider_pool_action_id(request("zoom", "meeting.list")), "zoom.meeting.list");
  EXPECT_FALSE(provider_pool_supports("vercel", "meeting.list"));
}

TEST_F(LettersUzInstall, ThePoolListsEveryLetterButY) {
  for (const auto& [id, count] :
       std::vector<std::pair<std::string, std::size_t>>{{"unione", 1},
                                                        {"unipile", 1},
                                                        {"vercel", 1},
                                                        {"vitally", 1},
                                                        {"xero", 1},
                                                        {"zoom", 2},
                                                        {"zendesk", 2},
                                                        {"zeplin", 1},
                                                        {"zerobounce", 1}}) {
    const auto listed = provider_pool_listing(id, {});
    ASSERT_TRUE(listed) << id;
    EXPECT_EQ(listed->size(), count) << id;
  }
  EXPECT_FALSE(provider_pool_listing("youtube", {}));
  EXPECT_FALSE(provider_pool_listing("google", {}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool::generated
