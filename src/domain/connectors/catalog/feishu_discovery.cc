// The Feishu channel's configuration check, resource discovery run and picker mappings.
#include <algorithm>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/catalog/feishu_adapter.h"
#include "domain/connectors/catalog/feishu_resources.h"
#include "domain/connectors/catalog/lark_cli.h"
#include "domain/connectors/catalog/messaging_settings.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// The configuration check, the discovery run and the picker list all work from one table of Feishu
// kinds. The check turns the channel settings and a lark-cli sign-in probe into a verdict with
// details. Discovery gathers records into one vector, from config chats, then lark-cli, then the
// Open API, and removes repeats before the final count decides the status. The picker list reads
// only static tables. This limit applies to each listing separately, and they run one after
// another, so five of them can take about twenty seconds on top of the probe.
constexpr std::chrono::seconds kListingLimit{4};

// Null settings, settings that are not an object, a missing key, a value of another type and blank
// text all give false. A numeric appId therefore counts as absent.
bool nonblank_string_member(const bj::value* settings, std::string_view key) {
  const bj::object* o = settings ? settings->if_object() : nullptr;
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v != nullptr && v->is_string() && !is_blank(v->as_string());
}

// Returns a copy of the member, or JSON null when it is missing. With bool_only set, other types
// also become null, so "yes" for a switch is reported as null and not as true; without it, a value
// of any type passes through unchanged.
bj::value member_or_null(const bj::value* settings, std::string_view key, bool bool_only) {
  const bj::object* o = settings ? settings->if_object() : nullptr;
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (v == nullptr || (bool_only && !v->is_bool())) return nullptr;
  return *v;
}

bj::array texts_of(const std::vector<std::string_view>& items) {
  bj::array out;
  for (std::string_view item : items) out.emplace_back(item);
  return out;
}

// Absent and blank text both become nullopt, so a query of spaces does not count as narrowing the
// request when discovery decides whether to go remote.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// Trims and lower-cases the requested names, drops unknown ones and keeps the order of first
// appearance. For example, {" Calendar ", "calendar"} becomes {"calendar"}.
std::vector<std::string> normalized_kinds(const ResourceDiscoveryRequest& request) {
  std::vector<std::string> kinds;
  for (const std::string& raw : request.domains) {
    std::string kind = ascii_lowercase(trim(raw));
    if (find_feishu_resource_kind(kind) == nullptr) continue;
    // Repeats have to go because the caller tests for exactly one kind; two spellings of the same
    // name must count as one.
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) continue;
    kinds.push_back(std::move(kind));
  }
  // A request that names no domain, or only unknown ones, means all domains, so the result is not
  // empty as long as the table has rows.
  if (kinds.empty()) {
    for (const FeishuResourceKindRow& row : feishu_resource_kinds()) {
      kinds.emplace_back(row.domain);
    }
  }
  return kinds;
}

bool contains(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Adds the chats named in the channel settings as records of the message kind. The settings must
// be a JSON object, since as_object() throws otherwise, and the kind table must have a message row
// because the lookup is dereferenced unchecked. Repeats between the sources below are left for the
// caller to remove.
void push_config_chats(std::vector<records::ResourceHandle>& out, std::string_view instance_id,
                       const bj::value& settings) {
  const FeishuResourceKindRow& row = *find_feishu_resource_kind("message");
  const bj::object& o = settings.as_object();
  if (const bj::value* chat = o.if_contains("testChatId"); chat && chat->is_string()) {
    push_discovered_feishu_resource(out, instance_id, row, "Test chat", chat->as_string(),
                                    "config.testChatId", bj::object{{"chatId", *chat}});
  }
  // An entry in these lists may be text or a number, since ids are sometimes written without
  // quotes. Text is trimmed and a number becomes its digits, so " oc_1 " gives "oc_1" and 42 gives
  // "42". Blank text and other types are skipped without stopping the loop.
  for (std::string_view key : {"groupAllowFrom", "groupSenderAllowFrom", "allowFrom"}) {
    const bj::value* list = o.if_contains(key);
    if (list == nullptr || !list->is_array()) continue;
    for (const bj::value& item : list->as_array()) {
      std::string token;
      if (item.is_string()) {
        if (is_blank(item.as_string())) continue;
        token = std::string(trim(item.as_string()));
      } else if (item.is_int64()) {
        token = std::to_string(item.as_int64());
      } else if (item.is_uint64()) {
        token = std::to_string(item.as_uint64());
      } else if (item.is_double()) {
        token = bj::serialize(item);
      } else {
        continue;
      }
      push_discovered_feishu_resource(out, instance_id, row, fmt::format("Feishu {}", key), token,
                                      fmt::format("config.{}", key), bj::object{{"chatId", token}});
    }
  }
  if (const bj::value* groups = o.if_contains("groups"); groups && groups->is_object()) {
    // Groups are keyed by chat id. Sorting pointers to the members makes the record order
    // independent of the order in the settings and avoids copying the values. The pointers stay
    // valid because the object is not changed here. Given {"oc_b": {"name": "Ops"}, "oc_a": true},
    // the result is oc_a titled "Feishu group", then oc_b titled "Ops".
    std::vector<const bj::key_value_pair*> members;
    for (const auto& member : groups->as_object()) members.push_back(&member);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (const bj::key_value_pair* member : members) {
      const std::string_view key = member->key();
      const bj::value& value = member->value();
      std::string title = "Feishu group";
      if (const bj::object* g = value.if_object()) {
        if (const bj::value* name = g->if_contains("name"); name && name->is_string()) {
          title = std::string(name->as_string());
        }
      }
      push_discovered_feishu_resource(out, instance_id, row, title, key, "config.groups",
                                      bj::object{{"chatId", key}});
    }
  }
}

// One lark-cli command that discovery may run. The kind is reported as the entry's domain and also
// guides the classification of the returned items; a listing that is not wanted is skipped and
// leaves no entry.
struct CliListing {
  std::string_view kind;
  std::vector<std::string> args;
  bool wanted;
};

// One lark-cli listing: its records (without repeats) and its command entry.
bj::object run_cli_listing(const CliListing& listing, std::string_view instance_id,
                           std::vector<records::ResourceHandle>& records) {
  LarkCliRun run = run_lark_cli(listing.args, kListingLimit);
  std::string status;
  std::optional<std::string> out_preview;
  std::optional<std::string> err_preview;
  std::optional<bj::value> parsed;
  // The outcome tells whether the process ran at all, and the exit code matters only once it has
  // exited. A problem of any sort ends up in the status, so the remaining listings still run.
  if (run.outcome == "missing") {
    status = "missing";
  } else if (run.outcome == "timeout") {
    status = "timeout";
  } else if (run.outcome != "exited") {
    status = "error";
    err_preview = optional_text_preview(run.error);
  } else {
    // The exit code is optional, and an empty one compares unequal to 0, so an exit without a code
    // is an error.
    status = run.exit_code == 0 ? "success" : "error";
  }
  // Output can be present even when the run did not exit normally, for instance after a timeout.
  // It then counts towards the previews, while run.error is previewed only if no output was
  // collected.
  if (run.collected) {
    const std::string out = utf8_lossy(run.out);
    const std::string err = utf8_lossy(run.err);
    out_preview = optional_text_preview(out);
    err_preview = optional_text_preview(err);
    // Only a finished process is parsed, as output from an interrupted one may be cut off.
    // Standard output is tried first and standard error only when that holds no JSON. The exit
    // code is not consulted, so a failing command that still prints JSON can add records while its
    // status stays error.
    if (run.outcome == "exited") {
      parsed = parse_json_text(out);
      if (!parsed) parsed = parse_json_text(err);
    }
  }
  std::vector<records::ResourceHandle> found;
  if (parsed) {
    std::string command;
    for (const std::string& a : listing.args) {
      if (!command.empty()) command += ' ';
      command += a;
    }
    for (const bj::value& item : collect_lark_cli_items(*parsed)) {
      // The listing's kind is only a starting point: the item itself can place it under another
      // domain, which is why one drive listing also serves doc. Items whose domain is not in the
      // table are dropped.
      const std::string domain = classify_feishu_drive_item(listing.kind, item);
      const FeishuResourceKindRow* row = find_feishu_resource_kind(domain);
      if (row == nullptr) continue;
      // Only the names of the item's fields are recorded, not their values, and they are sorted so
      // that equal items give equal metadata.
      bj::array keys;
      for (const auto& entry : item.as_object()) keys.emplace_back(entry.key());
      std::sort(keys.begin(), keys.end(), [](const bj::value& a, const bj::value& b) {
        return a.as_string() < b.as_string();
      });
      // An item without a recognised title or id is still handed on, with empty text in that
      // place.
      push_discovered_feishu_resource(
          found, instance_id, *row,
          json_first_text_of_keys(item, feishu_item_title_keys()).value_or(""),
          json_first_text_of_keys(item, feishu_item_id_keys()).value_or(""), "lark-cli",
          bj::object{{"command", command}, {"itemKeys", std::move(keys)}});
    }
  }
  // Repeats are removed within this listing first so that resourceCount reflects distinct records.
  // The same resource may also come from another source, so the counts of all listings can add up
  // to more than the final total.
  found = dedupe_feishu_resources(std::move(found));
  const std::size_t added = found.size();
  records.insert(records.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
  // The character counts measure the previews, not the raw output, and are 0 when there is none.
  // exitCode is null unless output was collected and a code exists.
  return bj::object{
      {"args", bj::array(listing.args.begin(), listing.args.end())},
      {"domain", listing.kind},
      {"exitCode", run.collected && run.exit_code ? bj::value(*run.exit_code) : bj::value(nullptr)},
      {"parsedJson", parsed.has_value()},
      {"resourceCount", added},
      {"status", status},
      {"stderrChars", err_preview ? char_count(*err_preview) : 0},
      {"stdoutChars", out_preview ? char_count(*out_preview) : 0},
      {"timedOut", status == "timeout"},
  };
}

// One successful entry is enough, so statuses error, success give true. It serves both the
// lark-cli command entries and the Open API sources, which share the status key.
bool any_success(const bj::array& entries) {
  for (const bj::value& e : entries) {
    const bj::object* o = e.if_object();
    const bj::value* s = o ? o->if_contains("status") : nullptr;
    if (s && s->is_string() && s->as_string() == "success") return true;
  }
  return false;
}

}  // namespace

std::optional<records::ConnectionTestResult> check_feishu_adapter_config(
    const ProjectionContext& context, const records::ConnectionInstance& instance) {
  // Either the instance id or the connector id is enough to match. Leaving here, before the probe,
  // means other connections do not wait for lark-cli.
  if (instance.id != "channel:feishu" && instance.connector_id != "feishu") return std::nullopt;
  const bj::value* settings = find_channel_entry(context.config, {"feishu"});
  const bool configured = json_object_has_settings(settings);
  const bool enabled = configured && messaging_channel_enabled(settings);
  const bool app_id = configured && nonblank_string_member(settings, "appId");
  const bool app_secret = configured && nonblank_string_member(settings, "appSecret");
  const bool test_chat = configured && nonblank_string_member(settings, "testChatId");
  const LarkCliAuthStatus cli = probe_lark_cli_auth_status();
  // The verdict rests on the channel settings alone. The lark-cli sign-in, the test chat and the
  // bundled plugin are reported but cannot make it false; sign-in changes only the message.
  const bool ready = configured && enabled && app_id && app_secret;
  std::string message;
  // The order of these branches carries meaning. Once ready has been ruled out, an enabled channel
  // must lack appId or appSecret: with appId set and no secret it lands in the third branch. A
  // disabled channel is reported as disabled even if its credentials are missing too.
  if (ready && cli.status == "authenticated") {
    message = "Feishu adapter configuration is ready, and lark-cli auth is available.";
  } else if (ready) {
    message =
        "Feishu adapter configuration is ready; lark-cli auth needs attention for user-default "
        "resource domains.";
  } else if (configured && enabled) {
    message = "Feishu channel is missing required appId/appSecret fields.";
  } else if (configured) {
    message = "Feishu channel is configured but disabled.";
  } else {
    message = "Feishu channel configuration is missing.";
  }
  std::optional<std::string> version;
  // Both plugin callbacks are optional. Without them the version is null, bundledPlugin is false
  // and the manifest path is empty.
  if (context.feishu_plugin_version) version = context.feishu_plugin_version();
  const std::string manifest =
      context.feishu_plugin_manifest_path ? context.feishu_plugin_manifest_path() : std::string();
  bj::array domains;
  for (const FeishuResourceKindRow& row : feishu_resource_kinds()) {
    domains.emplace_back(bj::object{{"capabilities", texts_of(row.actions)},
                                    {"domain", row.domain},
                                    {"identityRequired", row.identity},
                                    {"kind", row.kind},
                                    {"riskLevel", row.risk}});
  }
  // Passing null for an unconfigured channel makes the setting readers return their defaults and
  // the plain members come out as null.
  const bj::value* s = configured ? settings : nullptr;
  // The app credentials enter the checks only as booleans telling whether they are present; the
  // secret's text is not copied into the detail.
  bj::object detail{
      {"adapterId", "feishu"},
      {"checks", bj::object{{"appId", app_id},
                            {"appSecret", app_secret},
                            {"bundledPlugin", version.has_value()},
                            {"configured", configured},
                            {"enabled", enabled},
                            {"larkCliAuth", cli.status},
                            {"testChatId", test_chat}}},
      {"config", bj::object{{"connectionMode", feishu_connection_mode(s)},
                            {"domain", feishu_domain_setting(s)},
                            {"groupPolicy", member_or_null(s, "groupPolicy", false)},
                            {"identityMode", feishu_identity_mode(s)},
                            {"requireMention", member_or_null(s, "requireMention", true)},
                            {"streaming", member_or_null(s, "streaming", true)},
                            {"threadSession", member_or_null(s, "threadSession", true)}}},
      {"connectorId", instance.connector_id},
      {"domains", std::move(domains)},
      {"instanceId", instance.id},
      {"larkCli", lark_cli_auth_status_json(cli)},
      {"plugin", bj::object{{"bundledManifestPath", manifest},
                            {"bundledVersion", text_or_null(version)},
                            {"id", "feishu"}}},
      {"projectionOnly", true},
  };
  return records::ConnectionTestResult{ready, std::move(message), now_rfc3339(),
                                       bj::value(std::move(detail))};
}

Result<ResourceDiscoveryResult> run_feishu_resource_discovery(
    const ProjectionContext& context, const ResourceDiscoveryRequest& request,
    const records::ConnectionInstance& instance) {
  const bj::value* settings = find_channel_entry(context.config, {"feishu"});
  // Without settings the run ends here, before lark-cli or the Open API is contacted.
  if (!json_object_has_settings(settings)) {
    return make_discovery_result("not-configured", "Feishu channel configuration is missing.", {},
                                 bj::object{{"adapterId", "feishu"},
                                            {"projectionOnly", true},
                                            {"reason", "not-configured"},
                                            {"remoteDiscovery", "skipped"}});
  }
  const std::vector<std::string> kinds = normalized_kinds(request);
  std::vector<records::ResourceHandle> found;
  if (contains(kinds, "message")) push_config_chats(found, instance.id, *settings);

  // The probe runs even when no listing will be wanted, because its result is also part of the
  // details.
  const LarkCliAuthStatus cli = probe_lark_cli_auth_status();
  const bool signed_in = cli.status == "authenticated";
  bj::array commands;
  if (signed_in) {
    // Drive and doc share one command, since documents appear among drive items. The message kind
    // has no listing here; its records come from the settings and the Open API.
    const CliListing listings[] = {
        {"drive",
         {"drive", "list", "--output", "json"},
         contains(kinds, "drive") || contains(kinds, "doc")},
        {"wiki", {"wiki", "spaces", "--output", "json"}, contains(kinds, "wiki")},
        {"bitable", {"bitable", "list", "--output", "json"}, contains(kinds, "bitable")},
        {"calendar", {"calendar", "list", "--output", "json"}, contains(kinds, "calendar")},
        {"task", {"task", "list", "--output", "json"}, contains(kinds, "task")},
    };
    for (const CliListing& listing : listings) {
      if (listing.wanted) commands.emplace_back(run_cli_listing(listing, instance.id, found));
    }
  }

  // The trimmed values steer the decision below and are echoed in the details. The Open API
  // callback receives the original request, so it has to do its own trimming.
  const std::optional<std::string> page_token = trimmed_text(request.page_token);
  const std::optional<std::string> parent_ref = trimmed_text(request.parent_ref);
  const std::optional<std::string> query = trimmed_text(request.query);
  // The remote call is left out only for a broad run that follows pages: no page token, parent or
  // query, and more than one kind. With follow_pages set and no domains named, all kinds are
  // wanted and the call is skipped; naming just wiki makes it run. Without follow_pages it always
  // runs.
  const bool skip_remote =
      request.follow_pages && !page_token && !parent_ref && kinds.size() != 1 && !query;
  std::string remote = "skipped";
  bj::array openapi;
  bj::array pagination;
  if (!skip_remote) {
    // A missing callback is turned into an ordinary error result, so it takes the same path as a
    // failed call and does not end the discovery.
    Result<FeishuOpenApiListing> listed =
        context.discover_feishu_open_api
            ? context.discover_feishu_open_api(instance.id, request, kinds)
            : Result<FeishuOpenApiListing>(fail("Feishu OpenAPI discovery is not available."));
    if (listed) {
      found.insert(found.end(), std::make_move_iterator(listed->resources.begin()),
                   std::make_move_iterator(listed->resources.end()));
      openapi = std::move(listed->sources);
      pagination = std::move(listed->pages);
      // A listing can come back as a result and still count as failed when none of its sources
      // succeeded. Records added just above are kept either way.
      remote = any_success(openapi) ? "attempted" : "failed";
    } else {
      openapi.emplace_back(bj::object{{"message", listed.error().text()}, {"status", "error"}});
      remote = "failed";
    }
  }
  // This pass removes repeats across the settings, lark-cli and the Open API. It must come before
  // the count, which picks both the status and the wording.
  found = dedupe_feishu_resources(std::move(found));
  const std::string cli_state = !signed_in              ? "skipped"
                                : any_success(commands) ? "attempted"
                                                        : "failed";
  const std::size_t n = found.size();
  const std::string_view plural = n == 1 ? "" : "s";
  std::string status;
  std::string message;
  // Failures are tested first, so records found alongside a failed source give partial and not
  // success: 5 configured chats plus a failed remote call is partial. Among the successes the Open
  // API message takes precedence, although the count covers records from every source.
  if (n > 0 && (remote == "failed" || cli_state == "failed")) {
    status = "partial";
    message = fmt::format(
        "Discovered {} Feishu config resource{}; lark-cli discovery needs attention.", n, plural);
  } else if (n > 0 && remote == "attempted") {
    status = "success";
    message = fmt::format("Discovered {} Feishu resource{} from OpenAPI.", n, plural);
  } else if (n > 0 && cli_state == "attempted") {
    status = "success";
    message = fmt::format("Discovered {} Feishu resource{} from config and lark-cli.", n, plural);
  } else if (n > 0) {
    status = "success";
    message = fmt::format("Discovered {} Feishu resource{} from current configuration.", n, plural);
  } else if (signed_in || remote == "attempted") {
    status = "empty";
    message = "No Feishu resources were returned by lark-cli.";
  } else {
    status = "unavailable";
    message = "Feishu lark-cli discovery is unavailable; manual resource entry remains available.";
  }
  // The command and source entries are moved out here, so the states derived from them have to be
  // computed earlier. The domains are the normalised kinds, not the names as requested.
  bj::object details{
      {"adapterId", "feishu"},
      {"cliDiscovery", cli_state},
      {"commands", std::move(commands)},
      {"configDiscovery", true},
      {"domains", bj::array(kinds.begin(), kinds.end())},
      {"larkCli", lark_cli_auth_status_json(cli)},
      {"openapi", std::move(openapi)},
      {"pagination", std::move(pagination)},
      {"picker", bj::object{{"pageSize", feishu_discovery_page_size(request.page_size)},
                            {"pageToken", text_or_null(page_token)},
                            {"parentRef", text_or_null(parent_ref)},
                            {"persisted", request.follow_pages},
                            {"query", text_or_null(query)}}},
      {"remoteDiscovery", remote},
  };
  return make_discovery_result(status, std::move(message), std::move(found), std::move(details));
}

std::vector<PermissionScopeMapping> list_feishu_picker_options(
    const PermissionScopeFilter& filter) {
  std::vector<PermissionScopeMapping> out;
  for (const FeishuResourceKindRow& row : feishu_resource_kinds()) {
    // A caller may filter by the row's kind or by its domain; the comparison is exact, including
    // case. A filter that matches no row gives an empty list.
    if (filter.resource_kind && *filter.resource_kind != row.kind &&
        *filter.resource_kind != row.domain) {
      continue;
    }
    for (std::string_view action : row.actions) {
      if (filter.capability_id && *filter.capability_id != action) continue;
      PermissionScopeMapping m;
      m.connector_id = "feishu";
      m.resource_kind = std::string(row.kind);
      m.capability_id = std::string(action);
      // This title remains only when the action is listed in a kind row but has no entry in the
      // action table.
      m.capability_title = "Feishu capability";
      for (const ConnectorActionDescriptor& a : feishu_actions()) {
        if (a.capability_id == action) {
          m.capability_title = a.title;
          break;
        }
      }
      m.grant_scope_kinds = feishu_action_grant_scopes(action);
      m.provider_oauth_scopes = feishu_action_oauth_scopes(action);
      m.identity_required = std::string(row.identity);
      m.write_operation = feishu_action_is_write(action);
      // A write is high risk and needs approval whatever its row says. So calendar.event.write is
      // high with approval, while calendar.event.read keeps the calendar row's risk and needs
      // none.
      m.risk_level = m.write_operation ? "high" : std::string(row.risk);
      m.approval_required = m.write_operation;
      out.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace nuvra::domain::connectors::catalog
