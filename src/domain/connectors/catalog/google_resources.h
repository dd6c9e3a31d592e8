// The Google Workspace items the Google connection works on (documents, spreadsheets,
// calendars, Drive files): their ids from URLs and source references, the references the
// configuration names, and the permissions metadata of their resource handles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"

namespace nuvra::domain::connectors::catalog {

// Lower-cased; every run of bytes other than letters, digits, "-", "." and "_" becomes one
// "-", none at either end; "unknown" when nothing is left.
std::string slugify_identifier(std::string_view text);

// The id a text names: none for blank, "manual" or "default"; a Google URL's /d/{id}/ segment
// or "id" query; else the text cut at "?" or "#".
std::optional<std::string> normalize_google_resource_id(std::string_view text);
// "google/document/...", "google/sheets/..." and the other prefixes removed first.
std::optional<std::string> google_id_from_source_ref(std::string_view source_ref);

// The configuration's Google section: the first of "/appConnections/google",
// "/appConnections/googleDrive", "/connectors/google", "/connections/google",
// "/integrations/google", "/apps/google" and "/google" that exists; none when none does.
const boost::json::value* google_app_connection_section(const boost::json::value& config);

struct GoogleResourceRef {
  std::string id;
  std::string name;
  std::string source = "config";  // or "drive-list"
  std::optional<std::string> mime_type;
  std::optional<std::string> web_url;
  std::optional<std::string> default_range;
};

inline constexpr std::string_view kGoogleDocumentKind = "google.document";
inline constexpr std::string_view kGoogleSpreadsheetKind = "google.spreadsheet";
inline constexpr std::string_view kGoogleCalendarKind = "google.calendar";
inline constexpr std::string_view kDriveFileKind = "drive.file";

// One reference: a text id, or an object with "id"/"fileId"/... and "name"/"title",
// "mimeType", "url"/"webViewLink" and "defaultRange"/"range".
std::optional<GoogleResourceRef> parse_google_ref(const boost::json::value& value,
                                                  std::optional<std::string_view> member_name,
                                                  std::optional<std::string_view> default_mime);
// An array, an object of named references (in key order) or a single one.
std::vector<GoogleResourceRef> parse_google_ref_list(const boost::json::value* value,
                                                     std::optional<std::string_view> default_mime);
// The first of each id, ordered by id.
std::vector<GoogleResourceRef> dedupe_google_refs(std::vector<GoogleResourceRef> refs);
// The section's references of one kind, from each of the kind's keys in turn, deduplicated.
std::vector<GoogleResourceRef> google_config_refs(const boost::json::value* section,
                                                  std::string_view kind);

// Full scope identifiers.
std::vector<std::string> google_required_scopes(std::string_view kind);
std::vector<std::string> google_action_scopes(std::string_view action);
boost::json::value google_capability_scopes(std::string_view kind);
// The capability ids a kind's handles carry.
std::vector<std::string> google_kind_actions(std::string_view kind);

// Documents, spreadsheets and Drive files; `entry_mode` "configured" or "discovered".
boost::json::value google_resource_metadata(const GoogleResourceRef& ref, std::string_view kind,
                                            std::string_view entry_mode);
boost::json::value google_calendar_resource_metadata(const GoogleResourceRef& ref);

// A Drive files.list entry: an object whose "id" text names an id; none otherwise.
std::optional<GoogleResourceRef> drive_file_to_ref(const boost::json::value& item,
                                                   std::string_view source);
// The resource handle of one reference: "{instance}:document:{slug}" and its kin, the
// unslugged source reference, status "configured"; calendars always carry the "configured"
// entry mode.
records::ResourceHandle google_resource_handle(std::string_view instance_id,
                                               const GoogleResourceRef& ref, std::string_view kind,
                                               std::string_view entry_mode);
// One record per source reference (else id, else title), the first kept, ordered by that key.
std::vector<records::ResourceHandle> dedupe_discovered_resources(
    std::vector<records::ResourceHandle> resources);
// The Drive files.list "q": "trashed = false", a document or spreadsheet MIME filter when the
// kinds name only that family, and a "name contains" test with "\" and "'" escaped.
std::string build_drive_search_query(const std::vector<std::string>* kinds,
                                     std::optional<std::string_view> search);

}  // namespace nuvra::domain::connectors::catalog
