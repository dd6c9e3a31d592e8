// Local model service inspection.
#include "commands/diagnostics/local_service_probe.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "commands/config/app_config.h"
#include "commands/config/comfyui_model_discovery.h"
#include "commands/config/comfyui_models.h"
#include "commands/config/comfyui_workflows.h"
#include "commands/config/provider_policy.h"
#include "invoke/handler_frame.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::diagnostics {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// Applied after sorting and removing duplicates, so repeated names do not use up places.
constexpr std::size_t kListLimit = 200;
// Counted in bytes, after trimming.
constexpr std::size_t kNameLimit = 512;

// Sorting has to come first because std::unique drops only neighbouring duplicates: b, a, b
// becomes a, b, b and then a, b. The cap then keeps the first 200 names in sorted order.
void sort_unique_capped(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() > kListLimit) list.resize(kListLimit);
}

// An overlong name is dropped whole, since a shortened one would no longer identify the model.
void keep_name(std::vector<std::string>& out, std::string_view text) {
  const std::string_view t = trim(text);
  if (!t.empty() && t.size() <= kNameLimit) out.emplace_back(t);
}

std::string without_trailing_slashes(std::string_view text) {
  std::string out(trim(text));
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// Accepts ASCII letters, digits and inner hyphens. A dot is refused, so "studio-pc" passes while
// "a.b", "-pc" and an empty label do not.
bool is_single_label(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A key saved with the provider of the same name, while its saved address is the given one.
std::optional<std::string> saved_service_key(const std::string& service,
                                             const std::string& base_url) {
  // A configuration that fails to load is treated as an empty object, which ends in no key instead
  // of an error.
  const bj::value config = config::load_app_config(true).value_or(bj::value(bj::object()));
  const bj::value* saved = json_at_pointer(config, "/models/providers/" + service + "/baseUrl");
  if (saved == nullptr || !saved->is_string() ||
      without_trailing_slashes(saved->get_string()) != without_trailing_slashes(base_url)) {
    return std::nullopt;
  }
  const bj::value* key =
      json_at_pointer(config, "/models/providers/" + json_pointer_token(service) + "/apiKey");
  if (key == nullptr || !key->is_string() || is_blank(key->get_string())) return std::nullopt;
  return std::string(key->get_string());
}

std::vector<std::pair<std::string, config::ComfyUiModelSpec>> saved_comfyui_recipes() {
  const bj::value config = config::load_app_config(true).value_or(bj::value(bj::object()));
  const bj::value* provider = json_at_pointer(config, "/models/providers/comfyui");
  if (provider == nullptr || !provider->is_object()) return {};
  return config::read_comfyui_model_specs(provider);
}

// Probes one service and writes what it learns into the caller's record. The record, base and key
// are references and must outlive the inspector; the methods can be const because they change only
// what record refers to.
struct Inspector {
  LocalServiceInspection& record;
  const boost::urls::url& base;
  const std::optional<std::string>& key;
  LocalServiceClient client;

  std::expected<bj::value, LocalServiceFailure> get(std::string_view endpoint) const {
    return fetch_local_service_json(client, local_service_endpoint_url(base, endpoint), key);
  }
  // Sets only the state, the detail and ok, so a version or models found before the failure remain
  // in the record.
  void failed(std::string state, std::string detail) const {
    record.state = std::move(state);
    record.detail = std::move(detail);
    record.ok = false;
  }
  void failed(const LocalServiceFailure& f) const { failed(f.state, f.message); }

  // The version request comes first to establish that the service is Ollama before its model list
  // is read. Success leaves the state as it was; the caller later turns it into "empty" when no
  // model was found.
  bool ollama() const {
    auto version = get("/api/version");
    // The comma expression records the failure and then yields false as the return value; the
    // later checks use the same form.
    if (!version) return failed(version.error()), false;
    const bj::value* v =
        version->is_object() ? version->get_object().if_contains("version") : nullptr;
    if (v == nullptr || !v->is_string()) {
      return failed("not_service", "No Ollama version in /api/version."), false;
    }
    record.version = std::string(v->get_string());
    auto tags = get("/api/tags");
    if (!tags) return failed(tags.error()), false;
    const bj::value* models =
        tags->is_object() ? tags->get_object().if_contains("models") : nullptr;
    if (models == nullptr || !models->is_array()) {
      return failed("not_service", "No model list in /api/tags."), false;
    }
    for (const bj::value& item : models->get_array()) {
      const bj::object* o = item.if_object();
      if (o == nullptr) continue;
      const bj::value* name = o->if_contains("name");
      // "model" is the fallback when "name" is missing or not a string. An item with neither is
      // skipped without failing the probe.
      if (name == nullptr || !name->is_string()) name = o->if_contains("model");
      if (name != nullptr && name->is_string()) keep_name(record.models, name->get_string());
    }
    sort_unique_capped(record.models);
    return true;
  }

  // The system information and the checkpoint list are required, and a failure in either ends the
  // probe. The recipes are the saved workflow models, which can be matched against the node
  // catalogue only if that request succeeds.
  bool comfyui(const std::vector<std::pair<std::string, config::ComfyUiModelSpec>>& recipes) const {
    auto stats = get("/system_stats");
    if (!stats) return failed(stats.error()), false;
    const bj::value* system =
        stats->is_object() ? stats->get_object().if_contains("system") : nullptr;
    if (system == nullptr || !system->is_object()) {
      return failed("not_service", "No ComfyUI system info in /system_stats."), false;
    }
    // The version is optional here: the "system" object alone is enough to recognise the service.
    if (const bj::value* v = system->get_object().if_contains("comfyui_version");
        v && v->is_string()) {
      record.version = std::string(v->get_string());
    }
    auto checkpoints = get("/object_info/CheckpointLoaderSimple");
    if (!checkpoints) return failed(checkpoints.error()), false;
    for (const std::string& choice : config::comfyui_input_choices(
             *checkpoints, "CheckpointLoaderSimple", "required", "ckpt_name")) {
      keep_name(record.models, choice);
    }
    // Done before the catalogue request, so the list is in order even when that request fails.
    sort_unique_capped(record.models);
    // The node catalogue and the saved workflows are extras: their failures change nothing.
    if (auto catalog = get("/object_info")) {
      // The known local models the catalogue's loaders can run completely, and what the others
      // still lack.
      config::ComfyUiDiscovery known = config::discover_comfyui_models(*catalog);
      for (config::DiscoveredComfyUiModel& model : known.available) {
        // The id is copied into models before the next statement moves it into the details;
        // swapping the two would add an emptied name.
        record.models.push_back(model.id);
        record.model_details.push_back(
            {std::move(model.id), std::move(model.label), std::move(model.recipe)});
      }
      for (config::UnavailableComfyUiModel& model : known.unavailable) {
        record.model_issues.push_back({std::move(model.label), std::move(model.missing)});
      }
      for (const auto& [id, spec] : recipes) {
        // Recipes of another kind, or without a workflow, are passed over. The check also guards
        // the workflow accesses below.
        if (spec.kind != "user_workflow_v1" || !spec.workflow) continue;
        std::vector<std::string> missing = config::comfyui_workflow_missing_parts(
            *catalog, spec.workflow->node_types, spec.workflow->model_files);
        // Missing parts add an issue but do not remove the workflow: it is still listed as a model
        // afterwards.
        if (!missing.empty()) {
          record.model_issues.push_back({spec.workflow->name, std::move(missing)});
        }
        record.model_details.push_back(
            {config::comfyui_recipe_model_id(spec), spec.workflow->name, spec});
        record.models.push_back(config::comfyui_recipe_model_id(spec));
      }
      // The ids were appended behind an already sorted list, so order, duplicates and the cap are
      // settled again for the whole.
      sort_unique_capped(record.models);
    }
    if (auto listed = get("/api/userdata?dir=workflows&recurse=true&split=false");
        listed && listed->is_array()) {
      for (const bj::value& item : listed->get_array()) {
        if (item.is_string()) record.workflows.emplace_back(item.get_string());
      }
      sort_unique_capped(record.workflows);
    }
    return true;
  }
};

}  // namespace

LocalServiceInspection new_local_service_inspection(std::string service, std::string base_url,
                                                    std::optional<std::string> scope,
                                                    std::string state) {
  LocalServiceInspection record;
  // Must be worked out before state is moved into the record below. Only "ready" and "empty" count
  // as ok.
  record.ok = state == "ready" || state == "empty";
  record.service = std::move(service);
  record.base_url = std::move(base_url);
  record.scope = std::move(scope);
  record.state = std::move(state);
  return record;
}

namespace {

// The URL with another path and query, written out whole and read back.
boost::urls::url with_path_and_query(const boost::urls::url& url, std::string_view path,
                                     std::optional<std::string_view> query) {
  // Path and query must already be percent-encoded, as they are pasted in unchanged. A null query
  // leaves out the question mark, while an empty one keeps it. If the assembled text does not
  // parse, the original URL is returned unchanged.
  std::string text = std::string(url.scheme()) + ":";
  if (url.has_authority()) text += "//" + std::string(url.encoded_authority());
  text += path;
  if (query) text += "?" + std::string(*query);
  if (url.has_fragment()) text += "#" + std::string(url.encoded_fragment());
  auto parsed = boost::urls::parse_uri_reference(text);
  return parsed ? boost::urls::url(*parsed) : url;
}

}  // namespace

std::optional<boost::urls::url> parse_local_service_base_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(trim(text));
  if (!parsed) return std::nullopt;
  std::string path(parsed->encoded_path());
  while (path.ends_with('/')) path.pop_back();
  // Drops one API suffix so that endpoints are joined to the service root: "/v1/" loses its slash,
  // then "/v1", and the empty rest becomes "/". A prefix survives, so "/proxy/v1" becomes
  // "/proxy".
  if (path.ends_with("/v1")) path.resize(path.size() - 3);
  std::optional<std::string_view> query;
  if (parsed->has_query()) query = parsed->encoded_query();
  return with_path_and_query(boost::urls::url(*parsed), path.empty() ? "/" : path, query);
}

std::string local_service_endpoint_url(const boost::urls::url& base, std::string_view endpoint) {
  const std::size_t mark = endpoint.find('?');
  std::string path(base.encoded_path());
  while (path.ends_with('/')) path.pop_back();
  path += endpoint.substr(0, mark);
  std::optional<std::string_view> query;
  // The query comes from the endpoint alone; one on the base address is not carried over.
  if (mark != std::string_view::npos) query = endpoint.substr(mark + 1);
  return std::string(with_path_and_query(base, path, query).buffer());
}

// Judges the host as written, without a name lookup. A name or address outside the listed groups
// gives no scope, even if it would resolve to this computer.
std::optional<ServiceHostScope> classify_service_host_scope(const boost::urls::url& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name: {
      std::string host = ascii_lowercase(url.encoded_host());
      while (host.ends_with('.')) host.pop_back();
      if (host == "localhost") return ServiceHostScope::kLocal;
      // The 6 is the length of ".local". "printer.local" leaves the label "printer" and is on the
      // LAN; "a.b.local" leaves a dotted label and gets no scope.
      if (host.ends_with(".local") && is_single_label(host.substr(0, host.size() - 6))) {
        return ServiceHostScope::kLan;
      }
      return std::nullopt;
    }
    case boost::urls::host_type::ipv4: {
      const auto bytes = url.host_ipv4_address().to_bytes();
      const unsigned a = bytes[0], b = bytes[1];
      // The whole 127 block is loopback, not just 127.0.0.1.
      if (a == 127) return ServiceHostScope::kLocal;
      if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
          (a == 169 && b == 254)) {
        return ServiceHostScope::kLan;
      }
      if (a == 100 && b >= 64 && b <= 127) return ServiceHostScope::kPrivateRemote;
      return std::nullopt;
    }
    case boost::urls::host_type::ipv6: {
      const auto address = url.host_ipv6_address();
      if (address.is_loopback()) return ServiceHostScope::kLocal;
      const auto bytes = address.to_bytes();
      // This prefix must be tested before the general check below, which would also match its
      // first byte (0xfd & 0xfe is 0xfc) and call it LAN.
      if (bytes[0] == 0xfd && bytes[1] == 0x7a && bytes[2] == 0x11 && bytes[3] == 0x5c &&
          bytes[4] == 0xa1 && bytes[5] == 0xe0) {
        return ServiceHostScope::kPrivateRemote;
      }
      // The first mask accepts 0xfc and 0xfd, the unique local addresses. The second keeps the top
      // two bits of the next byte, so link-local fe80 to febf match and fec0 does not.
      if ((bytes[0] & 0xfe) == 0xfc || (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80)) {
        return ServiceHostScope::kLan;
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::string_view service_host_scope_text(ServiceHostScope scope) {
  switch (scope) {
    case ServiceHostScope::kLocal:
      return "local";
    case ServiceHostScope::kLan:
      return "lan";
    case ServiceHostScope::kPrivateRemote:
      return "private_remote";
  }
  // Reached only by a value outside the enumerators; the switch itself returns for each of them.
  return "local";
}

std::expected<bj::value, LocalServiceFailure> fetch_local_service_json(
    const LocalServiceClient& client, const std::string& url,
    const std::optional<std::string>& token) {
  http::HttpRequest request;
  request.url = url;
  request.connect_timeout = client.connect_timeout;
  request.timeout = client.timeout;
  request.no_proxy = "*";  // a service on this computer or network is never reached by proxy
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  // The body limit is 16 MiB (16 << 20 is 16,777,216 bytes). A reply cut off there is refused
  // below.
  const http::HttpReply reply = http::fetch(request, 16 << 20);
  // Status 0 means that no HTTP answer arrived. A failure after a status was received goes on to
  // the status checks, so a 401 is still reported as a key problem.
  if (reply.failure && reply.status == 0) {
    if (reply.failure->kind == http::HttpFailure::Kind::kTimedOut) {
      return std::unexpected(
          LocalServiceFailure{"timeout", "The service did not answer within 8 seconds."});
    }
    return std::unexpected(LocalServiceFailure{
        "unreachable", reply.failure->connect_failed ? "connection refused or host unreachable"
                                                     : "request failed"});
  }
  if (reply.status == 401 || reply.status == 403) {
    return std::unexpected(
        LocalServiceFailure{"auth_required", fmt::format("HTTP {}", reply.status)});
  }
  // Kept apart from the other HTTP errors: something answered, but it does not have the expected
  // endpoint.
  if (reply.status == 404) return std::unexpected(LocalServiceFailure{"not_service", "HTTP 404"});
  if (reply.status < 200 || reply.status > 299) {
    return std::unexpected(LocalServiceFailure{"http_error", fmt::format("HTTP {}", reply.status)});
  }
  // An incomplete body is not parsed even with a 2xx status; it takes the same path as invalid
  // JSON and ends as "not_service".
  auto parsed = reply.failure || reply.body_truncated ? Result<bj::value>(fail("unread"))
                                                      : json::parse(reply.body);
  if (!parsed)
    return std::unexpected(LocalServiceFailure{"not_service", "The response is not JSON."});
  return std::move(*parsed);
}

// The checks run from cheap to costly: service name, address syntax, scope, endpoint policy, and
// only then the requests. Nothing is sent to the address before the policy has accepted it.
LocalServiceInspection inspect_local_model_service(const LocalServiceInspectionInput& input) {
  std::optional<std::string> key;
  // A key typed in wins over the saved one; a blank one counts as not given.
  if (input.api_key && !is_blank(*input.api_key)) {
    key = input.api_key;
  } else {
    key = saved_service_key(input.service, input.base_url);
  }
  const std::string service = ascii_lowercase(trim(input.service));
  const std::vector<std::pair<std::string, config::ComfyUiModelSpec>> recipes =
      service == "comfyui" ? saved_comfyui_recipes()
                           : std::vector<std::pair<std::string, config::ComfyUiModelSpec>>{};
  const std::string address(trim(input.base_url));
  // Starts as "ready", the state that remains if no check or probe changes it.
  LocalServiceInspection record =
      new_local_service_inspection(service, address, std::nullopt, "ready");
  // Marks the shared record as failed and returns a copy, so fields set earlier, such as the
  // scope, are part of the answer.
  auto stop = [&](std::string state, std::string detail) {
    record.state = std::move(state);
    record.detail = std::move(detail);
    record.ok = false;
    return record;
  };
  if (service != "ollama" && service != "comfyui")
    return stop("invalid_url", "Unknown local service.");
  std::optional<boost::urls::url> parsed = parse_local_service_base_url(address);
  if (!parsed) return stop("invalid_url", "Enter an address such as http://127.0.0.1:8188.");
  const std::optional<ServiceHostScope> scope = classify_service_host_scope(*parsed);
  // Set before the policy check so that a refusal also reports where the address points.
  if (scope) record.scope = std::string(service_host_scope_text(*scope));
  // The policy alone decides whether to go on; the scope only picks the explanation. An address
  // with a known scope must have been refused for its form, one without a scope for its place.
  if (!config::classify_provider_endpoint_url(service, address)) {
    return stop("not_allowed",
                scope ? "Use the service address without a path, user name or query."
                      : "Only this computer and private networks are allowed. Reach another site "
                        "through a VPN such as Tailscale.");
  }
  // The key goes out as it was given or saved, only when it says something.
  const std::optional<std::string> sent = key && !is_blank(*key) ? key : std::nullopt;
  Inspector inspector{record, *parsed, sent, LocalServiceClient{}};
  const bool answered = service == "ollama" ? inspector.ollama() : inspector.comfyui(recipes);
  // Only a completed probe can be "empty"; a failed one keeps its own state even though it may
  // have found no models.
  if (answered && record.models.empty()) record.state = "empty";
  record.ok = record.state == "ready" || record.state == "empty";
  return record;
}

Status register_local_service_probe_commands(invoke::CommandTable& table) {
  // The argument descriptors below are matched to the lambda's parameters by position. The first
  // two are both strings, so swapping them would compile and exchange service and address.
  return invoke::add_blocking_command(
      table, "inspect_local_model_service", "inspect_local_model_service",
      [](std::string service, std::string base_url, std::optional<std::string> api_key) {
        return inspect_local_model_service(LocalServiceInspectionInput{
            std::move(service), std::move(base_url), std::move(api_key)});
      },
      invoke::json_arg<std::string>("service"), invoke::json_arg<std::string>("baseUrl"),
      invoke::json_arg<std::optional<std::string>>("apiKey"));
}

}  // namespace nuvra::commands::diagnostics
