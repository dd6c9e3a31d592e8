// The Google Workspace adapter. Every call derives the Google state anew from the configuration
// and the registry it is handed: nothing is cached and nothing goes over the network.
#include "domain/connectors/catalog/google_adapter.h"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/catalog/google_resources.h"
#include "domain/connectors/managed_oauth/google_native_app.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// This id goes into the "adapterId" member of the Google metadata and is also compared with an
// instance's connector_id, so changing it changes which saved instances this adapter answers for.
constexpr std::string_view kConnectorId = "google";
constexpr std::string_view kDisplayName = "Google Workspace";

// A missing member and one that is not a string both give an empty string, so callers can compare
// the result with a literal without checking presence or type first.
std::string text_member(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// What every operation reads first.
struct GoogleState {
  // Looked up from the configuration and not owned here. Null is a normal value:
  // google_connection_enabled reads it as an enabled connection.
  const bj::value* section = nullptr;
  bool enabled = true;
  // Tells whether an OAuth client application is available, which is separate from whether an
  // account has signed in. Availability in the definitions follows this flag, while status_word
  // follows the account.
  bool client_ready = false;
  std::vector<GoogleResourceRef> documents, spreadsheets, calendars, files;
  // The registry snapshot after google_connection_auth_status has corrected it for a missing
  // secret or a passed expiry. It is copied whole into the "oauth" member of instances and test
  // details.
  bj::object auth_status;
  std::string lifecycle_state;
  // One of "configured", "not-configured" or "disabled". It views a string literal, so the state
  // can be copied or returned without the text going away.
  std::string_view status_word;

  // Sums the four configured lists, so 2 documents, 1 spreadsheet, 0 calendars and 3 files give 6.
  // Repeated entries are counted as often as the lists hold them, and remote listings play no
  // part.
  std::uint32_t resource_count() const {
    return static_cast<std::uint32_t>(documents.size() + spreadsheets.size() + calendars.size() +
                                      files.size());
  }
};

// Fills the state in dependency order: the section comes before the switch and the four lists, and
// the auth status before the lifecycle text and status word that are read from it. Both adapters
// start here, so Google and Gmail report the same connection.
GoogleState derive_google_state(const ProjectionContext& context) {
  GoogleState s;
  s.section = google_app_connection_section(context.config);
  s.enabled = google_connection_enabled(s.section);
  // The readiness callback may be unset. The test before the call keeps an empty callback from
  // being invoked and makes the client count as not ready.
  s.client_ready =
      context.google_oauth_client_ready && context.google_oauth_client_ready(context.config);
  s.documents = google_config_refs(s.section, kGoogleDocumentKind);
  s.spreadsheets = google_config_refs(s.section, kGoogleSpreadsheetKind);
  s.calendars = google_config_refs(s.section, kGoogleCalendarKind);
  s.files = google_config_refs(s.section, kDriveFileKind);
  s.auth_status = google_connection_auth_status(context.registry);
  // The lifecycle text is used for wording in the test messages, and it falls back to
  // "disconnected" when the snapshot has no string there. The status word below is worked out from
  // other members of the same snapshot.
  const bj::value* lifecycle = s.auth_status.if_contains("lifecycleState");
  s.lifecycle_state = lifecycle && lifecycle->is_string() ? std::string(lifecycle->as_string())
                                                          : std::string("disconnected");
  // Client readiness is not an input here: an account whose outcome is "connected" and whose
  // secret reference is present is "configured" even when client_ready is false.
  s.status_word = google_connection_status_label(s.enabled, s.auth_status);
  return s;
}

// Each list in configuration order; the catalog lists documents, spreadsheets, calendars and
// Drive files, discovery documents, Drive files, spreadsheets and calendars.
std::vector<ResourceHandle> configured_handles(const GoogleState& s, std::string_view instance_id,
                                               bool discovery_order) {
  std::vector<ResourceHandle> out;
  using Family = std::pair<const std::vector<GoogleResourceRef>*, std::string_view>;
  // Each family pairs a pointer to a list inside the state with its resource kind, so the lists
  // are not copied. The pointers are used only within this call, while the caller's state is
  // alive.
  const Family docs{&s.documents, kGoogleDocumentKind},
      sheets{&s.spreadsheets, kGoogleSpreadsheetKind}, calendars{&s.calendars, kGoogleCalendarKind},
      files{&s.files, kDriveFileKind};
  const std::array<Family, 4> families =
      discovery_order ? std::array<Family, 4>{docs, files, sheets, calendars}
                      : std::array<Family, 4>{docs, sheets, calendars, files};
  // With one document, one spreadsheet and one Drive file configured, discovery order gives
  // document, file, spreadsheet, and catalog order gives document, spreadsheet, file. An empty
  // list adds nothing.
  for (const auto& [refs, kind] : families) {
    for (const GoogleResourceRef& ref : *refs) {
      // The handle starts with the status "configured" whatever the account's state is. Discovery
      // hands it out like this, while add_handles overwrites the status for the catalog.
      out.push_back(google_resource_handle(instance_id, ref, kind, "configured"));
    }
  }
  return out;
}

// Builds the connector's definition: the actions are fixed, while the kind counts, the
// availability and the stats come from the state. The catalog and the plain definitions call both
// use it, so the two cannot drift apart.
ConnectorDefinition google_record(const GoogleState& s) {
  std::vector<ConnectorActionDescriptor> actions = {
      new_action_descriptor("google.document-read", "document.read", "Read Google Docs document",
                            "sync", "resource", "document", true),
      new_action_descriptor("google.document-write", "document.write",
                            "Append text to Google Docs document", "external-task", "document-text",
                            "document", true),
      new_action_descriptor("google.drive-file-read", "drive.file.read", "Read Google Drive file",
                            "sync", "resource", "file", true),
      new_action_descriptor("google.table-read", "table.read", "Read Google Sheets range", "sync",
                            "resource+range", "table", true),
      new_action_descriptor("google.table-write", "table.write",
                            "Append or update Google Sheets range", "external-task",
                            "resource+range+values", "table", true),
      new_action_descriptor("google.calendar-event-read", "calendar.event.read",
                            "Read Google Calendar events", "sync", "resource+time-window",
                            "calendar-events", true),
      new_action_descriptor("google.calendar-event-create", "calendar.event.create",
                            "Create Google Calendar event", "external-task", "calendar-event",
                            "calendar-event", true),
      new_action_descriptor("google.analytics-report-read", "analytics.report.read",
                            "Read Google Analytics report", "sync", "property+report",
                            "analytics-report", true),
      new_action_descriptor("google.ads-campaign-report", "ads.campaign.report",
                            "Read Google Ads campaign report", "sync", "customer+query",
                            "campaign-report", true),
      new_action_descriptor("google.youtube-video-search", "youtube.video.search",
                            "Search YouTube videos", "sync", "query", "video-results", true),
  };
  const auto count = [](const std::vector<GoogleResourceRef>& refs) {
    return static_cast<std::uint32_t>(refs.size());
  };
  // Only the four kinds that can be listed in the configuration get an entry with a count. The
  // analytics, ads and YouTube actions above have none.
  std::vector<ConnectorResourceKind> kinds = {
      new_resource_kind(kGoogleDocumentKind, "Google Docs", count(s.documents)),
      new_resource_kind(kGoogleSpreadsheetKind, "Google Sheets", count(s.spreadsheets)),
      new_resource_kind(kGoogleCalendarKind, "Google Calendar", count(s.calendars)),
      new_resource_kind(kDriveFileKind, "Drive files", count(s.files)),
  };
  const std::uint32_t configured = s.resource_count();
  // Here "configured" means that the connection is enabled and a client application is ready, even
  // before any account has signed in. The same word in status_word demands a connected account, so
  // the two may differ at the same moment.
  const std::string_view availability =
      !s.enabled ? "disabled" : (s.client_ready ? "configured" : "not-configured");
  // The literal 10 in the stats equals the number of action descriptors above and must be changed
  // by hand when one is added or removed. The second figure drops to 0 for a disabled connection,
  // while the first still shows what is configured. The action and kind lists are moved in and
  // must not be read afterwards.
  ConnectorDefinition record = new_provider_catalog_record(
      kConnectorId, kDisplayName,
      "Read granted Google Docs, Drive files, Sheets ranges, and Calendar events, plus guarded "
      "Sheets and Calendar writes through OAuth-backed resource handles.",
      "productivity", "app", availability, "oauth", std::move(actions), std::move(kinds),
      {new_app_connections_group("app", "App Connections", "appConnections")},
      {new_surface_link("Open App Connections", "appConnections")},
      ConnectorDefinitionStats{configured, s.enabled ? configured : 0, 10, std::nullopt},
      {"app", "google", "drive", "docs", "sheets", "calendar", "oauth"},
      {"Minimal Google adapter exposes document.read/write, table.read/table.write, "
       "calendar.event.read/create, and drive.file.read.",
       "Route selection stays in ConnectionGrant resolver; UI submits capability + resource "
       "refs."});
  record.metadata_json = managed_oauth::google_managed_oauth_descriptor();
  return record;
}

// The instances of Google and Gmail show the managed sign-in offer beside their own members.
void add_managed_oauth_member(bj::object& metadata) {
  // The descriptor is a local copy, so its offer can be moved out. Just that one member is lifted
  // into the instance metadata, whereas the definitions carry the whole descriptor. Without an
  // offer the metadata stays as it was.
  bj::object descriptor = managed_oauth::google_managed_oauth_descriptor();
  if (bj::value* offer = descriptor.if_contains("managedOAuth")) {
    metadata["managedOAuth"] = std::move(*offer);
  }
}

// Describes the single Google connection as an instance. It reads the source kind, auth type,
// capabilities, surfaces and links from the definition, so the definition has to be built first
// and must not have been moved away yet.
ConnectionInstance google_instance(const GoogleState& s, const ConnectorDefinition& record) {
  std::string summary;
  // The counts are shown once the account is usable. Before that the summary names the next step,
  // which is to authorize an account when the client application is ready and to connect one
  // otherwise.
  if (s.status_word == "configured") {
    summary =
        fmt::format("{} Google Docs, {} Google Sheets, {} Calendars, {} Drive files",
                    s.documents.size(), s.spreadsheets.size(), s.calendars.size(), s.files.size());
  } else if (s.client_ready) {
    summary = "Google OAuth app configured; account authorization required";
  } else {
    summary = "Connect your Google account to choose access";
  }
  bj::object metadata{
      {"projectionManaged", true},
      {"adapterId", kConnectorId},
      {"source", "appConnections.google"},
      {"documentCount", s.documents.size()},
      {"spreadsheetCount", s.spreadsheets.size()},
      {"calendarCount", s.calendars.size()},
      {"driveFileCount", s.files.size()},
      {"resourceDiscovery",
       bj::object{{"mode", "remote"},
                  {"message",
                   "Search documents, files, sheets, and calendars available to the connected "
                   "Google account."}}},
      {"oauth", s.auth_status},
  };
  add_managed_oauth_member(metadata);
  return new_connector_app_entry(kGoogleInstanceId, kConnectorId, record.source_kind,
                                 record.source_kind, kDisplayName, s.status_word, record.auth_type,
                                 summary, s.resource_count(),
                                 collect_distinct_action_values(record.capabilities),
                                 record.surfaces, record.links, std::move(metadata));
}

// The catalog's handles carry the connection's status word rather than "configured".
void add_handles(const GoogleState& s, std::vector<ResourceHandle>& out) {
  // The list is a temporary made for this loop, so its handles can be changed in place and then
  // moved out. Nothing in the state is altered.
  for (ResourceHandle& handle : configured_handles(s, kGoogleInstanceId, false)) {
    handle.status = std::string(s.status_word);
    out.push_back(std::move(handle));
  }
}

// Answers from configured handles first and adds a remote Drive listing when the request calls for
// one. The order of checks matters: unrelated domains are skipped before any state is derived, and
// a disabled connection returns before the remote callback can run.
Result<ResourceDiscoveryResult> discover_google_resources(const ProjectionContext& context,
                                                          const ResourceDiscoveryRequest& request,
                                                          std::string_view instance_id) {
  static const std::set<std::string, std::less<>> kGoogleDomains = {
      "doc",      "docs",       "document",        "documents",    "google.document",
      "sheet",    "sheets",     "spreadsheet",     "spreadsheets", "google.spreadsheet",
      "calendar", "calendars",  "google.calendar", "file",         "files",
      "drive",    "drive.file", "google"};
  // Domains that justify a remote listing by themselves. The calendar names are absent, so a
  // request for "calendar" alone is answered from the configuration unless it also brings a query
  // or a page token.
  static const std::set<std::string, std::less<>> kDriveDomains = {
      "file",   "files",       "drive",        "drive.file",         "docs",  "documents", "sheet",
      "sheets", "spreadsheet", "spreadsheets", "google.spreadsheet", "google"};
  std::vector<std::string> domains;
  // Absent domains and an empty list differ. When they are absent the check is passed over and the
  // configured handles are returned, while a list that is present but empty matches nothing and
  // gives "skipped".
  if (request.domains_present) {
    // Names are trimmed and lower-cased before both lookups, so " Sheets " matches "sheets". The
    // sets hold lower-case names, and an entry added with a capital letter would never match.
    for (const std::string& d : request.domains) domains.push_back(ascii_lowercase(trim(d)));
    // One known name is enough to go on: {"mail", "sheet"} continues and the unknown name is
    // ignored. The domains do not filter the configured handles, which are returned for all four
    // families.
    const bool any = std::any_of(domains.begin(), domains.end(),
                                 [](const std::string& d) { return kGoogleDomains.contains(d); });
    if (!any) {
      return make_discovery_result("skipped", "No Google resource domains requested.", {},
                                   bj::object{{"adapterId", kConnectorId}});
    }
  }
  const GoogleState s = derive_google_state(context);
  if (!s.enabled) {
    return make_discovery_result("disabled", "Google Drive adapter is disabled.", {},
                                 bj::object{{"adapterId", kConnectorId}});
  }
  std::vector<ResourceHandle> found = configured_handles(s, instance_id, true);
  // Taken before remote records are added, because the failure path below needs the number of
  // local handles to choose between an error and a partial result.
  const std::size_t configured = found.size();
  // A query or token made of blanks counts as absent, so a request with an empty search box does
  // not cause a remote listing.
  const auto non_blank = [](const std::optional<std::string>& t) { return t && !trim(*t).empty(); };
  bool remote = false;
  // A query or a page token asks for a remote listing whatever the domains are, as the configured
  // lists are neither searched nor paged here. With neither of them, the domains decide, and a
  // request without domains stays local.
  if (non_blank(request.query) || non_blank(request.page_token)) {
    remote = true;
  } else if (request.domains_present) {
    remote = std::any_of(domains.begin(), domains.end(),
                         [](const std::string& d) { return kDriveDomains.contains(d); });
  }
  bool remote_done = false;
  if (remote) {
    // An unset callback is turned into an ordinary failure, so it takes the same path as a listing
    // that went wrong: an error when nothing is configured, a partial result otherwise.
    Result<std::vector<ResourceHandle>> listed =
        context.discover_drive_files
            ? context.discover_drive_files(request)
            : Result<std::vector<ResourceHandle>>(fail("Google Drive discovery is not available"));
    if (!listed) {
      const std::string cause = listed.error().text();
      // With no configured handle there is nothing useful to return, so the failure itself is the
      // answer. The cause is passed as an argument rather than as the format, so braces in its
      // text are not read as placeholders.
      if (configured == 0) return fail("{}", cause);
      // Configured handles survive a remote failure. With 3 of them the status is "partial", the
      // message says that 3 were loaded, and the cause also appears as "remoteError" so that
      // callers need not parse the message.
      return make_discovery_result(
          "partial",
          fmt::format("Loaded {} configured Google resource(s); remote discovery failed: {}",
                      configured, cause),
          dedupe_discovered_resources(std::move(found)),
          bj::object{{"adapterId", kConnectorId}, {"remoteError", cause}});
    }
    // Remote records go after the configured ones and are moved out of the listing, whose elements
    // must not be read after this line.
    found.insert(found.end(), std::make_move_iterator(listed->begin()),
                 std::make_move_iterator(listed->end()));
    remote_done = true;
  }
  // Deduplication runs over both sources together, because a configured file may turn up in the
  // remote listing as well. The count in the message is taken afterwards, so it matches the
  // records returned.
  found = dedupe_discovered_resources(std::move(found));
  const std::size_t n = found.size();
  std::string message =
      n > 0 ? fmt::format("Discovered {} Google resource(s).", n)
            : std::string(
                  "No Google resources found. Connect OAuth and discover Drive files, or "
                  "configure appConnections.google.documents/spreadsheets/files.");
  // A failed listing has already returned above, so "remoteDiscoveryAttempted" is true here when a
  // listing succeeded, even one with no items, and false when the answer came from the
  // configuration alone.
  return make_discovery_result(
      n > 0 ? "success" : "empty", std::move(message), std::move(found),
      bj::object{{"adapterId", kConnectorId}, {"remoteDiscoveryAttempted", remote_done}});
}

// Turns one table row into a mapping. The write flag also sets approval_required, so a row marked
// as a write cannot be published without the approval mark.
PermissionScopeMapping google_requirement(std::string_view kind, std::string_view capability,
                                          std::string_view label, std::string_view risk,
                                          bool write) {
  PermissionScopeMapping m;
  m.connector_id = std::string(kConnectorId);
  m.resource_kind = std::string(kind);
  m.capability_id = std::string(capability);
  m.capability_title = std::string(label);
  m.grant_scope_kinds = {"role", "project", "org"};
  // The scopes of a Drive file read are looked up by resource kind. Those of the other
  // capabilities are looked up by capability id, so a new row needs an id that
  // google_action_scopes knows.
  m.provider_oauth_scopes = capability == "drive.file.read" ? google_required_scopes(kDriveFileKind)
                                                            : google_action_scopes(capability);
  m.identity_required = "user-oauth";
  m.risk_level = std::string(risk);
  m.write_operation = write;
  m.approval_required = write;
  return m;
}

}  // namespace

// Filters a fixed table and keeps its order. The answer does not depend on the connection's state,
// and both filters compare exact text, so blanks or capitals in them prevent a match.
std::vector<PermissionScopeMapping> google_capability_requirements(
    const PermissionScopeFilter& filter) {
  struct Row {
    std::string_view kind, capability, label, risk;
    bool write;
    std::vector<std::string_view> chosen_for;  // empty: any requested kind
  };
  // The last column lists the kind names a caller may ask with, including short aliases. The
  // mapping returns the row's own kind, not the alias used in the request.
  static const Row kRows[] = {
      {kGoogleDocumentKind,
       "document.read",
       "Read Google Docs document",
       "medium",
       false,
       {"document", "google.document"}},
      {kGoogleDocumentKind,
       "document.write",
       "Append text to Google Docs document",
       "high",
       true,
       {"document", "google.document"}},
      {kDriveFileKind,
       "drive.file.read",
       "Read Google Drive file",
       "medium",
       false,
       {"file", "drive.file", "document", "google.document"}},
      {kGoogleSpreadsheetKind,
       "table.read",
       "Read Google Sheets range",
       "medium",
       false,
       {"sheet", "spreadsheet", "google.spreadsheet"}},
      {kGoogleSpreadsheetKind,
       "table.write",
       "Append or update Google Sheets range",
       "high",
       true,
       {"sheet", "spreadsheet", "google.spreadsheet"}},
      {kGoogleCalendarKind,
       "calendar.event.read",
       "Read Google Calendar events",
       "medium",
       false,
       {"calendar", "google.calendar"}},
      {kGoogleCalendarKind,
       "calendar.event.create",
       "Create Google Calendar event",
       "high",
       true,
       {"calendar", "google.calendar"}},
      {"analytics-report",
       "analytics.report.read",
       "Read Google Analytics report",
       "medium",
       false,
       {}},
      {"campaign-report",
       "ads.campaign.report",
       "Read Google Ads campaign report",
       "medium",
       false,
       {}},
      {"video-results", "youtube.video.search", "Search YouTube videos", "medium", false, {}},
  };
  std::vector<PermissionScopeMapping> out;
  for (const Row& row : kRows) {
    if (filter.capability_id && *filter.capability_id != row.capability) continue;
    // With resource_kind "document" and no capability, six rows remain: the two document rows, the
    // Drive file read that also accepts "document", and the analytics, ads and YouTube rows, whose
    // empty lists match any kind. An unknown kind still yields those last three.
    if (filter.resource_kind && !row.chosen_for.empty() &&
        std::find(row.chosen_for.begin(), row.chosen_for.end(), *filter.resource_kind) ==
            row.chosen_for.end()) {
      continue;
    }
    out.push_back(google_requirement(row.kind, row.capability, row.label, row.risk, row.write));
  }
  return out;
}

namespace {

// Keeps no data members: each method that needs the connection derives the state from the context
// it is given. Methods that take an instance first check that it belongs here, then work on the
// one shared Google connection.
class GoogleAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kConnectorId; }

  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    const GoogleState s = derive_google_state(context);
    ConnectorCatalogContribution out;
    ConnectorDefinition record = google_record(s);
    // The instance is built while the record is still whole. Moving the record into the
    // definitions has to stay after this step, since google_instance reads its members.
    out.instances.push_back(google_instance(s, record));
    // A disabled connection still shows its definition and instance, so users can see it and its
    // status, but it contributes no resource handles.
    if (s.enabled) add_handles(s, out.resources);
    out.definitions.push_back(std::move(record));
    return out;
  }

  std::vector<ConnectorDefinition> definitions(const ProjectionContext& context) const override {
    return {google_record(derive_google_state(context))};
  }

  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    // Either match is enough, so an instance with another id but the connector id "google" is
    // accepted. An empty optional means that the instance is not this adapter's, which is
    // different from a failed test.
    if (instance.id != kGoogleInstanceId && instance.connector_id != kConnectorId) {
      return std::nullopt;
    }
    const GoogleState s = derive_google_state(context);
    records::ConnectionTestResult result;
    // The branches go from the finished state to the earliest obstacle: ready, switched off, no
    // client application, and lastly an account that is not authorized. The last message uses the
    // lifecycle text, for example "token_expired", to say why.
    if (s.status_word == "configured") {
      result.success = true;
      result.message = fmt::format(
          "Google Workspace adapter ready: {} Docs, {} Sheets, {} Calendars, {} Drive files, "
          "OAuth {}.",
          s.documents.size(), s.spreadsheets.size(), s.calendars.size(), s.files.size(),
          s.lifecycle_state);
    } else if (!s.enabled) {
      result.message = "Google Workspace adapter is disabled.";
    } else if (!s.client_ready) {
      result.message =
          "Google account is not connected. Use Nuvra authorization when available, or your own "
          "application in Advanced.";
    } else {
      result.message =
          fmt::format("Google account authorization is {}; connect or refresh Google Workspace.",
                      s.lifecycle_state);
    }
    result.checked_at = format_rfc3339(now());
    // The details show the inputs behind the verdict. Here "configured" is the client's readiness
    // rather than the verdict itself, and it may be true in a test that did not succeed.
    result.detail_json =
        bj::object{{"adapterId", kConnectorId},       {"instanceId", instance.id},
                   {"configured", s.client_ready},    {"enabled", s.enabled},
                   {"documents", s.documents.size()}, {"spreadsheets", s.spreadsheets.size()},
                   {"calendars", s.calendars.size()}, {"driveFiles", s.files.size()},
                   {"oauth", s.auth_status}};
    return result;
  }

  // The two layers of the return type mean different things: an empty optional says that the
  // instance is not handled here, while an error inside it says that discovery was tried and
  // failed.
  std::optional<Result<ResourceDiscoveryResult>> discover_resources(
      const ProjectionContext& context, const ResourceDiscoveryRequest& request,
      const records::ConnectionInstance& instance) const override {
    if (instance.id != kGoogleInstanceId && instance.connector_id != kConnectorId) {
      return std::nullopt;
    }
    // Configured handles are issued under the id of the instance that was asked about, whereas the
    // catalog uses the fixed Google instance id.
    return discover_google_resources(context, request, instance.id);
  }

  std::optional<std::vector<PermissionScopeMapping>> permission_scope_mappings(
      const ProjectionContext&, const records::ConnectionInstance& instance,
      const PermissionScopeFilter& filter) const override {
    if (instance.id != kGoogleInstanceId && instance.connector_id != kConnectorId) {
      return std::nullopt;
    }
    // The context is not consulted, so the requirements can be shown before an account is
    // connected or while the connection is disabled.
    return google_capability_requirements(filter);
  }
};

// Gmail has no state of its own: its definition is drawn from the Google connection, and switching
// Google off disables Gmail too.
ConnectorDefinition gmail_record(const GoogleState& s) {
  // Ready means that the client application exists and the connection is enabled. Account sign-in
  // is not part of it, so the mailbox count can be 1 while the instance is still "not-configured".
  const bool ready = s.client_ready && s.enabled;
  std::vector<ConnectorActionDescriptor> actions = {
      new_action_descriptor("gmail.message-search", "message.search", "Search email", "sync",
                            "message", "message", true),
      new_action_descriptor("gmail.message-read", "message.read", "Read selected email threads",
                            "sync", "message", "message", false),
      new_action_descriptor("gmail.message-send", "message.send", "Send email", "sync", "message",
                            "message", true),
  };
  const std::string_view availability =
      !s.enabled ? "disabled" : (s.client_ready ? "configured" : "not-configured");
  // The literal 3 in the stats matches the three actions above and has to be kept in step with
  // them. The other two figures and the mailbox count are 1 or 0 and follow the ready flag.
  ConnectorDefinition record = new_provider_catalog_record(
      kGmailConnectorId, "Gmail",
      "Gmail send projection backed by the existing Google OAuth App Connection.", "communication",
      "app_connection", availability, "oauth", std::move(actions),
      {new_resource_kind("mailbox", "Mailbox", ready ? 1 : 0)},
      {new_app_connections_group("page", "App Connections", "appConnections"),
       new_app_connections_group("page", "Workflows", "workflows")},
      {new_surface_link("Open App Connections", "appConnections")},
      ConnectorDefinitionStats{ready ? 1u : 0u, ready ? 1u : 0u, 3, std::nullopt},
      {"google", "gmail", "message", "oauth"},
      {"Uses the Google OAuth connection but keeps importer and grants on connectorId=gmail.",
       "Read-only message.search supports Knowledge ingest; guarded message.send remains "
       "approval-gated."});
  record.metadata_json = managed_oauth::google_managed_oauth_descriptor();
  return record;
}

// The union of what the three mail actions need: reading covers search and read, and sending has
// its own scope. gmail_capability_requirements names the single scope for each action, so the two
// places must be changed together.
bj::array gmail_scopes() {
  return bj::array{"https://www.googleapis.com/auth/gmail.readonly",
                   "https://www.googleapis.com/auth/gmail.send"};
}

// Projects the Google connection as a second connector with its own ids. It overrides no
// discover_resources, and the mailbox handle it offers is produced by catalog.
class GmailAdapter final : public ConnectorAdapter {
 public:
  std::string_view id() const override { return kGmailConnectorId; }

  ConnectorCatalogContribution catalog(const ProjectionContext& context) const override {
    const GoogleState s = derive_google_state(context);
    ConnectorDefinition record = gmail_record(s);
    const bool configured = s.status_word == "configured";
    const std::string_view summary =
        configured ? "Google account connected; Gmail capabilities require matching scopes and "
                     "explicit grants"
        : s.client_ready ? "Google OAuth app configured; account authorization required"
                         : "Connect your Google account to choose access";
    // Collected before the record is moved away. The list serves the instance first and is then
    // moved into the mailbox handle, so the instance must be built before the handle.
    std::vector<std::string> capabilities = collect_distinct_action_values(record.capabilities);
    ConnectorCatalogContribution out;
    bj::object instance_metadata{{"projectionManaged", true},
                                 {"adapterId", kGmailConnectorId},
                                 {"source", "appConnections.google"},
                                 {"googleInstanceId", kGoogleInstanceId},
                                 {"oauth", s.auth_status}};
    add_managed_oauth_member(instance_metadata);
    out.instances.push_back(new_connector_app_entry(
        kGmailInstanceId, kGmailConnectorId, record.source_kind, record.source_kind, "Gmail",
        s.status_word, "oauth", summary, configured ? 1 : 0, capabilities, record.surfaces,
        record.links, std::move(instance_metadata)));
    // The mailbox handle appears as soon as the connection is enabled, even without a signed-in
    // account. Its status word then says "not-configured", and the instance's resource count stays
    // 0 until the account is connected.
    if (s.enabled) {
      // The permissions here describe the mailbox as a whole, so they list both scopes and take
      // the strictest values, those of sending. A single action may need less: message.search is
      // rated "medium" and needs no approval.
      bj::object metadata{{"projectionManaged", true},
                          {"adapterId", kGmailConnectorId},
                          {"source", "google-oauth"},
                          {"mailbox", "me"},
                          {"privateBrief", gmail_private_brief_descriptor()},
                          {"permissions", bj::object{{"requiredOAuthScopes", gmail_scopes()},
                                                     {"identityRequired", "user-oauth"},
                                                     {"riskLevel", "high"},
                                                     {"writeOperation", true},
                                                     {"approvalRequired", true}}}};
      out.resources.push_back(new_connector_resource_entry(
          std::string(kGmailInstanceId) + ":mailbox:me", kGmailInstanceId, kGmailConnectorId,
          "mailbox", "Gmail mailbox", s.status_word, std::move(capabilities), "gmail/mailbox/me",
          std::move(metadata)));
    }
    out.definitions.push_back(std::move(record));
    return out;
  }

  std::vector<ConnectorDefinition> definitions(const ProjectionContext& context) const override {
    return {gmail_record(derive_google_state(context))};
  }

  std::optional<records::ConnectionTestResult> check_configuration(
      const ProjectionContext& context,
      const records::ConnectionInstance& instance) const override {
    if (instance.id != kGmailInstanceId && instance.connector_id != kGmailConnectorId) {
      return std::nullopt;
    }
    const GoogleState s = derive_google_state(context);
    records::ConnectionTestResult result;
    // The verdict rests on the status word alone, so a switched-off connection and a missing
    // authorization give the same message. The "checks" member in the details tells them apart.
    // Individual mail scopes are not compared here.
    result.success = s.status_word == "configured";
    result.message = result.success
                         ? "Google account connected; Gmail capabilities require matching scopes "
                           "and explicit grants."
                         : "Google account authorization is unavailable or disabled; connect or "
                           "refresh the Google App Connection.";
    result.checked_at = format_rfc3339(now());
    bj::array capabilities;
    for (const std::string& c : collect_distinct_action_values(gmail_record(s).capabilities)) {
      capabilities.emplace_back(c);
    }
    result.detail_json =
        bj::object{{"connectorId", instance.connector_id},
                   {"instanceId", instance.id},
                   {"adapterId", kGmailConnectorId},
                   {"googleInstanceId", kGoogleInstanceId},
                   {"oauth", s.auth_status},
                   {"checks", bj::object{{"configured", s.client_ready}, {"enabled", s.enabled}}},
                   {"capabilities", std::move(capabilities)},
                   {"requiredOAuthScopes", gmail_scopes()}};
    return result;
  }

  std::optional<std::vector<PermissionScopeMapping>> permission_scope_mappings(
      const ProjectionContext&, const records::ConnectionInstance& instance,
      const PermissionScopeFilter& filter) const override {
    if (instance.id != kGmailInstanceId && instance.connector_id != kGmailConnectorId) {
      return std::nullopt;
    }
    return gmail_capability_requirements(filter);
  }
};

}  // namespace

// Returns at most one mapping, unlike the Google function, which returns every matching row.
// Without a capability filter the answer is the mapping for message.search, not one for each of
// the three actions.
std::vector<PermissionScopeMapping> gmail_capability_requirements(
    const PermissionScopeFilter& filter) {
  if (filter.resource_kind) {
    // An absent or blank kind is treated as "mailbox", and any other kind gives an empty list.
    // Both filters are trimmed here, so " mailbox " is accepted, but capitals are not.
    std::string_view kind = trim(*filter.resource_kind);
    if (!kind.empty() && kind != "mailbox") return {};
  }
  std::string action = filter.capability_id ? std::string(trim(*filter.capability_id)) : "";
  if (action.empty()) action = "message.search";
  PermissionScopeMapping m;
  if (action == "message.search" || action == "message.read") {
    m.capability_title =
        action == "message.search" ? "Search email" : "Read selected email threads";
    m.provider_oauth_scopes = {"https://www.googleapis.com/auth/gmail.readonly"};
    m.risk_level = "medium";
  } else if (action == "message.send") {
    m.capability_title = "Send email";
    m.provider_oauth_scopes = {"https://www.googleapis.com/auth/gmail.send"};
    m.risk_level = "high";
    // Sending is the one mail action marked as a write, and the approval flag is set in the same
    // statement to keep the two together.
    m.write_operation = m.approval_required = true;
  } else {
    // An unknown action gives an empty list instead of falling back to message.search, so a
    // mistyped id does not pick up the requirements of another action.
    return {};
  }
  m.connector_id = std::string(kGmailConnectorId);
  m.resource_kind = "mailbox";
  m.capability_id = action;
  m.grant_scope_kinds = {"role", "project"};
  m.identity_required = "user-oauth";
  return {std::move(m)};
}

// Attached to the mailbox handle as "privateBrief". It names the scope kind "role" alone for
// message.read, which is narrower than the "role" and "project" that gmail_capability_requirements
// lists for the same action.
bj::object gmail_private_brief_descriptor() {
  return bj::object{
      {"capabilityId", "message.read"}, {"scopeKind", "role"}, {"genericExecutionAllowed", false}};
}

// Starts from the registry's snapshot, adds the auth mode, and then lowers a "connected" or
// "refreshing" state that its secret reference or expiry does not support. The registry is const,
// so the corrections live only in the returned object.
bj::object google_connection_auth_status(const auth::ConnectionAuthRegistry& registry) {
  bj::object status = auth::connection_auth_snapshot_json(registry, kGoogleInstanceId, kConnectorId,
                                                          kDisplayName, "oauth");
  // The member is present in every result: it stays null when the connection, its auth record or
  // the mode is missing, and also when the mode is not one of the two accepted words.
  bj::value mode = nullptr;
  if (auto it = registry.connections.find(std::string(kGoogleInstanceId));
      it != registry.connections.end() && it->second.auth) {
    const auto& config = it->second.auth->connection_config;
    if (auto m = config.find("authMode");
        m != config.end() && (m->second == "byo_oauth" || m->second == "managed_oauth")) {
      mode = bj::string(m->second);
    }
  }
  status["authMode"] = std::move(mode);
  const std::string lifecycle = text_member(status, "lifecycleState");
  // Other lifecycle states pass through untouched, since they do not claim a working sign-in and
  // there is nothing to lower.
  if (lifecycle == "connected" || lifecycle == "refreshing") {
    const bj::value* has_ref = status.if_contains("hasSecretRef");
    if (has_ref && has_ref->is_bool() && has_ref->as_bool()) {
      const bj::value* expires = status.if_contains("expiresAt");
      // An expiry that is missing or not a string leaves the state alone, because there is no time
      // to compare with.
      if (expires && expires->is_string()) {
        auto at = parse_rfc3339(expires->as_string());
        // Text that cannot be parsed counts as expired, and so does an expiry equal to the current
        // time: with an expiry of 12:00:00Z, a check at exactly 12:00:00Z already gives
        // "token_expired".
        if (!at || *at <= now()) {
          status["lifecycleState"] = "token_expired";
          // The outcome must change together with the lifecycle state, because
          // google_connection_status_label reads the outcome. If it stayed "connected", an expired
          // connection would still be labelled "configured".
          status["outcome"] = "token_expired";
        }
      }
    } else {
      // A connection without a secret reference has nothing to sign requests with, so it is
      // reported as disconnected and in need of a login even though the snapshot called it
      // connected.
      status["lifecycleState"] = "disconnected";
      status["outcome"] = "needs_login";
    }
  }
  return status;
}

// The connection is on by default. Just a boolean false turns it off: a missing section, a missing
// member or the string "false" all leave it enabled.
bool google_connection_enabled(const bj::value* section) {
  if (!section || !section->is_object()) return true;
  const bj::value* enabled = section->as_object().if_contains("enabled");
  return !(enabled && enabled->is_bool() && !enabled->as_bool());
}

// The switch wins over the account, so a connected but disabled connection is "disabled". Expects
// a status already corrected by google_connection_auth_status, as expiry is not examined here.
std::string_view google_connection_status_label(bool enabled, const bj::object& status) {
  if (!enabled) return "disabled";
  const bj::value* has_ref = status.if_contains("hasSecretRef");
  if (text_member(status, "outcome") == "connected" && has_ref && has_ref->is_bool() &&
      has_ref->as_bool()) {
    return "configured";
  }
  return "not-configured";
}

// The adapter classes sit in an unnamed namespace and cannot be named from other source files,
// which get them through these two factories as ConnectorAdapter pointers that the caller owns.
std::unique_ptr<ConnectorAdapter> make_google_adapter() {
  return std::make_unique<GoogleAdapter>();
}

std::unique_ptr<ConnectorAdapter> make_gmail_adapter() { return std::make_unique<GmailAdapter>(); }

}  // namespace nuvra::domain::connectors::catalog
