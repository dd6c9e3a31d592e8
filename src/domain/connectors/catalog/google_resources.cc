// Google item ids, configured references and handle permissions.
#include "domain/connectors/catalog/google_resources.h"

#include <algorithm>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {

namespace bj = boost::json;

namespace {

// Turns Google items from the configuration or a Drive listing into a common reference form, and
// those references into catalog handles with scopes and permissions. Ids given as URLs, bare ids
// or source references all end in normalize_google_resource_id, so equal items compare equal
// whichever way they were written. Configured items pass from google_config_refs through list
// parsing to deduplication and sorting, while listed ones come through drive_file_to_ref; both
// then go to google_resource_handle. Scopes, actions and metadata follow from the kind, so a new
// kind needs a place in each of those functions. Nothing here keeps state between calls except
// constant tables.
bool is_google_host(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return ascii_lowercase(host).find("google.com") != std::string::npos;
}

std::optional<std::string> id_from_google_url(std::string_view url) {
  if (!is_google_host(url)) return std::nullopt;
  std::string_view rest = url.substr(url.find("://") + 3);
  const auto path_start = rest.find('/');
  if (path_start == std::string_view::npos) return std::nullopt;
  std::string_view path_and_query = rest.substr(path_start);
  // The path is cut at the query or fragment, while path_and_query keeps both for the search for
  // "id" below.
  std::string_view path = path_and_query.substr(0, path_and_query.find_first_of("?#"));
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    // Skips leading and doubled slashes, so no empty segment is stored.
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    // Must come before the next line: after the last segment slash is npos, and substr(npos) would
    // throw.
    if (slash == std::string_view::npos) break;
    path = path.substr(slash);
  }
  // The first "d" with a segment after it decides, and the first "id" parameter: what they
  // hold is read as an id in turn, so "manual" or an empty one names nothing.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // The bound i + 1 above guarantees that a segment follows, so a trailing "d" is passed over.
    if (segments[i] == "d") return normalize_google_resource_id(segments[i + 1]);
  }
  if (auto q = path_and_query.find('?'); q != std::string_view::npos) {
    std::string_view query = path_and_query.substr(q + 1);
    // Drops the fragment, which would otherwise become part of the last parameter's value.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      std::string_view pair = query.substr(0, query.find('&'));
      const std::string_view name = pair.substr(0, pair.find('='));
      // Names are decoded before comparing, so an escaped spelling of "id" is recognised too.
      if (form_decode(name) == "id") {
        const std::string_view value =
            pair.find('=') == std::string_view::npos ? "" : pair.substr(pair.find('=') + 1);
        // The decoded value may itself be a Google URL, which then goes through the same parsing
        // again.
        return normalize_google_resource_id(form_decode(value));
      }
      // Ends the loop at the last pair. Without this, npos + 1 wraps to 0 and the next line would
      // keep the same query for ever.
      if (query.find('&') == std::string_view::npos) break;
      query = query.substr(query.find('&') + 1);
    }
  }
  return std::nullopt;
}

// Returns null both for a value that is not an object and for a missing key, so lookups can be
// chained without type checks. A member holding JSON null gives a non-null pointer. The pointer
// refers into the object and lasts only as long as it does.
const bj::value* member_of(const bj::value& object, std::string_view key) {
  const bj::object* o = object.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The first of the keys that exists, whatever its type: a text when it is one and not blank.
std::optional<std::string> first_present_text(const bj::value& object,
                                              std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const bj::value* v = member_of(object, key);
    if (!v) continue;
    // A present but unusable key ends the search: {"name": "  ", "title": "T"} gives nothing, not
    // "T".
    if (!v->is_string() || is_blank(v->as_string())) return std::nullopt;
    return std::string(trim(v->as_string()));
  }
  return std::nullopt;
}

// Ties a kind to the section keys that may list its items. The order of the keys matters: where
// two of them hold the same id, the earlier key's entry stays.
struct KindKeys {
  std::string_view kind;
  std::vector<std::string_view> keys;
  // Empty where the kind implies no single MIME type, as for Drive files; the reference's type
  // then stays unset unless the entry names one.
  std::optional<std::string_view> default_mime;
};

const std::vector<KindKeys>& kind_keys() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<KindKeys> table = {
      {kGoogleDocumentKind,
       {"documents", "docs", "documentRefs"},
       "application/vnd.google-apps.document"},
      {kGoogleSpreadsheetKind,
       {"spreadsheets", "sheets", "sheetRefs"},
       "application/vnd.google-apps.spreadsheet"},
      {kGoogleCalendarKind, {"calendars", "calendarRefs"}, std::nullopt},
      {kDriveFileKind, {"files", "driveFiles", "fileRefs"}, std::nullopt},
  };
  return table;
}

std::string scope(std::string_view short_name) {
  return "https://www.googleapis.com/auth/" + std::string(short_name);
}

bj::array scope_array(const std::vector<std::string>& scopes) {
  bj::array out;
  for (const std::string& s : scopes) out.emplace_back(s);
  return out;
}

// Writes an explicit null, so readers find the key whether or not there is a value.
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// The write flag sets risk, operation and approval together, so these three cannot disagree. The
// scopes come from the kind alone.
bj::object permissions(std::string_view kind, bool write) {
  return bj::object{{"requiredOAuthScopes", scope_array(google_required_scopes(kind))},
                    {"capabilityScopes", google_capability_scopes(kind)},
                    {"identityRequired", "user-oauth"},
                    {"riskLevel", write ? "high" : "medium"},
                    {"writeOperation", write},
                    {"approvalRequired", write}};
}

}  // namespace

// Makes an id fit for use inside a handle id: "Doc B/" becomes "doc-b-" and, with the end trimmed,
// "doc-b". Case and punctuation are lost, so the original id cannot be recovered from the slug;
// the source reference carries it.
std::string slugify_identifier(std::string_view text) {
  std::string out;
  for (char c : trim(text)) {
    // Lowercases ASCII letters only, so the result does not depend on the locale.
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') ||
                      lower == '-' || lower == '.' || lower == '_';
    // A multi-byte character becomes one "-" per byte; the runs collapse below.
    out += keep ? lower : '-';
  }
  std::string collapsed;
  for (char c : out) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed += c;
  }
  std::string_view result = collapsed;
  while (result.starts_with('-')) result.remove_prefix(1);
  while (result.ends_with('-')) result.remove_suffix(1);
  // Text that was empty or held nothing but replaced characters still yields a usable segment.
  return result.empty() ? "unknown" : std::string(result);
}

// The one rule for what counts as an id. Blank text and the exact words "manual" and "default"
// name no item; an http or https URL must yield an id by itself or the result is empty.
std::optional<std::string> normalize_google_resource_id(std::string_view text) {
  text = trim(text);
  if (text.empty() || text == "manual" || text == "default") return std::nullopt;
  if (text.starts_with("http://") || text.starts_with("https://")) return id_from_google_url(text);
  // A bare id may carry the tail of a copied link: "D1?usp=sharing" becomes "D1". Text that is all
  // tail, such as "#x", becomes empty and is refused below.
  text = trim(text.substr(0, text.find_first_of("?#")));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Reads back the references google_resource_handle writes, and accepts "google/docs/" and
// "google/spreadsheet/" as well. "google/sheets/Sheet 1" gives "Sheet 1"; text with none of the
// prefixes is read as a plain id or URL.
std::optional<std::string> google_id_from_source_ref(std::string_view source_ref) {
  std::string_view ref = trim(source_ref);
  for (std::string_view prefix : {"google/document/", "google/docs/", "google/drive/file/",
                                  "google/sheets/", "google/spreadsheet/", "google/calendar/"}) {
    if (ref.starts_with(prefix)) {
      ref.remove_prefix(prefix.size());
      // At most one prefix is removed; the rest belongs to the id.
      break;
    }
  }
  return normalize_google_resource_id(ref);
}

// Tries the known places in order and returns the first that exists, whatever its type. A null or
// text there hides the later places, so callers must check for an object themselves. The pointer
// refers into config.
const bj::value* google_app_connection_section(const bj::value& config) {
  const std::pair<std::string_view, std::string_view> places[] = {
      {"appConnections", "google"}, {"appConnections", "googleDrive"}, {"connectors", "google"},
      {"connections", "google"},    {"integrations", "google"},        {"apps", "google"}};
  for (const auto& [section, key] : places) {
    if (const bj::value* holder = member_of(config, section)) {
      if (const bj::value* found = member_of(*holder, key)) return found;
    }
  }
  // The top-level "google" is the last resort, after the nested places.
  return member_of(config, "google");
}

// Reads one list entry, either a text holding an id or URL or an object with its own fields. The
// member name is passed when the list was a named map; the default MIME type comes from the kind.
// An empty result means the entry names no item and is to be skipped.
std::optional<GoogleResourceRef> parse_google_ref(const bj::value& value,
                                                  std::optional<std::string_view> member_name,
                                                  std::optional<std::string_view> default_mime) {
  GoogleResourceRef ref;
  if (value.is_string()) {
    auto id = normalize_google_resource_id(value.as_string());
    if (!id) return std::nullopt;
    ref.id = *id;
    // In "Budget": "file-1" the member name is the label and the value the id; in a plain array
    // the id serves as both.
    ref.name = member_name ? std::string(*member_name) : *id;
    if (default_mime) ref.mime_type = std::string(*default_mime);
    return ref;
  }
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> candidate;
  bool found = false;
  for (std::string_view key :
       {"id", "fileId", "documentId", "docId", "spreadsheetId", "calendarId"}) {
    const bj::value* v = member_of(value, key);
    if (!v) continue;
    // The first id key present decides even if it holds no text: {"id": 7, "fileId": "F"} does not
    // go on to "F".
    found = true;
    if (v->is_string()) candidate = std::string(v->as_string());
    break;
  }
  if (!found || !candidate) {
    // With no id in the object, a named map can still supply its member name; an array item has
    // none and is dropped.
    if (!member_name) return std::nullopt;
    candidate = std::string(*member_name);
  }
  // A member name used as an id passes the same rule, so one called "manual" is refused.
  auto id = normalize_google_resource_id(*candidate);
  if (!id) return std::nullopt;
  ref.id = *id;
  // The fallback is the id, not the member name: "Plan": {"id": "D1"} is shown as "D1".
  ref.name = first_present_text(value, {"name", "title"}).value_or(*id);
  ref.mime_type = first_present_text(value, {"mimeType", "mime_type"});
  if (!ref.mime_type && default_mime) ref.mime_type = std::string(*default_mime);
  ref.web_url = first_present_text(value, {"url", "webViewLink"});
  ref.default_range = first_present_text(value, {"defaultRange", "range"});
  return ref;
}

// Accepts an array, a named map or a single value, and skips entries that give no reference.
// Duplicates are kept here; google_config_refs removes them later.
std::vector<GoogleResourceRef> parse_google_ref_list(const bj::value* value,
                                                     std::optional<std::string_view> default_mime) {
  std::vector<GoogleResourceRef> out;
  if (!value) return out;
  const auto add = [&](std::optional<GoogleResourceRef> ref) {
    if (ref) out.push_back(std::move(*ref));
  };
  if (const bj::array* a = value->if_array()) {
    for (const bj::value& item : *a) add(parse_google_ref(item, std::nullopt, default_mime));
  } else if (const bj::object* o = value->if_object()) {
    // Visits the members in key order rather than the order in the configuration. That makes the
    // result stable, which matters because the first entry with a given id wins. The map holds
    // pointers into value, which outlives it.
    std::map<std::string, const bj::value*> sorted;
    for (const auto& m : *o) sorted.emplace(std::string(m.key()), &m.value());
    for (const auto& [key, item] : sorted) add(parse_google_ref(*item, key, default_mime));
  } else {
    add(parse_google_ref(*value, std::nullopt, default_mime));
  }
  return out;
}

// Keeps the first reference for each id and then sorts by id. Removing duplicates must come first,
// while the input order still says which entry has precedence.
std::vector<GoogleResourceRef> dedupe_google_refs(std::vector<GoogleResourceRef> refs) {
  std::vector<GoogleResourceRef> out;
  std::set<std::string> seen;
  for (GoogleResourceRef& ref : refs) {
    // insert() copies the id into the set before the reference is moved away.
    if (seen.insert(ref.id).second) out.push_back(std::move(ref));
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const GoogleResourceRef& a, const GoogleResourceRef& b) { return a.id < b.id; });
  return out;
}

// Collects the items of one kind from all its keys, in table order: an id under both "documents"
// and "docs" keeps the "documents" entry. A missing section, one that is not an object, or an
// unknown kind gives an empty list.
std::vector<GoogleResourceRef> google_config_refs(const bj::value* section, std::string_view kind) {
  std::vector<GoogleResourceRef> refs;
  if (!section || !section->is_object()) return refs;
  for (const KindKeys& entry : kind_keys()) {
    if (entry.kind != kind) continue;
    for (std::string_view key : entry.keys) {
      std::vector<GoogleResourceRef> part =
          parse_google_ref_list(member_of(*section, key), entry.default_mime);
      refs.insert(refs.end(), std::make_move_iterator(part.begin()),
                  std::make_move_iterator(part.end()));
    }
  }
  return dedupe_google_refs(std::move(refs));
}

// The scopes for everything a kind can do, reading and writing together. Any kind not named here,
// Drive files included, gets read access to Drive.
std::vector<std::string> google_required_scopes(std::string_view kind) {
  if (kind == kGoogleSpreadsheetKind || kind == "spreadsheet") {
    return {scope("spreadsheets.readonly"), scope("spreadsheets"), scope("drive.readonly")};
  }
  if (kind == kGoogleDocumentKind) {
    return {scope("documents.readonly"), scope("documents"), scope("drive.readonly")};
  }
  if (kind == kGoogleCalendarKind) return {scope("calendar.readonly"), scope("calendar.events")};
  return {scope("drive.readonly")};
}

// Narrower than the kind's list: the scopes for a single action, so that "table.write" names the
// spreadsheets scope alone. Actions not listed, "drive.file.read" among them, end at the Drive
// read scope.
std::vector<std::string> google_action_scopes(std::string_view action) {
  if (action == "table.read") return {scope("spreadsheets.readonly"), scope("drive.readonly")};
  if (action == "table.write") return {scope("spreadsheets")};
  if (action == "document.read") return {scope("documents.readonly"), scope("drive.readonly")};
  if (action == "document.write") return {scope("documents")};
  if (action == "calendar.event.read") return {scope("calendar.readonly")};
  if (action == "calendar.event.create") return {scope("calendar.events")};
  if (action == "ads.campaign.report") return {scope("adwords")};
  if (action == "youtube.video.search") return {scope("youtube.readonly")};
  if (action == "analytics.report.read") return {scope("analytics.readonly")};
  return {scope("drive.readonly")};
}

// The order is a contract: google_capability_scopes treats the second action as the write. A new
// action must keep the read first and the write second.
std::vector<std::string> google_kind_actions(std::string_view kind) {
  if (kind == kGoogleDocumentKind) return {"document.read", "document.write"};
  if (kind == kGoogleCalendarKind) return {"calendar.event.read", "calendar.event.create"};
  if (kind == kGoogleSpreadsheetKind || kind == "spreadsheet") return {"table.read", "table.write"};
  return {"drive.file.read"};
}

// Drive files have one action, so index 1 is never reached and they get no write entry.
bj::value google_capability_scopes(std::string_view kind) {
  bj::array out;
  const std::vector<std::string> actions = google_kind_actions(kind);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const bool write = i == 1;  // each kind's second capability is its write
    out.push_back(bj::object{{"capabilityId", actions[i]},
                             {"operation", write ? "write" : "read"},
                             {"oauthScopes", scope_array(google_action_scopes(actions[i]))},
                             {"approvalRequired", write}});
  }
  return out;
}

bj::value google_resource_metadata(const GoogleResourceRef& ref, std::string_view kind,
                                   std::string_view entry_mode) {
  // Documents and spreadsheets can be written, Drive files cannot. Calendars have their own
  // function below, which always passes true.
  const bool write = kind == kGoogleDocumentKind || kind == kGoogleSpreadsheetKind;
  bj::object out{{"projectionManaged", true},
                 {"adapterId", "google"},
                 {"entryMode", entry_mode},
                 {"domain", kind},
                 {"fileId", ref.id},
                 {"mimeType", optional_text(ref.mime_type)},
                 {"webUrl", optional_text(ref.web_url)},
                 {"source", ref.source},
                 {"permissions", permissions(kind, write)}};
  if (kind == kGoogleSpreadsheetKind) out["spreadsheetId"] = ref.id;
  // Left out when there is no range, unlike the MIME type and URL, which are written as null.
  if (ref.default_range) out["defaultRange"] = *ref.default_range;
  return out;
}

// Calendars carry "calendarId" in place of "fileId" and have no MIME type. The entry mode is
// fixed, as no caller can pass another.
bj::value google_calendar_resource_metadata(const GoogleResourceRef& ref) {
  return bj::object{
      {"projectionManaged", true}, {"adapterId", "google"},
      {"entryMode", "configured"}, {"domain", kGoogleCalendarKind},
      {"calendarId", ref.id},      {"webUrl", optional_text(ref.web_url)},
      {"source", ref.source},      {"permissions", permissions(kGoogleCalendarKind, true)}};
}

// Takes one file of a Drive listing. The item's shape is not assumed: anything but an object with
// a usable text id gives nothing, so the caller can drop it and go on.
std::optional<GoogleResourceRef> drive_file_to_ref(const bj::value& item, std::string_view source) {
  const bj::value* id_value = member_of(item, "id");
  if (!id_value || !id_value->is_string()) return std::nullopt;
  auto id = normalize_google_resource_id(id_value->as_string());
  if (!id) return std::nullopt;
  // Other fields are optional; a wrong type or blank text counts as absent and does not reject the
  // file.
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const bj::value* v = member_of(item, key);
    if (!v || !v->is_string()) return std::nullopt;
    std::string_view t = trim(std::string_view(v->as_string()));
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  GoogleResourceRef ref;
  ref.id = *id;
  ref.name = text("name").value_or(*id);
  ref.mime_type = text("mimeType");
  ref.web_url = text("webViewLink");
  // Records where the reference came from, which ends up as "source" in the handle's metadata.
  ref.source = std::string(source);
  return ref;
}

// Builds the handle from a reference. For the document "Doc B" the id is
// "app:google-drive:document:doc-b" and the source reference "google/document/Doc B": the first is
// slugged, the second keeps the exact id for later lookups.
records::ResourceHandle google_resource_handle(std::string_view instance_id,
                                               const GoogleResourceRef& ref, std::string_view kind,
                                               std::string_view entry_mode) {
  // The values for Drive files are the defaults, so a kind without a branch below is labelled as a
  // file.
  std::string_view segment = ":drive-file:";
  std::string_view prefix = "google/drive/file/";
  if (kind == kGoogleDocumentKind) {
    segment = ":document:";
    prefix = "google/document/";
  } else if (kind == kGoogleSpreadsheetKind) {
    segment = ":spreadsheet:";
    prefix = "google/sheets/";
  } else if (kind == kGoogleCalendarKind) {
    segment = ":calendar:";
    prefix = "google/calendar/";
  }
  // Calendar metadata does not take entry_mode, so that argument has no effect for calendars.
  bj::value metadata = kind == kGoogleCalendarKind
                           ? google_calendar_resource_metadata(ref)
                           : google_resource_metadata(ref, kind, entry_mode);
  return new_connector_resource_entry(
      std::string(instance_id) + std::string(segment) + slugify_identifier(ref.id), instance_id,
      "google", kind, ref.name, "configured", google_kind_actions(kind),
      std::string(prefix) + ref.id, std::move(metadata));
}

// The caller's order sets the precedence: of handles with the same key the first stays, so
// configured items must be put in before listed ones. The result is then sorted by that key.
std::vector<records::ResourceHandle> dedupe_discovered_resources(
    std::vector<records::ResourceHandle> resources) {
  // Returns a reference into the handle to spare a copy, so it must be used before the handle is
  // moved. The source reference comes first because it holds the exact id; the slugged id and the
  // display name are fallbacks.
  const auto key = [](const records::ResourceHandle& r) -> const std::string& {
    if (r.source_ref) return *r.source_ref;
    if (!r.id.empty()) return r.id;
    return r.display_name;
  };
  std::vector<records::ResourceHandle> out;
  std::set<std::string> seen;
  for (records::ResourceHandle& r : resources) {
    if (seen.insert(key(r)).second) out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [&](const records::ResourceHandle& a, const records::ResourceHandle& b) {
                     return key(a) < key(b);
                   });
  return out;
}

// Builds the Drive filter from conditions joined with "and", leaving out files in the trash in
// every case. A null list of kinds or a blank search adds no condition.
std::string build_drive_search_query(const std::vector<std::string>* kinds,
                                     std::optional<std::string_view> search) {
  std::string out = "trashed = false";
  if (kinds) {
    static const std::set<std::string, std::less<>> documents = {"doc", "docs", "document",
                                                                 "documents", "google.document"};
    static const std::set<std::string, std::less<>> sheets = {"sheet", "sheets", "spreadsheet",
                                                              "spreadsheets", "google.spreadsheet"};
    static const std::set<std::string, std::less<>> files = {"file", "files", "drive",
                                                             "drive.file"};
    static const std::set<std::string, std::less<>> calendars = {"calendar", "calendars",
                                                                 "google.calendar"};
    bool d = false, s = false, f = false, c = false;
    // The flags record which families were asked for, not how often. A name in none of the sets
    // leaves them unchanged, so "doc" with an unknown name still narrows to documents.
    for (const std::string& kind : *kinds) {
      const std::string k = ascii_lowercase(trim(kind));
      d = d || documents.contains(k);
      s = s || sheets.contains(k);
      f = f || files.contains(k);
      c = c || calendars.contains(k);
    }
    // Narrowing is right only if nothing else was asked for; with a second family the MIME
    // condition would exclude its files.
    if (d && !s && !f && !c) {
      out += " and mimeType = 'application/vnd.google-apps.document'";
    } else if (s && !d && !f && !c) {
      out += " and mimeType = 'application/vnd.google-apps.spreadsheet'";
    }
  }
  if (search) {
    std::string_view text = trim(*search);
    if (!text.empty()) {
      std::string escaped;
      // The search goes into a single-quoted literal. A quote would end it early, and a backslash
      // would join with the character after it, so both are escaped: Bob's becomes Bob\'s.
      for (char ch : text) {
        if (ch == '\\')
          escaped += "\\\\";
        else if (ch == '\'')
          escaped += "\\'";
        else
          escaped += ch;
      }
      out += " and name contains '" + escaped + "'";
    }
  }
  return out;
}

}  // namespace nuvra::domain::connectors::catalog
