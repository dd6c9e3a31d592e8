// The Google Workspace catalog entry and connection test: derived from the configuration's
// Google section and the registry's "app:google-drive" entry on every call.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/catalog/google_adapter.h"
#include "domain/connectors/catalog/google_resources.h"
#include "domain/connectors/managed_oauth/google_native_app.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;
using L = auth::ConnectionLifecycleState;

// Runs the Google and Gmail adapters' catalog and connection test over configuration and sign-in
// state held in memory. A test first fills a fixture's config and registry, then calls catalog()
// or test(); both build a new context from those fields, so a change made after the call does not
// reach its result. The Gmail test swaps the adapter but keeps the same fixture, because both
// entries read the one "app:google-drive" registration. Other tests call the status, reference and
// metadata functions directly, without an adapter between them and the input.
bj::value parse_json(std::string_view text) { return bj::parse(text); }

// Starts with an empty configuration and an empty registry, which is the "no section, no sign-in"
// case; tests add just what they need. The adapter is held through the base interface so that a
// test can replace it.
struct GoogleFixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  std::unique_ptr<ConnectorAdapter> adapter = make_google_adapter();

  // Writes the registry entry the adapters look up. The defaults describe a connected account with
  // a secret and an expiry far in the future; passing std::nullopt as the expiry records none.
  void sign_in(L lifecycle = L::kConnected, bool with_secret = true,
               std::optional<std::string> expires = "2200-01-01T00:00:00+00:00",
               std::map<std::string, std::string> config_members = {}) {
    auth::ConnectionAuthState s;
    s.instance_id = "app:google-drive";
    s.connector_id = "google";
    s.auth_kind = "oauth";
    s.lifecycle_state = lifecycle;
    s.generation = 3;
    auth::ConnectionAuthSnapshot snap;
    // The lifecycle state is set independently of the secret, so a test can build a "refreshing"
    // or "connected" entry that has no secret behind it.
    if (with_secret) snap.secret_ref = auth::ConnectionSecretRef{"ref-g", "t"};
    snap.expires_at = std::move(expires);
    snap.connection_config = std::move(config_members);
    s.auth = snap;
    // Assignment through the instance id replaces the whole entry, so a second sign_in in one test
    // leaves nothing of the first, its config members included.
    registry.connections[s.instance_id] = s;
  }
  // The program asks the OAuth client resolver; a client id in the section stands for it here.
  ProjectionContext context() const {
    // The callback looks at the configuration it is given. The null and is_object checks must come
    // first, since the section may be absent and as_object() throws on another type.
    return ProjectionContext{config, mcp, registry, {}, [](const bj::value& c) {
                               const bj::value* section = google_app_connection_section(c);
                               // Presence of "clientId" is enough here; its value is not looked
                               // at.
                               return section && section->is_object() &&
                                      section->as_object().contains("clientId");
                             }};
  }
  ConnectorCatalogContribution catalog() const { return adapter->catalog(context()); }
  // An empty optional means the adapter does not answer for this target, which differs from a
  // result with success false.
  std::optional<records::ConnectionTestResult> test(std::string id, std::string connector) const {
    ConnectionInstance target;
    target.id = std::move(id);
    target.connector_id = std::move(connector);
    return adapter->check_configuration(context(), target);
  }
};

// at() and as_string() throw on a missing key or another type, so a wrong shape fails the test
// instead of comparing as empty text.
std::string text_of(const bj::value& object, std::string_view key) {
  return std::string(object.as_object().at(key).as_string());
}

// The definition and the instance are listed even with nothing set up, so the user has an entry to
// connect from; it is the resource list that stays empty.
TEST(GoogleCatalog, WithoutSectionOrSignInNothingIsReady) {
  GoogleFixture f;
  const auto c = f.catalog();
  ASSERT_EQ(c.definitions.size(), 1u);
  EXPECT_EQ(c.definitions[0].display_name, "Google Workspace");
  EXPECT_EQ(c.definitions[0].status, "not-configured");
  EXPECT_EQ(c.definitions[0].capabilities.size(), 10u);
  ASSERT_EQ(c.instances.size(), 1u);
  const ConnectionInstance& entry = c.instances[0];
  EXPECT_EQ(entry.id, "app:google-drive");
  EXPECT_EQ(entry.status, "not-configured");
  EXPECT_EQ(entry.config_summary, "Connect your Google account to choose access");
  EXPECT_EQ(entry.resource_count, 0u);
  EXPECT_EQ(entry.capability_ids.front(), "document.read");
  EXPECT_EQ(text_of(entry.metadata_json, "source"), "appConnections.google");
  EXPECT_TRUE(c.resources.empty());
  const auto tested = f.test("app:google-drive", "google");
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(tested);
  EXPECT_FALSE(tested->success);
  EXPECT_EQ(tested->message,
            "Google account is not connected. Use Nuvra authorization when available, or your "
            "own application in Advanced.");
  // The time changes from run to run, so just its UTC offset is compared.
  EXPECT_TRUE(tested->checked_at.ends_with("+00:00"));
  EXPECT_EQ(tested->detail_json.at("configured"), false);
}

// Covers a list and a named map at once. The document URL yields the segment after "d", "Doc B";
// in "files" the value "file-1" is the id and the member name "Budget" becomes the display name.
TEST(GoogleCatalog, ASignedInAccountWithConfiguredItemsIsReady) {
  GoogleFixture f;
  f.config = parse_json(R"({"appConnections":{"google":{
      "clientId":"client-1.apps.googleusercontent.com",
      "documents":["https://docs.google.com/document/d/Doc B/edit", {"id":"DocA","name":"Plan"}],
      "files":{"Budget":"file-1"}}}})");
  f.sign_in();
  const auto c = f.catalog();
  EXPECT_EQ(c.definitions[0].status, "configured");
  // Two documents and one Drive file make 3.
  EXPECT_EQ(c.definitions[0].stats.configured_resources, 3u);
  const ConnectionInstance& entry = c.instances[0];
  EXPECT_EQ(entry.status, "configured");
  EXPECT_EQ(entry.config_summary, "2 Google Docs, 0 Google Sheets, 0 Calendars, 1 Drive files");
  // Compared with the descriptor function rather than a literal, so the test checks that the entry
  // passes the offer on unchanged.
  EXPECT_EQ(entry.metadata_json.at("managedOAuth"),
            managed_oauth::google_managed_oauth_descriptor().at("managedOAuth"));
  EXPECT_EQ(entry.metadata_json.at("driveFileCount"), 1);
  // Ids compare byte by byte: "Doc B" and "DocA" first differ at the space (0x20) and the "A"
  // (0x41), which puts "Doc B" first.
  ASSERT_EQ(c.resources.size(), 3u);
  // Documents first, each list ordered by id; the id slugged, the source reference not.
  EXPECT_EQ(c.resources[0].id, "app:google-drive:document:doc-b");
  EXPECT_EQ(c.resources[0].source_ref, "google/document/Doc B");
  EXPECT_EQ(c.resources[1].id, "app:google-drive:document:doca");
  EXPECT_EQ(c.resources[1].display_name, "Plan");
  EXPECT_EQ(c.resources[2].id, "app:google-drive:drive-file:file-1");
  EXPECT_EQ(c.resources[2].display_name, "Budget");
  EXPECT_EQ(c.resources[2].capability_ids, std::vector<std::string>{"drive.file.read"});
  // Documents have a write action, so their permissions ask for approval; a plain Drive file can
  // only be read and stays at medium risk.
  EXPECT_EQ(c.resources[0].metadata_json.at("permissions").at("approvalRequired"), true);
  EXPECT_EQ(c.resources[2].metadata_json.at("permissions").at("riskLevel"), "medium");
  const auto tested = f.test("app:google-drive", "google");
  ASSERT_TRUE(tested);
  EXPECT_TRUE(tested->success);
  EXPECT_EQ(tested->message,
            "Google Workspace adapter ready: 2 Docs, 0 Sheets, 0 Calendars, 1 Drive files, OAuth "
            "connected.");
}

// The account is signed in on purpose: "enabled": false must win over a working connection. The
// sheet still shows in the configured count (1) but not in the enabled count (0) or the resource
// list.
TEST(GoogleCatalog, ADisabledSectionStillCountsButOffersNothing) {
  GoogleFixture f;
  f.config = parse_json(
      R"({"appConnections":{"google":{"enabled":false,"clientId":"c","sheets":["S1"]}}})");
  f.sign_in();
  const auto c = f.catalog();
  EXPECT_EQ(c.definitions[0].status, "disabled");
  EXPECT_EQ(c.definitions[0].stats.configured_resources, 1u);
  EXPECT_EQ(c.definitions[0].stats.enabled_resources, 0u);
  EXPECT_EQ(c.instances[0].status, "disabled");
  EXPECT_EQ(c.instances[0].resource_count, 1u);
  EXPECT_TRUE(c.resources.empty());
  EXPECT_EQ(f.test("app:google-drive", "google")->message, "Google Workspace adapter is disabled.");
  // Asking for definitions alone still gives the entry while the section is disabled.
  EXPECT_EQ(f.adapter->definitions(f.context()).size(), 1u);
}

// The shown state is derived, not copied: an expiry in the past, or one that cannot be read as a
// time, turns "connected" into "token_expired", and a missing secret turns even "refreshing" into
// "disconnected".
TEST(GoogleCatalog, TheStatusFollowsTheTokenAndTheSecret) {
  struct Case {
    const char* name;
    L lifecycle;
    bool secret;
    std::optional<std::string> expires;
    const char* shown;
    const char* outcome;
  };
  const Case cases[] = {
      {"connected", L::kConnected, true, "2200-01-01T00:00:00+00:00", "connected", "connected"},
      {"ran out", L::kConnected, true, "2020-01-01T00:00:00+00:00", "token_expired",
       "token_expired"},
      {"unreadable expiry", L::kConnected, true, "soon", "token_expired", "token_expired"},
      {"refreshing without a secret", L::kRefreshing, false, std::nullopt, "disconnected",
       "needs_login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row keeps one row's registration out of the next.
    GoogleFixture f;
    f.config = parse_json(R"({"appConnections":{"google":{"clientId":"c"}}})");
    f.sign_in(c.lifecycle, c.secret, c.expires);
    const bj::object status = google_connection_auth_status(f.registry);
    EXPECT_EQ(status.at("lifecycleState"), c.shown);
    EXPECT_EQ(status.at("outcome"), c.outcome);
    const auto tested = f.test("app:google-drive", "google");
    // The string_view makes this a comparison of text; two const char pointers would compare
    // addresses. The connected row has a different message and is left out.
    if (std::string_view(c.shown) != "connected") {
      EXPECT_EQ(tested->message, fmt::format("Google account authorization is {}; connect or "
                                             "refresh Google Workspace.",
                                             c.shown));
    }
  }
}

// Neither value is interpreted loosely: "BYO_OAUTH" in capitals is shown as null, and the text
// "false" does not disable the section, while the boolean does.
TEST(GoogleCatalog, AuthModeAndEnabledFlagAreReadExactly) {
  GoogleFixture f;
  f.sign_in(L::kConnected, true, std::nullopt, {{"authMode", "managed_oauth"}});
  EXPECT_EQ(google_connection_auth_status(f.registry).at("authMode"), "managed_oauth");
  // Replaces the entry written above, so the earlier "managed_oauth" cannot leak into this check.
  f.sign_in(L::kConnected, true, std::nullopt, {{"authMode", "BYO_OAUTH"}});
  EXPECT_TRUE(google_connection_auth_status(f.registry).at("authMode").is_null());
  const bj::value text_false = parse_json(R"({"enabled":"false"})");
  const bj::value bool_false = parse_json(R"({"enabled":false})");
  EXPECT_TRUE(google_connection_enabled(&text_false));
  EXPECT_FALSE(google_connection_enabled(&bool_false));
  EXPECT_TRUE(google_connection_enabled(nullptr));
}

// The connector id decides, not the instance id: "app:other" under "google" is answered, and the
// result carries the id that was asked for.
TEST(GoogleCatalog, OnlyGoogleTargetsAreTested) {
  GoogleFixture f;
  EXPECT_FALSE(f.test("app:gmail", "gmail"));
  const auto other = f.test("app:other", "google");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->detail_json.at("instanceId"), "app:other");
}

// Checks the three accepted shapes of a list (array, named map, single text) and the merging of
// the alternative key names for one kind.
TEST(GoogleRefs, ConfiguredReferencesAreParsedAndDeduplicated) {
  const bj::value section = parse_json(R"({
      "documents":[" D2 ", {"documentId":"D1","title":"Notes","url":"https://x"}, "manual"],
      "docs":{"Named":"D2", "Other":{"name":"  "}},
      "documentRefs":"https://docs.google.com/document/d/D3/edit#h",
      "sheets":[{"spreadsheetId":"S1","range":"Tab!A1:B2"}],
      "calendars":[42, "team@group.calendar.google.com"]})");
  // The keys yield D2, D1, then from "docs" D2 again and "Other", then D3 from the URL; "manual"
  // names nothing. Dropping the second D2 and sorting leaves D1, D2, D3, Other. "Other" holds no
  // id of its own, so its member name serves as the id, and its blank name falls back to that id.
  const auto docs = google_config_refs(&section, kGoogleDocumentKind);
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].id, "D1");
  EXPECT_EQ(docs[0].name, "Notes");
  EXPECT_EQ(docs[0].web_url, "https://x");
  EXPECT_EQ(docs[1].id, "D2");
  EXPECT_EQ(docs[1].name, "D2");  // the first of each id stays
  EXPECT_EQ(docs[2].id, "D3");
  EXPECT_EQ(docs[3].id, "Other");
  // No entry gave a MIME type, so the kind's default is filled in.
  EXPECT_EQ(docs[3].mime_type, "application/vnd.google-apps.document");
  const auto sheets = google_config_refs(&section, kGoogleSpreadsheetKind);
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].default_range, "Tab!A1:B2");
  // The spreadsheet id appears under its own key as well as "fileId", and the range only because
  // the entry had one.
  const bj::value meta = google_resource_metadata(sheets[0], kGoogleSpreadsheetKind, "configured");
  EXPECT_EQ(meta.at("spreadsheetId"), "S1");
  EXPECT_EQ(meta.at("defaultRange"), "Tab!A1:B2");
  EXPECT_EQ(
      json::write(meta.at("permissions").at("requiredOAuthScopes")),
      R"(["https://www.googleapis.com/auth/spreadsheets.readonly","https://www.googleapis.com/auth/spreadsheets","https://www.googleapis.com/auth/drive.readonly"])");
  // The number 42 is neither text nor object and is dropped, leaving the one address.
  EXPECT_EQ(google_config_refs(&section, kGoogleCalendarKind).size(), 1u);
  EXPECT_TRUE(google_config_refs(nullptr, kDriveFileKind).empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog

namespace nuvra::domain::connectors::catalog {
namespace {

// Gmail's entry must follow the Google section and sign-in while keeping its own ids, capabilities
// and texts.
TEST(GmailCatalog, ShowsTheGoogleConnectionUnderItsOwnConnector) {
  struct Case {
    const char* name;
    const char* config;
    bool signed_in;
    const char* status;
    std::uint32_t resource_count;
    bool mailbox;
    bool test_success;
  };
  // The mailbox is listed whenever the section is not disabled, but counts as a resource only once
  // signed in: the first two rows have a mailbox and a count of 0.
  const Case cases[] = {
      {"nothing configured", "{}", false, "not-configured", 0, true, false},
      {"client only", R"({"appConnections":{"google":{"clientId":"c"}}})", false, "not-configured",
       0, true, false},
      {"signed in", R"({"appConnections":{"google":{"clientId":"c"}}})", true, "configured", 1,
       true, true},
      {"disabled", R"({"appConnections":{"google":{"clientId":"c","enabled":false}}})", true,
       "disabled", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GoogleFixture f;
    // Must happen before catalog() and test(), which use whichever adapter the fixture holds.
    f.adapter = make_gmail_adapter();
    f.config = parse_json(c.config);
    if (c.signed_in) f.sign_in();
    const auto catalog = f.catalog();
    ASSERT_EQ(catalog.instances.size(), 1u);
    const ConnectionInstance& entry = catalog.instances[0];
    EXPECT_EQ(entry.id, "app:gmail");
    EXPECT_EQ(entry.connector_id, "gmail");
    EXPECT_EQ(entry.display_name, "Gmail");
    EXPECT_EQ(entry.status, c.status);
    EXPECT_EQ(entry.resource_count, c.resource_count);
    EXPECT_EQ(entry.capability_ids,
              (std::vector<std::string>{"message.search", "message.read", "message.send"}));
    // Its own members and the managed sign-in offer, nothing more.
    std::vector<std::string> keys;
    for (const auto& member : entry.metadata_json.as_object()) keys.emplace_back(member.key());
    // Sorted so that the comparison does not depend on the order in which the members were added.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"adapterId", "googleInstanceId", "managedOAuth",
                                              "oauth", "projectionManaged", "source"}));
    EXPECT_EQ(entry.metadata_json.at("managedOAuth"),
              managed_oauth::google_managed_oauth_descriptor().at("managedOAuth"));
    ASSERT_EQ(catalog.resources.size(), c.mailbox ? 1u : 0u);
    if (c.mailbox) {
      EXPECT_EQ(catalog.resources[0].id, "app:gmail:mailbox:me");
      // The mailbox has no state of its own and repeats the status of the instance.
      EXPECT_EQ(catalog.resources[0].status, c.status);
      EXPECT_EQ(catalog.resources[0].metadata_json.at("privateBrief").at("scopeKind"), "role");
    }
    const auto tested = f.test("app:gmail", "gmail");
    ASSERT_TRUE(tested);
    EXPECT_EQ(tested->success, c.test_success);
    EXPECT_EQ(tested->message,
              c.test_success ? "Google account connected; Gmail capabilities require matching "
                               "scopes and explicit grants."
                             : "Google account authorization is unavailable or disabled; connect "
                               "or refresh the Google App Connection.");
  }
  // The counterpart of the Google adapter's refusal: Gmail does not answer for the shared
  // connection under the "google" connector, so a target has one adapter to answer it.
  GoogleFixture f;
  f.adapter = make_gmail_adapter();
  EXPECT_FALSE(f.test("app:google-drive", "google"));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
