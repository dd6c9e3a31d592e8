// The Google Workspace adapter's discovery (configured items, then one Drive listing when
// asked) and its capability requirements.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/connectors/catalog/google_adapter.h"
#include "domain/connectors/catalog/google_resources.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Checks how the Google adapter combines configured items with a Drive listing, then the rules
// that map kinds and actions to capabilities and scopes, and the Drive query and file parsing. The
// fixture hands the adapter a callback that counts its calls and returns either the prepared
// handles or the prepared error, so a test sees both the result and whether Drive was asked at
// all. Config, listed and listing_error must be set before discover(), which builds its context at
// that moment. The later tests call the requirement and query functions directly and share no
// state.
struct DiscoveryFixture {
  bj::value config = bj::object();
  bj::value mcp = bj::object();
  auth::ConnectionAuthRegistry registry;
  std::unique_ptr<ConnectorAdapter> adapter = make_google_adapter();
  // Tells "Drive was not asked" apart from "Drive returned nothing", which give the same
  // resources.
  int listings = 0;
  // When set, it takes precedence over listed.
  std::optional<std::string> listing_error;
  std::vector<records::ResourceHandle> listed;

  // Two layers come back: the optional is empty when the adapter does not take the target, and the
  // Result inside it carries either the discovery or an error. Tests therefore check got before
  // *got.
  std::optional<Result<ResourceDiscoveryResult>> discover(
      ResourceDiscoveryRequest request, std::string instance_id = "app:google-drive",
      std::string connector = "google") {
    ProjectionContext context{config, mcp, registry};
    context.discover_drive_files =
        [this](const ResourceDiscoveryRequest&) -> Result<std::vector<records::ResourceHandle>> {
      ++listings;
      // The text is passed as an argument, not as the format, so braces in an error message are
      // not read as placeholders.
      if (listing_error) return fail("{}", *listing_error);
      // Returns a copy, so the prepared handles remain for another call.
      return listed;
    };
    records::ConnectionInstance target;
    target.id = std::move(instance_id);
    target.connector_id = std::move(connector);
    return adapter->discover_resources(context, request, target);
  }
};

// The flag separates an explicit list, even an empty one, from a request that names no domains;
// the two lead to different results.
ResourceDiscoveryRequest with_domains(std::vector<std::string> domains) {
  ResourceDiscoveryRequest r;
  r.domains = std::move(domains);
  r.domains_present = true;
  return r;
}

std::string status_of(const ResourceDiscoveryResult& r) {
  return std::string(r.detail_json.at("status").as_string());
}
std::string message_of(const ResourceDiscoveryResult& r) {
  return std::string(r.detail_json.at("message").as_string());
}

// The documents stand out of order and in both forms, object and bare text, so sorting and parsing
// are exercised along with the count of three.
constexpr std::string_view kTwoDocs = R"({"appConnections":{"google":{
  "documents":[{"id":"DocB","name":"Beta"},"DocA"],
  "calendars":["team@example.com"]}}})";

// Two decisions are tested apart: whether the request concerns Google at all ("skipped" if not),
// and whether it is worth a remote listing.
TEST(GoogleDiscovery, DomainsDecideWhetherDriveIsAsked) {
  struct Case {
    std::vector<std::string> domains;
    bool present;
    std::optional<std::string> query;
    std::string status;
    int listings;
  };
  // "Calendar " is trimmed and lowercased, but calendars alone do not cause a Drive listing;
  // "docs" does while "doc" does not. A query causes one even for calendars, and a blank query
  // counts as none. An empty explicit list is skipped, whereas an absent list still returns the
  // configured items.
  const Case cases[] = {
      {{"Calendar "}, true, std::nullopt, "success", 0},
      {{"doc"}, true, std::nullopt, "success", 0},
      {{"docs"}, true, std::nullopt, "success", 1},
      {{"SHEETS"}, true, std::nullopt, "success", 1},
      {{}, true, std::nullopt, "skipped", 0},
      {{"mailbox"}, true, std::nullopt, "skipped", 0},
      {{}, false, std::nullopt, "success", 0},
      {{"calendar"}, true, "budget", "success", 1},
      {{}, false, "  ", "success", 0},
  };
  for (const Case& c : cases) {
    DiscoveryFixture f;
    f.config = bj::parse(kTwoDocs);
    ResourceDiscoveryRequest request;
    request.domains = c.domains;
    request.domains_present = c.present;
    request.query = c.query;
    auto got = f.discover(request);
    ASSERT_TRUE(got && *got) << c.status;
    EXPECT_EQ(status_of(**got), c.status) << (c.domains.empty() ? "" : c.domains[0]);
    EXPECT_EQ(f.listings, c.listings) << (c.domains.empty() ? "" : c.domains[0]);
    if (c.status == "skipped") {
      EXPECT_EQ(message_of(**got), "No Google resource domains requested.");
      EXPECT_TRUE((*got)->resources.empty());
    } else {
      // The configured list is not filtered by domain: two documents and one calendar.
      EXPECT_EQ((*got)->resources.size(), 3u);
      EXPECT_EQ(message_of(**got), "Discovered 3 Google resource(s).");
      // The reported flag must agree with what the callback counted.
      EXPECT_EQ((*got)->detail_json.at("details").at("remoteDiscoveryAttempted").as_bool(),
                c.listings == 1);
    }
  }
}

// Configured items go in before listed ones, and the first of each source reference stays, so a
// listing cannot rename what the user configured.
TEST(GoogleDiscovery, ConfiguredItemsComeOrderedBySourceRefWithDiscoveredOnesMerged) {
  DiscoveryFixture f;
  f.config = bj::parse(kTwoDocs);
  GoogleResourceRef listed_ref;
  listed_ref.id = "DocA";  // already configured: the configured one stays
  listed_ref.name = "From Drive";
  listed_ref.source = "drive-list";
  f.listed.push_back(
      google_resource_handle("app:google-drive", listed_ref, kGoogleDocumentKind, "discovered"));
  // Reuses the reference with a new id; its name stays "From Drive".
  listed_ref.id = "Sheet 1";
  f.listed.push_back(
      google_resource_handle("app:google-drive", listed_ref, kGoogleSpreadsheetKind, "discovered"));
  auto got = f.discover(with_domains({"drive"}));
  ASSERT_TRUE(got && *got);
  std::vector<std::string> refs;
  for (const auto& r : (*got)->resources) refs.push_back(r.source_ref.value_or(""));
  // The order is by source reference text, so "google/calendar/" precedes "google/document/" and
  // "google/sheets/", wherever the item came from.
  EXPECT_EQ(refs,
            (std::vector<std::string>{"google/calendar/team@example.com", "google/document/DocA",
                                      "google/document/DocB", "google/sheets/Sheet 1"}));
  // "DocA" and not "From Drive" shows that the configured handle survived the merge.
  EXPECT_EQ((*got)->resources[1].display_name, "DocA");
  // The handle id holds the slug "sheet-1", while the source reference above keeps "Sheet 1" as it
  // was.
  EXPECT_EQ((*got)->resources[3].id, "app:google-drive:spreadsheet:sheet-1");
  // The status is "configured" for listed items too; "entryMode" is what tells the two origins
  // apart.
  EXPECT_EQ((*got)->resources[3].status, "configured");
  EXPECT_EQ((*got)->resources[3].metadata_json.at("entryMode").as_string(), "discovered");
  EXPECT_EQ((*got)->resources[0].metadata_json.at("entryMode").as_string(), "configured");
}

// A failed listing must not hide items already known from the configuration, so the error is
// reported beside them; with no such items there is nothing to show and the error itself is
// returned.
TEST(GoogleDiscovery, FailedListingIsPartialWithConfiguredItemsElseTheError) {
  DiscoveryFixture f;
  f.config = bj::parse(R"({"appConnections":{"google":{"documents":["D1","D1"]}}})");
  // Text outside ASCII checks that the message is passed on unchanged.
  f.listing_error = "Google API 返回错误: HTTP 500";
  auto got = f.discover(with_domains({"files"}));
  ASSERT_TRUE(got && *got);
  // The duplicate reference counts once in the configuration's own list.
  EXPECT_EQ(status_of(**got), "partial");
  EXPECT_EQ(message_of(**got),
            "Loaded 1 configured Google resource(s); remote discovery failed: Google API 返回错误: "
            "HTTP 500");
  EXPECT_EQ((*got)->detail_json.at("details").at("remoteError").as_string(),
            "Google API 返回错误: HTTP 500");
  EXPECT_EQ((*got)->resources.size(), 1u);

  // No configuration here, so the same kind of failure ends as an error instead of "partial".
  DiscoveryFixture empty;
  empty.listing_error = "no token";
  auto failed = empty.discover(with_domains({"files"}));
  // The adapter did take the target; it is the inner Result that fails.
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().text(), "no token");
}

TEST(GoogleDiscovery, DisabledEmptyAndOtherTargets) {
  DiscoveryFixture f;
  f.config = bj::parse(R"({"appConnections":{"google":{"enabled":false,"documents":["D"]}}})");
  // "docs" would normally ask Drive, so the count of 0 below shows that a disabled section stops
  // the listing.
  auto disabled = f.discover(with_domains({"docs"}));
  ASSERT_TRUE(disabled && *disabled);
  EXPECT_EQ(status_of(**disabled), "disabled");
  EXPECT_EQ(message_of(**disabled), "Google Drive adapter is disabled.");
  EXPECT_EQ(f.listings, 0);
  // The domain test comes before the section's.
  EXPECT_EQ(status_of(**f.discover(with_domains({"mailbox"}))), "skipped");

  DiscoveryFixture none;
  // A default request names no domains and no query, so "empty" is reached without asking Drive.
  auto empty = none.discover({});
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(status_of(**empty), "empty");
  EXPECT_EQ(message_of(**empty),
            "No Google resources found. Connect OAuth and discover Drive files, or configure "
            "appConnections.google.documents/spreadsheets/files.");
  // Only the connector id is decisive: "gmail" is refused, while an unfamiliar instance id under
  // "google" is taken.
  EXPECT_FALSE(none.discover({}, "app:gmail", "gmail"));
  EXPECT_TRUE(none.discover({}, "custom", "google"));
}

// Kind and action must both match a row, apart from the Analytics, Ads and YouTube rows, which
// ignore the kind.
TEST(GoogleCapabilityRequirements, KindAndActionPickRows) {
  struct Case {
    std::optional<std::string> kind;
    std::optional<std::string> action;
    std::vector<std::string> capabilities;
  };
  // "google.document" also brings the Drive file row. "Document" is not treated as another
  // spelling of it, so it matches just the three rows that ignore the kind; for the same reason
  // "calendar" with the YouTube action gives one row, and with "table.read" none.
  const Case cases[] = {
      {"google.document",
       std::nullopt,
       {"document.read", "document.write", "drive.file.read", "analytics.report.read",
        "ads.campaign.report", "youtube.video.search"}},
      {"Document",
       std::nullopt,
       {"analytics.report.read", "ads.campaign.report", "youtube.video.search"}},
      {std::nullopt, "table.write", {"table.write"}},
      {"calendar", "youtube.video.search", {"youtube.video.search"}},
      {"calendar", "table.read", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& m : google_capability_requirements({c.kind, c.action})) {
      got.push_back(m.capability_id);
    }
    EXPECT_EQ(got, c.capabilities) << c.kind.value_or("-") << " " << c.action.value_or("-");
  }
  // An empty filter returns the whole table, and the indexes below rely on its fixed order: a row
  // inserted in the middle shifts them.
  const auto all = google_capability_requirements({});
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[2].resource_kind, "drive.file");
  EXPECT_EQ(all[2].provider_oauth_scopes,
            (std::vector<std::string>{"https://www.googleapis.com/auth/drive.readonly"}));
  EXPECT_EQ(all[4].provider_oauth_scopes,
            (std::vector<std::string>{"https://www.googleapis.com/auth/spreadsheets"}));
  EXPECT_TRUE(all[4].write_operation && all[4].approval_required);
  EXPECT_EQ(all[4].risk_level, "high");
  EXPECT_EQ(all[0].grant_scope_kinds, (std::vector<std::string>{"role", "project", "org"}));
  EXPECT_EQ(all[9].identity_required, "user-oauth");
}

// Kind and action are trimmed, and blank text counts as not given. Without an action the answer is
// "message.search", not a list of all three.
TEST(GmailCapabilityRequirements, OneRecordForTheMailbox) {
  struct Case {
    std::optional<std::string> kind, action;
    std::string capability;  // empty: no record
    std::string scope;
  } cases[] = {
      {std::nullopt, std::nullopt, "message.search", "gmail.readonly"},
      {" mailbox ", " ", "message.search", "gmail.readonly"},
      {"", "message.read", "message.read", "gmail.readonly"},
      {std::nullopt, " message.send ", "message.send", "gmail.send"},
      {"document", std::nullopt, "", ""},
      {std::nullopt, "message.delete", "", ""},
  };
  for (const Case& c : cases) {
    const auto got = gmail_capability_requirements({c.kind, c.action});
    if (c.capability.empty()) {
      EXPECT_TRUE(got.empty()) << c.kind.value_or("-") << c.action.value_or("-");
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].capability_id, c.capability);
    EXPECT_EQ(got[0].provider_oauth_scopes,
              std::vector<std::string>{"https://www.googleapis.com/auth/" + c.scope});
    // Sending is the one write, and its risk level rises with it.
    EXPECT_EQ(got[0].write_operation, c.capability == "message.send");
    EXPECT_EQ(got[0].risk_level, c.capability == "message.send" ? "high" : "medium");
    EXPECT_EQ(got[0].grant_scope_kinds, (std::vector<std::string>{"role", "project"}));
  }
}

// A MIME filter is added only when the kinds come down to documents alone or spreadsheets alone;
// "doc" with "sheet", or "file" with "doc", must leave the query open or wanted files would be
// missed.
TEST(GoogleDriveQuery, KindsAndSearchMakeTheFilter) {
  const std::vector<std::string> docs{" Docs"}, sheets{"sheet"}, mixed{"doc", "sheet"},
      files{"file", "doc"};
  EXPECT_EQ(build_drive_search_query(nullptr, std::nullopt), "trashed = false");
  EXPECT_EQ(build_drive_search_query(&docs, std::nullopt),
            "trashed = false and mimeType = 'application/vnd.google-apps.document'");
  EXPECT_EQ(build_drive_search_query(&sheets, "  "),
            "trashed = false and mimeType = 'application/vnd.google-apps.spreadsheet'");
  EXPECT_EQ(build_drive_search_query(&mixed, std::nullopt), "trashed = false");
  // The search is trimmed first, then the quote and the backslash each get a backslash in front,
  // since the text sits inside a quoted literal of the query.
  EXPECT_EQ(build_drive_search_query(&files, R"( Bob's \ plan )"),
            R"(trashed = false and name contains 'Bob\'s \\ plan')");
}

// An item without a usable text id is dropped rather than turned into a reference: a bare string,
// a numeric id and a blank id all give nothing.
TEST(GoogleDriveQuery, ListedFilesBecomeReferences) {
  EXPECT_FALSE(drive_file_to_ref(bj::parse(R"("abc")"), "drive-list"));
  EXPECT_FALSE(drive_file_to_ref(bj::parse(R"({"id":7})"), "drive-list"));
  EXPECT_FALSE(drive_file_to_ref(bj::parse(R"({"id":"  "})"), "drive-list"));
  auto bare = drive_file_to_ref(bj::parse(R"({"id":"F1","name":" "})"), "drive-list");
  ASSERT_TRUE(bare);
  // A blank name falls back to the id, so a reference has something to display.
  EXPECT_EQ(bare->name, "F1");
  // No default by kind is filled in here, unlike for configured references.
  EXPECT_FALSE(bare->mime_type);
  auto full = drive_file_to_ref(
      bj::parse(
          R"({"id":"F2","name":" Plan ","mimeType":"application/pdf","webViewLink":"https://x"})"),
      "drive-list");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "Plan");
  EXPECT_EQ(full->mime_type, "application/pdf");
  EXPECT_EQ(full->web_url, "https://x");
  EXPECT_EQ(full->source, "drive-list");
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
