// Media provider route resolution.
#include "commands/config/media_routes.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "commands/config/comfyui_models.h"
#include "commands/config/config_json.h"
#include "commands/config/media_route_kinds.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/provider_auth_registry.h"
#include "runtime/nuvra_runtime/provider_auth_vault.h"
#include "utils/listing_text.h"
#include "utils/text.h"

// The process environment as POSIX exposes it: an array of "NAME=value" strings that ends with a
// null pointer. MediaEnvironment walks it once.
extern char** environ;

namespace nuvra::commands::config {

namespace {

// Shared by the direct refusal in resolve_route and by no_media_provider_error, which continues
// the sentence. For that reason the text ends without a full stop.
constexpr std::string_view kCodexImageRefusal =
    "OpenAI Codex OAuth 当前是 ChatGPT 账号能力，只支持 Codex 文本/代码模型，不支持图片生成模型 "
    "gpt-5.5.image2";

// Shifts each character without testing it, so the input must consist of the letters a to z. The
// kind words "image" and "video" meet this; a digit or an underscore would come out as another
// character.
std::string upper(std::string_view kind) {
  std::string out(kind);
  for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The NUVRA_MEDIA_ variables, read once per resolution: a candidate list resolves one route per
// provider, and each route asks for a dozen of them.
class MediaEnvironment {
 public:
  // Takes one snapshot of the matching variables, so all steps of a resolution see the same values
  // even if the environment changes meanwhile. Blank values and values that are not valid UTF-8
  // are skipped and behave like unset variables; the others are stored trimmed.
  MediaEnvironment() {
    constexpr std::string_view kPrefix = "NUVRA_MEDIA_";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view line(*entry);
      if (!line.starts_with(kPrefix)) continue;
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view value = line.substr(eq + 1);
      if (!is_valid_utf8(value) || is_blank(value)) continue;
      // If a name occurs twice in the environment, emplace keeps the first value.
      values_.emplace(std::string(line.substr(0, eq)), std::string(trim(value)));
    }
  }
  std::optional<std::string> get(std::string_view name) const {
    if (values_.empty()) return std::nullopt;
    // The map's transparent comparator lets a string_view be looked up without building a string.
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // The kind's variable, then the general one when there is one.
  std::optional<std::string> pair(std::string_view kind_upper, std::string_view suffix,
                                  bool general = true) const {
    if (values_.empty()) return std::nullopt;
    // For the kind "VIDEO" and the suffix "MODEL" this asks for NUVRA_MEDIA_VIDEO_MODEL first and
    // then NUVRA_MEDIA_MODEL. Callers for the size and the aspect ratio switch the second step
    // off, because one value would not suit both images and videos.
    std::string name = "NUVRA_MEDIA_";
    name.append(kind_upper).append("_").append(suffix);
    if (auto v = get(name)) return v;
    if (!general) return std::nullopt;
    return get("NUVRA_MEDIA_" + std::string(suffix));
  }
  // A provider's default media model, worked out once per resolution: the candidate list and
  // the route of each candidate both need it.
  const std::optional<std::string>& default_model(const bj::value& entry, bool video) const {
    // The key is the address of the provider's entry, not its content. The configuration must
    // therefore stay alive and unchanged as long as this object is in use.
    auto key = std::pair(&entry, video);
    auto it = defaults_.find(key);
    if (it == defaults_.end()) {
      // References into a std::map stay valid when more entries are added, so callers may hold the
      // returned reference while they ask for other providers.
      it = defaults_.emplace(key, provider_default_media_model(entry, video)).first;
    }
    return it->second;
  }
  // A provider's media API type for a model, worked out once per resolution.
  const std::optional<std::string>& api_type(const bj::value& entry, bool video,
                                             const std::string& model) const {
    // The model is part of the key because a model's own entry can name another API type than its
    // provider does.
    auto key = std::tuple(&entry, video, model);
    auto it = api_types_.find(key);
    if (it == api_types_.end()) {
      it = api_types_.emplace(key, provider_media_api_type(entry, video, model)).first;
    }
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  // These caches are mutable so that const lookups can fill them. They have no lock, so an
  // instance belongs to one resolution on one thread.
  mutable std::map<std::pair<const bj::value*, bool>, std::optional<std::string>> defaults_;
  mutable std::map<std::tuple<const bj::value*, bool, std::string>, std::optional<std::string>>
      api_types_;
};

// Returns trimmed text and treats a blank string like a missing one. The fallback chains below
// depend on this: an empty field in the settings passes the turn to the next source.
std::optional<std::string> text_at(const bj::value& root,
                                   std::initializer_list<std::string_view> keys) {
  if (auto t = text_value(find_path(root, keys)); t && !is_blank(*t)) return std::string(trim(*t));
  return std::nullopt;
}

// Calls the sources from left to right and stops calling them once one has given a value.
// Expensive sources, such as ranking all providers, therefore belong at the end of the list.
template <class... Sources>
std::optional<std::string> first_of(Sources&&... sources) {
  std::optional<std::string> out;
  ((out ? void() : void(out = sources())), ...);
  return out;
}

// Reads a whole number whether Boost.JSON holds it as signed or unsigned. Negative numbers,
// numbers above 4294967295, fractions and text give nothing, so the caller goes on to its next
// source.
std::optional<std::uint32_t> u32_at(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64() && v->as_uint64() <= 0xFFFFFFFFu) {
    return static_cast<std::uint32_t>(v->as_uint64());
  }
  if (v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= 0xFFFFFFFFll) {
    return static_cast<std::uint32_t>(v->as_int64());
  }
  return std::nullopt;
}

// Accepts a JSON boolean or one of the words known to parse_bool_word. Anything else is "not set",
// which is different from false.
std::optional<bool> flag_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_bool()) return v->as_bool();
  if (v->is_string()) return parse_bool_word(v->as_string());
  return std::nullopt;
}

// "WxH" with both sides 256..8192; "1K"/"2K"/"4K" only on the managed cloud endpoint.
std::optional<std::string> normalize_image_size(std::string_view raw, bool managed) {
  // Spaces, the multiplication sign and capitals are accepted and written back in one form: "1024
  // × 768" becomes "1024x768". An empty result makes the caller go on as if no size had been
  // requested.
  std::string text(trim(raw));
  for (std::size_t at = text.find("×"); at != std::string::npos; at = text.find("×")) {
    text.replace(at, std::string_view("×").size(), "x");
  }
  text = ascii_lowercase(text);
  const std::size_t x = text.find('x');
  if (x != std::string::npos) {
    // The range applies to each side alone: 256 and 8192 pass, 255 and 8193 do not. Since the text
    // is split at the first x, a second x ends up in the height and makes it unreadable.
    auto side = [](std::string_view s) -> std::optional<std::uint32_t> {
      s = trim(s);
      if (s.starts_with('+')) s.remove_prefix(1);
      auto n = parse_decimal_u32(s);
      if (!n || *n < 256 || *n > 8192) return std::nullopt;
      return n;
    };
    auto w = side(std::string_view(text).substr(0, x));
    auto h = side(std::string_view(text).substr(x + 1));
    if (w && h) return std::to_string(*w) + "x" + std::to_string(*h);
  }
  // Reached for text without two usable sides. "2k" contains no x and comes back as "2K", but only
  // for the managed endpoint; elsewhere it is dropped.
  if (managed) {
    std::string up(trim(raw));
    for (char& c : up) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (up == "1K" || up == "2K" || up == "4K") return up;
  }
  return std::nullopt;
}

// Declared ahead because media_provider_candidates calls it from outside the unnamed namespace,
// before the definition further down.
std::vector<std::string> ranked_candidates(const bj::value& config, bool is_video,
                                           const MediaEnvironment& env);

// Configured sizes reach this test without passing through normalize_image_size, so lower case has
// to be recognised here as well.
bool is_k_size(const std::string& value) {
  std::string up = value;
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return up == "1K" || up == "2K" || up == "4K";
}

// Limits a configured HTTP method to the two that make sense for the call. With "POST" and "GET",
// the value "post" becomes "POST", while "PUT" or no value gives "GET".
std::string method_of(const std::optional<std::string>& value, std::string_view alternative,
                      std::string_view fallback) {
  if (!value) return std::string(fallback);
  std::string up = *value;
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return up == alternative || up == fallback ? up : std::string(fallback);
}

}  // namespace

// Copies the value, because the pointer from getenv may become invalid when the environment is
// changed later.
std::optional<std::string> env_non_blank(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text = trim(value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Has three outcomes: yes, no, and not understood. An unknown word such as "maybe" gives no value,
// so that callers can fall back instead of reading it as false.
std::optional<bool> parse_bool_word(std::string_view text) {
  const std::string word = ascii_lowercase(trim(text));
  if (word == "1" || word == "y" || word == "yes" || word == "true" || word == "on") return true;
  if (word == "0" || word == "n" || word == "no" || word == "false" || word == "off") return false;
  return std::nullopt;
}

std::optional<bool> env_flag(const char* name) {
  if (auto v = env_non_blank(name)) return parse_bool_word(*v);
  return std::nullopt;
}

// With the error_code overload a path that does not exist, or a malformed pointer, gives a null
// pointer instead of an exception, and flag_of turns that into "not set".
std::optional<bool> json_pointer_flag(const bj::value& config, std::string_view pointer) {
  boost::system::error_code ec;
  return flag_of(config.find_pointer(pointer, ec));
}

std::optional<bool> provider_video_flag(const bj::value& entry, std::string_view name) {
  return flag_of(find_path(entry, {"media", "video", name}));
}

namespace {

// The names go into an error message shown to the user. The switch has no default branch, which
// lets the compiler warn about a state added later; the return after it serves values outside the
// enumeration.
std::string_view oauth_state_name(runtime::nuvra_runtime::ProviderLifecycleState state) {
  using S = runtime::nuvra_runtime::ProviderLifecycleState;
  switch (state) {
    case S::kDisconnected:
      return "Disconnected";
    case S::kPending:
      return "Pending";
    case S::kExchanging:
      return "Exchanging";
    case S::kConnected:
      return "Connected";
    case S::kRefreshing:
      return "Refreshing";
    case S::kTokenExpired:
      return "TokenExpired";
    case S::kError:
      return "Error";
  }
  return "Error";
}

}  // namespace

// Separates "no sign-in" from "a sign-in that cannot be used". A provider that is missing from the
// registry or disconnected gives an empty value, and the caller may look elsewhere; a pending,
// expired or incomplete sign-in is an error that tells the user what to do.
Result<std::optional<MediaProviderOAuthCredential>> media_provider_oauth_credential(
    std::string_view provider_id) {
  namespace rt = runtime::nuvra_runtime;
  using Out = std::optional<MediaProviderOAuthCredential>;
  // The Codex provider uses the OpenAI sign-in, so its registry entry is found under "openai".
  const std::string key = provider_id == "openai-codex" ? "openai" : std::string(provider_id);
  const std::filesystem::path registry_path = rt::provider_auth_registry_path();
  // Has to run before the read below: it settles entries that have gone stale, so that the state
  // examined next is current.
  NUVRA_TRY(rt::expire_stale_provider_auth_entries(registry_path));
  NUVRA_TRY_LET(rt::ProviderAuthRegistry registry,
                rt::read_provider_auth_registry_locked(registry_path));
  const auto entry = registry.providers.find(key);
  if (entry == registry.providers.end() ||
      entry->second.lifecycle_state == rt::ProviderLifecycleState::kDisconnected) {
    return Out();
  }
  const rt::ProviderCapabilityState& state = entry->second;
  // Only a connected sign-in passes. Refreshing and exchanging also end here, because this
  // function does not wait for them to finish.
  if (state.lifecycle_state != rt::ProviderLifecycleState::kConnected) {
    return fail(
        "Provider {} OAuth 当前状态为 {}，无法用于媒体生成。请在 AI Provider 页面刷新或重新登录。",
        key, oauth_state_name(state.lifecycle_state));
  }
  if (!state.auth) return fail("Provider {} OAuth 已连接但缺少 auth state", key);
  if (!state.auth->secret_ref) return fail("Provider {} OAuth 已连接但缺少 secret 引用", key);
  NUVRA_TRY_LET(std::optional<rt::ProviderSecretValue> secret,
                rt::resolve_provider_secret(*state.auth->secret_ref));
  if (!secret) return fail("Provider {} OAuth secret 已缺失，请重新登录", key);
  if (!secret->access_token || is_blank(*secret->access_token))
    return fail("Provider {} OAuth secret 缺少 access token", key);
  MediaProviderOAuthCredential credential;
  credential.access_token = std::string(trim(*secret->access_token));
  // The account id is taken from the token itself and may be absent. Only the Codex provider
  // depends on it, and the check below uses provider_id because the key reads "openai" for both
  // providers.
  credential.chatgpt_account_id = rt::chatgpt_account_id_from_token(credential.access_token);
  if (provider_id == "openai-codex" && !credential.chatgpt_account_id)
    return fail("OpenAI Codex OAuth token 缺少 ChatGPT account id，请重新登录。");
  return Out(std::move(credential));
}

// Returns the key together with a ChatGPT account id, which is present only when an OAuth sign-in
// supplied it. Finding no key at all is not an error here; resolve_route decides later whether the
// route needs one.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> media_provider_api_key(
    std::string_view provider_id, const bj::value& entry) {
  using Out = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // A key in the settings ends the search before the OAuth registry is read, so a broken sign-in
  // cannot block a provider that has its own key.
  if (auto key = text_at(entry, {"apiKey"})) return Out{std::move(*key), std::nullopt};
  NUVRA_TRY_LET(std::optional<MediaProviderOAuthCredential> oauth,
                media_provider_oauth_credential(provider_id));
  if (oauth) return Out{std::move(oauth->access_token), std::move(oauth->chatgpt_account_id)};
  NUVRA_TRY_LET(std::optional<std::string> signed_in,
                runtime::nuvra_runtime::read_provider_auth_status(provider_id));
  return Out{std::move(signed_in), std::nullopt};
}

// Fills in the user's default model, stored as "provider/model", where the request leaves room for
// it. It has to run before the provider is chosen, because it may set the provider too.
MediaRouteRequest apply_media_model_default(const bj::value& config, MediaRouteRequest request) {
  // A request that already names a binding, route or target is left as it is.
  if (request.binding_id || request.route_id || request.execution_target_id) return request;
  const std::string_view capability = request.is_video ? "video.generate" : "image.generate";
  auto stored = text_value(find_path(config, {"capabilities", "modelDefaults", capability}));
  if (!stored) return request;
  // Split at the first slash, so "proxy/org/model-a" means the provider "proxy" and the model
  // "org/model-a". A text without a slash names no provider and is ignored.
  const std::size_t slash = stored->find('/');
  if (slash == std::string_view::npos) return request;
  const std::string provider(stored->substr(0, slash));
  const std::string model(stored->substr(slash + 1));
  // A requested model is never replaced, and a request for another provider does not receive this
  // provider's model. Both fields are set together, so they always fit each other.
  if (!request.model_id && (!request.provider_id || *request.provider_id == provider)) {
    request.provider_id = provider;
    request.model_id = model;
  }
  return request;
}

// Picks the model for a provider when nobody named one. For images, GPT image models go first; for
// video every candidate has rank 0, so the first in the list wins.
std::optional<std::string> provider_default_media_model(const bj::value& entry, bool is_video) {
  const bj::array* models = array_at(entry, {"models"});
  if (models == nullptr) return std::nullopt;
  std::optional<std::string> best;
  // One above the worst real rank, which is 2.
  int best_rank = 3;
  for (const bj::value& model : *models) {
    std::optional<std::string> id = media_model_candidate(entry, model, is_video);
    if (!id) continue;
    int rank = 0;
    if (!is_video) {
      // With the list flux-1, gpt-image-1, org/gpt-image-2 the ranks are 2, 1 and 0, so the last
      // one is chosen although it comes last.
      const std::string lower = ascii_lowercase(*id);
      rank = lower == "gpt-image-2" || lower.ends_with("/gpt-image-2") ? 0
             : is_gpt_image_model(*id)                                 ? 1
                                                                       : 2;
    }
    // Stable: the first of the best rank wins.
    if (!best || rank < best_rank) {
      best = std::string(*id);
      best_rank = rank;
    }
  }
  return best;
}

// Gives the order in which providers would be tried, based on its own snapshot of the environment.
std::vector<std::string> media_provider_candidates(const bj::value& config, bool is_video) {
  return ranked_candidates(config, is_video, MediaEnvironment());
}

std::string no_media_provider_error(const bj::value& config, bool is_video) {
  // Ranking skips openai-codex, so a user who has configured just that provider ends up here. The
  // longer message explains why it does not count and what to set up instead.
  if (!is_video && find_path(config, {"models", "providers", "openai-codex"}) != nullptr) {
    return std::string(kCodexImageRefusal) +
           "。请配置带 API Key 的图片 provider，例如 openai-image2/gpt-5.5.image2、"
           "openai-image-thirdparty/gpt-5.5.image2 或 gpt-image-2、"
           "gemini-image/gemini-3.1-flash-image-preview、gemini-image-thirdparty/第三方 Gemini "
           "图片接口。";
  }
  return "尚未配置可用于媒体生成的 provider";
}

namespace {

// Orders the providers that can serve the kind: those with "velkora" in the id come last, then the
// lower rank goes first, then the id decides. A provider without a usable model is left out.
std::vector<std::string> ranked_candidates(const bj::value& config, bool is_video,
                                           const MediaEnvironment& env) {
  struct Ranked {
    std::string id;
    bool managed;
    int rank;
  };
  std::vector<Ranked> ranked;
  const bj::object* providers = object_at(config, {"models", "providers"});
  if (providers == nullptr) return {};
  for (const auto& [key, entry] : *providers) {
    const std::string_view id = key;
    if (id == "openai-codex") continue;
    const std::optional<std::string>& model = env.default_model(entry, is_video);
    if (!model) continue;
    const std::optional<std::string>& api_type = env.api_type(entry, is_video, *model);
    // The mock provider is kept out of the automatic choice, so it can be reached only when the
    // request, the environment or the settings name it.
    if (is_mock_seedance_provider(is_video, id, entry, api_type)) continue;
    int rank = 0;
    if (!is_video) {
      // The first test that matches gives the rank, so a provider that qualifies as both OpenAI
      // Images and Gemini is placed with the former.
      rank = is_openai_images_route(false, id, entry, api_type)             ? 0
             : uses_responses_image_api(false, id, *model, entry, api_type) ? 1
             : is_google_gemini_media_provider(false, id, entry, api_type)  ? 2
                                                                            : 3;
    }
    ranked.push_back({std::string(id), contains_ignoring_ascii_case(id, "velkora"), rank});
  }
  // Ids are unique keys of the object, so the order is complete and repeatable without a stable
  // sort. A managed provider of rank 0 still comes after another provider of rank 3.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.managed != b.managed) return !a.managed;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.id < b.id;
  });
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (Ranked& r : ranked) out.push_back(std::move(r.id));
  return out;
}

// Builds one complete route or fails with a message for the user. Most settings follow the same
// precedence: the request, the environment, the settings under capabilities.media, the provider's
// own media block, and finally a default worked out from the provider. Later steps use the results
// of earlier ones, so their order matters.
Result<MediaProviderRoute> resolve_route(const bj::value& config, const MediaRouteRequest& request,
                                         const MediaEnvironment& env) {
  const bool video = request.is_video;
  const std::string_view kind = media_kind_word(video);
  const std::string kind_upper = upper(kind);
  const std::string_view capability = video ? "video.generate" : "image.generate";
  const bj::value* configured = find_path(config, {"capabilities", "media", kind});
  // Reads the general settings for this media kind. A missing block gives nothing for each key, so
  // the chains below need no checks of their own.
  const auto cap = [&](std::string_view key) -> std::optional<std::string> {
    return configured ? text_at(*configured, {key}) : std::nullopt;
  };

  // 1-2: the provider and its entry.
  std::optional<std::string> provider_id = first_of(
      [&] { return request.provider_id; }, [&] { return env.pair(kind_upper, "PROVIDER"); },
      [&] { return cap("providerId"); }, [&] { return cap("provider"); },
      [&]() -> std::optional<std::string> {
        // Runs only when nobody has named a provider, because it examines every configured one.
        auto all = ranked_candidates(config, video, env);
        return all.empty() ? std::nullopt : std::optional<std::string>(std::move(all.front()));
      });
  if (!provider_id) return fail(no_media_provider_error(config, video));
  // The name may come from the environment or from old settings, so it can point to a provider
  // that is no longer configured.
  const bj::value* entry_ptr = find_path(config, {"models", "providers", *provider_id});
  if (entry_ptr == nullptr) return fail("媒体 provider 未找到: {}", *provider_id);
  const bj::value& entry = *entry_ptr;
  // A reference into provider_id, which therefore must not change from here on.
  const std::string& pid = *provider_id;
  // Ranking already leaves this provider out; the check here covers a request or a setting that
  // names it.
  if (!video && pid == "openai-codex") return fail(std::string(kCodexImageRefusal));

  MediaProviderRoute route;
  route.provider_id = pid;
  std::optional<std::string> base_url = text_at(entry, {"baseUrl"});
  if (!base_url) return fail("Provider {} 缺少 baseUrl", pid);
  route.base_url = std::move(*base_url);
  // Judged from the id and the base URL together, so a provider named "velkora" can still be
  // outside the managed cloud. The flag changes the size rules, the image endpoint and the
  // polling.
  const bool managed_cloud = is_velkora_cloud_endpoint(pid, route.base_url);

  // A missing key is not an error yet, but an OAuth sign-in in a bad state stops the resolution
  // here.
  NUVRA_TRY_LET(auto credential, media_provider_api_key(pid, entry));
  route.api_key = std::move(credential.first);
  route.chatgpt_account_id = std::move(credential.second);

  // 6: the model, with the OpenAI Images correction for images.
  const bj::value* own = find_path(entry, {"media", kind});
  const auto entry_media = [&](std::string_view key) -> std::optional<std::string> {
    return own ? text_at(*own, {key}) : std::nullopt;
  };
  std::optional<std::string> model =
      first_of([&] { return request.model_id; }, [&] { return env.pair(kind_upper, "MODEL"); },
               [&] { return cap("modelId"); }, [&] { return cap("model"); },
               [&] { return entry_media("modelId"); }, [&] { return entry_media("model"); });
  // An OpenAI Images route accepts GPT image models alone, so any other model is replaced by the
  // provider's default. A request for "flux-1" at such a provider may thus run as gpt-image-2. If
  // there is no default the model becomes empty and the check below reports it.
  if (model && !video) {
    const std::optional<std::string>& model_api = env.api_type(entry, false, *model);
    if (is_openai_images_route(false, pid, entry, model_api) && !is_gpt_image_model(*model)) {
      model = env.default_model(entry, false);
    }
  } else if (!model) {
    model = env.default_model(entry, video);
  }
  if (!model) {
    if (!video) {
      return fail(
          "Provider {} 缺少可用于 image.generate 的媒体模型；请在 Provider 设置中选择明确的模型。",
          pid);
    }
    // Only video has a last resort; for an image without a model the user has to choose one.
    model = "sora-2";
  }
  route.model = *model;

  // 7: the media API type.
  route.api_type = env.api_type(entry, video, route.model);
  // The type was looked up with the final model, after the correction above, since another model
  // may have another type. These two lines are the fallback to the provider's general setting.
  if (!route.api_type) route.api_type = text_at(entry, {"api"});
  if (!route.api_type) route.api_type = text_at(entry, {"apiType"});
  // An alias of the route's field: the steps below read it, so the field must stay unchanged until
  // the route is returned.
  const std::optional<std::string>& api_type = route.api_type;

  // 8: whether the route needs a key.
  bool needs_key = false;
  if (video) {
    // For video the key rule looks at the provider's own model and not at route.model. Only an Ark
    // route that is not the mock needs a key at this point.
    std::optional<std::string> own =
        first_of([&] { return entry_media("modelId"); }, [&] { return entry_media("model"); },
                 [&] { return env.default_model(entry, true); });
    needs_key = is_ark_content_generation_route(true, pid, own.value_or(""), entry, api_type) &&
                !is_mock_seedance_provider(true, pid, entry, api_type);
  } else if (!differs_ignoring_ascii_case(pid, "comfyui") ||
             api_type == std::optional<std::string>("comfyui")) {
    // ComfyUI is used without a key, and it is tested first so that none of the rules below can
    // ask for one.
    needs_key = false;
  } else if (api_type == std::optional<std::string>("third-party-image-gateway") ||
             is_google_gemini_media_provider(false, pid, entry, api_type) ||
             is_openai_images_route(false, pid, entry, api_type) ||
             api_type == std::optional<std::string>("openai-responses")) {
    needs_key = true;
  } else {
    // The remaining providers need a key when their id is one of the known OpenAI names or their
    // base URL contains the OpenAI host. For any other provider a missing key is allowed.
    const std::string lower = ascii_lowercase(pid);
    needs_key = lower == "openai" || lower == "openai-image2" ||
                lower == "openai-image2-thirdparty" || lower == "openai-image-thirdparty" ||
                route.base_url.find(kOpenAiApiHost) != std::string::npos;
  }
  if (needs_key && !route.api_key) {
    return fail("{}生成 provider 需要 API Key；请在 Provider 设置中配置可用于 {} 的 API Key。",
                video ? "视频" : "图片", capability);
  }

  // Both answers steer the endpoint, the poll path and the cancel path. They are computed once, so
  // the three always belong to the same protocol.
  const bool mock = is_mock_seedance_provider(video, pid, entry, api_type);
  const bool ark = is_ark_content_generation_route(video, pid, route.model, entry, api_type);

  // 9: the endpoint.
  std::optional<std::string> endpoint =
      first_of([&] { return env.pair(kind_upper, "ENDPOINT"); }, [&] { return cap("endpoint"); },
               [&] { return entry_media("endpoint"); });
  // The order of the branches matters. An id containing "velkora" also qualifies for the responses
  // API, so the managed cloud has to be tested first to get images/generations. A configured
  // endpoint skips all of this.
  if (!endpoint) {
    if (!video && managed_cloud) {
      endpoint = "images/generations";
    } else if (video && pid == "velkora") {
      endpoint = "videos";
    } else if (mock || ark) {
      endpoint = "contents/generations/tasks";
    } else if (!video && api_type == std::optional<std::string>("third-party-image-gateway")) {
      endpoint = "generate";
    } else if (is_google_gemini_media_provider(video, pid, entry, api_type)) {
      // Gemini carries the model in its path, so the endpoint depends on the final model:
      // "gemini-x" gives models/gemini-x:generateContent.
      endpoint = "models/" + route.model + ":generateContent";
    } else if (uses_responses_image_api(video, pid, route.model, entry, api_type)) {
      endpoint = "responses";
    } else {
      endpoint = video ? "videos/generations" : "images/generations";
    }
  }
  route.endpoint = *endpoint;

  // 10-12: sizes and the aspect ratio.
  const std::optional<std::string> configured_size =
      first_of([&] { return env.pair(kind_upper, "SIZE", false); }, [&] { return cap("size"); },
               [&] { return entry_media("size"); }, [&] { return entry_media("resolution"); });
  // An image size is normalised and dropped when it is not usable, after which the route is sized
  // as if none had been requested. A video size is passed on as written.
  if (request.size) {
    route.requested_size =
        video ? request.size : normalize_image_size(*request.size, managed_cloud);
  }
  // Unlike first_of, this loop goes on when a source has a value that is not a valid ratio, so a
  // typing error in one place does not hide a good value in the next.
  for (const auto& source : std::initializer_list<std::function<std::optional<std::string>()>>{
           [&] { return request.aspect_ratio; },
           [&]() -> std::optional<std::string> {
             // On the managed cloud a requested pixel size also states a ratio: 1536x1024 gives
             // 3:2. It ranks below an explicit ratio and above the configured ones.
             if (!video && managed_cloud && route.requested_size) {
               return reduced_ratio_of_size(*route.requested_size);
             }
             return std::nullopt;
           },
           [&] { return env.pair(kind_upper, "ASPECT_RATIO", false); },
           [&] { return cap("aspectRatio"); }, [&] { return cap("ratio"); },
           [&] { return entry_media("aspectRatio"); }, [&] { return entry_media("ratio"); }}) {
    if (auto ratio = normalize_media_aspect_ratio(video, source())) {
      route.aspect_ratio = std::move(ratio);
      break;
    }
  }

  // 13-15: size, duration, pass-through.
  const bool sizing =
      is_size_computing_image_route(pid, route.model, entry, api_type, route.endpoint);
  // Set by the managed image branch, which fixes its own poll path; the general search for one is
  // then skipped.
  bool poll_decided = false;
  if (video) {
    route.size = route.requested_size.value_or(configured_size.value_or("1280x720"));
    // The range of 1 to 120 seconds applies to the request alone. A value outside it is not
    // clamped but ignored: a request for 0 or 600 seconds falls through to the environment, then
    // to the settings, and finally to 5.
    if (request.duration_seconds && *request.duration_seconds >= 1 &&
        *request.duration_seconds <= 120) {
      route.duration_seconds = request.duration_seconds;
    } else if (auto seconds = env.get("NUVRA_MEDIA_VIDEO_DURATION_SECONDS");
               seconds && parse_decimal_u32(*seconds)) {
      route.duration_seconds = parse_decimal_u32(*seconds);
    } else if (auto cfg = u32_at(
                   find_path(config, {"capabilities", "media", "video", "durationSeconds"}))) {
      route.duration_seconds = cfg;
    } else if (auto own = u32_at(find_path(entry, {"media", "video", "durationSeconds"}))) {
      route.duration_seconds = own;
    } else {
      route.duration_seconds = 5;
    }
  } else if (!managed_cloud) {
    if (route.requested_size) {
      route.size = *route.requested_size;
    } else if (route.aspect_ratio) {
      std::optional<std::string> computed;
      // Pixels are computed from the ratio where the endpoint expects a size: gpt-image-2 with
      // 16:9 gets 1536x864. Otherwise the configured size is used, or an empty one, and the ratio
      // itself can be passed on.
      if (!is_google_gemini_media_provider(false, pid, entry, api_type) && sizing) {
        computed = image_size_for_aspect_ratio(route.model, *route.aspect_ratio);
      }
      route.size = computed ? *computed : configured_size.value_or("");
    } else {
      route.size = configured_size.value_or("1024x1024");
    }
    // The ratio is sent as a separate value only when no size was requested and the route does not
    // turn ratios into pixels; otherwise the size and the ratio could contradict each other.
    route.aspect_ratio_passthrough = route.aspect_ratio && !route.requested_size && !sizing;
  } else {
    const std::optional<std::string> k =
        first_of([&] { return route.requested_size; }, [&] { return configured_size; });
    // The symbolic sizes are passed on as they are. A requested pixel size is not copied here; it
    // takes effect through the ratio derived from it above.
    if (k && is_k_size(*k)) {
      route.size = *k;
    } else if (route.aspect_ratio && contains_ignoring_ascii_case(route.model, "gpt-image")) {
      auto computed = image_size_for_aspect_ratio(route.model, *route.aspect_ratio);
      // The computed size is kept only if it reduces to exactly the wanted ratio. 1536x864 divides
      // by 96 to 16:9 and fits; if the answer to 16:9 were 1536x1024, it would reduce to 3:2 and
      // the size would stay empty.
      route.size =
          computed && reduced_ratio_of_size(*computed) == route.aspect_ratio ? *computed : "";
    }
    route.aspect_ratio_passthrough = route.aspect_ratio && !route.requested_size && !sizing;
    // The managed cloud polls its images under this one path, whatever the environment or the
    // settings say about a poll endpoint.
    route.poll_endpoint = "tasks/{id}";
    poll_decided = true;
  }

  // 16-17: poll and cancel endpoints.
  if (!poll_decided) {
    route.poll_endpoint = first_of(
        [&] { return env.pair(kind_upper, "POLL_ENDPOINT"); }, [&] { return cap("pollEndpoint"); },
        [&] { return entry_media("pollEndpoint"); }, [&] { return entry_media("statusEndpoint"); },
        [&] { return entry_media("resultEndpoint"); });
    // Without a setting, only the protocols known here get a path with an {id} placeholder. For
    // other providers the field stays empty, which means no poll path is known.
    if (!route.poll_endpoint) {
      if (pid == "velkora") {
        route.poll_endpoint = video ? "videos/{id}" : "responses/{id}";
      } else if (mock || ark) {
        route.poll_endpoint = "contents/generations/tasks/{id}";
      }
    }
  }
  route.cancel_endpoint = first_of(
      [&] { return env.pair(kind_upper, "CANCEL_ENDPOINT"); },
      [&] { return cap("cancelEndpoint"); }, [&] { return cap("deleteEndpoint"); },
      [&] { return entry_media("cancelEndpoint"); }, [&] { return entry_media("deleteEndpoint"); });
  // The same task path serves for cancelling on the Ark and mock routes; other routes have no
  // cancel endpoint unless one is configured.
  if (!route.cancel_endpoint && (mock || ark)) {
    route.cancel_endpoint = "contents/generations/tasks/{id}";
  }

  // 18: video options.
  if (video) {
    // Describes one on/off option by its requested value, its variable, its name in the settings
    // and the route field to fill, so that the three options share one set of rules.
    struct Option {
      std::optional<bool> requested;
      const char* env;
      std::string_view name;
      std::optional<bool>* out;
    };
    for (const Option& o :
         {Option{request.generate_audio, "NUVRA_MEDIA_VIDEO_GENERATE_AUDIO", "generateAudio",
                 &route.generate_audio},
          Option{request.watermark, "NUVRA_MEDIA_VIDEO_WATERMARK", "watermark", &route.watermark},
          Option{request.return_last_frame, "NUVRA_MEDIA_VIDEO_RETURN_LAST_FRAME",
                 "returnLastFrame", &route.return_last_frame}}) {
      // An explicit false counts as an answer and ends the search. Only "not set" goes on to the
      // environment, then to the general settings, then to the provider. A word that
      // parse_bool_word does not know is treated as not set, and if all sources are silent the
      // field stays empty.
      std::optional<bool> value = o.requested;
      if (!value) {
        if (auto word = env.get(o.env)) value = parse_bool_word(*word);
      }
      if (!value) value = flag_of(find_path(config, {"capabilities", "media", "video", o.name}));
      if (!value) value = provider_video_flag(entry, o.name);
      *o.out = value;
    }
  }

  // 19: the ComfyUI recipe.
  if (pid == "comfyui" || api_type == std::optional<std::string>("comfyui")) {
    // The model id tells which kind it produces, so "upscale:x", an image model, cannot serve a
    // video request.
    if (media_kind_for_model_id(route.model) != kind) {
      return fail("comfyui_model_invalid: Select a saved ComfyUI model for this media type.");
    }
    // Fails when the model needs a saved recipe and has none. For models that need no recipe the
    // field stays empty.
    NUVRA_TRY_ASSIGN(route.comfyui_model_spec,
                     comfyui_model_spec_for_generation(entry, route.model));
  }

  // 20-22: identifiers and methods.
  route.binding_id = request.binding_id.value_or("gateway." + std::string(capability));
  // Identifiers that were not requested get names built from the kind: a video route receives the
  // binding gateway.video.generate, the target gateway.video.default and the route id
  // global.gateway.video.generate.
  route.execution_target_id =
      request.execution_target_id.value_or("gateway." + std::string(kind) + ".default");
  route.route_id = request.route_id.value_or("global.gateway." + std::string(capability));
  // Polling uses GET and cancelling uses DELETE unless POST is configured; other methods fall back
  // to these two.
  route.poll_method = method_of(
      first_of([&] { return env.pair(kind_upper, "POLL_METHOD"); },
               [&] { return cap("pollMethod"); }, [&] { return entry_media("pollMethod"); }),
      "POST", "GET");
  route.cancel_method = method_of(
      first_of([&] { return env.pair(kind_upper, "CANCEL_METHOD"); },
               [&] { return cap("cancelMethod"); }, [&] { return entry_media("cancelMethod"); }),
      "POST", "DELETE");
  return route;
}

}  // namespace

// Resolves the request exactly as given, with a fresh snapshot of the environment. The user's
// default model is not applied here; resolve_media_route does that first.
Result<MediaProviderRoute> resolve_media_provider_route(const bj::value& config,
                                                        const MediaRouteRequest& request) {
  return resolve_route(config, request, MediaEnvironment());
}

Result<MediaProviderRoute> resolve_media_route(const bj::value& config,
                                               const MediaRouteRequest& request) {
  return resolve_media_provider_route(config, apply_media_model_default(config, request));
}

// Returns the routes worth trying, best first. A named provider gives exactly one route or its own
// error. Without a name every candidate is resolved, and those that fail are skipped as long as at
// least one works.
Result<std::vector<MediaProviderRoute>> resolve_media_route_candidates(
    const bj::value& config, const MediaRouteRequest& original) {
  MediaRouteRequest request = apply_media_model_default(config, original);
  const std::string kind_upper = upper(media_kind_word(request.is_video));
  const MediaEnvironment env;
  // A provider set in the environment counts as named, so there is no fallback to others when it
  // fails. The default model applied above may have named one already, and then the variable is
  // not read.
  if (!request.provider_id) request.provider_id = env.pair(kind_upper, "PROVIDER");
  if (request.provider_id) {
    NUVRA_TRY_LET(MediaProviderRoute route, resolve_route(config, request, env));
    return std::vector<MediaProviderRoute>{std::move(route)};
  }
  std::vector<std::string> ids;
  // Keeps the order of arrival and drops repeats, so the configured provider stays in front even
  // though the ranking usually lists it again.
  const auto add = [&](std::optional<std::string> id) {
    if (id && !id->empty() && std::find(ids.begin(), ids.end(), *id) == ids.end()) {
      ids.push_back(std::move(*id));
    }
  };
  const std::string_view kind = media_kind_word(request.is_video);
  std::optional<std::string> configured =
      text_at(config, {"capabilities", "media", kind, "providerId"});
  if (!configured) configured = text_at(config, {"capabilities", "media", kind, "provider"});
  add(std::move(configured));
  // The ranking has already dropped the mock provider, but the configured id added above has not
  // passed that filter. This is why the loop below checks each resolved route again.
  for (std::string& id : ranked_candidates(config, request.is_video, env)) add(std::move(id));
  if (ids.empty()) return fail(no_media_provider_error(config, request.is_video));

  std::vector<MediaProviderRoute> kept;
  std::optional<std::string> first_failure;
  for (const std::string& id : ids) {
    // Each attempt works on its own copy. A model named in the request is kept for every provider;
    // without one, each provider falls back to its configured or default model.
    MediaRouteRequest one = request;
    one.provider_id = id;
    Result<MediaProviderRoute> route = resolve_route(config, one, env);
    if (!route) {
      // The first failure belongs to the most preferred provider, so it is the one reported if
      // nothing works, with the provider's id in front.
      if (!first_failure) first_failure = id + ": " + route.error().text();
      continue;
    }
    // The development fake is offered only when asked for by name.
    if (route_uses_mock_seedance(request.is_video, *route)) continue;
    kept.push_back(std::move(*route));
  }
  if (!kept.empty()) return kept;
  // Without a recorded failure all candidates were dropped as mock routes, and the general message
  // applies.
  return fail(first_failure ? *first_failure : no_media_provider_error(config, request.is_video));
}

// All conditions must hold together: the account is verified, a key that is not blank is present,
// and the credential state is exactly "ready". A missing state counts as not ready.
bool managed_gateway_account_ready(const ManagedGatewayAccountSettings& account) {
  return account.verified && account.api_key && !is_blank(*account.api_key) &&
         account.credential_state == std::optional<std::string>("ready");
}

// An absent list and an empty one both give false. An item counts by the exact text of its "type"
// member, so items without one are passed over.
bool has_video_item(const std::optional<std::vector<bj::value>>& items) {
  if (!items) return false;
  return std::any_of(items->begin(), items->end(), [](const bj::value& item) {
    return text_member(item, "type") == std::optional<std::string_view>("video");
  });
}

}  // namespace nuvra::commands::config
