// The store's tables and reads: row decoding, the grant count, cascades, the unique grant
// index, and the filters of the three listings.
#include "domain/connectors/store/connection_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "domain/connectors/store/store_test_support.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::store {
namespace {

// The tests seed rows through the fixture's helpers and read them back on db_. Some listings are
// called without a connection, so those overloads must see the same database as db_ for the seeded
// rows to appear.
class ConnectionStoreTest : public StoreTest {};

// Keeps the rows' order, so comparing the result checks the sort as well as which rows came back.
// It takes any range whose elements have an id: grants, resources, instances and instance keys.
std::vector<std::string> ids_of(const auto& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// The grant count comes from the subquery in the select list and counts active rows only: g1 and
// g2 count, the disabled g3 does not, which gives 2. The schema version is not among the selected
// columns, so the 1 does not come from the row.
TEST_F(ConnectionStoreTest, AnInstanceIsReadWithItsActiveGrantCountAndTrimmedId) {
  instance("app:mail", "configured", R"(["mail.read"])", "Mail", R"({"a":1})");
  grant("g1", "app:mail", "role", "r1");
  grant("g2", "app:mail", "role", "r2");
  grant("g3", "app:mail", "role", "r3", "", "", "disabled");
  // A negative stored count must read as 0. It must neither fail the read nor wrap to a huge
  // unsigned number.
  exec("UPDATE app_connection_instances SET resource_count = -5");
  auto found = get_app_connection_instance(db_, "  app:mail ");
  ASSERT_TRUE(found) << found.error().text();
  // The assert before this one checks that the read succeeded, this one that a row was found. Both
  // must hold before the record is reached through the two layers.
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->grant_count, 2u);
  EXPECT_EQ((*found)->resource_count, 0u);
  EXPECT_EQ((*found)->schema_version, 1u);
  EXPECT_EQ((*found)->capability_ids, std::vector<std::string>{"mail.read"});
  EXPECT_FALSE((*found)->last_test_result);
  // Written, the record has every key; a missing test result is null, never left out.
  const std::string json = to_json_text(**found);
  // Both keys are matched in one string, so this also fixes their order and the compact spacing
  // between them.
  EXPECT_NE(json.find(R"("lastTestedAt":null,"lastTestResult":null)"), std::string::npos) << json;
  auto missing = get_app_connection_instance(db_, "app:none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// Unlike the instance read, these two compare the id as given, so a stray space finds no row and
// callers must pass the exact id. The star unwraps the Result, so each expectation is about the
// optional inside it.
TEST_F(ConnectionStoreTest, ResourceAndGrantIdsAreBoundUntrimmed) {
  instance("app:mail");
  resource("r1", "app:mail");
  grant("g1", "app:mail", "role", "r1");
  EXPECT_TRUE(*get_connection_resource(db_, "r1"));
  EXPECT_FALSE(*get_connection_resource(db_, " r1"));
  EXPECT_TRUE(*get_connection_grant(db_, "g1"));
  EXPECT_FALSE(*get_connection_grant(db_, "g1 "));
}

// The disabled g1 still counts as existing, so this check is not a test of whether a capability is
// currently granted.
TEST_F(ConnectionStoreTest, AGrantExistsForItsInstanceAndCapabilityOfAnyStatus) {
  instance("app:browser_automation");
  instance("app:mail");
  grant("g1", "app:browser_automation", "role", "r1", "browser.capture.library", "", "disabled");
  grant("g2", "app:mail", "role", "r1", "mail.send");
  // The third and fourth cases swap the two capabilities between the instances: each value exists
  // in the table, but not in one row, so matching either column alone would wrongly say true. The
  // last case shows that the instance id is not trimmed.
  const struct {
    const char* instance;
    const char* capability;
    bool exists;
  } cases[] = {{"app:browser_automation", "browser.capture.library", true},
               {"app:mail", "mail.send", true},
               {"app:mail", "browser.capture.library", false},
               {"app:browser_automation", "mail.send", false},
               {"app:mail ", "mail.send", false}};
  for (const auto& c : cases) {
    auto got = app_connection_grant_exists(db_, c.instance, c.capability);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.exists) << c.instance << " " << c.capability;
  }
}

// The error carries the read's prefix and names the column that failed to parse. The listing fails
// as a whole instead of dropping the damaged row, whereas the read of several ids confines the
// error to that row's id.
TEST_F(ConnectionStoreTest, ADamagedJsonColumnFailsTheReadAndEveryListHoldingTheRow) {
  instance("app:mail");
  instance("app:bad", "configured", "[]", "", "not json");
  auto one = get_app_connection_instance(db_, "app:bad");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().text().starts_with("读取连接实例失败: ")) << one.error().text();
  EXPECT_NE(one.error().text().find("metadata_json"), std::string::npos);
  auto all = query_connection_instances({});
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().text().starts_with("读取连接实例失败: ")) << all.error().text();
}

// Read together, each instance is what its own read gives: the same record, or the same error
// for a damaged row, which fails only its own id.
TEST_F(ConnectionStoreTest, InstancesReadTogetherMatchTheirSingleReads) {
  instance("app:mail", "configured", R"(["mail.read"])", "Mail", R"({"a":1})");
  instance("app:db", "not-configured");
  instance("app:bad", "configured", "[]", "", "not json");
  grant("g1", "app:mail", "role", "r1");
  // The list mixes a good row, a damaged one, an unknown id, and one row asked for twice, with and
  // without a leading space.
  auto read =
      get_app_connection_instances(db_, {"app:mail", "app:bad", "app:none", "app:db", " app:db"});
  ASSERT_TRUE(read) << read.error().text();
  // Five ids give four entries: app:none is left out, while "app:db" and " app:db" read the same
  // row but keep separate keys, each spelled as the caller gave it.
  EXPECT_EQ(read->size(), 4u);
  EXPECT_FALSE(read->contains("app:none"));
  for (const std::string id : {"app:mail", "app:db", "app:bad", " app:db"}) {
    SCOPED_TRACE(id);
    auto single = get_app_connection_instance(db_, id);
    const auto& together = read->at(id);
    // Success or failure must agree first, because the branch below opens both results on the
    // strength of the single one.
    ASSERT_EQ(together.has_value(), single.has_value());
    if (single) {
      // Comparing the written JSON covers each field the record writes, without needing an
      // equality operator on the type.
      EXPECT_EQ(to_json_text(*together), to_json_text(**single));
    } else {
      EXPECT_EQ(together.error().text(), single.error().text());
    }
  }
  EXPECT_EQ(read->at("app:mail")->grant_count, 1u);
  // No ids is a successful read with an empty map, not an error.
  auto none = get_app_connection_instances(db_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Each instance's active grants read together come as its own listing gives them: same
// grants, same order (ties of time and scope included), or the same error for a damaged row.
TEST_F(ConnectionStoreTest, ActiveGrantsReadTogetherMatchEachInstancesListing) {
  for (const char* id : {"app:a", "app:b", "app:c", "app:d"}) instance(id);
  // g6, g5 and g2 tie on time and scope: they keep the order they were written in.
  grant("g3", "app:a", "role", "r1", "", "", "active", "t1");
  grant("g6", "app:a", "role", "r2", "cap.y", "", "active", "t2");
  grant("g1", "app:b", "role", "r1", "", "", "active", "t9");
  grant("g5", "app:a", "role", "r2", "cap.x", "", "active", "t2");
  grant("g2", "app:a", "role", "r2", "", "", "active", "t2");
  grant("g4", "app:a", "project", "p1", "", "", "disabled", "t3");
  grant("g7", "app:a", "org", "o1", "", "", "active", "t2");
  grant("g8", "app:c", "role", "r1", "", "", "disabled", "t1");
  grant("g9", "app:d", "role", "r1", "", "", "active", "t1");
  // SQLite keeps a blob a blob even in a text column, so this value cannot be decoded and app:d's
  // listing becomes an error. The other instances' lists must not be affected.
  exec("UPDATE app_connection_grants SET created_at = x'35' WHERE id = 'g9'");
  auto together = list_active_grants_of_instances(
      db_, {"app:a", "app:b", "app:c", "app:d", "app:none", " app:b "});
  ASSERT_TRUE(together) << together.error().text();
  // Each id given has an entry, even app:none, which has no rows. " app:b " keeps its spaces as
  // the key, though it is trimmed for matching as the listing's filter is.
  EXPECT_EQ(together->size(), 6u);
  for (const std::string id : {"app:a", "app:b", "app:c", "app:d", "app:none", " app:b "}) {
    SCOPED_TRACE(id);
    ConnectionGrantListQuery query;
    query.instance_id = id;
    query.status = "active";
    auto single = list_connection_grants(db_, query);
    const auto& listed = together->at(id);
    ASSERT_EQ(listed.has_value(), single.has_value());
    if (single) {
      EXPECT_EQ(ids_of(*listed), ids_of(*single));
    } else {
      EXPECT_EQ(listed.error().text(), single.error().text());
    }
  }
  // Spelled out so that both reads cannot agree on a wrong order. At t2, scope kind org sorts
  // before role, so g7 leads; g6, g5 and g2 follow as written, where sorting by id or capability
  // would give g2, g5, g6. The older g3 comes last, and the disabled g4 is absent.
  EXPECT_EQ(ids_of(*together->at("app:a")), (std::vector<std::string>{"g7", "g6", "g5", "g2", "g3"}));
  EXPECT_FALSE(together->at("app:d"));
  // app:c has only a disabled grant, which gives a successful empty list, unlike the error for
  // app:d.
  EXPECT_TRUE(together->at("app:c")->empty());
}

TEST_F(ConnectionStoreTest, CascadesAndTheUniqueGrantIndex) {
  instance("app:mail");
  resource("r1", "app:mail");
  resource("r2", "app:mail");
  grant("g1", "app:mail", "role", "x", "mail.read", "r1");
  // Differs from g1 only in its resource, which is enough for the unique index to accept both.
  grant("g2", "app:mail", "role", "x", "mail.read", "r2");
  // Has neither capability nor resource, like the insert tried below. SQLite treats NULLs in a
  // unique index as distinct, so the missing values must be indexed as ordinary equal values for
  // that insert to be refused.
  grant("g3", "app:mail", "role", "x", "", "", "disabled");
  // Another id for the same instance, resource, capability and scope fails, also against a
  // disabled row.
  EXPECT_FALSE(
      db_.exec("INSERT INTO app_connection_grants (id, instance_id, scope_kind, "
               "scope_id, status, created_at, updated_at) VALUES ('g4', 'app:mail', "
               "'role', 'x', 'active', 't', 't')"));
  // Takes g1 with it, the grant that names r1. g2 hangs on r2 and g3 on no resource, so both stay
  // until the instance itself goes.
  exec("DELETE FROM app_connection_resources WHERE id = 'r1'");
  EXPECT_EQ(text("SELECT group_concat(id) FROM app_connection_grants"), "g2,g3");
  exec("DELETE FROM app_connection_instances WHERE id = 'app:mail'");
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_grants"), "0");
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_resources"), "0");
}

TEST_F(ConnectionStoreTest, GrantFiltersAreTrimmedAndExact) {
  instance("app:mail");
  resource("r1", "app:mail");
  grant("g1", "app:mail", "role", "r1", "mail.read", "", "active", "2026-01-01");
  // g2 has r1 as its resource while g1 has r1 as its scope id, so the resource filter below must
  // return g2 alone.
  grant("g2", "app:mail", "project", "p1", "", "r1", "active", "2026-01-03");
  grant("g3", "app:mail", "role", "r2", "", "", "disabled", "2026-01-02");
  struct Case {
    ConnectionGrantListQuery query;
    std::vector<std::string> ids;
  };
  // An unset filter passes every row, and set ones must all hold. " role " is trimmed and matches,
  // but "Role" finds nothing, since case is not folded here as it is for resources and instances.
  const Case cases[] = {
      {{}, {"g2", "g3", "g1"}},
      {{.scope_kind = " role "}, {"g3", "g1"}},
      {{.scope_kind = "Role"}, {}},
      {{.capability_id = "mail.read"}, {"g1"}},
      {{.resource_id = "r1"}, {"g2"}},
      {{.status = "disabled"}, {"g3"}},
      {{.instance_id = "app:mail", .scope_id = "p1"}, {"g2"}},
  };
  for (const Case& c : cases) {
    auto rows = list_connection_grants(c.query);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(ids_of(*rows), c.ids) << to_json_text(c.query);
  }
}

TEST_F(ConnectionStoreTest, ResourceFiltersFoldCaseAndSearchEveryWord) {
  instance("app:mail");
  resource("r-work", "app:mail", "configured", R"(["mail.read"])", "", "Work Inbox");
  resource("r-all", "app:mail", "configured", "[]", "", "Archive");
  struct Case {
    ConnectionResourceListQuery query;
    std::vector<std::string> ids;
  };
  // " C " matches after trimming and lower-casing. Search words may come in any order and case,
  // but a single missing one, such as "private", rejects the row. A filter set to empty text still
  // applies: no resource here has an empty status, so nothing passes.
  const Case cases[] = {
      {{}, {"r-all", "r-work"}},
      {{.connector_id = " C "}, {"r-all", "r-work"}},
      {{.search = "inbox  WORK"}, {"r-work"}},
      {{.search = "inbox private"}, {}},
      // An empty capability list never passes a capability filter.
      {{.capability_id = "mail.read"}, {"r-work"}},
      {{.status = ""}, {}},
  };
  for (const Case& c : cases) {
    auto rows = list_connection_resources(c.query);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(ids_of(*rows), c.ids) << to_json_text(c.query);
  }
}

TEST_F(ConnectionStoreTest, InstanceQueriesOrderByKindAndNameAndFilterAfterFolding) {
  instance("app:b", "configured", R"(["mail.read"])", "Beta Mail");
  instance("app:a", "configured", R"(["doc.read"])", "Alpha Docs");
  // The empty status gives the " " filter below something to match: it trims to empty text and is
  // compared as such, so it keeps this row alone instead of being ignored. A blank search, by
  // contrast, keeps every row.
  instance("app:blank", "", "[]", "Gamma");
  exec("UPDATE app_connection_instances SET kind = 'zz' WHERE id = 'app:blank'");
  struct Case {
    ConnectionInstanceListQuery query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{}, {"app:a", "app:b", "app:blank"}},
      {{.search = "  MAIL   beta "}, {"app:b"}},
      {{.search = "   "}, {"app:a", "app:b", "app:blank"}},
      {{.status = " "}, {"app:blank"}},
      {{.capability_id = "DOC.READ"}, {"app:a"}},
      {{.kind = "ZZ"}, {"app:blank"}},
  };
  for (const Case& c : cases) {
    auto rows = query_connection_instances(c.query);
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_EQ(ids_of(*rows), c.ids) << to_json_text(c.query);
    // The keys-only listing filters alike, by id.
    auto keys = query_connection_instance_keys(db_, c.query);
    ASSERT_TRUE(keys) << keys.error().text();
    // The full listing sorts by kind and name and the keys by id, so the expected ids are
    // re-sorted before comparing. This keeps the check right for cases where the two orders
    // differ.
    std::vector<std::string> by_id = c.ids;
    std::sort(by_id.begin(), by_id.end());
    EXPECT_EQ(ids_of(*keys), by_id) << to_json_text(c.query);
  }
}

TEST_F(ConnectionStoreTest, TheListQueryRecordsReadAsTheInterfaceSendsThem) {
  // An unknown key is skipped and absent filters stay unset, but a known key given twice is an
  // error instead of the last one winning. The type name in the last message is the one passed to
  // NUVRA_RECORD.
  auto only = from_json_text<ConnectionInstanceListQuery>(R"({"connectorId":"c","other":1})");
  ASSERT_TRUE(only) << only.error().text();
  EXPECT_EQ(only->connector_id, "c");
  auto twice =
      from_json_text<ConnectionInstanceListQuery>(R"({"connectorId":"a","connectorId":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("duplicate field `connectorId`"), std::string::npos)
      << twice.error().text();
  auto wrong = from_json_text<ConnectionResourceListQuery>(R"("x")");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("expected struct ConnectionResourceListQuery"),
            std::string::npos)
      << wrong.error().text();
}

TEST(ConnectionSearchTerms, TermsAreUnicodeFoldedAndMatchAnyFieldButNotAcrossTheJoin) {
  // Needs Unicode rules on both counts: the accented capital is lower-cased, and the ideographic
  // space U+3000 separates words just as an ASCII space does.
  EXPECT_EQ(connection_search_terms("  \u00c9COLE\u3000Inbox  "),
            (std::vector<std::string>{"\u00e9cole", "inbox"}));
  EXPECT_TRUE(connection_search_terms(" \t ").empty());
  ConnectionInstance instance;
  instance.id = "app:mail";
  instance.connector_id = "mail";
  instance.kind = "imap";
  instance.display_name = "\u00c9cole Inbox";
  instance.config_summary = "host";
  instance.status = "configured";
  ResourceHandle resource;
  resource.id = "r-1";
  resource.instance_id = "app:mail";
  resource.connector_id = "mail";
  resource.kind = "folder";
  resource.display_name = "Archive";
  resource.status = "configured";
  struct Case {
    std::string query;
    bool instance_passes;
    bool resource_passes;
  };
  // Terms may be found in different fields: "INBOX app:mail" takes one from the name and one from
  // the id. The resource also holds "app:mail", as its instance id, but has no "inbox", so it
  // fails. "host" occurs only in the instance's config summary.
  const Case cases[] = {
      {"", true, true},
      {"\u00e9cole", true, false},
      {"INBOX app:mail", true, false},
      {"archive R-1", false, true},
      // The joining space is not part of any term, so "mailimap" is not found.
      {"mailimap", false, false},
      {"host", true, false},
      {"configured mail", true, true},
  };
  for (const Case& c : cases) {
    // The matchers take terms already split and lower-cased, so one list serves both records.
    const auto terms = connection_search_terms(c.query);
    EXPECT_EQ(connection_instance_matches_terms(instance, terms), c.instance_passes) << c.query;
    EXPECT_EQ(connection_resource_matches_terms(resource, terms), c.resource_passes) << c.query;
  }
}

TEST(ConnectionSearchTerms, AResourceWithoutCapabilitiesServesEveryOneAndListedIdsAreExact) {
  // The default empty list means no restriction, so even an empty id is served. The resource
  // listing's capability filter treats the same empty list the opposite way and drops the
  // resource, so the two are not interchangeable.
  ResourceHandle any;
  EXPECT_TRUE(resource_supports_capability(any, "mail.read"));
  EXPECT_TRUE(resource_supports_capability(any, ""));
  // Once any capability is listed, the comparison is exact and case-sensitive, and an empty id is
  // no longer accepted.
  ResourceHandle listed;
  listed.capability_ids = {"mail.read", "mail.send"};
  EXPECT_TRUE(resource_supports_capability(listed, "mail.send"));
  EXPECT_FALSE(resource_supports_capability(listed, "Mail.Send"));
  EXPECT_FALSE(resource_supports_capability(listed, ""));
}

}  // namespace
}  // namespace nuvra::domain::connectors::store
