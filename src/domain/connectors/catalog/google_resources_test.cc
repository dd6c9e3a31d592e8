// Google item ids from what users paste: links of Docs, Sheets and Drive, bare ids, and the
// placeholders that name nothing.
#include "domain/connectors/catalog/google_resources.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::domain::connectors::catalog {
namespace {

TEST(GoogleResourceIds, LinksIdsAndPlaceholders) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  1AbC_d-9  ", "1AbC_d-9"},
      {"1AbC?usp=sharing#x", "1AbC"},
      {"manual", std::nullopt},
      {" default ", std::nullopt},
      {"https://docs.google.com/document/d/DocB/edit", "DocB"},
      {"https://docs.google.com/spreadsheets/d/S1/edit#gid=0", "S1"},
      {"https://drive.google.com/open?id=F1%2Bx&id=F2", "F1+x"},
      {"https://drive.google.com/open?usp=x&id=F2", "F2"},
      // The first id parameter decides, even when it names nothing.
      {"https://drive.google.com/open?id=&id=F2", std::nullopt},
      {"https://drive.google.com/open?id=manual", std::nullopt},
      {"https://docs.google.com/document/d/", std::nullopt},
      {"https://example.com/document/d/X/edit", std::nullopt},
      {"HTTPS://docs.google.com/document/d/X", "HTTPS://docs.google.com/document/d/X"},
  };
  // The input text is attached to the expectation, so a failure tells which row broke, and the
  // remaining rows still run.
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(normalize_google_resource_id(text), want) << text;
  }
  // After the prefix is removed, the rest goes by the same rules as a pasted text: surrounding
  // blanks are dropped, and "google/docs/manual" leaves "manual", a placeholder that names
  // nothing.
  EXPECT_EQ(google_id_from_source_ref("google/sheets/S1"), "S1");
  EXPECT_EQ(google_id_from_source_ref(" google/calendar/primary "), "primary");
  EXPECT_EQ(google_id_from_source_ref("google/docs/manual"), std::nullopt);
}

namespace bj = boost::json;

// The order of the short names is kept, and it matters: JSON arrays compare element by element, so
// the same scopes in another order would fail the metadata check.
bj::array full_scopes(std::initializer_list<const char*> short_names) {
  bj::array out;
  for (const char* name : short_names) {
    out.emplace_back(std::string("https://www.googleapis.com/auth/") + name);
  }
  return out;
}

// One flag sets both "operation" and "approvalRequired", so in these expectations a write
// capability needs approval and a read capability does not.
bj::object capability(const char* id, bool write, std::initializer_list<const char*> scopes) {
  return bj::object{{"capabilityId", id},
                    {"operation", write ? "write" : "read"},
                    {"oauthScopes", full_scopes(scopes)},
                    {"approvalRequired", write}};
}

// A single reference is run through all four kinds, so every difference between the rows comes
// from the kind and the entry mode. Its web_url stays unset and must show up as a null "webUrl"
// rather than a missing key, while its source keeps the default "config".
TEST(GoogleResourceHandles, EachKindBuildsItsIdSourceRefAndMetadata) {
  GoogleResourceRef ref;
  // Blanks, capitals and parentheses make the slug differ from the raw id: the handle id must end
  // in "my-doc-2024", while the source reference and the metadata keep "My Doc (2024)".
  ref.id = "My Doc (2024)";
  ref.name = "Plan";
  ref.mime_type = "application/vnd.google-apps.document";
  // Set so that the rows can show which kinds carry it: the calendar's expected metadata has no
  // "defaultRange", the other three do.
  ref.default_range = "A1:B2";
  const bj::array doc_caps{
      capability("document.read", false, {"documents.readonly", "drive.readonly"}),
      capability("document.write", true, {"documents"})};
  const bj::array sheet_caps{
      capability("table.read", false, {"spreadsheets.readonly", "drive.readonly"}),
      capability("table.write", true, {"spreadsheets"})};
  const bj::array calendar_caps{capability("calendar.event.read", false, {"calendar.readonly"}),
                                capability("calendar.event.create", true, {"calendar.events"})};
  const bj::array drive_caps{capability("drive.file.read", false, {"drive.readonly"})};
  // The write flag drives three fields together: true gives risk "high", a write operation and
  // required approval; false gives "medium" and neither. The required scopes are passed separately
  // because they are not the capability lists joined end to end: for documents, "documents" comes
  // before "drive.readonly".
  const auto permissions = [](bj::array required, bj::array caps, bool write) {
    return bj::object{{"requiredOAuthScopes", std::move(required)},
                      {"capabilityScopes", std::move(caps)},
                      {"identityRequired", "user-oauth"},
                      {"riskLevel", write ? "high" : "medium"},
                      {"writeOperation", write},
                      {"approvalRequired", write}};
  };
  // entry_mode is what the call is given; the mode expected back sits inside metadata. The two
  // differ in the calendar row, which passes "discovered" and expects "configured".
  struct Case {
    std::string_view kind;
    const char* entry_mode;
    const char* id;
    const char* source_ref;
    std::vector<std::string> capabilities;
    bj::object metadata;
  };
  const Case cases[] = {
      {kGoogleDocumentKind,
       "configured",
       "g1:document:my-doc-2024",
       "google/document/My Doc (2024)",
       {"document.read", "document.write"},
       bj::object{{"projectionManaged", true},
                  {"adapterId", "google"},
                  {"entryMode", "configured"},
                  {"domain", "google.document"},
                  {"fileId", "My Doc (2024)"},
                  {"mimeType", "application/vnd.google-apps.document"},
                  {"webUrl", nullptr},
                  {"source", "config"},
                  {"defaultRange", "A1:B2"},
                  {"permissions",
                   permissions(full_scopes({"documents.readonly", "documents", "drive.readonly"}),
                               doc_caps, true)}}},
      {kGoogleSpreadsheetKind,
       "configured",
       "g1:spreadsheet:my-doc-2024",
       "google/sheets/My Doc (2024)",
       {"table.read", "table.write"},
       bj::object{{"projectionManaged", true},
                  {"adapterId", "google"},
                  {"entryMode", "configured"},
                  {"domain", "google.spreadsheet"},
                  {"fileId", "My Doc (2024)"},
                  {"spreadsheetId", "My Doc (2024)"},
                  {"mimeType", "application/vnd.google-apps.document"},
                  {"webUrl", nullptr},
                  {"source", "config"},
                  {"defaultRange", "A1:B2"},
                  {"permissions", permissions(full_scopes({"spreadsheets.readonly", "spreadsheets",
                                                           "drive.readonly"}),
                                              sheet_caps, true)}}},
      // A calendar is always "configured" and carries neither a file id nor a MIME type.
      {kGoogleCalendarKind,
       "discovered",
       "g1:calendar:my-doc-2024",
       "google/calendar/My Doc (2024)",
       {"calendar.event.read", "calendar.event.create"},
       bj::object{{"projectionManaged", true},
                  {"adapterId", "google"},
                  {"entryMode", "configured"},
                  {"domain", "google.calendar"},
                  {"calendarId", "My Doc (2024)"},
                  {"webUrl", nullptr},
                  {"source", "config"},
                  {"permissions", permissions(full_scopes({"calendar.readonly", "calendar.events"}),
                                              calendar_caps, true)}}},
      {kDriveFileKind,
       "discovered",
       "g1:drive-file:my-doc-2024",
       "google/drive/file/My Doc (2024)",
       {"drive.file.read"},
       bj::object{
           {"projectionManaged", true},
           {"adapterId", "google"},
           {"entryMode", "discovered"},
           {"domain", "drive.file"},
           {"fileId", "My Doc (2024)"},
           {"mimeType", "application/vnd.google-apps.document"},
           {"webUrl", nullptr},
           {"source", "config"},
           {"defaultRange", "A1:B2"},
           {"permissions", permissions(full_scopes({"drive.readonly"}), drive_caps, false)}}},
  };
  for (const Case& c : cases) {
    // Names the kind in every failure message of this round, since the expectations below are the
    // same for all rows.
    SCOPED_TRACE(std::string(c.kind));
    const records::ResourceHandle h = google_resource_handle("g1", ref, c.kind, c.entry_mode);
    EXPECT_EQ(h.id, c.id);
    EXPECT_EQ(h.instance_id, "g1");
    EXPECT_EQ(h.connector_id, "google");
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.display_name, "Plan");
    EXPECT_EQ(h.status, "configured");
    EXPECT_EQ(h.capability_ids, c.capabilities);
    EXPECT_EQ(h.source_ref, c.source_ref);
    // The whole object is compared, so an extra or missing key fails as well as a wrong value. The
    // order of keys does not matter, but the order inside the scope and capability arrays does.
    EXPECT_EQ(h.metadata_json, bj::value(c.metadata)) << bj::serialize(h.metadata_json);
  }
}

// In the second slug row no byte is an allowed character, so the run shrinks to one "-", which is
// trimmed from the ends and leaves nothing, hence "unknown". In " A.b_c--D " the doubled hyphen
// comes out as a single one.
TEST(GoogleResourceHandles, SlugsAndTheDeduplicationKey) {
  const std::pair<const char*, const char*> slugs[] = {
      {"My Doc (2024)", "my-doc-2024"},
      {"\xE9\xA2\x84\xE7\xAE\x97", "unknown"},
      {" A.b_c--D ", "a.b_c-d"},
      {"--", "unknown"},
  };
  for (const auto& [text, slug] : slugs) EXPECT_EQ(slugify_identifier(text), slug) << text;

  // Sets just the three fields that can supply the deduplication key.
  const auto handle = [](const char* id, std::optional<std::string> source_ref, const char* title) {
    records::ResourceHandle h;
    h.id = id;
    h.source_ref = std::move(source_ref);
    h.display_name = title;
    return h;
  };
  // Keyed by source reference, else id, else title; the first of a key stays; ordered by key.
  const auto out = dedupe_discovered_resources(
      {handle("z", "google/sheets/B", "first B"), handle("y", "google/sheets/A", "A"),
       handle("x", "google/sheets/B", "second B"), handle("", std::nullopt, "by title"),
       handle("google/sheets/C", std::nullopt, "by id")});
  // Titles tell the two "google/sheets/B" handles apart, which the key cannot. The keys sort as
  // "by title", then the sheets A, B and C; the last one comes from an id, which shares one key
  // space with source references.
  std::vector<std::string> titles;
  for (const auto& h : out) titles.push_back(h.display_name);
  EXPECT_EQ(titles, (std::vector<std::string>{"by title", "A", "first B", "by id"}));
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
