// Route classification, request bodies, headers and provider URLs.
#include "commands/capability_runtime/media_provider_adapter/media_request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <numeric>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/config/media_route_kinds.h"
#include "utils/json_writer.h"
#include "utils/listing_text.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {
namespace {

namespace bj = boost::json;
namespace hc = utils::http_client;

// Whitespace goes first and slashes second, so " /v1/responses/ " becomes "v1/responses" and a
// string of slashes alone becomes empty. The result is a view into the argument, which must
// outlive it.
std::string_view strip_slashes(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// An unset optional matches nothing, and the comparison is exact in case and spacing, unlike
// opt_trimmed_in, which ignores outer whitespace.
bool opt_is(const std::optional<std::string>& v, std::string_view want) { return v && *v == want; }
bool opt_trimmed_in(const std::optional<std::string>& v,
                    std::initializer_list<std::string_view> words) {
  if (!v) return false;
  const std::string_view t = trim(*v);
  for (std::string_view w : words) {
    if (t == w) return true;
  }
  return false;
}

// Any one of three signals is enough: api_type, provider id or base URL. The provider id and URL
// are lowercased before comparison, while api_type is only trimmed and stays case-sensitive.
bool is_mock_seedance(const MediaProviderRoute& r) {
  if (opt_trimmed_in(r.api_type,
                     {"mock-seedance", "seedance-mock", "fake-seedance", "nuvra-mock-seedance"}))
    return true;
  const std::string provider = ascii_lowercase(r.provider_id);
  if (provider == "mock-seedance" || provider == "nuvra-mock-seedance") return true;
  const std::string base = ascii_lowercase(r.base_url);
  return base.size() > 14 && base.starts_with("mock://seedance");
}

// Guards the builder held by graph_builder(). Both are function-local statics, so they are created
// on first use and do not depend on the initialization order of other globals.
std::mutex& graph_builder_mutex() {
  static std::mutex m;
  return m;
}
ComfyUiGraphBuilder& graph_builder() {
  static ComfyUiGraphBuilder builder;
  return builder;
}

std::string data_url(const MediaReferenceImage& image) {
  return "data:" + image.mime_type + ";base64," + image.data;
}

bool size_is_set(const MediaProviderRoute& r) { return !is_blank(r.size); }

// Each flag is written only when the route sets it, so an explicit false is sent while an unset
// flag leaves its key out and the provider's own default applies.
void put_optional_flags(bj::object& body, const MediaProviderRoute& r) {
  if (r.generate_audio) body["generate_audio"] = *r.generate_audio;
  if (r.watermark) body["watermark"] = *r.watermark;
  if (r.return_last_frame) body["return_last_frame"] = *r.return_last_frame;
}

// Builds the body for both Ark content generation and its mock. Prompt and references share one
// ordered content array, and size is translated into a resolution class plus a ratio instead of
// being sent as pixels.
bj::value seedance_body(const MediaProviderRoute& r, std::string_view prompt,
                        const std::vector<MediaReferenceInput>& inputs,
                        const MediaRequestOptions& options) {
  bj::object body{{"model", r.model}};
  bj::array content;
  // A blank prompt adds no text part, so a request made only of references carries just those
  // references.
  if (!is_blank(prompt)) content.push_back(bj::object{{"type", "text"}, {"text", prompt}});
  for (const MediaReferenceInput& in : inputs) {
    // Adds the role key only when the input has one, so a missing role is left out instead of
    // being sent as null.
    auto with_role = [&](bj::object part) {
      if (in.role) part["role"] = *in.role;
      return part;
    };
    if (in.kind == "image") {
      content.push_back(with_role({{"type", "image_url"}, {"image_url", {{"url", in.url}}}}));
    } else if (in.kind == "video") {
      content.push_back(with_role({{"type", "video_url"}, {"video_url", {{"url", in.url}}}}));
    } else if (in.kind == "audio") {
      content.push_back(with_role({{"type", "audio_url"}, {"audio_url", {{"url", in.url}}}}));
    } else if (in.kind == "draft_task") {
      // For a draft task the url field carries the task id, not an address, and any role on the
      // input is not forwarded.
      content.push_back(bj::object{{"type", "draft_task"}, {"draft_task", {{"id", in.url}}}});
    } else {
      // An unrecognized kind still adds an empty object, so the content array keeps one entry per
      // input.
      content.push_back(bj::object());
    }
  }
  body["content"] = std::move(content);
  const std::string size = ascii_lowercase(trim(r.size));
  // Gives no value for named sizes such as "720p", which have no 'x'; those are handled by the
  // string comparison that follows.
  const auto parsed = parse_size_wxh(r.size);
  if (size == "480p" || size == "720p" || size == "1080p") {
    body["resolution"] = size;
  } else if (!size.empty() && parsed) {
    const std::uint32_t h = parsed->second;
    // Only the second number of the size decides the class: 854x480 gives "480p", 1280x720 gives
    // "720p" and 1920x1080 gives "1080p".
    body["resolution"] = h < 700 ? "480p" : h < 1000 ? "720p" : "1080p";
  }
  // An explicit aspect ratio wins over one derived from the size. The zero check is needed because
  // parse_size_wxh accepts 0, and gcd(0, 0) is 0, which would then be a divisor.
  if (r.aspect_ratio) {
    body["ratio"] = *r.aspect_ratio;
  } else if (parsed && parsed->first != 0 && parsed->second != 0) {
    // Reduces the size to lowest terms: 1920x1080 has a gcd of 120 and becomes "16:9". The ratio
    // is sent only if parse_ratio_pair returns a value for it.
    const std::uint32_t g = std::gcd(parsed->first, parsed->second);
    if (auto ratio =
            config::parse_ratio_pair(fmt::format("{}:{}", parsed->first / g, parsed->second / g)))
      body["ratio"] = *ratio;
  }
  if (r.duration_seconds) body["duration"] = *r.duration_seconds;
  if (options.seed) body["seed"] = *options.seed;
  put_optional_flags(body, r);
  return body;
}

// Produces one of three shapes: a minimal body for providers other than velkora, a content array
// for MiniMax-H3 with references, or flat image fields for the remaining velkora requests.
bj::value compatible_video_body(const MediaProviderRoute& r, std::string_view prompt,
                                const std::vector<MediaReferenceInput>& inputs,
                                const MediaRequestOptions& options) {
  bj::object body{{"model", r.model}, {"prompt", prompt}};
  if (size_is_set(r)) body["size"] = r.size;
  if (r.duration_seconds) body["duration"] = *r.duration_seconds;
  // Other providers stop here with model, prompt, size and duration; their reference inputs, seed,
  // ratio and flags are not put in the body.
  if (ascii_lowercase(trim(r.provider_id)) != "velkora") return body;
  // Holds pointers into inputs, which stays alive and unchanged for the whole call, so URLs are
  // not copied until they go into the body.
  std::vector<const MediaReferenceInput*> images;
  bool any_video = false;
  for (const MediaReferenceInput& in : inputs) {
    if (equals_ignoring_ascii_case(in.kind, "image")) images.push_back(&in);
    if (in.kind == "video") any_video = true;
  }
  bool reference_role = false;
  for (const MediaReferenceInput* in : images) {
    if (opt_is(in->role, "reference_image")) reference_role = true;
  }
  // The content-array form is chosen only when there is a video or an image marked
  // reference_image. MiniMax-H3 with plain or frame images alone falls through to the flat fields
  // below.
  if (equals_ignoring_ascii_case(r.model, "MiniMax-H3") && (any_video || reference_role)) {
    bj::array content{bj::object{{"type", "text"}, {"text", prompt}}};
    // In this form each image is sent as reference_image whatever its own role, and images come
    // before videos regardless of their order in inputs.
    for (const MediaReferenceInput* in : images) {
      content.push_back(bj::object{
          {"type", "image_url"}, {"role", "reference_image"}, {"image_url", {{"url", in->url}}}});
    }
    for (const MediaReferenceInput& in : inputs) {
      if (in.kind != "video") continue;
      content.push_back(
          bj::object{{"type", "video_url"},
                     {"role", opt_is(in.role, "base_video") ? "base_video" : "reference_video"},
                     {"video_url", {{"url", in.url}}}});
    }
    body["content"] = std::move(content);
    // The ratio travels in metadata and falls back to "16:9". Because of the early return, the
    // seed and optional flags are not part of this form.
    body["metadata"] = bj::object{{"ratio", r.aspect_ratio.value_or("16:9")}};
    return body;
  }
  if (!images.empty()) {
    // Without a first_frame role the first image in input order is used, whereas a last frame is
    // sent only if one is marked. With A marked last_frame and B marked first_frame, image is B,
    // last_frame_image is A and images is [A, B].
    const MediaReferenceInput* first = images.front();
    const MediaReferenceInput* last = nullptr;
    for (const MediaReferenceInput* in : images) {
      if (opt_is(in->role, "first_frame")) {
        first = in;
        break;
      }
    }
    for (const MediaReferenceInput* in : images) {
      if (opt_is(in->role, "last_frame")) {
        last = in;
        break;
      }
    }
    body["image"] = first->url;
    if (last) body["last_frame_image"] = last->url;
    // A single image is already fully described by the image field, so the list appears only from
    // two images up.
    if (images.size() >= 2) {
      bj::array urls;
      for (const MediaReferenceInput* in : images) urls.push_back(bj::value(in->url));
      body["images"] = std::move(urls);
    }
  }
  if (r.aspect_ratio) {
    // The same value is written under both key spellings, so a receiver reading either one finds
    // it.
    body["ratio"] = *r.aspect_ratio;
    body["aspect_ratio"] = *r.aspect_ratio;
  }
  if (options.seed) body["seed"] = *options.seed;
  put_optional_flags(body, r);
  return body;
}

}  // namespace

// These strings do not follow the enumerator names: kArkContentGeneration, for instance, maps to
// "VolcengineContentGeneration". Derive nothing from the enumerator when comparing against them.
std::string_view media_route_protocol_name(MediaRouteProtocol protocol) {
  switch (protocol) {
    case MediaRouteProtocol::kComfyUi:
      return "ComfyUi";
    case MediaRouteProtocol::kMockSeedance:
      return "MockSeedance";
    case MediaRouteProtocol::kArkContentGeneration:
      return "VolcengineContentGeneration";
    case MediaRouteProtocol::kThirdPartyImageGateway:
      return "ThirdPartyImageGateway";
    case MediaRouteProtocol::kGeminiGenerateContent:
      return "GeminiGenerateContent";
    case MediaRouteProtocol::kOpenAiResponses:
      return "OpenaiResponsesImage";
    case MediaRouteProtocol::kOpenAiCompatible:
      return "OpenaiCompatibleHttp";
  }
  // Reached only for a value outside the enumerators, which then gets the same name as
  // kOpenAiCompatible.
  return "OpenaiCompatibleHttp";
}

// Classification, reference counting and the image body all ask this one question, so they must
// keep using the same test to agree on which routes carry images.
bool is_managed_gateway_route(const MediaProviderRoute& route) {
  return config::is_velkora_cloud_endpoint(route.provider_id, route.base_url);
}

// Checks run from specific to general and the first match wins, so their order is part of the
// behaviour. Whatever matches nothing is treated as OpenAI-compatible.
MediaRouteProtocol classify_media_route_protocol(bool is_video, const MediaProviderRoute& r) {
  const bool model_video = config::media_kind_for_model_id(r.model) == "video";
  // The model's media kind must agree with the requested kind. A ComfyUI route whose model is of
  // the other kind skips this branch and is judged by the later rules.
  if (model_video == is_video &&
      (equals_ignoring_ascii_case(r.provider_id, "comfyui") || opt_is(r.api_type, "comfyui")))
    return MediaRouteProtocol::kComfyUi;
  // Must precede the Gemini and Responses checks: a managed image route would otherwise be caught
  // by them, for example by a "velkora" provider id or an endpoint ending in "/responses".
  if (!is_video && is_managed_gateway_route(r)) return MediaRouteProtocol::kOpenAiCompatible;
  const std::string base = ascii_lowercase(r.base_url);
  // A view into r.endpoint with outer slashes removed, so "/contents/generations/tasks/" and
  // "contents/generations/tasks" classify alike.
  const std::string_view path = strip_slashes(r.endpoint);
  if (is_video) {
    // The mock is tested before Ark, so a mock route with an Ark-style endpoint still goes to the
    // mock.
    if (is_mock_seedance(r)) return MediaRouteProtocol::kMockSeedance;
    if (r.provider_id != "velkora") {
      if (opt_trimmed_in(r.api_type,
                         {"seedance-video", "seedance-compatible", "ark-content-generation",
                          "volcengine-content-generation", "volcengine-ark-content-generation"}) ||
          equals_ignoring_ascii_case(path, "contents/generations/tasks") ||
          (base.find(config::kArkApiHost) != std::string::npos &&
           ascii_lowercase(r.model).find("seedance") != std::string::npos))
        return MediaRouteProtocol::kArkContentGeneration;
    }
    return MediaRouteProtocol::kOpenAiCompatible;
  }
  // The whole stripped path must equal "generate": "/generate/" matches, "v1/generate" does not.
  if (opt_is(r.api_type, "third-party-image-gateway") || path == "generate")
    return MediaRouteProtocol::kThirdPartyImageGateway;
  const std::string provider = ascii_lowercase(r.provider_id);
  // Any single hint in the api_type, provider id, base URL or endpoint selects Gemini. This runs
  // before the Responses test, so a route that fits both becomes Gemini.
  if (opt_trimmed_in(r.api_type, {"google-generative-ai", "google-gemini-generate-content"}) ||
      provider == "google-gemini" || provider == "gemini-image-thirdparty" ||
      provider == "gemini" || provider == "gemini-image" ||
      provider.find("banana") != std::string::npos ||
      r.base_url.find(config::kGeminiApiHost) != std::string::npos ||
      base.find("banana") != std::string::npos ||
      r.endpoint.find(":generateContent") != std::string::npos)
    return MediaRouteProtocol::kGeminiGenerateContent;
  const std::string lower_path = ascii_lowercase(path);
  if (r.provider_id == "openai-codex" || equals_ignoring_ascii_case(r.provider_id, "velkora") ||
      opt_is(r.api_type, "openai-responses") || lower_path == "responses" ||
      lower_path.ends_with("/responses"))
    return MediaRouteProtocol::kOpenAiResponses;
  return MediaRouteProtocol::kOpenAiCompatible;
}

// Replaces any builder installed earlier. A request already being built keeps working with the
// copy it took under the same lock.
void install_comfyui_graph_builder(ComfyUiGraphBuilder builder) {
  std::lock_guard lock(graph_builder_mutex());
  graph_builder() = std::move(builder);
}

// Reports how many reference images the body from build_media_provider_request will carry for an
// image request, which can be fewer than the caller supplied. A change to which images a protocol
// sends there needs the matching change here.
std::size_t image_request_reference_count(MediaRouteProtocol protocol,
                                          const MediaProviderRoute& route,
                                          const std::vector<MediaReferenceImage>& images,
                                          const std::vector<MediaReferenceInput>& inputs) {
  switch (protocol) {
    case MediaRouteProtocol::kMockSeedance:
    case MediaRouteProtocol::kArkContentGeneration:
      // Counts inputs rather than images, since seedance_body reads only inputs and compares the
      // kind with "image" exactly.
      return static_cast<std::size_t>(
          std::count_if(inputs.begin(), inputs.end(),
                        [](const MediaReferenceInput& in) { return in.kind == "image"; }));
    case MediaRouteProtocol::kGeminiGenerateContent:
    case MediaRouteProtocol::kOpenAiResponses:
      return images.size();
    case MediaRouteProtocol::kOpenAiCompatible:
      return is_managed_gateway_route(route) ? images.size() : 0;
    case MediaRouteProtocol::kComfyUi:
    case MediaRouteProtocol::kThirdPartyImageGateway:
      // Neither path forwards images: the graph builder is not handed any, and the gateway body
      // has only model, prompt, size and ratio.
      return 0;
  }
  return 0;
}

// Which reference list is used depends on the protocol: the video bodies read inputs, while the
// image bodies that take references read images. The other list is ignored.
bj::value build_media_provider_request(MediaRouteProtocol protocol, bool is_video,
                                       const MediaProviderRoute& r, std::string_view prompt,
                                       bool want_base64,
                                       const std::vector<MediaReferenceImage>& images,
                                       const std::vector<MediaReferenceInput>& inputs,
                                       const MediaRequestOptions& options) {
  switch (protocol) {
    case MediaRouteProtocol::kComfyUi: {
      ComfyUiGraphBuilder builder;
      {
        // The builder is copied under the lock and called after it is released. Calling it while
        // locked would make other threads wait for the whole graph build, and would deadlock if
        // the builder installed a replacement.
        std::lock_guard lock(graph_builder_mutex());
        builder = graph_builder();
      }
      // With no builder installed the result is JSON null, not an empty object, so callers can
      // tell the two apart.
      return builder ? builder(r, prompt, options, "preview") : bj::value(nullptr);
    }
    case MediaRouteProtocol::kMockSeedance:
    case MediaRouteProtocol::kArkContentGeneration:
      return seedance_body(r, prompt, inputs, options);
    case MediaRouteProtocol::kThirdPartyImageGateway: {
      bj::object body{{"model", r.model}, {"prompt", prompt}};
      if (size_is_set(r)) body["size"] = r.size;
      if (r.aspect_ratio) {
        body["aspect_ratio"] = *r.aspect_ratio;
        body["aspectRatio"] = *r.aspect_ratio;
      }
      return body;
    }
    case MediaRouteProtocol::kGeminiGenerateContent: {
      bj::array parts;
      // Reference images come before the prompt text within the single user turn.
      for (const MediaReferenceImage& image : images) {
        parts.push_back(
            bj::object{{"inlineData", {{"mimeType", image.mime_type}, {"data", image.data}}}});
      }
      parts.push_back(bj::object{{"text", prompt}});
      bj::object generation{{"responseModalities", bj::array{"TEXT", "IMAGE"}}};
      bj::object image_config;
      if (r.aspect_ratio) image_config["aspectRatio"] = *r.aspect_ratio;
      // Pixel sizes do not go into imageSize: "2K" is passed on, while "1024x1024" is left out.
      if (size_is_set(r) && r.size.find('x') == std::string::npos)
        image_config["imageSize"] = r.size;
      // imageConfig is omitted entirely when neither ratio nor size contributed a field.
      if (!image_config.empty()) generation["imageConfig"] = std::move(image_config);
      return bj::object{
          {"contents", bj::array{bj::object{{"role", "user"}, {"parts", std::move(parts)}}}},
          {"generationConfig", std::move(generation)}};
    }
    case MediaRouteProtocol::kOpenAiResponses: {
      bj::array content{bj::object{{"type", "input_text"}, {"text", prompt}}};
      for (const MediaReferenceImage& image : images) {
        content.push_back(bj::object{{"type", "input_image"}, {"image_url", data_url(image)}});
      }
      bj::object tool{{"type", "image_generation"}};
      // The size is an option of the image tool, while the ratio goes into the request's metadata
      // below.
      if (size_is_set(r)) tool["size"] = r.size;
      bj::object body{
          {"model", r.model},
          {"input", bj::array{bj::object{{"role", "user"}, {"content", std::move(content)}}}},
          {"tools", bj::array{std::move(tool)}},
          {"store", false}};
      // Overrides the store value of false set just above. Background responses are fetched later
      // by id, so the response has to be stored.
      if (r.provider_id == "velkora") {
        body["background"] = true;
        body["store"] = true;
      }
      if (r.aspect_ratio) body["metadata"] = bj::object{{"ratio", *r.aspect_ratio}};
      if (options.quality) body["quality"] = *options.quality;
      if (r.provider_id == "openai-codex") {
        // Streaming pairs with the "text/event-stream" Accept header that
        // apply_media_provider_headers adds for the same provider id; change both together.
        body["stream"] = true;
        body["instructions"] = "Use the image_generation tool to generate exactly one image.";
        body["text"] = bj::object{{"verbosity", "medium"}};
        body["include"] = bj::array{"reasoning.encrypted_content"};
        body["tool_choice"] = "auto";
        body["parallel_tool_calls"] = true;
      }
      return body;
    }
    case MediaRouteProtocol::kOpenAiCompatible: {
      if (is_video) return compatible_video_body(r, prompt, inputs, options);
      bj::object body{{"model", r.model}, {"prompt", prompt}, {"n", 1}};
      if (size_is_set(r)) body["size"] = r.size;
      // Ratio, quality and reference images are sent to the managed gateway only; other compatible
      // servers get the basic fields, plus response_format when base64 is wanted.
      if (is_managed_gateway_route(r)) {
        if (r.aspect_ratio) body["aspect_ratio"] = *r.aspect_ratio;
        if (options.quality) body["quality"] = *options.quality;
        if (!images.empty()) {
          bj::array urls;
          for (const MediaReferenceImage& image : images)
            urls.push_back(bj::value(data_url(image)));
          body["images"] = std::move(urls);
        }
      }
      if (want_base64) body["response_format"] = "b64_json";
      return body;
    }
  }
  return bj::object();
}

// Headers are appended, not replaced, so call this once per request and after the request has been
// assembled. A route without an api_key gets no authentication header.
void apply_media_provider_headers(MediaRouteProtocol protocol, hc::HttpRequest& request,
                                  const MediaProviderRoute& r) {
  if (r.api_key) {
    // The Google key header is used only when the base URL contains the Gemini API host. A
    // Gemini-format route on another host authenticates with a Bearer token.
    if (protocol == MediaRouteProtocol::kGeminiGenerateContent &&
        ascii_lowercase(r.base_url).find(config::kGeminiApiHost) != std::string::npos) {
      request.headers.emplace_back("x-goog-api-key", *r.api_key);
    } else {
      request.headers.emplace_back("Authorization", "Bearer " + *r.api_key);
    }
  }
  // The company header needs the signed-in cloud payer record; signed out there is none.
  if (r.provider_id == "openai-codex") {
    request.headers.emplace_back("Accept", "text/event-stream");
    request.headers.emplace_back("OpenAI-Beta", "responses=experimental");
    request.headers.emplace_back("originator", "pi");
    request.headers.emplace_back("User-Agent", "pi (nuvra)");
    if (r.chatgpt_account_id && !is_blank(*r.chatgpt_account_id))
      request.headers.emplace_back("chatgpt-account-id", *r.chatgpt_account_id);
  }
}

namespace {
// Returns a fresh request with the body already serialized. Callers assign it over their own
// request object, so any header added before that assignment would be lost.
hc::HttpRequest json_request(std::string method, std::string url, const bj::value& body) {
  hc::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write(body);
  return request;
}
}  // namespace

hc::HttpRequest build_media_submit_request(MediaRouteProtocol protocol, const MediaProviderRoute& r,
                                           std::string url, const bj::value& body) {
  hc::HttpRequest request = json_request("POST", std::move(url), body);
  // This provider and model pair gets five minutes; other submissions keep the default timeout of
  // HttpRequest.
  if (ascii_lowercase(trim(r.provider_id)) == "velkora" && equals_ignoring_ascii_case(r.model, "MiniMax-H3"))
    request.timeout = std::chrono::seconds(300);
  apply_media_provider_headers(protocol, request, r);
  return request;
}

// Only the exact string "POST" selects a body, which repeats the task id as both id and remoteId.
// Any other value means a GET, where the id can travel only in the URL, so the caller must pass
// one from media_route_poll_url.
hc::HttpRequest build_media_poll_request(MediaRouteProtocol protocol, const MediaProviderRoute& r,
                                         std::string url, std::string_view task_id) {
  hc::HttpRequest request;
  if (r.poll_method == "POST") {
    request =
        json_request("POST", std::move(url), bj::object{{"id", task_id}, {"remoteId", task_id}});
  } else {
    request.method = "GET";
    request.url = std::move(url);
  }
  apply_media_provider_headers(protocol, request, r);
  return request;
}

// Works like polling, except that the fallback method is DELETE.
hc::HttpRequest build_media_cancel_request(MediaRouteProtocol protocol, const MediaProviderRoute& r,
                                           std::string url, std::string_view task_id) {
  hc::HttpRequest request;
  if (r.cancel_method == "POST") {
    request =
        json_request("POST", std::move(url), bj::object{{"id", task_id}, {"remoteId", task_id}});
  } else {
    request.method = "DELETE";
    request.url = std::move(url);
  }
  apply_media_provider_headers(protocol, request, r);
  return request;
}

// Tells callers whether a reference video can reach the provider on this route. Image requests
// always answer no.
bool route_forwards_video_references(MediaRouteProtocol protocol, bool is_video,
                                     const MediaProviderRoute& r) {
  if (!is_video) return false;
  switch (protocol) {
    case MediaRouteProtocol::kMockSeedance:
    case MediaRouteProtocol::kArkContentGeneration:
      return true;
    case MediaRouteProtocol::kOpenAiCompatible:
      return r.provider_id == "velkora" && equals_ignoring_ascii_case(r.model, "MiniMax-H3");
    case MediaRouteProtocol::kComfyUi: {
      if (r.comfyui_model_spec && r.comfyui_model_spec->kind == "minimax_h3_r2v_v1") return true;
      // Here the model id is a prefix plus a relative path, such as "upscale:folder/model". The
      // first matching prefix settles the answer, so a bad path returns false without trying the
      // others.
      for (std::string_view prefix : {"upscale:", "video-upscale:", "interpolate:"}) {
        if (!r.model.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(r.model).substr(prefix.size());
        // Refuses an empty path, a leading slash and any backslash, leaving '/' as the only
        // separator the loop has to split on.
        if (rest.empty() || rest.front() == '/' || rest.find('\\') != std::string_view::npos)
          return false;
        std::size_t start = 0;
        // Using <= lets the empty piece after a trailing slash be checked too: for "a/" start
        // reaches 2, equal to the length, and substr yields an empty segment instead of the loop
        // ending early.
        while (start <= rest.size()) {
          const std::size_t slash = rest.find('/', start);
          const std::string_view part =
              rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
          if (!is_valid_path_segment(part)) return false;
          if (slash == std::string_view::npos) break;
          start = slash + 1;
        }
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Accepts 'x', 'X' or the multiplication sign, with spaces around either number, so " 1920 X 1080
// " gives {1920, 1080}. Zero is a valid result, so callers that divide must check for it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size_wxh(std::string_view text) {
  std::string s(trim(text));
  replace_all(s, "X", "x");
  replace_all(s, "\xC3\x97", "x");  // ×
  const std::size_t x = s.find('x');
  if (x == std::string::npos) return std::nullopt;
  auto number = [](std::string_view part) -> std::optional<std::uint32_t> {
    part = trim(part);
    // from_chars does not accept a leading plus sign, so one is removed here; a minus sign still
    // fails because the target is unsigned.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Requiring the whole part to be consumed rejects "1024px" and the "2x3" left over from
    // "1x2x3". Numbers too large for 32 bits fail through ec.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
  };
  auto w = number(std::string_view(s).substr(0, x));
  auto h = number(std::string_view(s).substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

// Fills the id into a template. With id 42, "tasks/{id}/status" becomes "tasks/42/status" and a
// plain "tasks/" becomes "tasks/42", both then joined to the base URL.
std::string media_route_task_url(std::string_view base_url, std::string_view path_template,
                                 std::string_view id) {
  const std::string_view t = trim(path_template);
  std::string filled(t);
  bool placeholder = false;
  for (std::string_view p : {"{id}", "{remoteId}", "{jobId}", ":id"}) {
    if (filled.find(p) != std::string::npos) placeholder = true;
    replace_all(filled, p, id);
  }
  // An absolute template replaces the base URL altogether and receives the id only where it has a
  // placeholder.
  if (filled.starts_with("http://") || filled.starts_with("https://")) return filled;
  if (placeholder) return join_base_url(base_url, filled);
  std::string_view bare = t;
  while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
  return join_base_url(base_url, std::string(bare) + "/" + std::string(id));
}

// No value means the route defines no poll endpoint, which callers must handle separately from a
// URL.
std::optional<std::string> media_route_poll_url(const MediaProviderRoute& r,
                                                std::string_view remote_id) {
  if (!r.poll_endpoint) return std::nullopt;
  return media_route_task_url(r.base_url, *r.poll_endpoint, remote_id);
}

std::optional<std::string> media_route_cancel_url(const MediaProviderRoute& r,
                                                  std::string_view remote_id) {
  if (!r.cancel_endpoint) return std::nullopt;
  return media_route_task_url(r.base_url, *r.cancel_endpoint, remote_id);
}

// Returns a modified copy and leaves the original route untouched. Either changed field alone
// satisfies the gateway test in classify_media_route_protocol, though the ComfyUI and
// managed-gateway checks still come before it.
MediaProviderRoute third_party_gateway_route(const MediaProviderRoute& route) {
  MediaProviderRoute copy = route;
  copy.endpoint = "generate";
  copy.api_type = "third-party-image-gateway";
  return copy;
}

// Matches anywhere in the id and in any case, so "gemini-image-thirdparty" and "My-Third-Party"
// both count.
bool is_third_party_provider_id(std::string_view provider_id) {
  const std::string p = ascii_lowercase(trim(provider_id));
  return p.find("thirdparty") != std::string::npos || p.find("third-party") != std::string::npos;
}

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
