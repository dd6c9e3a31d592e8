// Paths, item lists and projection, profiles, token lifecycle, usage entries and the fixture.
#include "domain/connectors/provider_pool/response_items.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/provider_pool/request_tables.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;
using L = auth::ConnectionLifecycleState;

// The parse result is dereferenced unchecked, so every literal passed in must be valid JSON.
bj::value items_json(std::string_view text) { return *json::parse(text); }

// Each row resolves a path and then takes the value's text, so nullopt may mean either that the
// path failed or that the value found has no text, as with "blank" and the array "customDomains".
TEST(ProviderPoolPaths, DottedPathsAndValueTexts) {
  const bj::value body = items_json(
      R"({"customDomains":[{"url":"https://a"},{"url":"b"}],"n":3.5,"blank":"  ","$":{"x":1}})");
  struct Case {
    std::string path;
    std::optional<std::string> text;
  };
  // The index rows cover both ends of the number rule: "+0" is accepted, "-0" and a bare "+" are
  // not, and 2 is just past a list of two. The double dot shows that an empty segment is skipped,
  // and "$.x" that "$" is an ordinary name when more follows.
  const Case cases[] = {
      {"customDomains.0.url", "https://a"},
      {"customDomains.+0.url", "https://a"},
      {"customDomains.-0.url", std::nullopt},
      {"customDomains.+.url", std::nullopt},
      {"customDomains.2.url", std::nullopt},
      {"customDomains..1.url", "b"},
      {"n", "3.5"},
      {"blank", std::nullopt},
      {"customDomains", std::nullopt},
      {"$.x", "1"},
      {"missing.x", std::nullopt},
  };
  for (const Case& c : cases) {
    const bj::value* v = read_json_path(body, c.path);
    EXPECT_EQ(v ? json_value_text(*v) : std::nullopt, c.text) << c.path;
  }
  // Compares addresses, which proves that the root path returns the document itself and not a
  // copy.
  EXPECT_EQ(read_json_path(body, "$"), &body);
}

TEST(ProviderPoolItems, ListSearchAndProjection) {
  ProviderRequestSpec spec;
  // Without a pointer: "data" comes before "meta" in key order; the preferred names are not
  // direct members.
  auto items =
      extract_provider_items(items_json(R"({"meta":{"items":[]},"data":[1,2]})"), "ref", spec);
  ASSERT_EQ(items.size(), 2u);
  // The items are plain numbers, so no fallback key can apply and the title comes from the
  // position.
  EXPECT_EQ(items[0].at("title"), "Result 1");
  EXPECT_EQ(items[1].at("sourceRef"), "ref#2");
  // No array at all: the body is the one item; an empty array gives nothing.
  EXPECT_EQ(extract_provider_items(items_json(R"({"name":"solo"})"), "r", spec).size(), 1u);
  EXPECT_TRUE(extract_provider_items(items_json("[]"), "r", spec).empty());
  // A pointer to an object yields it alone; to a number falls back to the search.
  spec.list_pointer = "one";
  items = extract_provider_items(items_json(R"({"one":{"name":"x"},"values":[{"name":"y"}]})"), "r",
                                 spec);
  ASSERT_EQ(items.size(), 1u);
  // "x" and not "y" shows that an object at the pointer suppresses the search, even though
  // "values" would have been found by it.
  EXPECT_EQ(items[0].at("title"), "x");
  spec.list_pointer = "count";
  items = extract_provider_items(items_json(R"({"count":4,"values":[{"name":"y"}]})"), "r", spec);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("title"), "y");
  // Seven at the pointer: five, numbered 1 to 5.
  spec.list_pointer = "items";
  items = extract_provider_items(items_json(R"({"items":[1,2,3,4,5,6,7]})"), "r", spec);
  ASSERT_EQ(items.size(), 5u);
  // The last number matches the number of items kept, not the seven received.
  EXPECT_EQ(items[4].at("sourceRef"), "r#5");

  // Fallback keys, clipping by characters, url only when it has text.
  std::string long_title;
  for (int i = 0; i < 200; ++i) long_title += "é";
  // Each item aims at one fallback: a blank name that gives way to the numeric id, an overlong
  // title with an array where the url text should be, and an item with no known title key but a
  // valid url.
  const bj::value list =
      items_json(std::string(R"([{"name":" ","id":42},{"title":")") + long_title +
                 R"(","link":{"href":[]}},{"other":true,"link":{"href":"https://x"}}])");
  items = project_provider_items(list.as_array(), std::nullopt, std::nullopt, "link.href", "c", 0);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("title"), "42");
  EXPECT_EQ(items[0].at("summary"), "Bounded provider-pool result.");
  // "é" takes two bytes in UTF-8, so 160 characters are 320 bytes. Clipping by bytes would give
  // 160 here and fail.
  EXPECT_EQ(std::string(items[1].at("title").as_string()).size(), 160u * 2);
  EXPECT_FALSE(items[1].as_object().contains("url"));
  EXPECT_EQ(items[2].at("title"), "Result 3");
  EXPECT_EQ(items[2].at("url"), "https://x");
}

TEST(ProviderPoolProfile, ProfileAndLabel) {
  // The request is changed step by step, so each check depends on the documents set before it. At
  // first the empty first document has no profile, which lets the second one supply it.
  ConnectionActionRequest r;
  r.connection_instance_id = "app:acme";
  r.display_name = "Acme";
  r.first_document = bj::object();
  r.second_document = items_json(R"({"profileIdentity":{"accountId":"u1"}})");
  EXPECT_EQ(connection_profile(r), items_json(R"({"accountId":"u1"})"));
  // The profile has no displayName, so the second half of the label comes from accountId.
  EXPECT_EQ(connection_profile_label(r), "Acme · u1");
  // A null profile in the first document wins; the label falls back twice.
  r.first_document = items_json(R"({"profileIdentity":null})");
  EXPECT_TRUE(connection_profile(r).is_null());
  EXPECT_EQ(connection_profile_label(r), "Acme · Acme");
  // Neither an array nor null can hold a profile, so both documents are passed over and the
  // profile is built from the connection id and display name.
  r.first_document = bj::array();
  r.second_document = nullptr;
  EXPECT_EQ(connection_profile(r),
            items_json(R"({"accountId":"app:acme","displayName":"Acme","grantedScopes":[]})"));
}

TEST(ProviderPoolTokenLifecycle, StatesAndDocuments) {
  // Fixed dates far on either side of the present keep the expiry checks from depending on the
  // moment the test runs.
  const std::string past = "2001-01-01T00:00:00+00:00";
  const std::string future = "2999-01-01T00:00:00+00:00";
  auth::ConnectionSecretValue with_refresh;
  with_refresh.access_token = "a";
  with_refresh.refresh_token = "r";
  auth::ConnectionSecretValue access_only;
  access_only.access_token = "a";
  auth::ConnectionSecretValue blank;
  blank.access_token = "  ";
  struct Case {
    std::optional<std::string> expires;
    std::optional<std::string> refresh_expires;
    const auth::ConnectionSecretValue* secret;
    L lifecycle;
    std::string state;
    std::string nuvra_state;
    std::string reason;
  };
  // Rows with kConnected or kTokenExpired let the token state decide the outcome. The last three
  // keep the same usable token and change only the lifecycle, which shows that it then overrides
  // the token state. The "not a time" row fixes the rule that an unreadable expiry counts as not
  // reached.
  const Case cases[] = {
      {std::nullopt, std::nullopt, &access_only, L::kConnected, "non_expiring", "valid",
       "provider_oauth_ready"},
      {"not a time", std::nullopt, &access_only, L::kConnected, "fresh", "valid",
       "provider_oauth_ready"},
      {past, future, &with_refresh, L::kConnected, "access_expired_refresh_available",
       "refresh_required", "provider_oauth_refresh_required"},
      {past, std::nullopt, &with_refresh, L::kTokenExpired, "access_expired_refresh_available",
       "refresh_required", "provider_oauth_refresh_required"},
      {past, past, &with_refresh, L::kConnected, "refresh_expired", "reconnect_required",
       "provider_oauth_refresh_expired"},
      {past, std::nullopt, &access_only, L::kConnected, "access_expired_reconnect_required",
       "reconnect_required", "provider_oauth_reconnect_required"},
      {std::nullopt, std::nullopt, &blank, L::kConnected, "missing_access_token",
       "credential_missing", "provider_access_token_missing"},
      {std::nullopt, std::nullopt, &access_only, L::kRefreshing, "non_expiring",
       "refresh_in_progress", "provider_oauth_refresh_in_progress"},
      {std::nullopt, std::nullopt, &access_only, L::kPending, "non_expiring", "refresh_in_progress",
       "provider_oauth_not_ready"},
      {std::nullopt, std::nullopt, &access_only, L::kDisconnected, "non_expiring",
       "credential_missing", "provider_connection_missing"},
  };
  for (const Case& c : cases) {
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.expires_at = c.expires;
    snapshot.refresh_expires_at = c.refresh_expires;
    const bj::object doc = token_lifecycle_document(&snapshot, c.secret, c.lifecycle);
    EXPECT_EQ(doc.at("state"), c.state.c_str()) << c.state;
    EXPECT_EQ(doc.at("nuvraLifecycleState"), c.nuvra_state.c_str()) << c.state;
    EXPECT_EQ(doc.at("reasonCode"), c.reason.c_str()) << c.state;
    EXPECT_EQ(doc.at("rawTokenIncluded"), false);
    // No token value ever enters the document.
    EXPECT_EQ(json::write(doc).find("\"a\""), std::string::npos);
  }
  auth::ConnectionAuthSnapshot failed;
  // The capitals check that the search for "exhaust" ignores case. The access token is present
  // throughout, so only the error text separates this case from the next.
  failed.last_error = "Refresh EXHAUSTED after 10 attempts";
  EXPECT_EQ(token_lifecycle_document(&failed, &access_only, L::kError).at("nuvraLifecycleState"),
            "refresh_exhausted");
  failed.last_error = "boom";
  EXPECT_EQ(token_lifecycle_document(&failed, &access_only, L::kError).at("nuvraLifecycleState"),
            "refresh_failed");
  // All inputs are absent at once, which checks that neither null pointer is dereferenced and that
  // the document is still produced.
  const bj::object none = token_lifecycle_document(nullptr, nullptr, std::nullopt);
  EXPECT_EQ(none.at("state"), "missing_auth_snapshot");
  EXPECT_EQ(none.at("hasAccessToken"), false);
}

TEST(ProviderPoolUsage, EntryFiguresAndKeyOrder) {
  ConnectionActionRequest r;
  r.request_id = "req";
  r.provider_id = "coda";
  r.action = "doc.list";
  r.connection_instance_id = "app:coda";
  r.display_name = "Coda";
  struct Case {
    std::uint32_t attempts;
    std::uint8_t pages;
    std::int64_t attempt_count, retry_count, page_count;
  };
  // The first row checks the lower limits: zero attempts and pages are reported as one each, with
  // no retries. The second separates attempts from retries, 3 and 2, and the third shows that a
  // page count above one passes through as 4.
  for (const Case& c : {Case{0, 0, 1, 0, 1}, Case{3, 1, 3, 2, 1}, Case{1, 4, 1, 0, 4}}) {
    UsageFigures f;
    f.attempts = c.attempts;
    f.pages = c.pages;
    // A key of spaces counts as absent, which forces the generated key checked below. That key
    // ends in the adjusted count, so the row with zero attempts expects ":1".
    f.idempotency_key = "   ";
    const bj::object entry = build_provider_pool_usage_entry(r, "coda.doc.list", f);
    // to_number converts between integer kinds, so the signed expectations work although the entry
    // is filled from unsigned values.
    EXPECT_EQ(entry.at("attemptCount").to_number<std::int64_t>(), c.attempt_count);
    EXPECT_EQ(entry.at("retryCount").to_number<std::int64_t>(), c.retry_count);
    EXPECT_EQ(entry.at("pageCount").to_number<std::int64_t>(), c.page_count);
    EXPECT_EQ(
        entry.at("idempotencyKey"),
        ("connector:local:req:coda:coda.doc.list:" + std::to_string(c.attempt_count)).c_str());
    const std::string text = json::write(entry);
    EXPECT_LT(text.find("\"actionId\""), text.find("\"attemptCount\""));
    // The entry receives "source" before "scopeKind", so this holds only if json::write orders
    // members by name and not by insertion. The check on "actionId" above would pass either way.
    EXPECT_LT(text.find("\"scopeKind\""), text.find("\"source\""));
  }
}

TEST(ProviderPoolFixture, QueryChoiceAndShape) {
  ConnectionActionRequest r;
  r.provider_id = "coda";
  r.action = "doc.list";
  r.display_name = "Coda";
  struct Case {
    std::string input;
    std::string query;
  };
  // The rows cover a trimmed string under a later name, a non-string "query" that blocks the valid
  // "resourceId" after it, and an input that is not an object at all.
  const Case cases[] = {{R"({"resourceId":" abc "})", "abc"},
                        {R"({"query":5,"resourceId":"abc"})", "read-only request"},
                        {"[]", "read-only request"}};
  for (const Case& c : cases) {
    // The builder takes the request by value and moves from its own copy, so r stays intact for
    // the next round.
    ProviderPoolActionResult result =
        build_provider_pool_fixture_outcome(r, items_json(c.input), "coda.doc.list");
    EXPECT_EQ(
        result.summary,
        "Coda read-only capability returned a bounded fixture observation for " + c.query + ".");
    EXPECT_EQ(result.output.at("items").at(0).at("title"), c.query.c_str());
    EXPECT_EQ(result.metadata.at("executorMode"), "deterministic_readiness_fixture");
    EXPECT_EQ(result.metadata.at("providerExecutionMetrics").at("tokenLifecycleState"), "fixture");
    EXPECT_EQ(result.output.at("rawConnectorPayloadIncluded"), false);
  }
}

TEST(ProviderPoolTables, LettersCAndR) {
  EXPECT_TRUE(provider_pool_supports("coda", "doc.list"));
  EXPECT_FALSE(provider_pool_supports("coda", "doc.read"));
  // Provider ids are compared with regard to case: "coda" is supported for the same action, "Coda"
  // is not.
  EXPECT_FALSE(provider_pool_supports("Coda", "doc.list"));
  EXPECT_TRUE(provider_pool_supports("render", "service.list"));
  EXPECT_FALSE(provider_pool_supports("onepassword", "vault.list"));
  ConnectionActionRequest r;
  r.provider_id = "clickup";
  r.action = "list.read";
  auto spec = provider_pool_request_spec(r);
  ASSERT_TRUE(spec);
  // With no list pointer, extract_provider_items would go straight to its search of the body for
  // this action.
  EXPECT_FALSE(spec->list_pointer);
  // The spec carries the template with its {listId} placeholder unfilled, so building it needs no
  // input values.
  EXPECT_EQ(spec->path_template, "/api/v2/list/{listId}");
  r.action = "list.list";
  // The provider is known but this action is not, and the answer is an empty optional, so callers
  // must test it before reading the spec.
  EXPECT_FALSE(provider_pool_request_spec(r));
  r.provider_id = "confluence";
  r.action = "document.read";
  EXPECT_TRUE(provider_pool_request_spec(r)->requires_connection_base_url);
  // The action id is the provider id and the action joined by a dot, the same form as the
  // "coda.doc.list" passed to the builders above.
  EXPECT_EQ(provider_pool_action_id(r), "confluence.document.read");
}

}  // namespace
}  // namespace nuvra::domain::connectors::provider_pool
