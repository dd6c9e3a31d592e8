// The Velkora Audio adapter.
#include "domain/connectors/adapters/audio/velkora_audio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/connectors/adapters/audio/audio_output.h"
#include "domain/connectors/adapters/audio/cloud_adapter_support.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "domain/connectors/adapters/audio/velkora_cloud.h"
#include "utils/hash.h"
#include "utils/http_client/runtime_stop.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;
using audio_assets::AudioVoiceRecord;

// Carries out audio actions through the managed cloud gateway: speech, voice listing,
// transcription, and the making of music, effects, changed voices and dubbed files. An action
// resolves the account's credentials, builds a request with a bearer token and judges the reply in
// a fixed order: nothing came back, a status outside 2xx, a body that broke off. Audio is then
// stored, measured and entered as an asset row, in that order, since the row needs the path and
// the duration. Speech also demands a persisted invocation id, because a failure after sending
// leaves open whether the work was done. Dubbing answers with a task that is polled to its end.
// The adapter object has no fields; the poll interval override is shared state and sits behind its
// own mutex.
constexpr std::uint64_t k25MiB = 26214400;
// Upper limit for how much of an error reply is parsed for a code or message.
constexpr std::size_t kErrorBodyBytes = 8192;
constexpr std::string_view kProvider = "velkora_audio";
constexpr std::string_view kSignedOut = "请先登录 Nuvra Cloud，以使用 Velkora 受管音频服务";
constexpr std::string_view kLoginExpired =
    "[managed_audio_not_dispatched] Nuvra Cloud 登录状态已失效，语音请求未执行、未扣积分。"
    "请重新登录或稍后重试。";

// Guards poll_override, which may be set from one thread while another is polling a dubbing task.
std::mutex poll_mutex;
std::optional<std::chrono::milliseconds> poll_override;

std::chrono::milliseconds dubbing_poll_interval() {
  std::lock_guard lock(poll_mutex);
  return poll_override.value_or(std::chrono::seconds(5));
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Sleeps `wait` unless the shared runtime's stop comes first (looked at every 20 ms); false
// then.
bool pause_unless_stopping(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // The stop is looked at before the time left, so a wait of zero still returns false once the
  // runtime is stopping. A wait of 50 ms sleeps about 20, 20 and 10 ms.
  while (!runtime::Runtime::shared().stopping()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  return false;
}

// "Sending failed": nothing (no status line) came back.
bool send_failed(const http::HttpReply& reply) { return reply.failure && reply.status == 0; }

// For submissions whose outcome is unknown. The tag in brackets leads and the invocation id
// follows, so that the reader of the error can tell which call it concerns.
Error unconfirmed(const std::optional<std::string>& invocation_id) {
  return Error("[managed_audio_submission_unconfirmed] " + invocation_id.value_or(""));
}

// Refusals that concern the paying organisation. The speech action reports these as not
// dispatched, whereas an unknown code is reported as unconfirmed; adding a code here therefore
// changes what the user is told about the charge.
bool is_company_payer_error_code(std::string_view code) {
  return code == "company_inactive" || code == "company_payer_forbidden" ||
         code == "company_wallet_unavailable" || code == "company_member_limit_reached";
}

// A longer body is cut at the limit, possibly in the middle of its JSON. It then fails to parse,
// and the callers go on as if it held no code or message.
std::string_view error_body(const http::HttpReply& reply) {
  return std::string_view(reply.body).substr(0, kErrorBodyBytes);
}

// Looks up a JSON pointer such as /error/code. The error code argument keeps a missing path from
// throwing; a missing value and one that is not a string both come back empty.
std::optional<std::string> string_at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* found = v.find_pointer(pointer, ec);
  if (found && found->is_string()) return std::string(found->as_string());
  return std::nullopt;
}

// Opus and Ogg share a type because Opus audio travels in an Ogg container. Any name not listed is
// taken as WAV.
std::string mime_of_format(std::string_view format) {
  if (format == "flac") return "audio/flac";
  if (format == "opus" || format == "ogg") return "audio/ogg";
  if (format == "mp3") return "audio/mpeg";
  return "audio/wav";
}

http::HttpRequest bearer_request(std::string method, std::string url, std::string_view token,
                                 std::chrono::seconds timeout) {
  http::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = timeout;
  // Assigns the whole header list, so further headers must be appended after this function
  // returns.
  request.headers = {{"Authorization", fmt::format("Bearer {}", token)}};
  // Ties the request to the runtime's stop, so that a long call does not hold up the end of the
  // program.
  end_with_the_runtimes_stop(request);
  return request;
}

// Adds nothing when velkora_company_id yields nothing, which is so for any gateway other than the
// product's own and for an account without a payer.
void add_company_header(http::HttpRequest& request, std::string_view base_url) {
  if (auto company = velkora_company_id(base_url)) {
    request.headers.emplace_back("X-Nuvra-Company", *company);
  }
}

Result<AudioVoiceRecord> store_gateway_voice(const AudioActionRequest& action,
                                             const bj::object& voice, std::string voice_id) {
  const bj::value holder(voice);
  // The name falls back to the voice id and so must be worked out before voice_id is moved away in
  // the call below.
  std::string name = first_string_of_keys(holder, {"displayName"}).value_or(voice_id);
  audio_assets::AudioVoiceUpsert upsert = audio_assets::ready_voice_upsert(
      action.connector_id, action.connection_id, std::move(voice_id), std::move(name), "cloud");
  upsert.language = first_string_of_keys(holder, {"language"});
  upsert.gender_hint = first_string_of_keys(holder, {"genderHint"});
  // Kept as it came, whatever its JSON type; an absent key is written as null so that the metadata
  // has the same keys for each voice.
  const bj::value* provider_voice = voice.if_contains("providerVoiceId");
  upsert.metadata = bj::value(
      bj::object{{"provider", kProvider},
                 {"managed", true},
                 {"providerVoiceId", provider_voice ? *provider_voice : bj::value(nullptr)}});
  return audio_assets::upsert_audio_voice(upsert);
}

// The failure of a listing step becomes the reason of the stale list when voices were stored.
Result<bj::value> stale_voice_list(const AudioActionRequest& action, const std::string& reason) {
  audio_assets::AudioVoiceListQuery query;
  // Limits the fallback to voices of this connection, as those of another account may not be
  // usable here.
  query.connection_id = action.connection_id;
  NUVRA_TRY_LET(std::vector<AudioVoiceRecord> stored, audio_assets::list_audio_voices(query));
  // With nothing stored there is no list to fall back on, so the reason of the failed listing
  // becomes the error itself.
  if (stored.empty()) return fail("{}", reason);
  bj::array voices;
  for (const AudioVoiceRecord& r : stored) voices.push_back(stored_voice_summary_json(r));
  return bj::object{{"voices", std::move(voices)},
                    {"connectionId", action.connection_id},
                    {"connectorId", action.connector_id},
                    {"stale", true},
                    {"staleReason", reason}};
}

// Fetches and parses the list but does not look at its shape; list_voices does that. Failures up
// to and including the parse lead the caller to the stored list.
Result<bj::value> fetch_gateway_voices(const bj::value& input) {
  const std::string model = first_string_of_keys(input, {"modelId", "model"}).value_or("narration");
  auto credentials = resolve_velkora_credentials();
  if (!credentials) return fail("{}", credentials.error().text());
  // The model name comes from the input and goes into the query string, so it is encoded to keep
  // characters such as & from starting another parameter.
  http::HttpRequest get = bearer_request(
      "GET", credentials->base_url + "/media/audio-voices?model=" + form_encode(model),
      credentials->token, std::chrono::seconds(20));
  const http::HttpReply reply = http::fetch(get);
  if (reply.failure) return fail("无法读取声音列表，请稍后重试");
  if (!is_2xx(reply.status)) {
    return fail("当前模型的声音列表不可用（HTTP {}），请刷新或选择其他模型", reply.status);
  }
  auto parsed = json::parse(reply.body);
  if (!parsed) return fail("声音列表格式无效");
  return std::move(*parsed);
}

constexpr std::string_view kTermsRule =
    "术语最多100项，每行一项；每项少于50个字符、最多5个词，不能包含控制字符或 <> {} [] 和反斜线";

// Covers the control characters below 0x20, and 0x7F to 0x9F, which is DEL and the C1 block.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Takes one term per line and gives all of them or an error; no bad line is dropped silently.
// Blank lines are skipped, so an empty text gives an empty list. Repeated terms are kept and count
// towards the limit.
Result<std::vector<std::string>> parse_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t start = 0;
  // The <= lets the text after the last line break be handled even if it is empty. For "a\nb"
  // start goes 0, 2, 4, and 4 exceeds the size of 3, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view term = trim(text.substr(start, end - start));
    start = end + 1;
    if (term.empty()) continue;
    // Counts code points, not bytes: a Chinese character takes three bytes in UTF-8 but counts
    // once. next_utf8_scalar moves i forward, hence the loop header without a step.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < term.size();) {
      const char32_t c = next_utf8_scalar(term, i);
      if (is_control(c) || std::u32string_view(U"<>{}[]\\").find(c) != std::u32string_view::npos) {
        return fail("{}", kTermsRule);
      }
      ++chars;
    }
    // Counts the changes from space to word, so several spaces in a row still separate two words
    // once. Tabs and the other control characters were refused above, which leaves the plain space
    // as separator.
    std::size_t words = 0;
    bool in_word = false;
    for (char c : term) {
      const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
      if (!space && !in_word) ++words;
      in_word = !space;
    }
    // 49 characters and five words pass; 50 characters or six words do not.
    if (chars >= 50 || words > 5) return fail("{}", kTermsRule);
    terms.emplace_back(term);
    // Tested after the term is added, so the hundredth passes and the next one fails.
    if (terms.size() > 100) return fail("{}", kTermsRule);
  }
  return terms;
}

// The corrected copy of an edit mode's reply, when it has the expected shape.
std::optional<std::string> edited_transcript_text(const bj::value& reply) {
  const bj::value* copy = nullptr;
  // A top-level key wins as soon as it exists, even with an unusable value; the place under data
  // is looked at when the key is absent.
  if (const bj::object* o = reply.if_object(); o && o->contains("edited_transcript")) {
    copy = o->if_contains("edited_transcript");
  } else {
    boost::system::error_code ec;
    copy = reply.find_pointer("/data/edited_transcript", ec);
  }
  const bj::object* edited = copy ? copy->if_object() : nullptr;
  if (edited == nullptr) return std::nullopt;
  const bj::value* kind = edited->if_contains("kind");
  const bj::value* text = edited->if_contains("text");
  // A copy of another kind is not a corrected transcript, so it counts as absent. An empty text of
  // the right kind is accepted, since the edit of an empty transcript is empty.
  if (!kind || !kind->is_string() || kind->as_string() != "transcript") return std::nullopt;
  if (!text || !text->is_string()) return std::nullopt;
  return std::string(text->as_string());
}

// Ties a capability to its path on the gateway and to the models that may be sent there.
struct GenerationRoute {
  std::string_view capability;
  std::string_view route;
  std::vector<std::string_view> models;
};

// Built once on first use and kept until exit. run_generation holds a pointer into the list, so
// the list must not be rebuilt or changed while the program runs.
const std::vector<GenerationRoute>& generation_routes() {
  static const std::vector<GenerationRoute> routes = {
      {"audio.music", "audio/music", {"music_v1", "music_v2", "music_v2_5"}},
      {"audio.sound_effects", "audio/sound-effects", {"eleven_text_to_sound_v2"}},
      {"audio.voice_change", "audio/voice-changer", {"eleven_multilingual_sts_v2"}},
      {"audio.dubbing", "elevenlabs/v1/dubbing", {"dubbing_v1", "dubbing_v2"}},
  };
  return routes;
}

// The id comes from a reply and becomes part of the poll address, so characters that could change
// that address, such as / ? or a dot, are refused: task_a-1 passes and task_a/b does not.
bool is_dubbing_task_id(std::string_view id) {
  if (id.size() <= 4 || !id.starts_with("task_")) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Accepts tags such as zh-Hant, up to 24 characters; zh_CN fails because of its underscore.
bool is_language_code(std::string_view code) {
  if (code.size() > 24) return false;
  for (char c : code) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The largest source file that run_generation uploads; the next constant limits the audio it
// accepts back. A size exactly at a limit passes.
constexpr std::uint64_t k64MiB = 67108864;
constexpr std::uint64_t k32MiB = 33554432;

// Polls a dubbing task until it names its result file; that file's bytes.
Result<std::string> run_dubbing_task(const std::string& root, std::string_view route,
                                     std::string_view token, const http::HttpReply& submitted) {
  // The answer to the submission is a task description, not audio; the id in it is needed for
  // every later poll.
  auto parsed = json::parse(submitted.body);
  if (!parsed) return fail("配音任务响应无效");
  const std::optional<std::string> task = first_string_of_keys(*parsed, {"id"});
  if (!task) return fail("配音任务缺少编号");
  if (!is_dubbing_task_id(*task)) return fail("配音任务编号无效");
  // Cut off by the program's stop, the task is still the provider's: it reads as one still in
  // process, to be looked at later, as a task that outlasts the polls does.
  auto still_running = [&] { return fail("配音任务 {} 仍在处理中，请稍后查看", *task); };
  std::optional<std::string> result_url;
  // The wait comes before each poll, the first included. At five seconds apiece, 120 polls make
  // ten minutes of waiting, to which the time of the requests is added.
  for (int poll = 0; poll < 120 && !result_url; ++poll) {
    if (!pause_unless_stopping(dubbing_poll_interval())) return still_running();
    const http::HttpReply reply = http::fetch(bearer_request(
        "GET", fmt::format("{}/{}/{}", root, route, *task), token, std::chrono::seconds(300)));
    // Must stand before the general failure check: a request broken off by the stop says nothing
    // about the task, and calling its status unavailable would mislead.
    if (reply.failure && runtime::Runtime::shared().stopping()) return still_running();
    if (reply.failure || !is_2xx(reply.status)) return fail("配音任务 {} 状态暂不可用", *task);
    auto status = json::parse(reply.body);
    if (!status) return fail("配音任务状态无效");
    // A state other than the two tested below, or none at all, means that the task goes on and is
    // polled again.
    const std::optional<std::string> state = string_at(*status, "/status");
    if (state == "FAILURE") return fail("配音任务 {} 失败", *task);
    if (state == "SUCCESS") {
      result_url = first_string_of_keys(*status, {"audio_url"});
      if (!result_url) break;
    }
  }
  if (!result_url) return still_running();
  // The address was supplied by a reply, so before it is fetched it must be an absolute URL, use
  // https and point to the known storage host.
  const auto url = boost::urls::parse_absolute_uri(*result_url);
  if (!url) return fail("配音结果地址无效");
  if (url->scheme() != "https" || url->host() != velkora_result_storage_host()) {
    return fail("配音结果地址不可信");
  }
  // Built by hand and not with bearer_request, so that the gateway token is not sent to the
  // storage host. The stop must then be tied to it separately.
  http::HttpRequest download;
  download.url = *result_url;
  download.timeout = std::chrono::seconds(300);
  end_with_the_runtimes_stop(download);
  const http::HttpReply result = http::fetch(download);
  if (send_failed(result) || !is_2xx(result.status)) return fail("下载配音结果失败");
  // The status was good but the body broke off; returning it would store a truncated file as the
  // finished dubbing.
  if (result.failure) return fail("读取配音结果失败");
  return result.body;
}

// Works without fields: what an action needs comes from its input, the action's connection and
// scope, and the cloud account. One const instance can therefore serve all callers. The unnamed
// first argument of the methods is not used. Failures come back as Result errors, and the calls
// block until the gateway has answered.
class VelkoraAudioAdapter final : public AudioProviderAdapter {
 public:
  std::string_view provider_id() const override { return kProvider; }
  std::string_view display_name() const override { return "Velkora Audio"; }
  std::string_view description() const override {
    return "Nuvra managed cloud speech generation and transcription.";
  }
  // Ignores the configuration it is given, because readiness depends on the signed-in cloud
  // account.
  bool is_configured(const bj::value&) const override {
    return velkora_cloud_account().cloud_managed_gateway_ready();
  }
  std::string_view auth_kind() const override { return "managed-cloud"; }
  std::optional<std::string> default_transcribe_model_id() const override {
    return "meeting-notes";
  }
  std::optional<std::string> default_synthesize_model_id() const override { return "narration"; }
  std::vector<std::string> available_synthesize_model_ids() const override { return {"narration"}; }
  std::vector<std::string> available_transcribe_model_ids() const override {
    return {"meeting-notes"};
  }
  // 1500 seconds are 25 minutes.
  std::optional<std::uint64_t> max_input_duration_sec() const override { return 1500; }
  std::optional<std::uint64_t> max_input_bytes() const override { return k25MiB; }
  std::vector<std::string> output_formats() const override { return {"mp3", "json", "txt"}; }
  std::vector<std::string> tags() const override {
    return {"audio", "tts", "asr", "managed", "velkora", "cloud"};
  }
  std::vector<std::string> setup_notes() const override {
    return {"Uses the signed-in Nuvra Cloud account and Nuvra Credits."};
  }
  std::string status_label(bool configured) const override {
    return configured ? "已连接 Nuvra Cloud，可使用 Velkora 受管音频"
                      : "登录 Nuvra Cloud 后使用受管 TTS / ASR";
  }

  // Sorts failures by what is known about the charge. If the gateway may have done the work, the
  // error is the unconfirmed one with the invocation id; a refusal with a known code, or an
  // expired login, is reported as not carried out. Once the file is stored, a failure to measure
  // or register it is reported as that step's own error.
  Result<bj::value> synthesize(const bj::value&, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> text = first_string_of_keys(input, {"text", "input"});
    if (!text) return fail("audio.synthesize 需要 text（或 input）字段");
    const std::string voice =
        first_string_of_keys(input, {"voiceId", "voice_id"}).value_or("narrator");
    const std::string model = *synthesize_model_for(input);
    const std::string format =
        first_string_of_keys(input, {"format", "responseFormat"}).value_or("mp3");
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    std::optional<std::string> invocation;
    // Read straight from its key and only as a string. Without it the request cannot be built, so
    // nothing is sent.
    if (const bj::object* o = input.if_object()) {
      if (const bj::value* id = o->if_contains("_nuvraActionInvocationId"); id && id->is_string()) {
        invocation = std::string(id->as_string());
      }
    }
    NUVRA_TRY_LET(VelkoraGatewayCredentials credentials, resolve_velkora_credentials());
    const bj::value source =
        bj::object{{"text", *text}, {"modelId", model}, {"voiceId", voice}, {"format", format}};
    NUVRA_TRY_LET(
        http::HttpRequest request,
        build_velkora_speech_request(credentials.base_url, credentials.token, source, invocation));
    http::HttpReply reply = http::fetch(request);
    // No status came back, which does not tell whether the gateway received the request; sending
    // it again unasked could produce the speech twice.
    if (send_failed(reply)) return std::unexpected(unconfirmed(invocation));
    // The token may have run out since it was resolved. Resolving once more can yield a new one,
    // and the request is then built afresh, since the gateway address may have changed as well.
    // The invocation id stays the same, so both attempts carry one identity.
    if (reply.status == 401) {
      NUVRA_TRY_LET(VelkoraGatewayCredentials renewed, resolve_velkora_credentials());
      // The same token would be refused again, so there is no second attempt.
      if (renewed.token == credentials.token) return fail("{}", kLoginExpired);
      NUVRA_TRY_LET(
          http::HttpRequest again,
          build_velkora_speech_request(renewed.base_url, renewed.token, source, invocation));
      reply = http::fetch(again);
      if (send_failed(reply)) return std::unexpected(unconfirmed(invocation));
      // One retry is the limit; a second refusal ends the action.
      if (reply.status == 401) return fail("{}", kLoginExpired);
    }
    if (!is_2xx(reply.status)) {
      // A broken error body may lack the code that says what happened, so it is not interpreted.
      if (reply.failure) return std::unexpected(unconfirmed(invocation));
      const std::string_view body = error_body(reply);
      // A body that is no JSON becomes null; the code is then empty, matches none of the lists
      // below and ends as unconfirmed.
      const bj::value parsed = json::parse(body).value_or(bj::value(nullptr));
      const std::string code = string_at(parsed, "/error/code").value_or("");
      if (is_company_payer_error_code(code)) {
        return fail(
            "[managed_audio_not_dispatched] {}: 所选组织不能为这次请求付款，语音请求未执行、"
            "未扣积分。",
            code);
      }
      // With these codes the request was turned down before any speech was made, so the gateway's
      // own message can be shown in place of the unconfirmed error.
      if (code == "request_id_required" || code == "insufficient_credits" ||
          code == "invalid_audio_request") {
        return fail("{}", velkora_error_message(body).value_or(
                              "语音请求未派发，请检查文本、声音和可用积分"));
      }
      return std::unexpected(unconfirmed(invocation));
    }
    // A good status with a body that broke off: the speech was probably made, but the bytes are
    // incomplete and are not stored.
    if (reply.failure) return std::unexpected(unconfirmed(invocation));
    auto stored = persist_audio_output(reply.body, project, format);
    // The speech exists at the gateway but has no file here. It is reported as unconfirmed, not as
    // a plain storage error, so that the invocation id reaches the caller.
    if (!stored) return std::unexpected(unconfirmed(invocation));
    NUVRA_TRY_LET(std::uint64_t duration, probe_audio_duration_ms(*stored));
    NUVRA_TRY_LET(AudioAssetRecord asset,
                  register_velkora_output_audio(*stored, voice, model, format, duration, project));
    return synthesis_answer(asset, voice, model, format, duration, action.connector_id);
  }

  // Stores the voices of the live list and returns the reply with ids added. A failed fetch leads
  // to the stored list, marked as stale; a reply of the wrong shape is an error instead.
  Result<bj::value> list_voices(const bj::value&, const AudioActionRequest& action,
                                const bj::value& input) const override {
    auto fetched = fetch_gateway_voices(input);
    if (!fetched) return stale_voice_list(action, fetched.error().text());
    bj::object* reply = fetched->if_object();
    bj::array* voices = nullptr;
    if (reply != nullptr) {
      if (bj::value* v = reply->if_contains("voices")) voices = v->if_array();
    }
    if (voices == nullptr) return fail("声音列表格式无效");
    for (bj::value& item : *voices) {
      bj::object* voice = item.if_object();
      const std::optional<std::string> id =
          voice ? first_string_of_keys(item, {"voiceId"}) : std::nullopt;
      // One entry without an id fails the whole listing; the entries before it have been stored by
      // then.
      if (!id) return fail("声音列表缺少 ID");
      // The id of the stored row is written into the reply, so a caller can hand it to get_voice,
      // which tries row ids first.
      NUVRA_TRY_LET(AudioVoiceRecord stored, store_gateway_voice(action, *voice, *id));
      (*voice)["id"] = stored.id;
    }
    (*reply)["connectionId"] = action.connection_id;
    (*reply)["connectorId"] = action.connector_id;
    return std::move(*fetched);
  }

  // Tries the reference as a row id, then as a provider voice id among this connection's voices,
  // and last as the built-in narrator. The order matters, since the first hit is the answer.
  Result<bj::value> get_voice(const bj::value&, const AudioActionRequest& action,
                              const bj::value& input) const override {
    const std::optional<std::string> reference =
        first_string_of_keys(input, {"voiceRef", "voiceId", "providerVoiceId"});
    if (!reference) return fail("audio.get_voice 需要 voiceRef / voiceId / providerVoiceId");
    NUVRA_TRY_LET(std::optional<AudioVoiceRecord> by_id, audio_assets::get_audio_voice(*reference));
    if (by_id) return audio_assets::audio_voice_to_json(*by_id);
    audio_assets::AudioVoiceListQuery query;
    query.connection_id = action.connection_id;
    NUVRA_TRY_LET(std::vector<AudioVoiceRecord> stored, audio_assets::list_audio_voices(query));
    if (const AudioVoiceRecord* found = find_voice_by_provider_voice_id(stored, *reference)) {
      return audio_assets::audio_voice_to_json(*found);
    }
    // The narrator is the default voice of synthesize, so it must be found even before any listing
    // has stored a voice. Its row is made here on demand.
    if (*reference == "narrator") {
      NUVRA_TRY_LET(AudioVoiceRecord narrator, ensure_velkora_narrator_voice(action));
      return audio_assets::audio_voice_to_json(narrator);
    }
    return fail("Velkora Audio 未找到 voice: {}", *reference);
  }

  // Uploads the file, then writes the transcript as an asset. If an edit mode was asked for, the
  // corrected copy is handled afterwards, and trouble with it does not cost the caller the plain
  // transcript.
  Result<bj::value> transcribe(const bj::value&, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> path =
        first_string_of_keys(input, {"inputPath", "input_path", "path", "assetPath"});
    if (!path) return fail("audio.transcribe 需要 inputPath / input_path / path / assetPath");
    const std::string model = *transcribe_model_for(input);
    // Resolved before the file is read, so a signed-out user gets the sign-in message without the
    // work of loading the audio.
    NUVRA_TRY_LET(VelkoraGatewayCredentials credentials, resolve_velkora_credentials());
    auto audio = read_audio_file(*path);
    if (!audio) return fail("读取输入音频失败: {}", audio.error().text());
    MultipartForm form;
    form.text("model", model);
    form.text("response_format", "json");
    form.file("file", upload_file_name(*path, "audio.wav"), *audio);
    // "auto" in any letter case means that no language is sent.
    if (auto language = first_string_of_keys(input, {"language"});
        language && ascii_lowercase(*language) != "auto") {
      form.text("language", *language);
    }
    // An unknown mode ends the action here, before anything is uploaded. Whether a prompt came
    // back also decides later if the reply is searched for a corrected copy.
    NUVRA_TRY_LET(std::optional<std::string> edit_prompt, velkora_transcript_edit_prompt(input));
    if (edit_prompt) form.text("transcript_edit", *edit_prompt);
    // The key's presence is what counts: a null value is refused like any other value that is not
    // a string.
    if (const bj::object* o = input.if_object(); o && o->contains("transcriptionTerms")) {
      const bj::value& terms = o->at("transcriptionTerms");
      if (!terms.is_string()) return fail("{}", kTermsRule);
      NUVRA_TRY_LET(std::vector<std::string> parsed, parse_terms(terms.as_string()));
      // A field of the same name is repeated for each term, which a multipart form allows.
      for (const std::string& term : parsed) form.text("keyterms", term);
    }
    http::HttpRequest post = bearer_request("POST", credentials.base_url + "/audio/transcriptions",
                                            credentials.token, std::chrono::seconds(120));
    add_company_header(post, credentials.base_url);
    // The header names the boundary that separates the parts, so it must come from the same form
    // as the body.
    post.headers.emplace_back("Content-Type", form.content_type());
    post.body = form.finish();
    const http::HttpReply reply = http::fetch(post);
    if (send_failed(reply)) return fail("Velkora 音频转写请求失败: {}", reply.failure->message);
    if (!is_2xx(reply.status)) return fail("{}", velkora_http_failure_text("音频转写", reply));
    if (reply.failure) return fail("Velkora 音频转写请求失败: {}", reply.failure->message);
    auto parsed = json::parse(reply.body);
    if (!parsed) return fail("解析 Velkora 音频转写结果失败: {}", parsed.error().text());
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    const bj::value* text_value = nullptr;
    // The text may stand at the top level or under data. Where the top-level key exists it
    // decides, even if its value turns out not to be a string.
    if (const bj::object* o = parsed->if_object(); o && o->contains("text")) {
      text_value = o->if_contains("text");
    } else {
      boost::system::error_code ec;
      text_value = parsed->find_pointer("/data/text", ec);
    }
    if (!text_value || !text_value->is_string()) return fail("Velkora 音频转写结果缺少 text");
    const std::string text(text_value->as_string());
    // Measured on the input file, not taken from the reply. It also serves as the end of segments
    // that came without one.
    NUVRA_TRY_LET(std::uint64_t duration, probe_audio_duration_ms(*path));
    bj::array segments;
    // Silence gives an empty text. Without this test the fallback would produce one empty segment
    // that spans the whole file.
    if (!text.empty()) {
      // Segments are looked for at the top level. Where there are none, the builder makes a single
      // segment from the whole text.
      const bj::object* o = parsed->if_object();
      for (bj::object& s :
           build_transcript_segments(o ? o->if_contains("segments") : nullptr, duration, text)) {
        segments.push_back(std::move(s));
      }
    }
    NUVRA_TRY_LET(AudioAssetRecord transcript,
                  write_transcript_asset(text, kProvider, model, project));
    bj::object out{{"text", text},
                   {"durationMs", duration},
                   {"segments", std::move(segments)},
                   {"modelId", model},
                   {"provider", kProvider},
                   {"inputPath", *path},
                   {"subtitleAssets", bj::array()},
                   {"transcriptAsset", audio_assets::audio_asset_to_json(transcript)}};
    if (!edit_prompt) return out;
    const std::string mode = first_string_of_keys(input, {"transcriptEditMode"}).value_or("none");
    // Used when the reply has no usable copy or the copy cannot be stored. The action itself still
    // succeeds with the plain transcript.
    const bj::object failed{{"mode", mode}, {"status", "failed"}, {"requiresReview", true}};
    const std::optional<std::string> corrected = edited_transcript_text(*parsed);
    if (!corrected) {
      out["transcriptReview"] = failed;
      return out;
    }
    bool changed = false;
    // An unchanged copy shares the asset of the transcript, so no second file or row is made.
    if (*corrected == text) {
      out["editedTranscriptAsset"] = out["transcriptAsset"];
    } else {
      auto edited = write_transcript_asset(*corrected, kProvider, model, project);
      if (!edited) {
        out["transcriptReview"] = failed;
        return out;
      }
      out["editedTranscriptAsset"] = audio_assets::audio_asset_to_json(*edited);
      // Compares the texts without loose punctuation and extra spaces, so it shows whether words
      // changed. "Hi, Bob." and "Hi Bob" both become "Hi Bob" and count as unchanged, although the
      // corrected file is stored; "hi Bob" would count as changed.
      changed =
          normalize_transcript_for_compare(text) != normalize_transcript_for_compare(*corrected);
    }
    out["transcriptReview"] = bj::object{{"mode", mode},
                                         {"status", "available"},
                                         {"text", *corrected},
                                         {"contentChanged", changed},
                                         {"requiresReview", true}};
    return out;
  }

  // Serves the four capabilities of generation_routes with one flow. Inputs are checked before the
  // request is sent, then the reply is either the audio itself or, for dubbing, a task to be
  // followed.
  Result<bj::value> run_generation(const bj::value&, const AudioActionRequest& action,
                                   const bj::value& input) const override {
    NUVRA_TRY_LET(VelkoraGatewayCredentials credentials, resolve_velkora_credentials());
    const std::optional<std::string> model = first_string_of_keys(input, {"modelId", "model"});
    if (!model) return fail("请选择音频模型");
    const GenerationRoute* route = nullptr;
    for (const GenerationRoute& r : generation_routes()) {
      if (r.capability == action.capability_id) route = &r;
    }
    if (route == nullptr) return fail("不支持的音频任务");
    // Checked against this capability's own list, so a music model cannot be sent to the dubbing
    // route.
    if (std::find(route->models.begin(), route->models.end(), *model) == route->models.end()) {
      return fail("所选音频模型不可用");
    }
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    std::string root = credentials.base_url;
    root.resize(root.size() - 3);  // without "/v1"
    http::HttpRequest post = bearer_request("POST", fmt::format("{}/{}", root, route->route),
                                            credentials.token, std::chrono::seconds(300));
    const bj::object* in = input.if_object();
    std::string voice;
    // Music and effects are made from a prompt and sent as JSON; the other two capabilities work
    // on a source file and are sent as a multipart form.
    const bool from_prompt =
        action.capability_id == "audio.music" || action.capability_id == "audio.sound_effects";
    if (from_prompt) {
      const std::optional<std::string> prompt = first_string_of_keys(input, {"prompt", "text"});
      if (!prompt) return fail("请输入声音描述");
      const bj::value* seconds = in ? in->if_contains("durationSeconds") : nullptr;
      if (!seconds || !seconds->is_number()) return fail("请指定生成时长");
      const double duration = seconds->to_number<double>();
      const bool music = action.capability_id == "audio.music";
      const double low = music ? 3.0 : 0.5;
      const double high = music ? 600.0 : 30.0;
      // Both ends are allowed: 3 to 600 seconds for music, 0.5 to 30 for effects. NaN needs the
      // test for finite numbers, because its comparisons with the limits are both false.
      if (!std::isfinite(duration) || duration < low || duration > high) {
        return fail("生成时长超出模型范围");
      }
      const std::string_view flag_key = music ? "instrumental" : "loop";
      // The input is known to be an object here: for any other value the duration check above has
      // already returned.
      const bj::value* flag = in->if_contains(flag_key);
      bj::object body{{"model", *model},
                      {"prompt", *prompt},
                      {"duration_seconds", duration},
                      {"response_format", "mp3"}};
      // Only a JSON true switches the option on; a missing key, or a value such as 1 or "true",
      // gives false.
      body[flag_key] = flag && flag->is_bool() && flag->as_bool();
      post.headers.emplace_back("Content-Type", "application/json");
      post.body = bj::serialize(body);
    } else {
      const std::optional<std::string> source =
          first_string_of_keys(input, {"inputPath", "input_path", "path"});
      if (!source) return fail("请选择源音频文件");
      auto bytes = read_audio_file(*source);
      if (!bytes) return fail("无法读取源音频文件");
      if (bytes->empty() || bytes->size() > k64MiB) return fail("源文件大小超出范围");
      MultipartForm form;
      form.text("model", *model);
      form.file("file", upload_file_name(*source, "source.wav"), *bytes);
      // With the prompt capabilities handled above, the route table leaves voice change and
      // dubbing for this branch. The voice stays empty for everything but voice change, also in
      // the answer and the metadata.
      if (action.capability_id == "audio.voice_change") {
        const std::optional<std::string> chosen =
            first_string_of_keys(input, {"voiceId", "voice_id"});
        if (!chosen) return fail("请选择音色");
        voice = *chosen;
        form.text("voice", voice);
        form.text("response_format", "mp3");
      } else {
        const std::optional<std::string> target =
            first_string_of_keys(input, {"targetLanguage", "target_language"});
        if (!target) return fail("请选择目标语言");
        if (!is_language_code(*target)) return fail("目标语言格式无效");
        form.text("target_language", *target);
      }
      post.headers.emplace_back("Content-Type", form.content_type());
      post.body = form.finish();
    }
    const http::HttpReply reply = http::fetch(post);
    if (send_failed(reply)) return fail("Velkora 音频请求失败，请稍后重试");
    if (!is_2xx(reply.status)) return fail("{}", velkora_http_failure_text("音频任务", reply));
    std::string result;
    std::string format = "mp3";
    if (action.capability_id == "audio.dubbing") {
      if (reply.failure) return fail("配音任务响应无效");
      // Blocks until the task is finished or given up. The route is used again to build the poll
      // address, and the result is stored under the flac format, unlike the mp3 that the other
      // requests ask for.
      NUVRA_TRY_LET(result, run_dubbing_task(root, route->route, credentials.token, reply));
      format = "flac";
    } else {
      if (reply.failure) return fail("读取音频结果失败");
      result = reply.body;
    }
    // Applied to both ways of getting audio, before anything is written to disk.
    if (result.empty() || result.size() > k32MiB) return fail("音频结果大小无效");
    NUVRA_TRY_LET(fs::path stored, persist_audio_output(result, project, format));
    NUVRA_TRY_LET(std::uint64_t duration, probe_audio_duration_ms(stored));
    NUVRA_TRY_LET(AudioAssetRecord asset,
                  register_velkora_output_audio(stored, voice, *model, format, duration, project));
    return bj::object{{"asset", audio_assets::audio_asset_to_json(asset)},
                      {"outputPath", asset.storage_path},
                      {"modelId", *model},
                      {"voiceId", voice},
                      {"durationMs", duration},
                      {"provider", action.connector_id}};
  }
};

}  // namespace

const AudioProviderAdapter& velkora_audio_adapter() {
  // Never destroyed, as the registry is: lookups may still come during exit.
  static const auto& adapter = *new VelkoraAudioAdapter();
  return adapter;
}

std::string normalize_velkora_base_url(std::string_view text) {
  std::string base(trim(text));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.ends_with("/v1")) base += "/v1";
  return base;
}

// Prefers freshly renewed credentials and falls back to the stored account. The reason for a
// failed refresh is not passed on; if the stored account does not help either, the caller gets the
// request to sign in.
Result<VelkoraGatewayCredentials> resolve_velkora_credentials() {
  const VelkoraCloudAccount& account = velkora_cloud_account();
  // The refresh takes the cloud account's own locks; it gets a thread of its own so that a
  // caller holding none of them never waits on them from its pool thread.
  std::optional<Result<ManagedGatewayCredential>> refreshed;
  // The join makes this call wait for the refresh. It also guarantees that the result is written
  // before it is read below, so the captured variable needs no lock.
  std::thread([&] { refreshed = account.refresh_managed_gateway_credentials(); }).join();
  // Three things can be missing: the result itself, its success, or the text in its two fields.
  if (refreshed && *refreshed && !is_blank((*refreshed)->gateway_base_url) &&
      !is_blank((*refreshed)->gateway_token)) {
    return VelkoraGatewayCredentials{normalize_velkora_base_url((*refreshed)->gateway_base_url),
                                     std::string(trim((*refreshed)->gateway_token))};
  }
  const StoredCloudGateway stored = account.load_cloud_account_with_migration();
  // The stored gateway counts if it is marked as verified and present and both its fields hold
  // text.
  if (stored.verified && stored.has_gateway && !is_blank(stored.gateway_base_url) &&
      !is_blank(stored.gateway_token)) {
    return VelkoraGatewayCredentials{normalize_velkora_base_url(stored.gateway_base_url),
                                     std::string(trim(stored.gateway_token))};
  }
  return fail("{}", kSignedOut);
}

std::optional<std::string> velkora_company_id(std::string_view base_url) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The payer is looked up for the product's own gateway alone, so a company id does not go to
  // another address. The comparison is exact after trailing slashes are removed from the address
  // given.
  if (base != product_cloud_gateway_url()) return std::nullopt;
  return velkora_cloud_account().load_cloud_payer();
}

// Looks for /error/message, then a top-level "message", then an "error" that is itself a string,
// so {"error":"no credits"} gives "no credits". The text is cleaned for display, and if nothing
// remains the caller uses its own wording.
std::optional<std::string> velkora_error_message(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::nullopt;
  boost::system::error_code ec;
  const bj::value* message = parsed->find_pointer("/error/message", ec);
  if (message == nullptr) {
    if (const bj::object* o = parsed->if_object()) {
      message = o->if_contains("message");
      if (message == nullptr) message = o->if_contains("error");
    }
  }
  if (message == nullptr || !message->is_string()) return std::nullopt;
  const std::string_view text = message->as_string();
  std::string kept;
  std::size_t count = 0;
  // The limit of 320 counts the characters kept, not bytes. Working by whole characters also keeps
  // the cut from splitting one.
  for (std::size_t i = 0; i < text.size() && count < 320;) {
    const char32_t c = next_utf8_scalar(text, i);
    // Dropped without a space in its place and without counting: a line break between two words
    // joins them.
    if (is_control(c)) continue;
    append_utf8(kept, c);
    ++count;
  }
  std::string out(trim(kept));
  if (out.empty()) return std::nullopt;
  return out;
}

// The gateway's message is added when the error body arrived whole; if it broke off, the status
// alone is reported.
std::string velkora_http_failure_text(std::string_view operation, const http::HttpReply& reply) {
  const std::string status = http::http_status_text(reply.status);
  if (!reply.failure) {
    if (auto message = velkora_error_message(error_body(reply))) {
      return fmt::format("Velkora {}失败: HTTP {}: {}", operation, status, *message);
    }
  }
  return fmt::format("Velkora {}失败: HTTP {}", operation, status);
}

// Checks everything before a request exists, so a failure here means that nothing was sent.
// synthesize calls it a second time after a 401, with the renewed credentials and the same
// invocation id.
Result<http::HttpRequest> build_velkora_speech_request(
    std::string_view base_url, std::string_view token, const bj::value& body,
    const std::optional<std::string>& invocation_id) {
  constexpr std::string_view kPrefix = "connector-invocation-";
  // The id must be the fixed prefix followed by a UUID. An id made up on the spot would not let a
  // lost call be traced later.
  if (!invocation_id || !invocation_id->starts_with(kPrefix) ||
      !is_uuid(std::string_view(*invocation_id).substr(kPrefix.size()))) {
    return fail("音频请求缺少已持久化的调用编号，请从 Nuvra 音频工作台重新发起");
  }
  const std::optional<std::string> text = first_string_of_keys(body, {"text", "input"});
  if (!text) return fail("语音文本不能为空");
  const std::optional<std::string> model = first_string_of_keys(body, {"modelId"});
  if (!model) return fail("请选择可用语音模型");
  const std::optional<std::string> voice = first_string_of_keys(body, {"voiceId"});
  if (!voice) return fail("请选择可用声音");
  const std::string format = first_string_of_keys(body, {"format"}).value_or("mp3");
  http::HttpRequest post = bearer_request("POST", std::string(base_url) + "/audio/speech", token,
                                          std::chrono::seconds(120));
  post.headers.emplace_back("X-Client-Request-Id", *invocation_id);
  add_company_header(post, base_url);
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = bj::serialize(bj::object{
      {"model", *model}, {"voice", *voice}, {"input", *text}, {"response_format", format}});
  return post;
}

// Goes to insert_project_file_asset directly, since the file is already among the stored outputs
// and needs no staging, and the duration can go into the row this way. Hash and size come from the
// same bytes, so they agree with each other.
Result<AudioAssetRecord> register_velkora_output_audio(
    const fs::path& path, std::string_view voice_id, std::string_view model_id,
    std::string_view format, std::uint64_t duration_ms,
    const std::optional<std::string>& project_id) {
  auto bytes = read_audio_file(path);
  if (!bytes) return fail("读取 Velkora 输出音频失败: {}", bytes.error().text());
  return insert_project_file_asset(path, sha256_hex_of_bytes(*bytes), bytes->size(), "audio",
                                   mime_of_format(format), duration_ms,
                                   bj::value(bj::object{{"provider", kProvider},
                                                        {"managed", true},
                                                        {"voiceId", voice_id},
                                                        {"modelId", model_id},
                                                        {"format", format}}),
                                   project_id);
}

// Writes the row with an upsert, so repeated calls are allowed. It needs no gateway call, which
// lets the voice be found while the cloud is out of reach.
Result<AudioVoiceRecord> ensure_velkora_narrator_voice(const AudioActionRequest& action) {
  audio_assets::AudioVoiceUpsert upsert = audio_assets::ready_voice_upsert(
      action.connector_id, action.connection_id, "narrator", "Narrator", "cloud");
  upsert.language = "multilingual";
  upsert.metadata = bj::value(
      bj::object{{"provider", kProvider}, {"managed", true}, {"kind", "managed-product-voice"}});
  return audio_assets::upsert_audio_voice(upsert);
}

// "id" is the row's id, while "voiceId" and "providerVoiceId" both hold the provider's. Missing
// optional values are written as null, so a stale list has the same keys for each voice.
bj::value stored_voice_summary_json(const AudioVoiceRecord& r) {
  const auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  return bj::object{{"id", r.id},
                    {"voiceId", r.provider_voice_id},
                    {"providerVoiceId", r.provider_voice_id},
                    {"displayName", r.display_name},
                    {"language", text_or_null(r.language)},
                    {"genderHint", text_or_null(r.gender_hint)}};
}

// The pointer leads into the caller's list and is valid as long as that list is neither changed
// nor destroyed. Null means no match; with duplicates the first one wins.
const AudioVoiceRecord* find_voice_by_provider_voice_id(
    const std::vector<AudioVoiceRecord>& records, std::string_view reference) {
  for (const AudioVoiceRecord& r : records) {
    if (r.provider_voice_id == reference) return &r;
  }
  return nullptr;
}

// Has three outcomes: an empty optional for no edit, a prompt for a known mode, and an error for
// any other name. A missing mode means no edit.
Result<std::optional<std::string>> velkora_transcript_edit_prompt(const bj::value& input) {
  const std::string mode = first_string_of_keys(input, {"transcriptEditMode"}).value_or("none");
  if (mode == "none") return std::optional<std::string>();
  if (mode == "proofread") {
    return std::optional<std::string>(
        "Correct obvious transcription spelling errors and punctuation using the surrounding "
        "linguistic context. Preserve the original meaning, negations, names, numbers and "
        "language. Do not guess uncertain names or terms. Do not paraphrase, summarize or invent "
        "content. Keep an empty transcript empty.");
  }
  if (mode == "punctuation") {
    return std::optional<std::string>(
        "Add sentence punctuation only. Preserve every original word, character, "
        "capitalization, number, negation and word boundary. Do not correct spelling, "
        "paraphrase, translate, add commentary, or infer missing content. Preserve an empty "
        "transcript as empty.");
  }
  return fail("不支持的转写校对模式");
}

std::u32string drop_punctuation_outside_words(const std::u32string& chars) {
  constexpr std::u32string_view kMarks = U"，。？！：；、,.!?:;";
  const auto word_char = [](char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::u32string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (kMarks.find(c) != std::u32string_view::npos) {
      // A mark stays if it stands directly between ASCII letters or digits, as in 3.5 or 10:30,
      // where dropping it would change the word. In "end." or between Chinese characters it goes.
      // The neighbours are those of the input, so both dots of "a..b" are dropped.
      const bool inside =
          i > 0 && i + 1 < chars.size() && word_char(chars[i - 1]) && word_char(chars[i + 1]);
      if (!inside) continue;
    }
    out += c;
  }
  return out;
}

std::string normalize_transcript_for_compare(std::string_view text) {
  std::u32string chars;
  for (std::size_t i = 0; i < text.size();) chars += next_utf8_scalar(text, i);
  // Punctuation goes before the spaces are merged, because dropping a mark can leave two spaces
  // side by side: "a , b" becomes "a  b" here and "a b" below.
  const std::u32string kept = drop_punctuation_outside_words(chars);
  const auto space = [](char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
           c == 0x3000 || c == 0x00A0 || c == 0x2028 || c == 0x2029 || c == 0x85 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x1680 || c == 0x202F || c == 0x205F;
  };
  std::string out;
  bool pending_space = false;
  for (char32_t c : kept) {
    if (space(c)) {
      // A space is noted here and written before the next character, so runs shrink to one,
      // leading spaces are ignored and trailing ones are not written.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    append_utf8(out, c);
  }
  return out;
}

// An empty value restores the five seconds. A running poll loop reads the interval anew before
// each wait, so a change takes effect at its next one.
void set_velkora_dubbing_poll_interval_for_testing(std::optional<std::chrono::milliseconds> wait) {
  std::lock_guard lock(poll_mutex);
  poll_override = wait;
}

}  // namespace nuvra::domain::connectors::adapters::audio
