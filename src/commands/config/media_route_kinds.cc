// Media route kinds and size rules.
#include "commands/config/media_route_kinds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "commands/config/comfyui_models.h"
#include "commands/config/config_json.h"
#include "platform/file_system.h"
#include "runtime/nuvra_runtime/text_model.h"
#include "runtime/nuvra_runtime/text_model_request.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

// Decides how a media request must be spoken to a provider and which image size or ratio goes with
// it. One group of predicates reads a provider's config entry, the other a resolved
// MediaProviderRoute; the two weigh different signals, so a change to one does not carry over to
// the other. Provider ids, API types, hosts and endpoints are matched against the tables and
// helpers below, and exclusions run before the broader text matches. Ratios pass through
// parse_ratio_pair first, and sizes are then computed from its normalized "W:H". Nothing here
// keeps state between calls; only the path canonicalization consults the file system.
constexpr std::array<std::string_view, 2> kGeminiApiTypes = {"google-gemini-generate-content",
                                                             "google-generative-ai"};
constexpr std::array<std::string_view, 4> kGeminiProviderIds = {
    "gemini", "gemini-image", "google-gemini", "gemini-image-thirdparty"};
constexpr std::array<std::string_view, 2> kOpenAiImagesProviderIds = {"openai-image",
                                                                      "openai-image-thirdparty"};
constexpr std::array<std::string_view, 5> kArkApiTypes = {
    "seedance-video", "seedance-compatible", "ark-content-generation",
    "volcengine-content-generation", "volcengine-ark-content-generation"};
constexpr std::array<std::string_view, 4> kMockSeedanceApiTypes = {
    "mock-seedance", "seedance-mock", "fake-seedance", "nuvra-mock-seedance"};

// Exact, case-sensitive comparison. Provider ids go through one_of_ignoring_case instead.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}
bool api_is(const std::optional<std::string>& api_type, std::string_view value) {
  return api_type && *api_type == value;
}
template <std::size_t N>
bool api_in(const std::optional<std::string>& api_type,
            const std::array<std::string_view, N>& list) {
  return api_type && one_of(list, *api_type);
}
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
// Blankness is not tested here, unlike in non_blank, so callers must cope with empty text. The
// substring tests they run simply fail on it.
std::optional<std::string_view> entry_base_url(const bj::value& entry) {
  if (auto url = text_member(entry, "baseUrl")) return trim(*url);
  return std::nullopt;
}
// Lower-cases the path but leaves white space alone, the reverse of route_endpoint_path:
// "/V1/Images/Generations/" becomes "v1/images/generations". Results of the two helpers are not
// interchangeable.
std::string endpoint_path(std::string_view endpoint) {
  while (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return ascii_lowercase(endpoint);
}
// Trimmed of white space, then of every leading and trailing "/"; case kept.
std::string_view route_endpoint_path(std::string_view endpoint) {
  endpoint = trim(endpoint);
  while (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return endpoint;
}
// Treats blank text as absent, which lets a chain of lookups fall through to its next source.
std::optional<std::string> non_blank(const bj::value* v) {
  if (auto text = text_value(v); text && !is_blank(*text)) return std::string(trim(*text));
  return std::nullopt;
}
template <std::size_t N>
bool one_of_ignoring_case(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view item) { return equals_ignoring_ascii_case(item, text); });
}
// Only the needle's case is the caller's duty: pass it in lower case.
bool icontains(std::string_view text, std::string_view lower_needle) {
  return contains_ignoring_ascii_case(text, lower_needle);
}

// An unsigned decimal with an optional leading "+", fitting 32 bits.
std::optional<std::uint32_t> plus_u32(std::string_view text) {
  // Drops a single sign, so "+1536" reads as 1536.
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_decimal_u32(text);
}

// Digits with at most one ".", at least one digit.
std::optional<double> plain_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool dot = false;
  bool digit = false;
  // Signs, exponents, spaces and letters are all refused here, so strtod never gets to see forms
  // it would accept itself, such as "1e3", "inf" or "0x10".
  for (char c : text) {
    if (c == '.') {
      if (dot) return std::nullopt;
      dot = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  // Refuses a lone ".", which the loop lets through.
  if (!digit) return std::nullopt;
  // The copy supplies the terminating NUL that strtod needs and a string_view does not promise. A
  // very long run of digits can still come out as infinity, so callers must check the range.
  return std::strtod(std::string(text).c_str(), nullptr);
}

}  // namespace

std::string_view media_kind_word(bool is_video) { return is_video ? "video" : "image"; }

// Both comparisons are exact: another letter case or an extra trailing "/" in the base URL makes
// this false.
bool is_velkora_cloud_endpoint(std::string_view provider_id, std::string_view base_url) {
  return provider_id == "velkora" && base_url == runtime::nuvra_runtime::product_cloud_v1_base();
}

std::optional<std::string_view> safe_relative_path_file_name(std::string_view path) {
  if (path.empty() || path.size() > 480) return std::nullopt;
  for (std::size_t i = 0; i < path.size();) {
    // Moves i past the character it decodes, which is why the loop has no increment. Decoding is
    // needed for the range 127 to 159: those values also occur as continuation bytes inside
    // ordinary UTF-8 characters, so a bytewise test would refuse valid names.
    const char32_t c = next_utf8_scalar(path, i);
    if (c <= 31 || c == ':' || (c >= 127 && c <= 159)) return std::nullopt;
  }
  std::string_view last;
  std::size_t start = 0;
  // Checks each segment and remembers the last: "a/b\m.pth" gives "a", "b", "m.pth" and returns
  // "m.pth". A leading or trailing separator yields an empty segment, so rooted paths and folder
  // paths are refused.
  while (true) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    last = part;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return last;
}

std::optional<FinishingProfileId> parse_upscale_profile_id(std::string_view model_id) {
  static constexpr std::pair<std::string_view, FinishingProfile> kPrefixes[] = {
      {"upscale:", FinishingProfile::kImageUpscale},
      {"video-upscale:", FinishingProfile::kVideoUpscale},
      {"interpolate:", FinishingProfile::kVideoInterpolation}};
  // No prefix is the beginning of another, so the table's order does not matter. Once a prefix
  // matches, a bad file path ends the search with none.
  for (const auto& [prefix, kind] : kPrefixes) {
    if (!model_id.starts_with(prefix)) continue;
    const std::string_view file = model_id.substr(prefix.size());
    if (!safe_relative_path_file_name(file)) return std::nullopt;
    // Keeps the folders: "video-upscale:a/b.pth" yields "a/b.pth", not "b.pth". The view points
    // into the caller's text, which must outlive the result.
    return FinishingProfileId{kind, file};
  }
  return std::nullopt;
}

// "image" is also the answer for ids that no rule recognizes, including a video finishing prefix
// with a refused file path. It is therefore no proof that a model makes images.
std::string_view media_kind_for_model_id(std::string_view model_id) {
  if (is_minimax_hailuo_model(model_id) || model_id.starts_with("wan2.2-ti2v-5b:")) return "video";
  if (auto profile = parse_upscale_profile_id(model_id);
      profile && profile->kind != FinishingProfile::kImageUpscale) {
    return "video";
  }
  return "image";
}

std::optional<std::string> provider_media_setting(const bj::value& entry, std::string_view kind,
                                                  std::string_view key) {
  return non_blank(find_path(entry, {"media", kind, key}));
}

// Goes from the most specific source to the most general. Since blank values count as missing, an
// empty override does not hide the setting behind it.
std::optional<std::string> provider_media_api_type(const bj::value& entry, bool is_video,
                                                   std::string_view model_id) {
  const std::string_view kind = media_kind_word(is_video);
  if (auto v = provider_media_setting(entry, kind, "api")) return v;
  if (auto v = provider_media_setting(entry, kind, "apiType")) return v;
  if (const bj::array* models = array_at(entry, {"models"})) {
    for (const bj::value& model : *models) {
      // The id must match exactly, without trimming. A matching entry that has neither key does
      // not end the loop, so a later entry with the same id can still supply the type.
      if (text_member(model, "id") != model_id) continue;
      if (auto v = non_blank(member(model, "api"))) return v;
      if (auto v = non_blank(member(model, "apiType"))) return v;
    }
  }
  if (auto v = non_blank(member(entry, "api"))) return v;
  return non_blank(member(entry, "apiType"));
}

bool model_supports_media_output(const bj::value& model_entry, std::string_view model_id,
                                 bool is_video) {
  const std::string_view kind = media_kind_word(is_video);
  const std::string_view capability = is_video ? "video.generate" : "image.generate";
  // A declared match settles the question, but the lists cannot veto: a model that declares only
  // "text" still goes on to the word search below.
  for (std::string_view list : {"output", "outputs", "capabilities", "modalities"}) {
    const bj::array* items = array_at(model_entry, {list});
    if (items == nullptr) continue;
    for (const bj::value& item : *items) {
      auto text = text_value(&item);
      if (text && (equals_ignoring_ascii_case(*text, kind) || equals_ignoring_ascii_case(*text, capability))) return true;
    }
  }
  // Full Unicode lower-casing: the Kelvin sign, for one, becomes an ASCII "k".
  const std::string joined = lowercase_unicode(
      std::string(model_id) + " " + std::string(text_member(model_entry, "name").value_or("")) +
      " " + std::string(text_member(model_entry, "api").value_or("")));
  // Searched as substrings of the id, name and API type together, so a hit in one of them is
  // enough. The spaces between the three keep a word from forming across a boundary.
  static constexpr std::array<std::string_view, 6> kVideoWords = {"video", "sora",  "veo",
                                                                  "wan",   "kling", "seedance"};
  static constexpr std::array<std::string_view, 5> kImageWords = {"image", "gpt-image", "imagen",
                                                                  "dall", "flux"};
  const auto any = [&](const auto& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return contains(joined, w); });
  };
  return is_video ? any(kVideoWords) : any(kImageWords);
}

namespace {

// API type and provider id trimmed; the base URL trimmed, and blank fails the prefix test.
bool mock_seedance(bool is_video, std::string_view provider_id,
                   std::optional<std::string_view> base_url,
                   const std::optional<std::string>& api_type) {
  if (!is_video) return false;
  if (api_type && one_of(kMockSeedanceApiTypes, trim(*api_type))) return true;
  const std::string_view id = trim(provider_id);
  if (equals_ignoring_ascii_case(id, "mock-seedance") || equals_ignoring_ascii_case(id, "nuvra-mock-seedance")) return true;
  return base_url && starts_with_ignoring_ascii_case(trim(*base_url), kMockSeedanceBaseUrl);
}

}  // namespace

// Passes the base URL on untrimmed because mock_seedance trims it. Sharing that function keeps the
// entry form and the route form below on the same rules.
bool is_mock_seedance_provider(bool is_video, std::string_view provider_id, const bj::value& entry,
                               const std::optional<std::string>& api_type) {
  return mock_seedance(is_video, provider_id, text_member(entry, "baseUrl"), api_type);
}

bool route_uses_mock_seedance(bool is_video, const MediaProviderRoute& route) {
  return mock_seedance(is_video, route.provider_id, route.base_url, route.api_type);
}

bool is_comfyui_route(bool is_video, const MediaProviderRoute& route) {
  // The model id must fit the request even when the provider is "comfyui": "upscale:m.pth" is an
  // image model, so a video request with it fails here.
  if (media_kind_for_model_id(route.model) != media_kind_word(is_video)) return false;
  return equals_ignoring_ascii_case(route.provider_id, "comfyui") || api_is(route.api_type, "comfyui");
}

// An API type that is present but blank yields kNo; kAbsent is kept for a missing one.
ArkApiType is_ark_content_generation_api_type(const std::optional<std::string_view>& api_type) {
  if (!api_type) return ArkApiType::kAbsent;
  return one_of(kArkApiTypes, trim(*api_type)) ? ArkApiType::kYes : ArkApiType::kNo;
}

bool is_ark_content_generation_route(const MediaProviderRoute& route, bool is_video) {
  // Must come before the positive tests, since a mock or "velkora" route may carry an Ark API type
  // or a Seedance model and would otherwise be taken for Ark.
  if (!is_video || route.provider_id == "velkora" || route_uses_mock_seedance(true, route)) {
    return false;
  }
  if (is_ark_content_generation_api_type(route.api_type) == ArkApiType::kYes) return true;
  // Compares the whole path: "/contents/generations/tasks/" matches, while the same path behind a
  // version prefix does not and has to qualify by API type or by host and model.
  if (equals_ignoring_ascii_case(route_endpoint_path(route.endpoint), "contents/generations/tasks")) return true;
  return contains(ascii_lowercase(route.base_url), kArkApiHost) &&
         contains(ascii_lowercase(route.model), "seedance");
}

bool is_image_generate_gateway_route(const MediaProviderRoute& route, bool is_video) {
  if (is_video) return false;
  // The endpoint is compared whole and in exact case: "/generate/" matches, "v1/generate" and
  // "/Generate" do not.
  return api_is(route.api_type, "third-party-image-gateway") ||
         route_endpoint_path(route.endpoint) == "generate";
}

std::optional<std::string> parse_ratio_pair(std::string_view raw) {
  std::string text(trim(raw));
  // These two separators take several bytes in UTF-8, so they are replaced as strings before the
  // single-byte loop below. Each replacement removes one occurrence, so the inner loop ends.
  for (std::string_view separator : {"：", "×"}) {
    for (std::size_t at = text.find(separator); at != std::string::npos;
         at = text.find(separator)) {
      text.replace(at, separator.size(), ":");
    }
  }
  for (char& c : text) {
    if (c == '/' || c == 'x' || c == 'X') c = ':';
  }
  // Splits at the first ":" only. In "16:9:1" the right side is "9:1", which plain_number refuses,
  // so the whole text is refused.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view left = trim(std::string_view(text).substr(0, colon));
  const std::string_view right = trim(std::string_view(text).substr(colon + 1));
  const std::optional<double> w = plain_number(left);
  const std::optional<double> h = plain_number(right);
  // A side of 0 or above 32 is no aspect ratio any provider takes.
  const auto side = [](double v) -> std::optional<std::string> {
    // The upper bound turns pixel sizes away: "1920x1080" gives none rather than a ratio. It also
    // keeps the cast to int below within range.
    if (!std::isfinite(v) || v <= 0 || v > 32) return std::nullopt;
    if (v == std::floor(v)) return std::to_string(static_cast<int>(v));
    return format_ratio_component(v);
  };
  if (!w || !h) return std::nullopt;
  const std::optional<std::string> width = side(*w);
  const std::optional<std::string> height = side(*h);
  if (!width || !height) return std::nullopt;
  // The pair is normalized but not reduced: " 32 x 18 " becomes "32:18", not "16:9".
  return *width + ":" + *height;
}

std::string format_ratio_component(double value) {
  // The four decimals guarantee a ".", where the stripping of zeros stops. Thus 10 goes from
  // "10.0000" to "10." to "10" and keeps its own zero.
  std::string s = fmt::format("{:.4f}", value);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

Result<std::string> canonicalize_existing_local_path(std::string_view path) {
  const std::string_view trimmed = trim(path);
  if (trimmed.empty()) return fail("路径不能为空");
  // Tested before canonicalization, as a relative path would otherwise depend on the working
  // directory of the process.
  if (!std::filesystem::path(trimmed).is_absolute()) return fail("只支持打开本地绝对路径");
  Result<std::filesystem::path> canonical = platform::canonical_path(std::string(trimmed));
  if (!canonical) return fail("本地路径不存在或无法访问({}): {}", trimmed, canonical.error().text());
  return canonical->string();
}

bool is_gemini_api_base_url(const std::optional<std::string_view>& base_url) {
  if (!base_url) return false;
  return icontains(*base_url, kGeminiApiHost) || icontains(*base_url, "banana");
}

bool is_google_gemini_media_provider(bool is_video, std::string_view provider_id,
                                     const bj::value& entry,
                                     const std::optional<std::string>& api_type) {
  if (is_video) return false;
  // One signal is enough, so a provider with an unrelated id still counts when its base URL names
  // the Gemini host.
  return api_in(api_type, kGeminiApiTypes) ||
         one_of_ignoring_case(kGeminiProviderIds, provider_id) ||
         icontains(provider_id, "banana") || is_gemini_api_base_url(entry_base_url(entry));
}

bool is_openai_images_route(bool is_video, std::string_view provider_id, const bj::value& entry,
                            const std::optional<std::string>& api_type) {
  if (is_video) return false;
  auto url = entry_base_url(entry);
  return api_is(api_type, "openai-image-generations") ||
         one_of_ignoring_case(kOpenAiImagesProviderIds, provider_id) ||
         (url && contains(*url, kOpenAiApiHost));
}

// "openai-codex" alone is not enough: it needs the model name or its entry's api. Failing both, it
// still falls through to the API type test at the end.
bool uses_responses_image_api(bool is_video, std::string_view provider_id, std::string_view model,
                              const bj::value& entry, const std::optional<std::string>& api_type) {
  if (is_video) return false;
  // "gpt-5.5.image2" itself holds "image2"; model ids compare in lower case.
  if (provider_id == "openai-codex" &&
      (icontains(model, "image2") ||
       text_member(entry, "api") == std::optional<std::string_view>("openai-codex-responses"))) {
    return true;
  }
  return icontains(provider_id, "velkora") || api_is(api_type, "openai-responses");
}

bool is_ark_content_generation_route(bool is_video, std::string_view provider_id,
                                     std::string_view model, const bj::value& entry,
                                     const std::optional<std::string>& api_type) {
  // The exact id "velkora" leaves before the text search, which would otherwise claim it for any
  // model with "seedance" in its name.
  if (!is_video || provider_id == "velkora") return false;
  if (is_mock_seedance_provider(is_video, provider_id, entry, api_type) ||
      api_in(api_type, kMockSeedanceApiTypes)) {
    return false;
  }
  if (api_in(api_type, kArkApiTypes)) return true;
  const std::string joined = ascii_lowercase(std::string(provider_id) + " " + std::string(model) +
                                             " " + std::string(entry_base_url(entry).value_or("")));
  // "seedance" in the provider id, model or base URL suffices by itself. The Ark host does not:
  // the base URL's text must also show the task path. The overload for resolved routes instead
  // wants the host together with a Seedance model.
  return contains(joined, "seedance") ||
         (contains(joined, kArkApiHost) && contains(joined, "contents/generations"));
}

bool is_size_computing_image_route(std::string_view provider_id, std::string_view model,
                                   const bj::value& entry,
                                   const std::optional<std::string>& api_type,
                                   std::string_view endpoint) {
  if (api_is(api_type, "third-party-image-gateway") ||
      is_google_gemini_media_provider(false, provider_id, entry, api_type) ||
      uses_responses_image_api(false, provider_id, model, entry, api_type) ||
      is_openai_images_route(false, provider_id, entry, api_type)) {
    return true;
  }
  const std::string path = endpoint_path(endpoint);
  // The "/" in the suffix makes it match whole segments: "v1/images/generations" passes,
  // "v1/my-images/generations" does not.
  return path == "images/generations" || path.ends_with("/images/generations");
}

bool is_gemini_generate_content_route(const MediaProviderRoute& route, bool is_video) {
  if (is_video) return false;
  return api_in(route.api_type, kGeminiApiTypes) ||
         one_of_ignoring_case(kGeminiProviderIds, route.provider_id) ||
         icontains(route.provider_id, "banana") || contains(route.base_url, kGeminiApiHost) ||
         icontains(route.base_url, "banana") || contains(route.endpoint, ":generateContent");
}

bool is_responses_image_route(const MediaProviderRoute& route, bool is_video) {
  // Takes out the managed gateway before the id test below, so "velkora" counts as a Responses
  // route only at some other base URL.
  if (is_video || is_velkora_cloud_endpoint(route.provider_id, route.base_url)) return false;
  const std::string path = endpoint_path(route.endpoint);
  return route.provider_id == "openai-codex" || equals_ignoring_ascii_case(route.provider_id, "velkora") ||
         api_is(route.api_type, "openai-responses") || path == "responses" ||
         path.ends_with("/responses");
}

bool image_route_accepts_references(const MediaProviderRoute& route, bool is_video) {
  if (is_video) return false;
  // The cloud endpoint has to be asked about separately, because is_responses_image_route excludes
  // it.
  return comfyui_route_accepts_image_input(route, is_video) ||
         is_velkora_cloud_endpoint(route.provider_id, route.base_url) ||
         is_gemini_generate_content_route(route, is_video) ||
         is_responses_image_route(route, is_video);
}

bool is_gpt_image_model(std::string_view model) {
  // Accepts the name at the start or after a vendor prefix, as in "openai/gpt-image-1";
  // "my-gpt-image-1" is not accepted.
  return starts_with_ignoring_ascii_case(model, "gpt-image-") || icontains(model, "/gpt-image-");
}

std::optional<std::string> media_model_candidate(const bj::value& entry, const bj::value& model,
                                                 bool is_video) {
  std::optional<std::string> id = non_blank(member(model, "id"));
  if (!id || !model_supports_media_output(model, *id, is_video)) return std::nullopt;
  if (!is_video && !is_gpt_image_model(*id)) {
    // The entry's own "api" is read separately because a media setting or a model's api takes
    // precedence in provider_media_api_type and would hide it. With "openai-image-generations", a
    // "flux" model is dropped here while "gpt-image-1" never reaches this test.
    const bool openai_images =
        provider_media_api_type(entry, false, *id) ==
            std::optional<std::string>("openai-image-generations") ||
        non_blank(member(entry, "api")) == std::optional<std::string>("openai-image-thirdparty");
    if (openai_images) return std::nullopt;
  }
  return id;
}

std::optional<std::string> normalize_media_aspect_ratio(bool is_video,
                                                        const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Only video knows this word. For an image it goes on to parse_ratio_pair, which finds no
  // separator in it and returns none.
  if (is_video && equals_ignoring_ascii_case(*text, "adaptive")) return std::string("adaptive");
  return parse_ratio_pair(*text);
}

std::optional<std::string> reduced_ratio_of_size(std::string_view size) {
  const std::size_t x = size.find('x');
  if (x == std::string_view::npos || x == 0) return std::nullopt;
  auto w = plus_u32(size.substr(0, x));
  auto h = plus_u32(size.substr(x + 1));
  // Two zeros have a greatest common divisor of 0, and the divisions below would divide by it. One
  // zero is let through: "0x5" gives "0:1".
  if (!w || !h || (*w == 0 && *h == 0)) return std::nullopt;
  // For "1536x1024" the divisor is 512, giving "3:2".
  const std::uint32_t g = std::gcd(*w, *h);
  return std::to_string(*w / g) + ":" + std::to_string(*h / g);
}

std::optional<std::string> image_size_for_aspect_ratio(std::string_view model,
                                                       std::string_view aspect_ratio) {
  auto ratio = parse_ratio_pair(aspect_ratio);
  if (!ratio) return std::nullopt;
  const std::size_t colon = ratio->find(':');
  auto w = plain_number(std::string_view(*ratio).substr(0, colon));
  auto h = plain_number(std::string_view(*ratio).substr(colon + 1));
  if (!w || !h) return std::nullopt;
  // Width over height, so above 1 is landscape and below 1 is portrait.
  const double t = *w / *h;
  const std::string lower = ascii_lowercase(model);
  if (contains(lower, "dall-e-3")) {
    // Fixed sizes, with a band around square: 21:20 is 1.05 and stays square, 5:4 is 1.25 and
    // becomes landscape, 4:5 is 0.8 and becomes portrait.
    return std::string(t > 1.1 ? "1792x1024" : t < 0.91 ? "1024x1792" : "1024x1024");
  }
  if (contains(lower, "gpt-image-1")) {
    return std::string(t > 1.1 ? "1536x1024" : t < 0.91 ? "1024x1536" : "1024x1024");
  }
  // A tiny side such as 0.00001 passes parse_ratio_pair but is written as "0". With both sides 0
  // the ratio would be NaN, which slips past the limit below and has no valid conversion to an
  // integer.
  if (*w <= 0 || *h <= 0) return std::nullopt;
  // The long side over the short one, so portrait and landscape share the arithmetic below: 9:16
  // and 16:9 both give about 1.78.
  const double r = std::max(t, 1 / t);
  if (r > 3) return std::nullopt;
  // Allows for the rounding of the division. Without this case a square would come out as
  // 1536x1536.
  if (std::abs(r - 1) <= std::ldexp(1.0, -52)) return std::string("1024x1024");
  // Fixes the long side at 1536 and rounds the short one to a multiple of 16. For 21:9 the short
  // side is about 658.3, or 41.1 steps, so 41 steps give 656 and "1536x656"; 16:9 gives exactly 54
  // steps and 864.
  const double steps = std::round(1536 / r / 16);
  // With a ratio above 1 and at most 3, the short side lies between 512 and 1536, well inside
  // these bounds.
  const long short_side = std::clamp(static_cast<long>(steps) * 16, 16L, 3840L);
  const std::string s = std::to_string(short_side);
  return t >= 1 ? "1536x" + s : s + "x1536";
}

bool model_option_matches_expected_file(const std::vector<std::string>& expected,
                                        std::string_view option) {
  // Folders are ignored, so "sub/m.pth" matches an expected "m.pth" in exact case. An option whose
  // path is refused never matches, even if its last part is an expected name.
  const std::optional<std::string_view> name = safe_relative_path_file_name(option);
  return name && std::find(expected.begin(), expected.end(), *name) != expected.end();
}

}  // namespace nuvra::commands::config
