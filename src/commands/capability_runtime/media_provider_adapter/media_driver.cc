// Submission, poll, receipt query and cancel drivers of the media provider adapter.
#include "commands/capability_runtime/media_provider_adapter/media_driver.h"

#include <atomic>
#include <charconv>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_client.h"
#include "commands/capability_runtime/media_provider_adapter/request_budget.h"
#include "utils/http_client/runtime_stop.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {
namespace {

namespace bj = boost::json;
namespace hc = utils::http_client;

// A submit answer may carry a whole video inline; anything longer than the decoder accepts is
// refused without being kept.
constexpr std::size_t kMaxAnswerBytes = 715828907;

std::atomic<std::int64_t>& poll_timeout_ms() {
  static std::atomic<std::int64_t> ms{60000};
  return ms;
}

bool is_velkora_provider(const MediaProviderRoute& r) {
  return ascii_lowercase(trim(r.provider_id)) == "velkora";
}

std::string visible_content_type(const hc::HttpReply& reply) {
  auto header = reply.header("content-type");
  if (!header) return {};
  for (char c : *header) {
    if (c != '\t' && (c < 32 || c > 126)) return {};
  }
  return ascii_lowercase(*header);
}

// The client's own limit for a submission; the 300 s of the managed H3 route is the route's.
std::chrono::milliseconds submit_timeout() { return std::chrono::seconds(180); }

std::expected<bj::value, MediaProviderError> send_media_submit_request(
    const std::string& url, const MediaProviderRoute& route, MediaRouteProtocol protocol,
    bool is_video, const bj::value& body, const std::optional<std::string>& client_request_id,
    bj::array& calls) {
  hc::HttpRequest request = build_media_submit_request(protocol, route, url, body);
  if (client_request_id) request.headers.emplace_back("X-Client-Request-Id", *client_request_id);
  if (!request.timeout) request.timeout = submit_timeout();
  request.connect_timeout = std::chrono::seconds(20);
  end_with_the_runtimes_stop(request);
  hc::HttpReply reply = hc::fetch(request, kMaxAnswerBytes + 1);
  if (reply.failure && reply.status == 0) {
    MediaProviderError e =
        classify_media_transport_error(*reply.failure, TransportPhase::kSubmit, std::nullopt);
    append_provider_call_record(calls, route, std::nullopt, nullptr, &e);
    return std::unexpected(e);
  }
  const auto status = static_cast<std::uint16_t>(reply.status);
  if (reply.failure || reply.body_truncated) {
    hc::HttpFailure failure = reply.failure.value_or(hc::HttpFailure{});
    MediaProviderError e =
        classify_media_transport_error(failure, TransportPhase::kResponseBody, status, true);
    append_provider_call_record(calls, route, status, nullptr, &e);
    return std::unexpected(e);
  }
  if (status < 200 || status > 299) {
    MediaProviderError e = classify_media_http_error(protocol, route, status, reply.body);
    auto parsed = json::parse(reply.body);
    append_provider_call_record(calls, route, status, parsed ? &*parsed : nullptr, &e);
    return std::unexpected(e);
  }
  auto value = parse_media_provider_success_body(is_video, route, status,
                                                 visible_content_type(reply), reply.body);
  if (!value) {
    append_provider_call_record(calls, route, status, nullptr, &value.error());
    return std::unexpected(value.error());
  }
  append_provider_call_record(calls, route, status, &*value, nullptr);
  return value;
}

MediaSubmissionOutcome outcome_of(MediaRouteProtocol protocol, bool is_video, bj::value answer) {
  MediaSubmissionOutcome out;
  out.response = interpret_media_submit_response(protocol, is_video, answer);
  out.provider_response = std::move(answer);
  return out;
}

bool may_have_reached_provider(const MediaProviderError& e) {
  if (e.code == "provider_submit_timeout" || e.code == "provider_submit_transport_error" ||
      e.code == "provider_response_read_failed" ||
      e.code == "media_submission_pending_verification")
    return true;
  if (e.http_status && (*e.http_status == 408 || *e.http_status >= 500)) return true;
  return e.code == "provider_schema_invalid" && e.http_status && *e.http_status >= 200 &&
         *e.http_status <= 299;
}

MediaSubmissionOutcome unconfirmed(const MediaSubmission& s, const MediaProviderError& e) {
  MediaSubmissionOutcome out;
  out.unconfirmed = true;
  out.response.state = MediaRemoteState::kSubmitted;
  out.response.payload.status = "submission_unconfirmed";
  out.response.message = "连接中断，正在查询原请求回执；尚不能确认远端任务，未重新提交。";
  bj::object receipt{{"submissionRecovery", {{"clientRequestId", s.job_id}}},
                     {"isRetryable", false},
                     {"remoteWorkCreated", nullptr},
                     {"reasonCode", e.code}};
  out.response.receipt = receipt;
  out.provider_response = std::move(receipt);
  return out;
}

bool fallback_on_empty(const MediaSubmission& s, const MediaSubmissionOutcome& out) {
  return !s.is_video && s.images.empty() &&
         should_fallback_after_empty_result(s.protocol, s.is_video, s.route, out.response);
}

std::expected<MediaSubmissionOutcome, MediaProviderError> submit_via_third_party_gateway(
    const MediaSubmission& s, bj::array& calls) {
  const MediaProviderRoute variant = third_party_gateway_route(s.route);
  if (s.record_gateway_route) {
    if (!s.record_gateway_route(variant))
      return std::unexpected(
          media_provider_error("media_checkpoint_failed", "媒体任务检查点不可用，已停止提交。"));
  }
  const std::string url = join_base_url(variant.base_url, "generate");
  const MediaRouteProtocol protocol = classify_media_route_protocol(false, variant);
  const bj::value body = build_media_provider_request(protocol, false, variant, s.prompt, false,
                                                      s.images, s.inputs, s.options);
  const bool receipt_capable = is_managed_gateway_route(variant);
  auto answer = send_media_submit_request(
      url, variant, protocol, false, body,
      receipt_capable ? std::optional<std::string>(s.job_id) : std::nullopt, calls);
  if (!answer) return std::unexpected(answer.error());
  return outcome_of(protocol, false, std::move(*answer));
}

}  // namespace

std::expected<MediaSubmissionOutcome, MediaProviderError> submit_media_job_to_route(
    const MediaSubmission& s, bj::array& calls) {
  if (s.protocol == MediaRouteProtocol::kComfyUi) {
    return std::unexpected(
        media_provider_error("comfyui_adapter_unavailable", "ComfyUI 任务由 ComfyUI 适配器提交。"));
  }
  bool any_video = false;
  for (const MediaReferenceInput& in : s.inputs) any_video = any_video || in.kind == "video";
  if (any_video) {
    if (!route_forwards_video_references(s.protocol, s.is_video, s.route) ||
        s.protocol == MediaRouteProtocol::kComfyUi)
      return std::unexpected(media_provider_error(
          "reference_video_unsupported",
          "This adapter does not forward video references. Select a supported H3 or native "
          "Seedance route."));
    if (s.protocol == MediaRouteProtocol::kOpenAiCompatible) {
      std::size_t images = 0, videos = 0, bases = 0;
      bool mixed = false;
      for (const MediaReferenceInput& in : s.inputs) {
        const std::string role = in.role.value_or("");
        if (in.kind == "image" && role == "reference_image") {
          ++images;
        } else if (in.kind == "video" && (role == "reference_video" || role == "base_video")) {
          ++videos;
          if (role == "base_video") ++bases;
        } else {
          mixed = true;
        }
      }
      if (mixed || bases > 1 || images > 9 || videos > 3)
        return std::unexpected(media_provider_error(
            "invalid_h3_reference_inputs",
            "H3 reference video accepts up to nine reference images and three reference videos; "
            "frame and audio inputs cannot be mixed into this request."));
    }
  }
  bj::value body = build_media_provider_request(s.protocol, s.is_video, s.route, s.prompt, true,
                                                s.images, s.inputs, s.options);
  if (is_managed_gateway_route(s.route) && json::write(body).size() > kManagedRequestBudgetBytes) {
    auto fitted = fit_request_to_budget(
        s.images, s.inputs,
        [&](const std::vector<MediaReferenceImage>& images,
            const std::vector<MediaReferenceInput>& inputs) {
          return build_media_provider_request(s.protocol, s.is_video, s.route, s.prompt, true,
                                              images, inputs, s.options);
        },
        kManagedRequestBudgetBytes);
    if (!fitted)
      return std::unexpected(media_provider_error(
          "media_request_too_large",
          "Nuvra Cloud 单次媒体请求上限为 4 "
          "MiB；参考图已自动压缩仍放不下，请减少参考图或剪短参考视频后再生成。"));
    // The recompressed references replace the submitted ones for every later request.
    MediaSubmission budgeted = s;
    budgeted.images = std::move(fitted->images);
    budgeted.inputs = std::move(fitted->inputs);
    return submit_media_job_to_route(budgeted, calls);
  }
  if (auto mock = mock_seedance_submit_response(s.protocol, s.route, body, s.job_id))
    return outcome_of(s.protocol, s.is_video, std::move(*mock));

  const std::string url = join_base_url(s.route.base_url, s.route.endpoint);
  const bool receipt_capable = (s.is_video && is_velkora_provider(s.route)) ||
                               (!s.is_video && is_managed_gateway_route(s.route));
  const std::optional<std::string> request_id =
      receipt_capable ? std::optional<std::string>(s.job_id) : std::nullopt;
  auto first =
      send_media_submit_request(url, s.route, s.protocol, s.is_video, body, request_id, calls);
  if (first) {
    bj::value answer = add_video_content_url(s.is_video, s.route, std::move(*first));
    MediaSubmissionOutcome out = outcome_of(s.protocol, s.is_video, std::move(answer));
    if (fallback_on_empty(s, out)) return submit_via_third_party_gateway(s, calls);
    return out;
  }
  const MediaProviderError& error = first.error();
  if (receipt_capable && may_have_reached_provider(error)) return unconfirmed(s, error);
  const bool fallback_test =
      s.images.empty() && should_fallback_after_http_error(s.protocol, s.is_video, s.route, error);
  if (!s.is_video && !is_managed_gateway_route(s.route) &&
      s.protocol == MediaRouteProtocol::kOpenAiCompatible && error.http_status &&
      (*error.http_status == 400 || *error.http_status == 404 || *error.http_status == 422)) {
    const bj::value plain = build_media_provider_request(s.protocol, false, s.route, s.prompt,
                                                         false, s.images, s.inputs, s.options);
    auto second =
        send_media_submit_request(url, s.route, s.protocol, false, plain, request_id, calls);
    if (second) {
      MediaSubmissionOutcome out = outcome_of(s.protocol, false, std::move(*second));
      if (fallback_on_empty(s, out)) return submit_via_third_party_gateway(s, calls);
      return out;
    }
    if (s.images.empty() &&
        should_fallback_after_http_error(s.protocol, false, s.route, second.error()))
      return submit_via_third_party_gateway(s, calls);
    return std::unexpected(second.error());
  }
  if (fallback_test) return submit_via_third_party_gateway(s, calls);
  return std::unexpected(error);
}

MediaPollOutcome build_poll_outcome(MediaRouteProtocol protocol, bool is_video,
                                    const bj::value& answer, std::optional<std::string> remote_id,
                                    std::optional<std::string> poll_url) {
  MediaResponseOutcome read = interpret_media_poll_response(protocol, is_video, answer, remote_id);
  MediaPollOutcome out;
  out.payload = read.payload;
  out.remote_id = remote_id ? remote_id : read.payload.remote_id;
  out.remote_status = read.payload.status;
  out.poll_url = std::move(poll_url);
  out.provider_response = answer;
  switch (read.state) {
    case MediaRemoteState::kMediaReady:
      out.poll_class = MediaPollClass::kCompleted;
      break;
    case MediaRemoteState::kFailed:
      out.poll_class = MediaPollClass::kFailed;
      break;
    case MediaRemoteState::kCancelled:
      out.poll_class = MediaPollClass::kCancelled;
      break;
    default:
      out.poll_class = MediaPollClass::kRunning;
      break;
  }
  out.error_message = read.message;
  return out;
}

namespace {

hc::HttpReply send_with_poll_timeout(hc::HttpRequest request) {
  request.timeout = std::chrono::milliseconds(poll_timeout_ms().load());
  end_with_the_runtimes_stop(request);
  return hc::fetch(request, kMaxAnswerBytes + 1);
}

bool is_request_id(std::string_view id) {
  if (id.empty() || char_count(id) > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const bj::value* pointer(const bj::value& v, std::string_view ptr) {
  boost::system::error_code ec;
  return v.find_pointer(ptr, ec);
}
bool pointer_is(const bj::value& v, std::string_view ptr, std::string_view want) {
  const bj::value* p = pointer(v, ptr);
  return p && p->is_string() && p->as_string() == want;
}

}  // namespace

Result<bj::value> read_media_poll_json(const hc::HttpReply& reply, std::string_view failure_label,
                                       std::string_view parse_label) {
  const std::string body = reply.failure || reply.body_truncated ? std::string() : reply.body;
  const auto status = static_cast<std::uint16_t>(reply.status);
  if (status < 200 || status > 299)
    return fail("{}", provider_http_error_message(failure_label, status, body));
  if (is_blank(body)) return bj::value(bj::object());
  auto parsed = json::parse(trim(body));
  if (!parsed) return fail("{}: {}", parse_label, parsed.error().text());
  return parsed;
}

MediaPollOutcome media_poll_outcome_of(const comfyui::ComfyUiOutcome& done) {
  MediaPollOutcome out;
  out.remote_id = done.remote_id;
  if (!done.remote_status.empty()) out.remote_status = done.remote_status;
  out.poll_url = done.poll_url;
  out.error_message = done.message;
  out.error_code = done.error_code;
  out.provider_response =
      done.provider_response.is_null() ? bj::value(bj::object()) : done.provider_response;
  switch (done.outcome_class) {
    case comfyui::ComfyUiOutcomeClass::kCompleted:
      out.poll_class = MediaPollClass::kCompleted;
      if (done.content) {
        out.payload.kind = PayloadKind::kBase64;
        out.payload.payload = done.content->base64;
        out.payload.mime_type = done.content->mime_type;
      }
      break;
    case comfyui::ComfyUiOutcomeClass::kRunning:
      out.poll_class = done.error_code ? MediaPollClass::kWaiting : MediaPollClass::kRunning;
      break;
    case comfyui::ComfyUiOutcomeClass::kFailed:
      out.poll_class = MediaPollClass::kFailed;
      break;
    case comfyui::ComfyUiOutcomeClass::kCancelled:
      out.poll_class = MediaPollClass::kCancelled;
      break;
  }
  return out;
}

Result<bj::value> send_media_poll_request(MediaRouteProtocol protocol,
                                          const MediaProviderRoute& route,
                                          std::string_view poll_url, std::string_view remote_id) {
  hc::HttpReply reply = send_with_poll_timeout(
      build_media_poll_request(protocol, route, std::string(poll_url), remote_id));
  if (reply.status == 0) {
    return fail("媒体任务轮询请求失败: {}",
                reply.failure ? reply.failure->message : std::string("no answer"));
  }
  if (route.provider_id == "velkora" && reply.status == 401)
    return fail("managed_media_poll_auth_expired");
  return read_media_poll_json(reply, "媒体任务轮询失败", "解析媒体任务轮询响应失败");
}

// None of the built-in adapters keeps state beyond the task id, so `resume` is never read here.
Result<MediaPollOutcome> poll_remote_media_task(MediaRouteProtocol protocol, bool is_video,
                                                const MediaProviderRoute& route,
                                                std::string_view remote_id,
                                                const std::optional<MediaProtocolCheckpoint>&) {
  if (protocol == MediaRouteProtocol::kComfyUi) {
    if (auto checked = comfyui::check_comfyui_route(route); !checked)
      return fail("{}", checked.error().message);
    auto checked = comfyui::check_comfyui_prompt(comfyui::build_comfyui_client(), route, remote_id);
    if (!checked) return fail("{}", checked.error());
    return media_poll_outcome_of(*checked);
  }
  if (auto mock = mock_seedance_poll_response(protocol, route, remote_id)) {
    const std::string url = media_route_task_url(
        route.base_url, route.poll_endpoint.value_or("contents/generations/tasks/{id}"), remote_id);
    return build_poll_outcome(protocol, is_video, *mock, std::string(remote_id), url);
  }
  auto url = media_route_poll_url(route, remote_id);
  if (!url) {
    MediaPollOutcome out;
    out.retry_after_seconds = 60;
    out.remote_id = std::string(remote_id);
    out.error_message = "当前 route 未提供远端轮询能力。";
    out.error_code = "poll_endpoint_missing";
    out.poll_class = MediaPollClass::kWaiting;
    return out;
  }
  NUVRA_TRY_LET(bj::value answer, send_media_poll_request(protocol, route, *url, remote_id));
  answer = add_video_content_url(is_video, route, std::move(answer));
  return build_poll_outcome(protocol, is_video, answer, std::string(remote_id), *url);
}

Result<MediaPollOutcome> query_submission_receipt(MediaRouteProtocol protocol, bool is_video,
                                                  const MediaProviderRoute& route,
                                                  std::string_view id) {
  if (!is_velkora_provider(route) || !is_request_id(id))
    return fail("当前任务没有可用的原请求回执查询标识。");
  const bool managed = is_managed_gateway_route(route);
  std::string url;
  if (is_video) {
    url = media_route_task_url(route.base_url, "video/requests/{id}", id);
  } else {
    if (!managed) return fail("当前图片路由不支持原请求只读查询。");
    std::string_view base = trim(route.base_url);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    url = fmt::format("{}/tasks?client_request_id={}", base, id);
  }
  hc::HttpRequest request;
  request.url = url;
  apply_media_provider_headers(protocol, request, route);
  hc::HttpReply reply = send_with_poll_timeout(std::move(request));
  if (reply.status == 0)
    return fail("原请求回执查询失败: {}",
                reply.failure ? reply.failure->message : std::string("no answer"));
  if (route.provider_id == "velkora" && reply.status == 401)
    return fail("managed_media_poll_auth_expired");
  if (reply.status == 404 || (!is_video && managed && reply.status >= 500 && reply.status <= 599)) {
    MediaPollOutcome out;
    out.retry_after_seconds = 60;
    out.remote_status = "submission_unconfirmed";
    out.error_message = "尚未找到原请求回执，请核对任务与用量后再决定是否重新生成。";
    out.error_code = "submission_receipt_unconfirmed";
    out.provider_response = bj::object{{"remoteWorkCreated", nullptr}, {"isRetryable", false}};
    out.poll_class = MediaPollClass::kWaiting;
    return out;
  }
  if (!is_video && managed && reply.status == 400) {
    auto body = json::parse(reply.body);
    if (!body) return fail("media_original_refund_receipt_invalid");
    if (!pointer_is(*body, "/error/type", "nuvra_gateway_error") ||
        !pointer_is(*body, "/error/message", "media_submission_refunded") ||
        !pointer_is(*body, "/error/client_request_id", id) ||
        !pointer_is(*body, "/error/model", route.model))
      return fail("media_original_refund_receipt_unverified");
    MediaPollOutcome out;
    out.error_message = "原生图请求失败，费用核验已完成，预留积分已退回；未重新提交。";
    out.provider_response =
        bj::object{{"clientRequestId", id},
                   {"reasonCode", "media_submission_refunded"},
                   {"remoteWorkCreated", nullptr},
                   {"isRetryable", false},
                   {"settlement", {{"kind", "final_refund"}, {"status", "verified"}}}};
    out.poll_class = MediaPollClass::kFailed;
    return out;
  }
  NUVRA_TRY_LET(bj::value answer,
                read_media_poll_json(reply, "原请求回执查询失败", "原请求回执格式无效"));
  if (!is_video) {
    const bj::value* task = &answer;
    if (answer.is_object() && answer.as_object().contains("data"))
      task = &answer.as_object().at("data");
    const bj::object* t = task->if_object();
    const bj::value* task_id =
        t ? (t->contains("task_id") ? t->if_contains("task_id") : t->if_contains("id")) : nullptr;
    if (!task_id || !task_id->is_string() || task_id->as_string().size() > 128 ||
        !is_valid_path_segment(std::string_view(task_id->as_string())))
      return fail("原请求回执缺少可验证的图片任务编号；未重新提交。");
    if (const bj::value* m = t->if_contains("model");
        m && m->is_string() && m->as_string() != route.model)
      return fail("原请求回执与当前图片模型不匹配，需人工核对；未重新提交。");
    const std::string remote(task_id->as_string());
    MediaPollOutcome out = build_poll_outcome(protocol, false, answer, remote, url);
    out.remote_id = remote;
    return out;
  }
  const bj::object* o = answer.if_object();
  const bj::value* vid = o ? o->if_contains("id") : nullptr;
  if (!o || !pointer_is(answer, "/object", "video") || !pointer_is(answer, "/model", route.model) ||
      !vid || !vid->is_string() || vid->as_string().empty())
    return fail("原请求回执与当前视频任务不匹配，需人工核对；未重新提交。");
  answer = add_video_content_url(true, route, std::move(answer));
  return build_poll_outcome(protocol, true, answer, std::nullopt, url);
}

namespace {

MediaCancelAnswer cancel_answer(std::optional<std::string> endpoint,
                                std::optional<std::string> remote_status,
                                std::optional<std::string> error, bj::value response,
                                bool attempted, bool success, std::string state) {
  MediaCancelAnswer out;
  out.endpoint = std::move(endpoint);
  out.remote_status = std::move(remote_status);
  out.error = std::move(error);
  out.response = std::move(response);
  out.attempted = attempted;
  out.success = success;
  out.state = std::move(state);
  return out;
}

std::optional<std::string> status_in(const bj::value& answer) {
  return find_string_by_keys(
      answer, {"status", "state", "taskStatus", "task_status", "jobStatus", "job_status"});
}

}  // namespace

MediaCancelAnswer cancel_media_task(MediaRouteProtocol protocol, bool is_video,
                                    const MediaProviderRoute& route, std::string_view remote_id) {
  (void)is_video;
  if (protocol == MediaRouteProtocol::kComfyUi) {
    return cancel_answer({}, {}, std::string("comfyui_adapter_unavailable"), nullptr, false, false,
                         "cancelled");
  }
  if (auto mock = mock_seedance_cancel_response(protocol, route, remote_id)) {
    return cancel_answer(
        media_route_task_url(route.base_url,
                             route.cancel_endpoint.value_or("contents/generations/tasks/{id}"),
                             remote_id),
        std::string("cancelled"), {}, std::move(*mock), true, true, "cancelled");
  }
  auto url = media_route_cancel_url(route, remote_id);
  if (!url) return cancel_answer({}, {}, {}, nullptr, false, false, "cancelled");
  hc::HttpReply reply =
      send_with_poll_timeout(build_media_cancel_request(protocol, route, *url, remote_id));
  if (reply.status == 0) {
    return cancel_answer(*url, {},
                         "媒体任务取消请求失败: " +
                             (reply.failure ? reply.failure->message : std::string("no answer")),
                         nullptr, true, false, "running");
  }
  auto answer = read_media_poll_json(reply, "媒体任务取消失败", "解析媒体任务取消响应失败");
  if (!answer)
    return cancel_answer(*url, {}, answer.error().text(), nullptr, true, false, "running");
  std::optional<std::string> status = status_in(*answer);
  if (!status && protocol == MediaRouteProtocol::kArkContentGeneration) {
    if (auto poll_url = media_route_poll_url(route, remote_id)) {
      hc::HttpReply polled =
          send_with_poll_timeout(build_media_poll_request(protocol, route, *poll_url, remote_id));
      if (auto read = read_media_poll_json(polled, "媒体任务轮询失败", "解析媒体任务轮询响应失败"))
        status = status_in(*read);
    }
  }
  std::string word = status ? ascii_lowercase(trim(*status)) : std::string();
  const bool cancelled = word == "deleted" || word == "canceled" || word == "cancelled";
  return cancel_answer(*url, std::move(status), {}, build_media_response_receipt(*answer), true,
                       true, cancelled ? "cancelled" : "running");
}

void set_media_poll_timeout_for_testing(std::chrono::milliseconds timeout) {
  poll_timeout_ms().store(timeout.count());
}

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
