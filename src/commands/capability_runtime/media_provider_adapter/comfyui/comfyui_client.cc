// The ComfyUI client: route check, requests, prompt submission, uploads, status and outputs.
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_graphs.h"
#include "commands/config/comfyui_models.h"
#include "commands/config/media_route_kinds.h"
#include "commands/config/provider_policy.h"
#include "utils/hash.h"
#include "utils/http_client/runtime_stop.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::comfyui {

namespace bj = boost::json;
namespace http = utils::http_client;
using config::MediaProviderRoute;

namespace {

// Byte limits for one downloaded output: 64 MiB here and 256 MiB below. The larger one applies
// only to a video whose route model parses as an upscale profile; other videos share the image
// limit.
constexpr std::uint64_t kImageDownloadLimit = 67108864;
constexpr std::uint64_t kFinishingVideoDownloadLimit = 268435456;
// JSON answers (prompt receipts, history, queue) are small; more than this is kept out of memory.
constexpr std::size_t kAnswerLimit = 16777216;

bool local_ipv4(const std::array<unsigned char, 4>& a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 100 && (a[1] & 0xC0) == 64);
}

bool local_ipv6(const std::array<unsigned char, 16>& a) {
  const bool loopback =
      std::all_of(a.begin(), a.end() - 1, [](unsigned char b) { return b == 0; }) && a[15] == 1;
  return loopback || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

bool status_ok(long status) { return status >= 200 && status <= 299; }

std::uint16_t status16(long status) { return static_cast<std::uint16_t>(status); }

bj::value parse_or_null(std::string_view body) {
  // Unreadable text and a literal null both end as null. Callers then find no members and report
  // the missing field with their own error, so no separate parse error is needed.
  Result<bj::value> parsed = json::parse(body);
  return parsed ? std::move(*parsed) : bj::value(nullptr);
}

// With an error code passed in, a path that does not exist gives a null pointer instead of an
// exception. Callers still have to test the kind of the value they get.
const bj::value* pointer(const bj::value& v, std::string_view ptr) {
  boost::system::error_code ec;
  return v.find_pointer(ptr, ec);
}

// Query values: unreserved bytes as they are, every other byte percent-encoded.
std::string query_encode(std::string_view text) {
  std::string out;
  // The loop variable must be unsigned: a negative char would not format as two hex digits. For
  // example, "a b/é" in UTF-8 becomes "a%20b%2F%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The type is written into a header line of the upload form, so spaces, quotes, line breaks and
// parameters are refused. "image/png" passes; "image/", "/png" and "image/png; q=1" do not.
bool mime_type_parses(std::string_view mime) {
  const std::size_t slash = mime.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mime.size()) return false;
  return std::all_of(mime.begin(), mime.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("/!#$&^_.+-").find(c) != std::string_view::npos;
  });
}

// Gives the object's keys an order that does not depend on how the server wrote them. The order is
// by bytes, not by number, so node "10" comes before node "9". The views point into the object,
// which must stay alive and unchanged while they are used.
std::vector<std::string_view> sorted_keys(const bj::object& o) {
  std::vector<std::string_view> keys;
  for (const auto& kv : o) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The model id alone decides between video and image; this choice later selects the wanted file
// extension, the download checks and the word used in messages.
bool is_video_job(const MediaProviderRoute& route) {
  return config::media_kind_for_model_id(route.model) == "video";
}

std::string_view kind_word(bool video) { return video ? "视频" : "图片"; }

bj::object provider_response(std::string_view prompt_id, std::string_view status) {
  bj::object r;
  r["promptId"] = prompt_id;
  r["adapter"] = "comfyui";
  r["status"] = status;
  return r;
}

}  // namespace

bool comfyui_address_allowed(std::string_view base_url) {
  // The provider policy has the first say; the checks below only narrow what it accepts. An
  // address that fails to parse is refused, not repaired.
  if (!config::classify_provider_endpoint_url("comfyui", base_url)) return false;
  auto parsed = boost::urls::parse_absolute_uri(trim(base_url));
  if (!parsed) return false;
  const std::string scheme = ascii_lowercase(parsed->scheme());
  if (scheme != "http" && scheme != "https") return false;
  // Endpoint paths are appended to the base as text, so a query or fragment in it would swallow
  // them. Credentials belong in the route's api_key, not in the address.
  if (parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) return false;
  std::string_view path = parsed->encoded_path();
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!path.empty() && path != "/v1") return false;
  // Literal addresses are judged by their bytes and names by is_local_host_name. A URL without a
  // host, or with a future IP literal form, falls to the default and is refused.
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto bytes = parsed->host_ipv4_address().to_bytes();
      return local_ipv4({bytes[0], bytes[1], bytes[2], bytes[3]});
    }
    case boost::urls::host_type::ipv6: {
      const auto bytes = parsed->host_ipv6_address().to_bytes();
      std::array<unsigned char, 16> a{};
      std::copy(bytes.begin(), bytes.end(), a.begin());
      return local_ipv6(a);
    }
    case boost::urls::host_type::name:
      return config::is_local_host_name(
          std::string_view(parsed->encoded_host().data(), parsed->encoded_host().size()));
    default:
      return false;
  }
}

// Judges the recipe before the address. A saved recipe must fit the route's model, and a model
// that needs a recipe is refused without one. submit_comfyui_prompt and check_comfyui_prompt do
// not repeat this check, so it has to be made before they are called.
std::expected<void, ComfyUiError> check_comfyui_route(const MediaProviderRoute& route) {
  if (route.comfyui_model_spec) {
    Status valid = config::validate_comfyui_model_recipe(*route.comfyui_model_spec, route.model);
    if (!valid)
      return std::unexpected(comfyui_error("comfyui_model_invalid", valid.error().text()));
  } else if (config::comfyui_model_needs_spec(route.model)) {
    return std::unexpected(
        comfyui_error("comfyui_model_invalid", "请重新测试并保存 ComfyUI 的模型配方。"));
  }
  if (!comfyui_address_allowed(route.base_url)) {
    return std::unexpected(
        comfyui_error("comfyui_address_not_allowed",
                      "ComfyUI 只能连接这台电脑或私有网络里的地址；请在设置 → 本地能力里改地址。"));
  }
  return {};
}

ComfyUiClient build_comfyui_client() {
  // The HTTP library has to be initialized before a request goes out, so code that needs a client
  // should get it here and not construct ComfyUiClient directly.
  http::initialize_http_client();
  return ComfyUiClient{};
}

std::string comfyui_endpoint_url(const MediaProviderRoute& route, std::string_view path) {
  std::string_view base = route.base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

// Every request in this file starts here, which gives them the same timeouts, stop handling, proxy
// setting and authorization. Callers add only the body and its Content-Type.
http::HttpRequest comfyui_request(const ComfyUiClient& client, std::string_view method,
                                  const MediaProviderRoute& route, std::string_view path) {
  http::HttpRequest request;
  request.method = std::string(method);
  request.url = comfyui_endpoint_url(route, path);
  request.connect_timeout = client.connect_timeout;
  request.timeout = client.request_timeout;
  // The job path runs as the shared runtime's blocking work: its stop ends a call under way.
  end_with_the_runtimes_stop(request);
  // ComfyUI is on this computer or the private network: never through a proxy.
  request.http_proxy = "";
  request.https_proxy = "";
  // A blank key counts as no key, so no empty bearer token is sent to a server that asks for none.
  if (route.api_key && !is_blank(*route.api_key)) {
    request.headers.emplace_back("Authorization", "Bearer " + *route.api_key);
  }
  return request;
}

// A timeout and a failed connection share one code and differ only in the text, so code that
// branches on the error sees a single "unreachable" case.
ComfyUiError comfyui_send_error(const http::HttpFailure& failure, const MediaProviderRoute& route) {
  if (failure.kind == http::HttpFailure::Kind::kTimedOut) {
    return comfyui_error("comfyui_unreachable",
                         fmt::format("ComfyUI（{}）没有及时响应。", route.base_url));
  }
  return comfyui_error(
      "comfyui_unreachable",
      fmt::format(
          "连不上 ComfyUI（{}）。确认它已启动；在另一台电脑上运行时，启动参数要加 --listen。",
          route.base_url));
}

// Builds the readable reason from the general message and, if there is one, the first node's own
// error. Without a string at /error/message there is no detail at all, and the caller falls back
// to the HTTP status.
std::optional<std::string> comfyui_rejection_detail(const bj::value& body) {
  const bj::value* message = pointer(body, "/error/message");
  if (message == nullptr || !message->is_string()) return std::nullopt;
  std::string detail(message->as_string());
  const bj::value* errors =
      body.is_object() ? body.as_object().if_contains("node_errors") : nullptr;
  if (errors != nullptr && errors->is_object() && !errors->as_object().empty()) {
    const bj::object& nodes = errors->as_object();
    // The front key is the smallest by bytes. With errors for nodes "9" and "10", the message
    // "Invalid prompt" and the details "width" on node "10", the result is "Invalid prompt：width".
    // Only one node is reported.
    const bj::value& first = nodes.at(sorted_keys(nodes).front());
    const bj::value* found = pointer(first, "/errors/0/details");
    // The message is a fallback for missing details only; details that are empty or not a string
    // add nothing.
    if (found == nullptr) found = pointer(first, "/errors/0/message");
    if (found != nullptr && found->is_string() && !found->as_string().empty()) {
      detail += "：";
      detail += std::string_view(found->as_string());
    }
  }
  return detail;
}

// Queues one graph and returns the prompt id under which its history is later asked for. The
// client_id travels with the prompt, and find_previs_segment_prompt can match it in the queue or
// history when the id itself is not known.
std::expected<std::string, ComfyUiError> submit_comfyui_prompt(const ComfyUiClient& client,
                                                               const MediaProviderRoute& route,
                                                               const bj::object& graph,
                                                               std::string_view client_id) {
  bj::object body;
  body["prompt"] = graph;
  body["client_id"] = client_id;
  http::HttpRequest request = comfyui_request(client, "POST", route, "prompt");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write(body);
  http::HttpReply reply = http::fetch(request, kAnswerLimit);
  // Status 0 means no answer came at all. A failure after a status arrived, other than a timeout,
  // goes on with a null answer and lets the status decide: cut off after 500 it is a rejection,
  // cut off after 200 it ends as a missing prompt id.
  if (reply.failure &&
      (reply.status == 0 || reply.failure->kind == http::HttpFailure::Kind::kTimedOut)) {
    return std::unexpected(comfyui_send_error(*reply.failure, route));
  }
  const bj::value answer =
      reply.failure || reply.body_truncated ? bj::value(nullptr) : parse_or_null(reply.body);
  const std::uint16_t status = status16(reply.status);
  // Tested before the general status check so that a refused key gets its own code instead of
  // appearing as a rejected graph.
  if (reply.status == 401 || reply.status == 403) {
    return std::unexpected(comfyui_error("comfyui_auth_required", kAuthRequired, status));
  }
  if (!status_ok(reply.status)) {
    const std::optional<std::string> detail = comfyui_rejection_detail(answer);
    return std::unexpected(
        comfyui_error("comfyui_prompt_rejected",
                      "ComfyUI 拒绝了这次生成：" +
                          (detail ? *detail : fmt::format("ComfyUI 返回 HTTP {}。", reply.status)),
                      status));
  }
  const bj::value* id = answer.is_object() ? answer.as_object().if_contains("prompt_id") : nullptr;
  if (id == nullptr || !id->is_string()) {
    return std::unexpected(
        comfyui_error("provider_schema_invalid", "ComfyUI 没有返回任务编号。", status));
  }
  const std::string prompt_id(id->as_string());
  // The id becomes the last segment of the history path, so one that could change that path is
  // refused here, before a caller stores it.
  if (!is_valid_path_segment(prompt_id) || prompt_id.find("..") != std::string::npos) {
    return std::unexpected(
        comfyui_error("provider_schema_invalid", "ComfyUI 返回了无效的任务编号。", status));
  }
  return prompt_id;
}

std::expected<std::string, ComfyUiError> upload_comfyui_input(
    const ComfyUiClient& client, const MediaProviderRoute& route, std::string_view bytes,
    std::string_view mime_type, std::string_view prefix, std::string_view extension) {
  // The fresh UUID keeps two uploads with the same prefix from overwriting each other, and it lets
  // the check at the end recognize exactly this file.
  const std::string file_name = fmt::format("{}-{}.{}", prefix, new_uuid_v4(), extension);
  if (!mime_type_parses(mime_type)) {
    return std::unexpected(comfyui_error("comfyui_input_invalid", "无法读取 ComfyUI 输入素材。"));
  }
  // The boundary must not occur inside the file's bytes; a random UUID makes that practically
  // impossible without scanning them.
  const std::string boundary = "nuvra-" + new_uuid_v4();
  std::string form;
  // The spare 512 bytes are for the part headers, so appending a large image does not make the
  // buffer grow again.
  form.reserve(bytes.size() + 512);
  form += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"{}\"\r\n"
      "Content-Type: {}\r\n\r\n",
      boundary, file_name, mime_type);
  form += bytes;
  // The leading line break ends the file part and does not belong to the image. The last boundary
  // carries two extra dashes, which close the form; without them the body would be incomplete.
  form += fmt::format(
      "\r\n--{0}\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\ninput\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"subfolder\"\r\n\r\nnuvra\r\n--{0}--\r\n",
      boundary);
  http::HttpRequest request = comfyui_request(client, "POST", route, "upload/image");
  request.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  request.body = std::move(form);
  // The exchange is read piece by piece so that the status is judged before any of the body is
  // taken in.
  http::HttpExchange exchange(std::move(request));
  if (auto started = exchange.start(); !started) {
    return std::unexpected(comfyui_send_error(started.error(), route));
  }
  const long status = exchange.status();
  if (status == 401 || status == 403) {
    return std::unexpected(comfyui_error("comfyui_auth_required", kAuthRequired, status16(status)));
  }
  if (!status_ok(status)) {
    return std::unexpected(comfyui_error(
        "comfyui_input_upload_failed",
        fmt::format("ComfyUI 素材上传失败（HTTP {}）。", http::http_status_text(status)),
        status16(status)));
  }
  std::string body;
  bool readable = true;
  // Ends in one of three ways: an error, an empty piece that marks the end of the body, or more
  // than 1 MiB of text. The first and last discard what was read, so the answer becomes null and
  // fails the confirmation below.
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) {
      readable = false;
      break;
    }
    if (!*piece) break;
    body += **piece;
    if (body.size() > 1048576) {
      readable = false;
      break;
    }
  }
  const bj::value answer = readable ? parse_or_null(body) : bj::value(nullptr);
  const bj::object* o = answer.if_object();
  // A missing answer, a missing key and a value that is not a string all count as a mismatch. If
  // the server stored the file under another name, a graph using ours would point at nothing, so a
  // mismatch is an error and not a warning.
  const auto member_is = [&](std::string_view key, std::string_view value) {
    const bj::value* v = o != nullptr ? o->if_contains(key) : nullptr;
    return v != nullptr && v->is_string() && v->as_string() == value;
  };
  if (!member_is("name", file_name) || !member_is("subfolder", "nuvra") ||
      !member_is("type", "input")) {
    return std::unexpected(comfyui_error("provider_schema_invalid",
                                         "ComfyUI 没有确认输入素材已上传。", status16(status)));
  }
  return "nuvra/" + file_name;
}

std::expected<std::string, ComfyUiError> upload_h3_image_input(const ComfyUiClient& client,
                                                               const MediaProviderRoute& route,
                                                               const ComfyUiMediaInput& input) {
  // The role changes the error code and the file name prefix only. An input without a role, or
  // with any other role, is handled as a reference image.
  const bool first_frame = input.role && *input.role == "first_frame";
  const ComfyUiError failure =
      first_frame
          ? comfyui_error(
                "comfyui_video_first_frame_invalid",
                "无法读取首帧图片。请选择 PNG、JPEG、WebP、GIF、BMP 或 TIFF 格式的本地图片。")
          : comfyui_error(
                "comfyui_video_reference_image_invalid",
                "无法读取参考图片。请选择 PNG、JPEG、WebP、GIF、BMP 或 TIFF 格式的本地图片。");
  // The marker is 8 characters long, hence at + 8: "data:image/png;base64,iVBOR" leaves "iVBOR".
  // The type declared before the marker is not used; the decoded bytes decide.
  const std::size_t at = input.data_url.find(";base64,");
  if (at == std::string::npos) return std::unexpected(failure);
  const std::string_view text = std::string_view(input.data_url).substr(at + 8);
  // Measured on the encoded text, before decoding allocates anything. 40 MiB of base64 hold about
  // 30 MiB of image, since four characters carry three bytes.
  if (text.size() > 41943040) return std::unexpected(failure);
  Result<std::string> bytes = base64_decode(text);
  if (!bytes) return std::unexpected(failure);
  const std::optional<std::string> mime = sniff_image_mime(*bytes);
  if (!mime) return std::unexpected(failure);
  // Six characters are "image/", so "image/png" gives the extension "png". This relies on
  // sniff_image_mime returning types with that prefix.
  return upload_comfyui_input(client, route, *bytes, *mime,
                              first_frame ? "h3-first-frame" : "h3-image-ref", mime->substr(6));
}

// The counterpart of upload_h3_image_input for bytes that are already decoded; the type is again
// taken from the content, not from the caller.
std::expected<std::string, ComfyUiError> upload_comfyui_reference_image(
    const ComfyUiClient& client, const MediaProviderRoute& route, std::string_view bytes) {
  const std::optional<std::string> mime = sniff_image_mime(bytes);
  if (!mime) {
    return std::unexpected(comfyui_error(
        "comfyui_reference_image_invalid",
        "无法读取参考图片。请选择 PNG、JPEG、WebP、GIF、BMP 或 TIFF 格式的本地图片。"));
  }
  return upload_comfyui_input(client, route, bytes, *mime, "image-ref", mime->substr(6));
}

std::optional<double> frame_rate_or_r_frame_rate(const bj::value& stream) {
  const bj::object* o = stream.if_object();
  if (o == nullptr) return std::nullopt;
  // The average rate is preferred. r_frame_rate is used only when the average is missing or
  // parse_frame_rate_text does not accept it.
  for (std::string_view key : {"avg_frame_rate", "r_frame_rate"}) {
    if (const bj::value* v = o->if_contains(key)) {
      if (auto rate = parse_frame_rate_text(*v)) return rate;
    }
  }
  return std::nullopt;
}

// Takes numbers written as strings; a JSON number gives no value.
std::optional<double> positive_number_text(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string text(value->as_string());
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "12.5" gives 12.5 while "12.5s" and "N/A" give nothing.
  // Writing !(d > 0) instead of d <= 0 also turns away NaN, and isfinite turns away "inf".
  if (text.empty() || end != text.c_str() + text.size() || !(d > 0) || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

std::optional<double> format_duration_or(const bj::value& stream, const bj::value& format) {
  // The stream's own duration wins; the container's is used when the stream has none or an
  // unusable one. Either argument may be something other than an object and is then passed over.
  for (const bj::value* holder : {&stream, &format}) {
    const bj::object* o = holder->if_object();
    if (auto d = positive_number_text(o != nullptr ? o->if_contains("duration") : nullptr)) {
      return d;
    }
  }
  return std::nullopt;
}

// Fills the fields that each poll result shares, so remote_status and the "status" in
// provider_response stay the same. The content of a completed prompt is added by the caller.
ComfyUiOutcome comfyui_poll_outcome(ComfyUiOutcomeClass outcome_class, std::string_view prompt_id,
                                    std::string_view remote_status, std::string_view poll_url,
                                    const std::optional<std::string>& message) {
  ComfyUiOutcome out;
  out.outcome_class = outcome_class;
  out.remote_id = std::string(prompt_id);
  out.remote_status = std::string(remote_status);
  out.poll_url = std::string(poll_url);
  out.message = message;
  out.provider_response = provider_response(prompt_id, remote_status);
  return out;
}

namespace {

std::expected<ComfyUiContent, std::string> download_comfyui_output(const ComfyUiClient& client,
                                                                   const MediaProviderRoute& route,
                                                                   std::string_view filename,
                                                                   std::string_view subfolder,
                                                                   bool video) {
  // The names come from the server and may hold any character. Encoding keeps "a&b.png" as one
  // value, "a%26b.png", instead of splitting the query at the ampersand.
  const std::string path = fmt::format("view?filename={}&subfolder={}&type=output",
                                       query_encode(filename), query_encode(subfolder));
  const std::string bad_output =
      fmt::format("ComfyUI 返回的{}格式错误、为空或过大。", kind_word(video));
  http::HttpExchange exchange(comfyui_request(client, "GET", route, path));
  if (auto started = exchange.start(); !started) {
    return std::unexpected(comfyui_send_error(started.error(), route).message);
  }
  if (!status_ok(exchange.status())) {
    return std::unexpected(
        fmt::format("取回 ComfyUI {}失败：HTTP {}。", kind_word(video), exchange.status()));
  }
  // A video's type is fixed because its bytes are checked for MP4 further down. An image takes the
  // type from the response header and falls back to PNG.
  std::string mime = "video/mp4";
  if (!video) {
    mime = "image/png";
    if (auto type = exchange.header("content-type")) {
      const bool visible = std::all_of(
          type->begin(), type->end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
      // Parameters are cut off, so "image/webp; q=1" becomes "image/webp". A header with control
      // characters, or one that does not name an image, leaves the PNG default.
      const std::string_view main = trim(type->substr(0, type->find(';')));
      if (visible && main.starts_with("image/")) mime = std::string(main);
    }
  }
  const std::uint64_t limit = video && config::parse_upscale_profile_id(route.model)
                                  ? kFinishingVideoDownloadLimit
                                  : kImageDownloadLimit;
  // An early refusal that saves reading a body already declared too large. A missing or malformed
  // length is ignored here, because the loop below counts the real bytes.
  if (auto length = exchange.header("content-length")) {
    std::uint64_t declared = 0;
    const auto [end, ec] =
        std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc() && end == length->data() + length->size() && declared > limit) {
      return std::unexpected(bad_output);
    }
  }
  std::string bytes;
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) return std::unexpected(fmt::format("读取 ComfyUI {}失败。", kind_word(video)));
    if (!*piece) break;
    // Tested before appending, so the buffer does not grow past the limit even when the server
    // declares no length or a wrong one.
    if (bytes.size() + (*piece)->size() > limit) return std::unexpected(bad_output);
    bytes += **piece;
  }
  // An MP4 file starts with a 4-byte box size followed by "ftyp", which is why bytes 4 to 7 are
  // compared. The size test comes first because substr throws when the text is shorter than its
  // start position.
  if (bytes.empty() || (video && (bytes.size() < 8 || bytes.substr(4, 4) != "ftyp"))) {
    return std::unexpected(bad_output);
  }
  return ComfyUiContent{base64_encode(bytes), std::move(mime)};
}

}  // namespace

// Asks for the prompt's history once and does not wait. An error means its state or its file could
// not be fetched, and a later call may succeed; a kFailed outcome means the generation itself is
// over without a result. Callers must keep the two apart.
std::expected<ComfyUiOutcome, std::string> check_comfyui_prompt(const ComfyUiClient& client,
                                                                const MediaProviderRoute& route,
                                                                std::string_view prompt_id) {
  // The id names a path segment of the request: a stored id is checked like a fresh one.
  if (!is_valid_path_segment(prompt_id) || prompt_id.find("..") != std::string_view::npos) {
    return std::unexpected(std::string("ComfyUI 返回了无效的任务编号。"));
  }
  const std::string path = fmt::format("history/{}", prompt_id);
  const std::string poll_url = comfyui_endpoint_url(route, path);
  http::HttpReply reply = http::fetch(comfyui_request(client, "GET", route, path), kAnswerLimit);
  // Only a request without any answer is reported as unreachable. A body that breaks off after a
  // good status ends below as an unreadable record.
  if (reply.failure && reply.status == 0) {
    return std::unexpected(comfyui_send_error(*reply.failure, route).message);
  }
  if (!status_ok(reply.status)) {
    return std::unexpected(fmt::format("ComfyUI 返回 HTTP {}。", reply.status));
  }
  Result<bj::value> history =
      reply.failure || reply.body_truncated ? fail("unreadable") : json::parse(reply.body);
  if (!history) return std::unexpected(std::string("ComfyUI 的任务记录无法读取。"));
  const bj::value* entry =
      history->is_object() ? history->as_object().if_contains(prompt_id) : nullptr;
  // ComfyUI writes the history entry when a prompt has finished, so a missing entry is read as
  // still waiting or running. An id the server does not know looks the same from here.
  if (entry == nullptr) {
    return comfyui_poll_outcome(ComfyUiOutcomeClass::kRunning, prompt_id, "running", poll_url,
                                std::nullopt);
  }
  const bool video = is_video_job(route);
  // Judged before the outputs, so files that some nodes wrote before the error are not taken for a
  // result.
  if (const bj::value* s = pointer(*entry, "/status/status_str");
      s != nullptr && s->is_string() && s->as_string() == "error") {
    std::string message = "ComfyUI 生成失败。";
    if (const bj::value* messages = pointer(*entry, "/status/messages");
        messages != nullptr && messages->is_array()) {
      // Each message is a pair of event name and data. For ["execution_error",
      // {"exception_message": "out of memory\n"}] the text is "out of memory", with the line break
      // trimmed. The first such event ends the search, even without a readable text; the general
      // message then stays.
      for (const bj::value& m : messages->as_array()) {
        const bj::array* item = m.if_array();
        if (item == nullptr || item->empty() || !(*item)[0].is_string() ||
            (*item)[0].as_string() != "execution_error") {
          continue;
        }
        if (const bj::value* text = pointer(m, "/1/exception_message");
            text != nullptr && text->is_string()) {
          message = "ComfyUI 生成失败：" + std::string(trim(std::string_view(text->as_string())));
        }
        break;
      }
    }
    return comfyui_poll_outcome(ComfyUiOutcomeClass::kFailed, prompt_id, "failed", poll_url,
                                message);
  }
  // A user workflow names the node whose output is the result, so files of its other nodes are
  // ignored. For other recipes wanted stays empty and any node may supply the file.
  std::optional<std::string> wanted;
  if (route.comfyui_model_spec && route.comfyui_model_spec->kind == kUserWorkflowRecipe &&
      route.comfyui_model_spec->workflow) {
    wanted = route.comfyui_model_spec->workflow->slots.output;
  }
  const bj::value* outputs =
      entry->is_object() ? entry->as_object().if_contains("outputs") : nullptr;
  std::optional<bj::object> file =
      outputs != nullptr ? find_output_media_file(*outputs, wanted, video) : std::nullopt;
  if (!file) {
    // Without a matching file, only an explicit completed = true is final; otherwise the job would
    // be polled forever for a file that will not come. If the flag is absent or false, the prompt
    // still counts as running.
    if (const bj::value* done = pointer(*entry, "/status/completed");
        done != nullptr && done->is_bool() && done->as_bool()) {
      return comfyui_poll_outcome(
          ComfyUiOutcomeClass::kFailed, prompt_id, "failed", poll_url,
          fmt::format("ComfyUI 完成了任务，但没有输出{}。", kind_word(video)));
    }
    return comfyui_poll_outcome(ComfyUiOutcomeClass::kRunning, prompt_id, "running", poll_url,
                                std::nullopt);
  }
  // Neither at nor as_string can throw here: output_media_file returns only entries whose filename
  // is a non-empty string. The subfolder has no such guarantee and is tested.
  const std::string filename(file->at("filename").as_string());
  std::string subfolder;
  if (const bj::value* sub = file->if_contains("subfolder"); sub != nullptr && sub->is_string()) {
    subfolder = std::string(sub->as_string());
  }
  auto content = download_comfyui_output(client, route, filename, subfolder, video);
  // A failed download is an error and not a failed outcome: the file still exists on the server,
  // and the next poll can fetch it.
  if (!content) return std::unexpected(content.error());
  ComfyUiOutcome out = comfyui_poll_outcome(ComfyUiOutcomeClass::kCompleted, prompt_id, "completed",
                                            poll_url, std::nullopt);
  out.content = std::move(*content);
  out.provider_response.as_object()["filename"] = filename;
  return out;
}

// Repeats check_comfyui_prompt until the prompt ends or the wait is over. It has no error result:
// a prompt that did not end in time is returned as running, with its id, so that it can be polled
// later.
ComfyUiOutcome await_comfyui_prompt(const ComfyUiClient& client, const MediaProviderRoute& route,
                                    std::string_view prompt_id, bool no_wait,
                                    const ComfyUiWait& wait) {
  const auto pending = [&] {
    ComfyUiOutcome out;
    out.outcome_class = ComfyUiOutcomeClass::kRunning;
    out.remote_id = std::string(prompt_id);
    out.remote_status = "running";
    out.message = "ComfyUI 还在生成，完成后会自动取回。";
    bj::object receipt;
    receipt["promptId"] = prompt_id;
    receipt["adapter"] = "comfyui";
    out.provider_response = std::move(receipt);
    return out;
  };
  if (no_wait) return pending();
  // A steady clock keeps the wait the same length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + wait.deadline;
  while (true) {
    // The check comes before the deadline test, so even a deadline of zero gets one look. A failed
    // check is simply tried again. With a 10 s deadline, a 3 s interval and instant answers, the
    // checks fall at 0, 3, 6, 9 and 12 s, and the last one returns as pending.
    auto checked = check_comfyui_prompt(client, route, prompt_id);
    if (checked && (checked->outcome_class == ComfyUiOutcomeClass::kCompleted ||
                    checked->outcome_class == ComfyUiOutcomeClass::kFailed)) {
      // Removes the address that the check filled in, so a finished prompt leaves here without a
      // poll_url, as a pending one does.
      checked->poll_url.reset();
      return std::move(*checked);
    }
    // At the program's stop the prompt is left running on the server; the job worker takes it
    // up again after the next start.
    if (std::chrono::steady_clock::now() >= deadline || runtime::Runtime::shared().stopping()) {
      return pending();
    }
    std::this_thread::sleep_for(wait.interval);
  }
}

// A queue entry is an array with the prompt id at index 1 and the extra data at index 3. For [7,
// "abc", {}, {"client_id": "job-1"}] and the client id "job-1" the result is "abc"; any other
// client id gives nothing.
std::optional<std::string> queue_entry_prompt_id(const bj::value& entry,
                                                 std::string_view client_id) {
  const bj::value* id = pointer(entry, "/3/client_id");
  if (id == nullptr || !id->is_string() || id->as_string() != client_id) return std::nullopt;
  // The array test is still needed after the pointer matched, because "/3/client_id" also fits an
  // object that has a key "3".
  const bj::array* items = entry.if_array();
  if (items == nullptr || items->size() <= 1 || !(*items)[1].is_string()) return std::nullopt;
  const std::string prompt_id((*items)[1].as_string());
  if (!is_valid_path_segment(prompt_id) || prompt_id.find("..") != std::string::npos) {
    return std::nullopt;
  }
  return prompt_id;
}

// A history entry keeps the same array under "prompt", so the queue's reader is reused on it.
std::optional<std::string> history_entry_prompt_id(const bj::value& entry,
                                                   std::string_view client_id) {
  const bj::object* o = entry.if_object();
  const bj::value* prompt = o != nullptr ? o->if_contains("prompt") : nullptr;
  if (prompt == nullptr) return std::nullopt;
  return queue_entry_prompt_id(*prompt, client_id);
}

std::optional<std::string> find_history_prompt_id(const bj::value& history,
                                                  std::string_view client_id) {
  const bj::object* o = history.if_object();
  if (o == nullptr) return std::nullopt;
  // Sorting makes the choice repeatable when several entries carry the same client id: the
  // smallest prompt id by bytes wins, whatever order the server listed them in.
  for (std::string_view key : sorted_keys(*o)) {
    if (auto id = history_entry_prompt_id(o->at(key), client_id)) return id;
  }
  return std::nullopt;
}

std::optional<bj::object> output_media_file(std::string_view node_id, const bj::value& output,
                                            const std::optional<std::string>& wanted,
                                            bool want_video) {
  // Without a wanted node each node is considered; with one, the others are dropped before their
  // output is looked at.
  if (wanted && *wanted != node_id) return std::nullopt;
  const bj::object* o = output.if_object();
  const bj::value* images = o != nullptr ? o->if_contains("images") : nullptr;
  if (images == nullptr || !images->is_array()) return std::nullopt;
  for (const bj::value& item : images->as_array()) {
    const bj::object* d = item.if_object();
    if (d == nullptr) continue;
    // Only an explicit other type, such as "temp", rules a file out; an entry without a type
    // counts as output. This matters because the download asks for type=output.
    if (const bj::value* type = d->if_contains("type");
        type != nullptr && type->is_string() && type->as_string() != "output") {
      continue;
    }
    const bj::value* name = d->if_contains("filename");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
    // Videos are also listed under "images", so the extension tells them apart. When an image is
    // wanted, anything not ending in .mp4 is taken; when a video is wanted, "clip.MP4" matches and
    // "clip.webm" does not.
    const bool mp4 = ascii_lowercase(std::string_view(name->as_string())).ends_with(".mp4");
    if (mp4 == want_video) return *d;
  }
  return std::nullopt;
}

std::optional<bj::object> find_output_media_file(const bj::value& outputs,
                                                 const std::optional<std::string>& wanted,
                                                 bool want_video) {
  const bj::object* o = outputs.if_object();
  if (o == nullptr) return std::nullopt;
  // The first node with a suitable file wins, in byte order of the ids: with files in nodes "9"
  // and "10", the file of "10" is returned.
  for (std::string_view key : sorted_keys(*o)) {
    if (auto file = output_media_file(key, o->at(key), wanted, want_video)) return file;
  }
  return std::nullopt;
}

// A prompt may be waiting or already running, and each state needs its own call: deletion from the
// queue for the first, an interrupt for the second. Both are tried, and the result records which
// requests the server accepted.
ComfyUiCancelResult cancel_comfyui_prompt(const MediaProviderRoute& route,
                                          std::string_view remote_id) {
  ComfyUiCancelResult out;
  // Set before the route check, so a refused route still reports where the call would have gone;
  // attempted stays unset in that case.
  out.endpoint = comfyui_endpoint_url(route, "queue");
  if (auto ok = check_comfyui_route(route); !ok) {
    out.error = ok.error().message;
    return out;
  }
  const ComfyUiClient client = build_comfyui_client();
  out.attempted = true;
  const auto post = [&](std::string_view path, const bj::object& body) {
    http::HttpRequest request = comfyui_request(client, "POST", route, path);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write(body);
    http::HttpReply reply = http::fetch(request, kAnswerLimit);
    return !reply.failure && status_ok(reply.status);
  };
  // True means that the server accepted the request, not that the prompt was in the queue.
  out.deleted = post("queue", bj::object{{"delete", bj::array{bj::value(remote_id)}}});
  // Listed after the deletion on purpose. A prompt moves from waiting to running and not back, so
  // one that started just before the deletion shows up here; with the listing first it could slip
  // past both steps.
  http::HttpReply listing =
      http::fetch(comfyui_request(client, "GET", route, "queue"), kAnswerLimit);
  if (!listing.failure && !listing.body_truncated && status_ok(listing.status)) {
    const bj::value queue = parse_or_null(listing.body);
    const bj::value* running =
        queue.is_object() ? queue.as_object().if_contains("queue_running") : nullptr;
    if (running != nullptr && running->is_array()) {
      for (const bj::value& entry : running->as_array()) {
        // Index 1 is the prompt id, as in queue_entry_prompt_id. The interrupt goes out only for a
        // matching entry, so cancelling a finished prompt does not end someone else's run.
        const bj::array* item = entry.if_array();
        if (item == nullptr || item->size() < 2 || !(*item)[1].is_string() ||
            (*item)[1].as_string() != remote_id) {
          continue;
        }
        out.interrupted = post("interrupt", bj::object{{"prompt_id", remote_id}});
        break;
      }
    }
  }
  if (!out.confirmed()) out.error = "ComfyUI 没有确认取消。";
  return out;
}

// Shared by the queue and history lookups. A cut-off or oversized body is an error and not an
// empty list, so a prompt is not reported as absent on the strength of a partial answer.
std::expected<bj::value, std::string> get_comfyui_receipt_json(const ComfyUiClient& client,
                                                               const MediaProviderRoute& route,
                                                               std::string_view path) {
  http::HttpReply reply = http::fetch(comfyui_request(client, "GET", route, path), kAnswerLimit);
  if (reply.failure && reply.status == 0) {
    return std::unexpected(comfyui_send_error(*reply.failure, route).message);
  }
  if (!status_ok(reply.status)) {
    return std::unexpected(fmt::format("查询 ComfyUI 分段回执失败：HTTP {}。", reply.status));
  }
  Result<bj::value> parsed =
      reply.failure || reply.body_truncated ? fail("unreadable") : json::parse(reply.body);
  if (!parsed) return std::unexpected(std::string("无法解析 ComfyUI 分段回执。"));
  return std::move(*parsed);
}

// An empty optional means that both lists were read and hold no match; an error means that this is
// not known. Taking the error for absence could lead a caller to submit the same segment twice.
std::expected<std::optional<std::string>, std::string> find_previs_segment_prompt(
    const ComfyUiClient& client, const MediaProviderRoute& route, std::string_view client_id) {
  auto queue = get_comfyui_receipt_json(client, route, "queue");
  if (!queue) return std::unexpected(queue.error());
  if (const bj::object* o = queue->if_object()) {
    // The queue is read before the history because a prompt moves in that direction. One that
    // finishes between the two reads is then found in the history; in the reverse order it could
    // be missed in both.
    for (std::string_view list : {"queue_running", "queue_pending"}) {
      const bj::value* entries = o->if_contains(list);
      if (entries == nullptr || !entries->is_array()) continue;
      for (const bj::value& entry : entries->as_array()) {
        if (auto id = queue_entry_prompt_id(entry, client_id)) return id;
      }
    }
  }
  // At most 32 entries are asked for, which keeps the answer small; a prompt outside them is not
  // found.
  auto history = get_comfyui_receipt_json(client, route, "history?max_items=32");
  if (!history) return std::unexpected(history.error());
  return find_history_prompt_id(*history, client_id);
}

}  // namespace nuvra::commands::capability_runtime::comfyui
