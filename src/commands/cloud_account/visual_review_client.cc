/*
 * Sends a prompt with images to a configured model that accepts both, and turns the outcome into
 * an answer or a stable error code. A request loads the configuration, selects a model, resolves
 * its address and key, and sends. For the managed provider, the account's identity is noted before
 * the send; a 401 then allows one credential refresh and one retry, as long as the identity stays
 * the same. Configuration, account, refresh and route health are reached through the callables of
 * `VisualReviewServices`, while sending is a direct call. An adapter lets chat vision use the same
 * path.
 */
#include "commands/cloud_account/visual_review_client.h"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "commands/chat_vision/chat_vision.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "commands/config/app_config.h"
#include "commands/config/managed_gateway.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/service/chat_generate.h"
#include "domain/connectors/service/route_predicates.h"
#include "domain/connectors/service/visual_model.h"
#include "runtime/nuvra_runtime/model_route_candidates.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace svc = domain::connectors::service;

constexpr std::string_view kDeepseekApiHost = "api.deepseek.com";
constexpr std::string_view kExcludedDeepseekModel = "deepseek-v4-pro";

// Walks models, providers, then the id; a missing step or one that is not an object gives null.
// Note that the local `providers` holds the "models" object and `list` the providers in it. The
// result points into `config`, so it is valid only while that value lives unchanged.
const bj::object* provider_entry(const bj::value& config, std::string_view provider_id) {
  const bj::value* providers = config.is_object() ? config.as_object().if_contains("models")
                                                  : nullptr;
  if (providers == nullptr || !providers->is_object()) return nullptr;
  const bj::value* list = providers->as_object().if_contains("providers");
  if (list == nullptr || !list->is_object()) return nullptr;
  const bj::value* entry = list->as_object().if_contains(provider_id);
  return entry != nullptr && entry->is_object() ? &entry->as_object() : nullptr;
}

// Only a literal `false` disables. A missing flag, another type such as the text "false", and a
// missing entry all count as enabled, so a model without an entry of its own is not ruled out
// here.
bool explicitly_disabled(const bj::object* entry) {
  if (entry == nullptr) return false;
  const bj::value* enabled = entry->if_contains("enabled");
  return enabled != nullptr && enabled->is_bool() && !enabled->as_bool();
}

// Model and host must both match: the same model id behind another host stays eligible. The host
// is compared in lower case because host names ignore case, the model id exactly. A base address
// that does not parse counts as no match.
bool is_public_deepseek_pair(const bj::object& provider, std::string_view model_id) {
  if (model_id != kExcludedDeepseekModel) return false;
  const std::string base = svc::route_base_url(provider);
  auto url = boost::urls::parse_uri(base);
  return url && ascii_lowercase(url->host()) == kDeepseekApiHost;
}

// The checks every candidate passes; the health check only in the automatic choice.
bool candidate_usable(const bj::value& config, const VisualReviewCandidate& c, bool automatic,
                      const VisualReviewServices& services) {
  const bj::object* provider = provider_entry(config, c.provider_id);
  if (provider == nullptr) return false;
  if (is_public_deepseek_pair(*provider, c.model_id)) return false;
  // May be null when the provider has no entry for this model. The checks below take the null and
  // judge by the provider and the model id.
  const bj::object* model =
      runtime::nuvra_runtime::find_provider_model_entry(config, c.provider_id, c.model_id);
  if (explicitly_disabled(provider) || explicitly_disabled(model)) return false;
  const std::string api = svc::resolve_model_api_type(*provider, model, c.model_id);
  if (!svc::supports_text_and_image_input(model, api)) return false;
  // An empty `route_allowed` counts as allowed, so a caller without health data can leave it out.
  if (automatic && services.route_allowed &&
      !services.route_allowed(config, c.provider_id, c.model_id, *provider)) {
    return false;
  }
  return true;
}

Result<VisualReviewCandidate> select_with(const bj::value& config,
                                          const std::optional<std::string>& provider_id,
                                          const std::optional<std::string>& model_id,
                                          const VisualReviewServices& services) {
  auto given = [](const std::optional<std::string>& v) { return v && !is_blank(*v); };
  // The two ids go together, and a blank one counts as not given: provider " " with model "x" is
  // refused instead of being completed by a guess.
  if (given(provider_id) != given(model_id)) return fail("visual_review_model_selection_invalid");
  // An explicit choice is tried alone. If it is unusable the call fails; it does not quietly move
  // on to another model.
  if (given(provider_id)) {
    VisualReviewCandidate only{std::string(trim(*provider_id)), std::string(trim(*model_id))};
    if (candidate_usable(config, only, false, services)) return only;
    return fail("visual_review_model_not_configured");
  }
  std::vector<VisualReviewCandidate> candidates;
  // Keeps the first place of a repeated pair, so the order of the lists is the order of
  // preference. With defaults A, B and configured models B, C the candidates are A, B, C.
  auto add = [&](std::pair<std::string, std::string> ref) {
    VisualReviewCandidate c{std::move(ref.first), std::move(ref.second)};
    if (std::ranges::find(candidates, c) == candidates.end()) candidates.push_back(std::move(c));
  };
  for (auto& ref : svc::default_model_refs(config)) add(std::move(ref));
  for (auto& ref : svc::configured_provider_models(config)) add(std::move(ref));
  // The first usable candidate wins, and the health of those after it is not looked up.
  for (const VisualReviewCandidate& c : candidates) {
    if (candidate_usable(config, c, true, services)) return c;
  }
  return fail("visual_review_model_not_configured");
}

// The id alone is not enough: the entry must also carry the projection's marker. An entry under
// the same id without it is handled like any other provider, with no account checks and no
// refresh.
bool is_managed_route(const bj::value& config, std::string_view provider_id) {
  if (provider_id != config::kManagedProviderId) return false;
  const bj::object* entry = provider_entry(config, provider_id);
  if (entry == nullptr) return false;
  const bj::value* owner = entry->if_contains("managedBy");
  return owner != nullptr && owner->is_string() && owner->as_string() == config::kProjectionMarker;
}

Result<svc::ModelProviderCandidate> resolve_endpoint(const bj::value& config,
                                                     const VisualReviewCandidate& c) {
  const bj::object* provider = provider_entry(config, c.provider_id);
  // Not redundant after the selection: for a managed route the endpoint is read from a different
  // configuration than the one the model was chosen from, and the entry may be absent there.
  if (provider == nullptr) return fail("visual_review_credential_unavailable");
  const bj::object* model =
      runtime::nuvra_runtime::find_provider_model_entry(config, c.provider_id, c.model_id);
  svc::ModelProviderCandidate route;
  route.provider_id = c.provider_id;
  route.model = c.model_id;
  route.base_url = svc::route_base_url(*provider);
  route.api = svc::resolve_model_api_type(*provider, model, c.model_id);
  route.api_key = svc::route_api_key(c.provider_id, *provider);
  // A blank key is treated like a missing one, so no request leaves without a credential.
  if (!route.api_key || is_blank(*route.api_key)) return fail("visual_review_credential_unavailable");
  return route;
}

// The image type from its first bytes; the request dialects all name it.
std::string image_mime_type(std::string_view base64) {
  // Sixteen base64 characters decode to twelve bytes, exactly what the longest test needs: "RIFF"
  // in bytes 0 to 3, a size in 4 to 7 and "WEBP" in 8 to 11. The rest of a large image is not
  // decoded.
  auto head = base64_decode(base64.substr(0, std::min<std::size_t>(base64.size(), 16)));
  const std::string bytes = head ? *head : std::string();
  auto starts = [&](std::string_view magic) { return bytes.starts_with(magic); };
  if (starts("\x89PNG")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  // The length test has to come first, since `substr(8, 4)` throws on a text shorter than eight
  // bytes.
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  // Also the result for text that does not decode, because the type cannot be left out.
  return "image/png";
}

std::expected<svc::VisualModelCall, svc::VisualModelFailure> send(
    const svc::ModelProviderCandidate& route, const VisualReviewRequest& request) {
  std::vector<svc::VisualImage> images;
  images.reserve(request.images.size());
  for (const std::string& image : request.images) images.push_back({image_mime_type(image), image});
  return svc::request_visual_critic_model(route, request.prompt, images,
                                          request.max_output_tokens, request.request_timeout,
                                          request.cancelled);
}

// A 401 may come from an expired credential, which a refresh can cure. With the quota suffix it
// would come back with a new key too, and a 403 or a failure without a status is not retried
// either.
bool refresh_worth_trying(const svc::VisualModelFailure& f) {
  return f.status && *f.status == 401 && !f.message.ends_with(":reason=insufficient_quota");
}

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  if (const std::size_t at = text.find(from); at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

VisualReviewAnswer answer_of(svc::VisualModelCall call) {
  VisualReviewAnswer answer;
  answer.text = std::move(call.text);
  answer.provider_id = std::move(call.provider_id);
  answer.model = std::move(call.model_id);
  // A reply that does not name its transport as text is reported as "json".
  const bj::value* transport = call.metadata.if_contains("transport");
  answer.transport = transport != nullptr && transport->is_string()
                         ? std::string(transport->as_string())
                         : std::string("json");
  // A null usage is treated like an absent one, so `answer.usage` is set only when there is
  // something in it.
  if (const bj::value* usage = call.metadata.if_contains("usage");
      usage != nullptr && !usage->is_null()) {
    answer.usage = *usage;
  }
  return answer;
}

class CloudVisualModelClient final : public chat_vision::VisualModelClient {
 public:
  Result<chat_vision::VisualModelReply> run_visual_model_request(
      const chat_vision::VisualModelRequest& request) const override {
    // Designated initialisers must follow the order in which the struct declares its members; a
    // new field has to be added at its matching place.
    VisualReviewRequest review{.request_timeout = request.timeout,
                               .prompt = request.prompt,
                               .images = request.image_payloads,
                               .provider_id = request.provider_id,
                               .model_id = request.model,
                               .max_output_tokens = request.max_output_tokens,
                               .cancelled = request.cancelled};
    NUVRA_TRY_LET(VisualReviewAnswer answer, run_visual_review_request(review));
    // The transport travels in `extra`, and a missing usage becomes a JSON null.
    return chat_vision::VisualModelReply{.text = std::move(answer.text),
                                         .provider_id = std::move(answer.provider_id),
                                         .model = std::move(answer.model),
                                         .extra = std::move(answer.transport),
                                         .usage = answer.usage ? std::move(*answer.usage)
                                                               : bj::value()};
  }
};

// The stored health of a configured route, judged with the key the request would carry (the
// one resolve_endpoint sends), so that a parked route is skipped and a route is never parked by
// the record of another key.
bool configured_route_health_allows(const bj::value& config, std::string_view provider_id,
                                    std::string_view model_id, const bj::object& entry) {
  namespace rt = runtime::nuvra_runtime;
  // Stays empty when the registry cannot be read; the route is then resolved with a null pointer
  // in place of the sign-ins instead of the check failing.
  std::optional<rt::ProviderAuthSnapshotMap> sign_ins;
  if (auto read = rt::read_provider_auth_registry_locked(rt::provider_auth_registry_path())) {
    sign_ins = std::move(read->providers);
  }
  // Shared by two of the callables below: `catalog_route` fills it and `read_health` takes the
  // connection and resource ids from it. They hold it by reference, so `sources` must not outlive
  // this call.
  std::optional<rt::ModelRouteCandidate> route;
  svc::ManagedRouteSources sources;
  sources.catalog_route = [&](std::string_view route_id) {
    route = rt::resolve_model_route_candidate(config, route_id, sign_ins ? &*sign_ins : nullptr);
    return route;
  };
  sources.provider_api_key = [](std::string_view provider,
                                const bj::value& data) -> std::optional<std::string> {
    if (!data.is_object()) return std::nullopt;
    return svc::route_api_key(provider, data.get_object());
  };
  sources.read_health =
      [&](std::string_view fingerprint) -> Result<std::optional<rt::RouteHealthRecord>> {
    // Without a resolved route there are no ids to look up, so the answer is "no record" and the
    // database is not opened.
    if (!route) return std::optional<rt::RouteHealthRecord>();
    NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
    return rt::read_route_health_for_fingerprint(db, route->connection_id, route->resource_id,
                                                 fingerprint);
  };
  return svc::managed_route_is_usable(sources, provider_id, model_id, bj::value(entry), now());
}

}  // namespace

CloudAccountIdentity cloud_account_identity_snapshot(const CloudAccountSummary& view) {
  // The members that make it the same account. The key is not among them, so a refresh that only
  // renews the credential compares equal, while another device, organization or workspace does
  // not.
  return {view.account_id,      view.device_id,       view.cloud_base_url,
          view.gateway_base_url, view.organization_id, view.workspace_id};
}

Result<VisualReviewCandidate> select_visual_review_model(
    const bj::value& config, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& model_id,
    const std::function<bool(const bj::value&, std::string_view, std::string_view,
                             const bj::object&)>& route_allowed) {
  // The other callables stay empty, which is fine here because the selection uses only
  // `route_allowed`.
  VisualReviewServices services;
  services.route_allowed = route_allowed;
  return select_with(config, provider_id, model_id, services);
}

std::string visual_review_error_code(const svc::VisualModelFailure& f) {
  // The status decides before the message does. A 404 gives "visual_review_http_404", while a 200
  // whose reply was cut off passes every test in this block and is named by its message below.
  if (f.status) {
    const long status = *f.status;
    if (status == 400 || status == 422) return "visual_review_model_input_unsupported";
    if (status == 401 || status == 403) {
      // The message is kept apart from its prefix, so a reason at its end stays readable for the
      // caller.
      return replace_first(f.message, "video_visual_director", "visual_review");
    }
    if (status == 429) return "visual_review_rate_limited";
    if (status < 200 || status > 299) return "visual_review_http_" + std::to_string(status);
  }
  const std::string& m = f.message;
  if (m == "visual_critic_request_timeout" || m == "visual_critic_response_timeout") {
    return "visual_review_model_timeout";
  }
  if (m == "visual_critic_response_truncated") return "visual_review_response_truncated";
  if (m == "visual_critic_response_output_limit") return "visual_review_response_output_limit";
  // These texts pass through with only the prefix changed, and so does the invalid-response code
  // with a detail after a colon: "visual_critic_response_invalid:x" becomes
  // "visual_review_response_invalid:x".
  constexpr std::array<std::string_view, 4> kPassed = {
      "visual_critic_response_invalid", "visual_critic_request_failed",
      "visual_critic_connection_failed", "visual_critic_response_read_failed"};
  if (std::ranges::find(kPassed, m) != kPassed.end() ||
      m.starts_with("visual_critic_response_invalid:")) {
    return replace_first(m, "visual_critic", "visual_review");
  }
  // An unknown message is replaced by a fixed code, so unexpected text from below does not reach
  // the caller.
  return "visual_review_transport_failed";
}

VisualReviewServices default_visual_review_services() {
  VisualReviewServices services;
  // Models are chosen from the connection projection, whereas the address and key of a managed
  // route come from the app configuration loaded by the next callable.
  services.load_config = [] { return connectors::load_connection_projection_config(); };
  services.load_managed_config = [] { return config::load_app_config(true); };
  services.account_view = []() -> Result<CloudAccountSummary> {
    return cloud_account_settings_view();
  };
  services.refresh_account = [] { return refresh_cloud_credentials_and_projection(); };
  services.route_allowed = configured_route_health_allows;
  return services;
}

Result<VisualReviewAnswer> run_visual_review_request(const VisualReviewRequest& request,
                                                     const VisualReviewServices& services) {
  auto config = services.load_config();
  if (!config) return fail("visual_review_configuration_unavailable");
  NUVRA_TRY_LET(const VisualReviewCandidate chosen,
                select_with(*config, request.provider_id, request.model_id, services));
  // Must be settled before the configuration is moved from below; `chosen` holds its own strings
  // and is not affected by the move.
  const bool managed = is_managed_route(*config, chosen.provider_id);

  std::optional<CloudAccountIdentity> baseline;
  bj::value endpoint_config = std::move(*config);
  if (managed) {
    auto view = services.account_view();
    if (!view) return fail("visual_review_credential_unavailable");
    // Taken before the managed configuration is loaded, so an account switch at any later point
    // shows up as a difference from this baseline.
    baseline = cloud_account_identity_snapshot(*view);
    auto projected = services.load_managed_config();
    if (!projected) return fail("visual_review_credential_unavailable");
    endpoint_config = std::move(*projected);
  }
  NUVRA_TRY_LET(svc::ModelProviderCandidate route, resolve_endpoint(endpoint_config, chosen));

  auto result = send(route, request);
  // Asked after the send, so a request the user has cancelled does not go on to refresh
  // credentials. An empty callable means it cannot be cancelled.
  const bool cancelled = request.cancelled && request.cancelled();
  if (managed && !result && !cancelled && refresh_worth_trying(result.error())) {
    // The identity is compared before the refresh as well as after it. The first check avoids
    // refreshing an account this request did not start with; the second catches a switch during
    // the refresh. In both cases the images are not sent again under another account.
    auto before = services.account_view();
    if (!before) return fail("visual_review_credential_unavailable");
    if (cloud_account_identity_snapshot(*before) != *baseline) {
      return fail("visual_review_account_changed");
    }
    auto refreshed = services.refresh_account();
    if (!refreshed) return fail("visual_review_session_refresh_failed");
    if (cloud_account_identity_snapshot(*refreshed) != *baseline) {
      return fail("visual_review_account_changed");
    }
    // The route still holds the key that was refused, so the configuration is loaded again to pick
    // up the renewed one.
    auto projected = services.load_managed_config();
    if (!projected) return fail("visual_review_credential_unavailable");
    // The refresh may have removed or disabled the model. Passing false leaves route health out,
    // since the model is already chosen and only needs to be still configured.
    if (!candidate_usable(*projected, chosen, false, services)) {
      return fail("visual_review_model_not_configured");
    }
    NUVRA_TRY_LET(route, resolve_endpoint(*projected, chosen));
    // There is no loop: whatever this second attempt returns is final, another 401 included.
    result = send(route, request);
  }
  // The code is passed as an argument, not as the format text, so braces in a passed-through
  // message are not read as placeholders.
  if (!result) return fail("{}", visual_review_error_code(result.error()));
  return answer_of(std::move(*result));
}

Result<VisualReviewAnswer> run_visual_review_request(const VisualReviewRequest& request) {
  return run_visual_review_request(request, default_visual_review_services());
}

void install_cloud_visual_model_client() {
  note_hook_installed("cloud_visual_model_client");
  // Created once and deliberately not destroyed, so the installed reference stays valid even while
  // the program shuts down. A repeated call installs the same object again.
  static auto& client = *new CloudVisualModelClient();
  chat_vision::install_visual_model_client(client);
}

}  // namespace nuvra::commands::cloud_account
