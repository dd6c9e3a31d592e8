// Route resolution: scope candidates and their ranks, skipped grants, resource choice, scores,
// tie-breaks, connection names and the route id.
#include "domain/connectors/store/route_resolution.h"

#include <unordered_map>

#include <gtest/gtest.h>

#include "domain/connectors/store/store_test_support.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::store {
namespace {

// Checks route resolution against a small database, with each expected score worked out from scope
// rank, named capability and resource. The fixture's resolve runs a request directly and through
// from_snapshot with and without an instance map, and expect_same compares the answers before the
// test sees the direct one. Tests therefore add rows, call resolve and look at the winning grant,
// its score or the error text. The rank of fallback paths needs no database and is tested apart
// from the fixture.
class RouteResolutionTest : public StoreTest {
 protected:
  // Project and role belong to the same company, so a request naming both yields the organization
  // scope twice and exercises the removal of duplicates.
  void SetUp() override {
    StoreTest::SetUp();
    scope_tables();
    exec("INSERT INTO projects VALUES ('p1', 'c1', 'active', NULL)");
    exec("INSERT INTO company_roles VALUES ('role1', 'c1', 'active', NULL)");
  }
  // Every case is also resolved from one read snapshot of the grants and instances, the way a
  // projection build resolves many routes, and must answer exactly as the direct read does;
  // the choice the build takes instead of the record must name the same route.
  Result<ResolvedConnectionRoute> resolve(ResolveConnectionRouteInput in) {
    Result<ResolvedConnectionRoute> direct = resolve_connection_route(db_, in);
    expect_same(direct, from_snapshot(in, false), "snapshot");
    expect_same(direct, from_snapshot(in, true), "snapshot with instances");
    return direct;
  }
  Result<ResolvedConnectionRoute> from_snapshot(const ResolveConnectionRouteInput& in,
                                                bool with_instances) {
    // Opened before the grants are listed, so that they and the resources read later come from one
    // state of the database. It stays open until the return, and the resolver then begins none of
    // its own.
    auto tx = storage::Transaction::begin(db_);
    if (!tx) return std::unexpected(tx.error());
    auto grants = list_connection_grants(db_, {});
    if (!grants) return std::unexpected(grants.error());
    std::unordered_map<std::string, ConnectionInstance> instances;
    if (with_instances) {
      auto rows = query_connection_instances(db_, {});
      if (!rows) return std::unexpected(rows.error());
      for (ConnectionInstance& i : *rows) {
        // Reads each instance again through the function the direct path uses, so that both sides
        // compare records loaded the same way. One that cannot be read is left out and counts as
        // missing.
        if (auto one = get_app_connection_instance(db_, i.id); one && *one) {
          instances.emplace(i.id, std::move(**one));
        }
      }
    }
    // Declared after the grants it refers to, so it is destroyed before them.
    ConnectionRouteSnapshot snapshot(*grants);
    // Twice: the second answer comes from what the first one read.
    auto first =
        resolve_connection_route(db_, in, &snapshot, with_instances ? &instances : nullptr);
    auto again =
        resolve_connection_route(db_, in, &snapshot, with_instances ? &instances : nullptr);
    expect_same(first, again, "snapshot reused");
    // choose_connection_route takes the instance map by reference, so this comparison is possible
    // only in the run that filled it.
    if (with_instances) {
      // The choice without the record picks the same grant, instance, resource and id.
      auto choice = choose_connection_route(db_, in, snapshot, instances);
      EXPECT_EQ(choice.has_value(), first.has_value());
      // A mismatch in success is reported by the check above; here fields are compared when both
      // succeeded, and error texts when both failed.
      if (choice && first) {
        EXPECT_EQ(choice->route_id, first->route_id);
        EXPECT_EQ(choice->grant->id, first->grant.id);
        EXPECT_EQ(choice->instance->id, first->instance.id);
        EXPECT_EQ(choice->resource.has_value(), first->resource.has_value());
        if (choice->resource && first->resource) {
          EXPECT_EQ(choice->resource->id, first->resource->id);
        }
      } else if (!choice && !first) {
        EXPECT_EQ(choice.error().text(), first.error().text());
      }
    }
    return first;
  }
  // Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper only, and the
  // calling test goes on.
  static void expect_same(const Result<ResolvedConnectionRoute>& want,
                          const Result<ResolvedConnectionRoute>& got, std::string_view how) {
    // The message is built just when one side succeeded and the other did not, so the conditional
    // picks the side that holds an error.
    ASSERT_EQ(want.has_value(), got.has_value())
        << how << ": " << (want ? got.error().text() : want.error().text());
    if (want) {
      // Comparing the written JSON covers the fields the record writes out, including the detail
      // object, without naming them one by one.
      EXPECT_EQ(json::write(to_json_value(*want)), json::write(to_json_value(*got))) << how;
    } else {
      EXPECT_EQ(want.error().text(), got.error().text()) << how;
    }
  }
  static ResolveConnectionRouteInput cap(std::string id) {
    ResolveConnectionRouteInput in;
    in.capability_id = std::move(id);
    return in;
  }
};

TEST_F(RouteResolutionTest, InputRefusals) {
  EXPECT_EQ(resolve(cap("   ")).error().text(), "能力 ID 不能为空");
  EXPECT_EQ(resolve(cap("browser.capture.library")).error().text(), "浏览器保存能力不参与连接路由");
  ResolveConnectionRouteInput pairing = cap("mail.read");
  // Mixed case shows that the kind is normalized before it is compared with the pairing scope.
  pairing.scope_kind = "Browser_Pairing";
  pairing.scope_id = "x";
  EXPECT_EQ(resolve(pairing).error().text(), "浏览器配对授权不参与连接路由");
  ResolveConnectionRouteInput team = cap("mail.read");
  // An unsupported kind fails the request; it is not dropped in favour of the capability scope.
  team.scope_kind = "team";
  team.scope_id = "x";
  EXPECT_EQ(resolve(team).error().text(), "不支持的授权范围: team");
  EXPECT_EQ(resolve(cap("mail.read")).error().text(),
            "未找到 capability=mail.read 在当前 role/project/resource 范围内可用的连接授权");
}

// The three grants score 50 + 10 + 20 = 80 for the capability, 30 + 0 + 20 = 50 for the
// organization and 20 + 0 + 20 = 40 for the role. The spaces around the requested capability are
// trimmed before anything is matched.
TEST_F(RouteResolutionTest, ScoresRankTheScopesAndASpecificCapabilityWins) {
  instance("app:mail");
  grant("g-cap", "app:mail", "capability", "mail.read");
  grant("g-org", "app:mail", "organization", "c1", "mail.read");
  grant("g-role", "app:mail", "role", "role1", "mail.read");
  ResolveConnectionRouteInput in = cap(" mail.read ");
  in.role_id = "role1";
  in.project_id = "p1";
  auto route = resolve(in);
  ASSERT_TRUE(route) << route.error().text();
  // Role 20, a named capability 0, no resource 20.
  EXPECT_EQ(route->grant.id, "g-role");
  EXPECT_EQ(json::write(route->detail_json.at("score")), "40");
  EXPECT_EQ(route->scope_match.source, "roleId");
  // Without its capability the role grant ties the organization's 30 + 0 + 20; the smaller
  // grant id wins. The project's company gives the one organization candidate (rank 30); the
  // role's company is the same and adds none.
  exec("UPDATE app_connection_grants SET capability_id = NULL WHERE id = 'g-role'");
  route = resolve(in);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->grant.id, "g-org");
  EXPECT_EQ(route->scope_match.source, "project.companyId");
  EXPECT_EQ(json::write(route->detail_json.at("score")), "50");
  // The "all" part shows that the instance has no resource, and the colon in "app:mail" has become
  // a hyphen.
  EXPECT_EQ(route->route_id, "connection-route:mail.read:app-mail:all:g-org");
  // An explicit scope repeating the project keeps rank 0 and the source "explicit".
  grant("g-proj", "app:mail", "project", "p1");
  in.scope_kind = "project";
  in.scope_id = " p1 ";
  route = resolve(in);
  ASSERT_TRUE(route);
  // Scores 0 + 10 + 20 = 30. With rank 10 it would score 40 and still beat 50, so the source
  // checked next is what proves that the explicit scope was kept.
  EXPECT_EQ(route->grant.id, "g-proj");
  EXPECT_EQ(route->scope_match.source, "explicit");
}

// Each of the first six grants fails for one reason: g1 an unconfigured instance, g2 an instance
// without capabilities, g3 an instance with a different one, g4 a grant for another capability, g5
// a role the caller does not have, g6 a disabled grant.
TEST_F(RouteResolutionTest, GrantsThatDoNotFitAreSkipped) {
  instance("app:off", "not-configured");
  instance("app:none", "configured", "[]");
  instance("app:other", "configured", R"(["doc.read"])");
  instance("app:ok");
  grant("g1", "app:off", "capability", "mail.read");
  grant("g2", "app:none", "capability", "mail.read");
  grant("g3", "app:other", "capability", "mail.read");
  grant("g4", "app:ok", "capability", "mail.read", "mail.send");
  grant("g5", "app:ok", "role", "role-x", "mail.read");
  grant("g6", "app:ok", "capability", "mail.read", "", "", "disabled");
  EXPECT_FALSE(resolve(cap("mail.read")));
  // Uses the same instance as g4 to g6, which shows that those were refused because of the grant
  // and not the instance.
  grant("g7", "app:ok", "project", "p1", "mail.read");
  ResolveConnectionRouteInput in = cap("mail.read");
  in.project_id = "p1";
  auto route = resolve(in);
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->grant.id, "g7");
}

// By name alone the order would be "0 off", "1 send", "A default", "Work". The first two drop out
// by status and capability, and the path ending in "/default" moves the third behind "Work".
TEST_F(RouteResolutionTest, ResourcesAreChosenByStatusCapabilityAndDefaultLast) {
  instance("app:mail");
  resource("r-default", "app:mail", "configured", "[]", "mail://box/default", "A default");
  resource("r-work", "app:mail", "configured", R"(["mail.read"])", "mail://box/work", "Work");
  resource("r-off", "app:mail", "disabled", "[]", "", "0 off");
  resource("r-send", "app:mail", "configured", R"(["mail.send"])", "", "1 send");
  grant("g", "app:mail", "capability", "mail.read");
  auto route = resolve(cap("mail.read"));
  ASSERT_TRUE(route) << route.error().text();
  ASSERT_TRUE(route->resource);
  EXPECT_EQ(route->resource->id, "r-work");
  // 50 for the capability scope, 10 because the grant names no capability, 5 for a resource found
  // without references.
  EXPECT_EQ(json::write(route->detail_json.at("score")), "65");
  // With refs, the resource must match one: by id, source_ref or its last segment.
  ResolveConnectionRouteInput in = cap("mail.read");
  in.resource_refs = std::vector<std::string>{"  ", "default"};
  route = resolve(in);
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->resource->id, "r-default");
  EXPECT_EQ(json::write(route->detail_json.at("score")), "61");
  // With references that match nothing, an unbound grant is skipped; it does not fall back to the
  // whole instance.
  in.resource_refs = std::vector<std::string>{"nothing"};
  EXPECT_FALSE(resolve(in));
  // Only the default left: it is chosen.
  exec("UPDATE app_connection_resources SET status = 'error' WHERE id = 'r-work'");
  route = resolve(cap("mail.read"));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->resource->id, "r-default");
}

// g1 is bound to r1, which offers only mail.send. It is skipped although r2 on the same instance
// would fit, because a bound grant does not look further.
TEST_F(RouteResolutionTest, AGrantBoundToAResourceUsesItOrIsSkipped) {
  instance("app:mail");
  resource("r1", "app:mail", "configured", R"(["mail.send"])");
  resource("r2", "app:mail", "configured", "[]", "box/r2");
  grant("g1", "app:mail", "capability", "mail.read", "", "r1");
  EXPECT_FALSE(resolve(cap("mail.read")));
  grant("g2", "app:mail", "capability", "mail.read", "mail.read", "r2");
  auto route = resolve(cap("mail.read"));
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->grant.id, "g2");
  // 50 for the capability scope and nothing more: the grant names its capability, and a bound
  // resource adds no points.
  EXPECT_EQ(json::write(route->detail_json.at("score")), "50");
  EXPECT_EQ(route->route_id, "connection-route:mail.read:app-mail:r2:g2");
}

// All three grants score 50 + 10 + 20 = 80. Bravo has the smallest grant id and still loses,
// because the name is compared first; between the two Alphas g7 beats g8, although g8 was added
// earlier.
TEST_F(RouteResolutionTest, TiesGoToTheFirstDisplayNameThenTheSmallerGrantId) {
  instance("app:b", "configured", R"(["mail.read"])", "Bravo");
  instance("app:a", "configured", R"(["mail.read"])", "Alpha");
  instance("app:c", "configured", R"(["mail.read"])", "Alpha");
  grant("g1", "app:b", "capability", "mail.read");
  grant("g8", "app:a", "capability", "mail.read");
  grant("g7", "app:c", "capability", "mail.read");
  auto route = resolve(cap("mail.read"));
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->instance.id, "app:c");
  EXPECT_EQ(route->grant.id, "g7");
}

TEST_F(RouteResolutionTest, TargetsAndConnectionNames) {
  instance("work-mail", "configured", R"(["mail.read"])", "Work Mail");
  instance("app:x", "configured", R"(["mail.read"])", "WorkMail");
  instance("app:y", "configured", R"(["mail.read"])", "Other",
           R"({"profileIdentity":{"accountId":"Team.Inbox"}})");
  grant("g1", "work-mail", "capability", "mail.read");
  grant("g2", "app:x", "capability", "mail.read");
  grant("g3", "app:y", "capability", "mail.read");
  ResolveConnectionRouteInput in = cap("mail.read");
  in.target_connection_name = " Work Mail ";
  auto route = resolve(in);
  ASSERT_TRUE(route) << route.error().text();
  // "workmail" matches the display names "Work Mail" and "WorkMail" but not the id "work-mail";
  // both fit, Work Mail sorts first.
  EXPECT_EQ(route->instance.id, "work-mail");
  EXPECT_EQ(json::write(route->detail_json.at("targetConnectionName")), "\"Work Mail\"");
  // Found through the accountId in the profile, as neither the id nor the display name of app:y
  // matches. The capitals are folded and the dot is kept.
  in.target_connection_name = "team.inbox";
  route = resolve(in);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->instance.id, "app:y");
  // The stored profile comes back unchanged, without the fields that the built one would have.
  EXPECT_EQ(json::write(route->detail_json.at("profileIdentity")), R"({"accountId":"Team.Inbox"})");
  // With a target instance the name is ignored.
  in.target_instance_id = "app:x";
  // The name from before is still set and fits only app:y, so the choice of app:x shows that the
  // id decides.
  route = resolve(in);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->instance.id, "app:x");
  // This instance has no stored profile, so one is built from its id and display name.
  EXPECT_EQ(json::write(route->detail_json.at("profileIdentity")),
            R"({"accountId":"app:x","displayName":"WorkMail","grantedScopes":[]})");
  EXPECT_EQ(normalize_connection_name(" Work Mail "), "workmail");
  // The non-ASCII letter after "Ma" is dropped, while the KELVIN SIGN at the end becomes "k".
  EXPECT_EQ(normalize_connection_name("Ma\xc3\xaftre.\xe2\x84\xaa"), "matre.k");
}

// The project and role scopes themselves remain; only the company lookups find nothing. The
// organization grant therefore matches no scope, and the request fails until a grant on the role
// exists.
TEST_F(RouteResolutionTest, ADatabaseWithoutTheCompanyTablesHasNoOrganizationCandidates) {
  exec("DROP TABLE projects; DROP TABLE company_roles;");
  instance("app:mail");
  grant("g-org", "app:mail", "organization", "c1");
  ResolveConnectionRouteInput in = cap("mail.read");
  in.project_id = "p1";
  in.role_id = "role1";
  EXPECT_FALSE(resolve(in));
  grant("g-role", "app:mail", "role", "role1");
  auto route = resolve(in);
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->grant.id, "g-role");
}

// The cases cover the leading slash, upper case, longer endings and a keyword at the start of the
// path, together with empty and absent paths.
TEST(RoutePathRank, OnlyTheFallbackEndingsRankLast) {
  const struct {
    std::optional<std::string> path;
    int rank;
  } cases[] = {
      {"store/default", 10}, {"a/manual", 10},      {"/default", 10},
      {"store/defaults", 0}, {"store/Default", 0},  {"default", 0},
      {"manual/x", 0},       {std::string(), 0},    {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Names the failing case, and prints an absent path differently from an empty one.
    SCOPED_TRACE(c.path.value_or("<none>"));
    EXPECT_EQ(route_path_rank(c.path), c.rank);
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::store
