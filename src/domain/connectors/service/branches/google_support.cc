// Google ids, tokens, requests, signals and the pure steps of the Workspace actions.
#include "domain/connectors/service/branches/google_support.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;
namespace http = utils::http_client;

namespace {

constexpr std::chrono::seconds kGoogleTimeout{45};
constexpr std::chrono::seconds kGoogleConnectTimeout{15};

std::optional<std::string> first_normalized(
    std::initializer_list<std::optional<std::string>> candidates) {
  for (const auto& c : candidates) {
    if (!c) continue;
    if (auto id = normalize_google_resource_id(*c)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> input_text(const bj::value& input, std::string_view key) {
  return json_object_trimmed_string(input, key);
}

std::string google_hint(const http::HttpFailure& failure) {
  if (failure.kind == http::HttpFailure::Kind::kTimedOut) return "请求超时，请检查网络或代理。";
  if (failure.connect_failed) return "连接 Google API 失败，请检查网络、代理或证书设置。";
  return "Google API 请求没有成功发出。";
}

http::HttpRequest google_request(std::string method, const std::string& url,
                                 const std::string& token) {
  http::HttpRequest request;
  auto client = oauth::OAuthHttpClient::build(oauth::kGoogleClientTexts);
  if (client) {
    request = client->request(std::move(method), url);
    request.connect_timeout = kGoogleConnectTimeout;
  } else {
    // Settings that do not parse must not stop Google calls: a plain client without the
    // installation's proxy, certificate or connect settings.
    request.method = std::move(method);
    request.url = url;
    request.user_agent = std::string(oauth::kUserAgent);
  }
  request.timeout = kGoogleTimeout;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

// A reply that did not complete: not sent, or its body not read.
Status google_transport_status(const http::HttpReply& reply) {
  if (!reply.failure) return ok();
  if (reply.status == 0) {
    return fail("Google API 请求失败: {}。{}", http_error_reason_text(*reply.failure),
                google_hint(*reply.failure));
  }
  return fail("读取 Google API 响应失败: {}", http_error_reason_text(*reply.failure));
}

// A reply outside 2xx: its status with the reason phrase and what the body says.
Status google_status_failure(long status_code, const std::string& body) {
  std::string detail;
  auto parsed = json::parse(utf8_lossy(body));
  if (parsed) {
    // Google's own words, as they came; only the raw-body fallback is trimmed.
    if (const bj::value* m = value_at_pointer(*parsed, "/error/message"); m && m->is_string()) {
      detail = std::string(m->as_string());
    } else if (auto d = string_member(*parsed, "error_description")) {
      detail = *d;
    }
  }
  if (detail.empty()) {
    detail = std::string(trim(truncate_chars(utf8_lossy(body), 220)));
  }
  const std::string status = oauth::http_status_text(status_code);
  if (detail.empty()) return fail("Google API 返回 HTTP {}", status);
  return fail("Google API 返回 HTTP {}: {}", status, detail);
}

Result<std::string> google_exchange(const http::HttpRequest& request, std::size_t keep) {
  http::HttpReply reply = http::fetch(request, keep);
  NUVRA_TRY(google_transport_status(reply));
  if (reply.status < 200 || reply.status > 299) {
    NUVRA_TRY(google_status_failure(reply.status, reply.body));
  }
  return std::move(reply.body);
}

Result<bj::value> parse_google_json(const std::string& body) {
  // The reader refuses invalid UTF-8, so only a refused answer is checked and, when its
  // bytes are the cause, read again as the replacing copy.
  auto parsed = json::parse(body);
  if (!parsed && !is_valid_utf8(body)) parsed = json::parse(utf8_lossy(body));
  if (!parsed) return fail("解析 Google API 响应失败: {}", parsed.error().text());
  return std::move(*parsed);
}

bj::value completion_signal(std::string method, std::string status, bj::array remote,
                            std::string summary, std::string_view resource_id) {
  return bj::object{
      {"schemaVersion", 1},
      {"method", std::move(method)},
      {"status", std::move(status)},
      {"evidenceRefs", bj::array{"google_resource:" + slugify_identifier(resource_id)}},
      {"remoteRefs", std::move(remote)},
      {"summary", std::move(summary)},
      {"checkedAt", format_rfc3339(now())}};
}

}  // namespace

std::string google_apis_base_url() {
  return trim_trailing_slashes(
      endpoint_setting("NUVRA_ENDPOINT_GOOGLE_APIS", "https://www.googleapis.com"));
}
std::string google_docs_base_url() {
  return trim_trailing_slashes(
      endpoint_setting("NUVRA_ENDPOINT_GOOGLE_DOCS", "https://docs.googleapis.com"));
}
std::string google_sheets_base_url() {
  return trim_trailing_slashes(
      endpoint_setting("NUVRA_ENDPOINT_GOOGLE_SHEETS", "https://sheets.googleapis.com"));
}
std::string google_calendar_base_url() { return google_apis_base_url() + "/calendar/v3"; }

std::string google_form_encode(std::string_view text) { return form_encode(text); }

std::optional<std::string> resolve_google_file_id(const records::ResourceHandle& resource,
                                                  const bj::value& input) {
  if (resource.source_ref) {
    if (auto id = google_id_from_source_ref(*resource.source_ref)) return id;
  }
  return first_normalized({string_member(resource.metadata_json, "fileId"),
                           input_text(input, "documentId"), input_text(input, "fileId"),
                           input_text(input, "id")});
}

std::optional<std::string> google_spreadsheet_target_id(const records::ResourceHandle& resource,
                                                        const bj::value& input) {
  if (resource.source_ref) {
    if (auto id = google_id_from_source_ref(*resource.source_ref)) return id;
  }
  return first_normalized({string_member(resource.metadata_json, "spreadsheetId"),
                           string_member(resource.metadata_json, "fileId"),
                           input_text(input, "spreadsheetId"), input_text(input, "fileId"),
                           input_text(input, "id")});
}

std::optional<std::string> resolve_google_calendar_id(const records::ResourceHandle& resource,
                                                      const bj::value& input) {
  if (resource.source_ref) {
    std::string_view ref = trim(*resource.source_ref);
    if (ref.starts_with("google/calendar/")) {
      ref.remove_prefix(16);
    } else if (ref.starts_with("google/calendars/")) {
      ref.remove_prefix(17);
    }
    if (auto id = normalize_google_resource_id(ref)) return id;
  }
  return first_normalized({string_member(resource.metadata_json, "calendarId"),
                           input_text(input, "calendarId"), input_text(input, "calendar_id"),
                           input_text(input, "id")});
}

Result<bj::value> google_get_json(const std::string& url, const std::string& token) {
  NUVRA_TRY_LET(std::string body, google_exchange(google_request("GET", url, token),
                                                  std::numeric_limits<std::size_t>::max()));
  return parse_google_json(body);
}

Result<bj::value> google_send_json(std::string method, const std::string& url,
                                   const std::string& token, const bj::value& body) {
  http::HttpRequest request = google_request(std::move(method), url, token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write(body);
  NUVRA_TRY_LET(std::string answer,
                google_exchange(request, std::numeric_limits<std::size_t>::max()));
  return parse_google_json(answer);
}

Result<std::string> google_download_bytes(const std::string& url, const std::string& token,
                                          std::size_t max_bytes) {
  http::HttpExchange exchange(google_request("GET", url, token));
  const auto transport = [&](const http::HttpFailure& failure) {
    http::HttpReply reply;
    reply.status = exchange.status();
    reply.failure = failure;
    return google_transport_status(reply);
  };
  if (auto started = exchange.start(); !started)
    return std::unexpected(transport(started.error()).error());
  const long status = exchange.status();
  std::optional<std::uint64_t> announced;
  if (auto cl = exchange.header("content-length")) {
    std::uint64_t n = 0;
    const std::string_view text = trim(*cl);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) announced = n;
  }
  const bool success = status >= 200 && status <= 299;
  // A refusal keeps enough of its body for the text; a file is refused unread when it says it
  // is too long. A file that does not say so is read to its end, so that the refusal names its
  // whole length, but nothing past the limit is kept.
  if (success && announced && *announced > max_bytes) {
    return fail("Google Drive file exceeds maxBytes: {} > {}", *announced, max_bytes);
  }
  const std::size_t keep = success ? max_bytes : 4096;
  std::string body;
  std::uint64_t received = 0;
  for (;;) {
    auto piece = exchange.read_some();
    if (!piece) {
      if (!success) break;
      return std::unexpected(transport(piece.error()).error());
    }
    if (!*piece) break;
    received += (*piece)->size();
    if (body.size() < keep) body.append(**piece, 0, keep - body.size());
    if (!success && body.size() >= keep) break;
  }
  if (!success) NUVRA_TRY(google_status_failure(status, body));
  if (received > max_bytes) {
    return fail("Google Drive file exceeds maxBytes: {} > {}", received, max_bytes);
  }
  return body;
}

bj::value google_read_completion_signal(std::string_view action, std::string_view resource_id) {
  return completion_signal("response_contract", "confirmed", bj::array(),
                           fmt::format("Google {} returned a bounded resource response.", action),
                           resource_id);
}

bj::value google_write_completion_signal(std::string_view action, std::string_view resource_id,
                                         const std::optional<std::string>& receipt) {
  if (receipt) {
    return completion_signal("provider_receipt", "confirmed", bj::array{bj::value(*receipt)},
                             fmt::format("Google {} returned a stable provider receipt.", action),
                             resource_id);
  }
  return completion_signal(
      "none", "unverifiable", bj::array(),
      fmt::format("Google {} returned without a stable provider receipt.", action), resource_id);
}

namespace {

void collect_docs_text_runs(const bj::value& value, std::string& out) {
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& v : *a) collect_docs_text_runs(v, out);
    return;
  }
  const bj::object* o = value.if_object();
  if (o == nullptr) return;
  if (const bj::value* run = o->if_contains("textRun"); run && run->is_object()) {
    if (const bj::value* content = run->as_object().if_contains("content");
        content && content->is_string()) {
      out += content->as_string();
      return;
    }
  }
  // Members in key order; small objects (nearly all of a document) sort on the stack.
  const auto by_key = [](const auto* a, const auto* b) { return a->key() < b->key(); };
  constexpr std::size_t kSmall = 16;
  if (o->size() <= kSmall) {
    const bj::key_value_pair* members[kSmall];
    std::size_t n = 0;
    for (const auto& kv : *o) members[n++] = &kv;
    std::sort(members, members + n, by_key);
    for (std::size_t i = 0; i < n; ++i) collect_docs_text_runs(members[i]->value(), out);
    return;
  }
  std::vector<const bj::key_value_pair*> members;
  members.reserve(o->size());
  for (const auto& kv : *o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), by_key);
  for (const auto* kv : members) collect_docs_text_runs(kv->value(), out);
}

}  // namespace

std::string docs_plain_text(const bj::value& document) {
  std::string out;
  collect_docs_text_runs(document, out);
  // Trimmed in place: the text can be megabytes.
  const std::string_view kept = trim(out);
  const std::size_t from = static_cast<std::size_t>(kept.data() - out.data());
  out.resize(from + kept.size());
  out.erase(0, from);
  return out;
}

Result<DocsAppendText> google_docs_append_paragraphs(const bj::value& input) {
  DocsAppendText result;
  const bj::value* paragraphs = value_at_pointer(input, "/paragraphs");
  if (paragraphs != nullptr && paragraphs->is_array()) {
    const bj::array& list = paragraphs->as_array();
    if (list.empty()) return fail("document.write paragraphs 至少需要一段文本。");
    if (list.size() > 100) return fail("document.write 单次最多追加 {} 段文本。", 100);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_string() || is_blank(list[i].as_string())) {
        return fail("document.write paragraphs 第 {} 段必须是非空字符串。", i + 1);
      }
      if (i > 0) result.text += "\n";
      result.text += trim(list[i].as_string());
    }
    result.paragraph_count = list.size();
  } else {
    std::optional<std::string> text;
    for (std::string_view key : {"text", "paragraph", "content"}) {
      if ((text = json_object_trimmed_string(input, key))) break;
    }
    if (!text) return fail("document.write 需要 inputJson.text 或 paragraphs。");
    result.text = std::move(*text);
    std::size_t count = 0;
    std::string_view rest = result.text;
    while (true) {
      const auto nl = rest.find('\n');
      if (!is_blank(rest.substr(0, nl))) ++count;
      if (nl == std::string_view::npos) break;
      rest = rest.substr(nl + 1);
    }
    result.paragraph_count = std::max<std::size_t>(count, 1);
  }
  if (!result.text.ends_with('\n')) result.text += '\n';
  if (char_count(result.text) > 20000)
    return fail("document.write 单次最多追加 {} 个字符。", 20000);
  return result;
}

Result<std::int64_t> google_docs_append_index(const bj::value& document) {
  std::optional<std::int64_t> largest;
  if (const bj::value* content = value_at_pointer(document, "/body/content");
      content && content->is_array()) {
    for (const bj::value& element : content->as_array()) {
      const bj::value* end = value_at_pointer(element, "/endIndex");
      if (end == nullptr || !(end->is_int64() || end->is_uint64())) continue;
      // A count past the signed range would make the conversion throw; it is still the end.
      const std::int64_t n = end->is_int64()
                                 ? end->as_int64()
                                 : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                       end->as_uint64(), std::numeric_limits<std::int64_t>::max()));
      largest = largest ? std::max(*largest, n) : n;
    }
  }
  if (!largest) return fail("Google Docs 文档结构缺少 body.content.endIndex，无法追加文本。");
  if (*largest <= 1) return fail("Google Docs 文档 endIndex 无效，无法追加文本。");
  return *largest - 1;
}

std::size_t google_drive_max_bytes(const bj::value& input) {
  constexpr std::size_t kDefault = 8388608;
  constexpr std::size_t kCap = 67108864;
  const bj::value* v = value_at_pointer(input, "/maxBytes");
  if (v == nullptr) return kDefault;
  if (v->is_uint64())
    return v->as_uint64() == 0 ? kDefault : std::min<std::uint64_t>(v->as_uint64(), kCap);
  if (v->is_int64() && v->as_int64() > 0) {
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(v->as_int64()), kCap);
  }
  return kDefault;
}

bool is_textual_mime_type(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/xml" || mime == "application/json" ||
         mime == "application/x-ndjson" || mime == "application/javascript" ||
         mime == "application/vnd.google-apps.document";
}

std::vector<std::string> table_columns_from_rows(const bj::array& rows, bool header) {
  std::size_t count = 0;
  for (const bj::value& row : rows) count = std::max(count, row.as_array().size());
  std::vector<std::string> names;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name;
    if (header && !rows.empty() && i < rows[0].as_array().size()) {
      const bj::value& cell = rows[0].as_array()[i];
      if (cell.is_bool())
        name = cell.as_bool() ? "true" : "false";
      else if (cell.is_number())
        name = json::write(cell);
      else if (cell.is_string())
        name = std::string(trim(cell.as_string()));
    }
    if (name.empty()) name = fmt::format("Column {}", i + 1);
    if (taken.contains(name)) {
      for (int k = 2;; ++k) {
        std::string candidate = fmt::format("{} {}", name, k);
        if (!taken.contains(candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    taken.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> sheet_title_from_range(std::string_view range) {
  const auto bang = range.find('!');
  if (bang == std::string_view::npos) return std::nullopt;
  std::string_view title = trim(range.substr(0, bang));
  if (title.size() >= 2 && title.front() == '\'' && title.back() == '\'') {
    title = title.substr(1, title.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    out += title[i];
    if (title[i] == '\'' && i + 1 < title.size() && title[i + 1] == '\'') ++i;
  }
  if (is_blank(out)) return std::nullopt;
  return out;
}

namespace {

Status check_calendar_text_length(std::string_view key, std::string_view text) {
  if (char_count(text) > 4000) return fail("calendar.event.create {} 超过 {} 个字符。", key, 4000);
  return ok();
}

std::optional<std::string> time_zone_input(const bj::value& input) {
  if (auto tz = input_text(input, "timeZone")) return tz;
  return input_text(input, "time_zone");
}

Result<bj::value> calendar_event_time_input(const bj::value& input, const std::string& key) {
  const bj::value* v = value_at_pointer(input, "/" + key);
  const auto with_zone = [&](std::string text) {
    bj::object time{{"dateTime", std::move(text)}};
    if (auto tz = time_zone_input(input)) time["timeZone"] = *tz;
    return bj::value(std::move(time));
  };
  if (v != nullptr && v->is_string() && !is_blank(v->as_string())) {
    return with_zone(std::string(trim(v->as_string())));
  }
  if (v != nullptr && v->is_object()) {
    if (json_object_trimmed_str(*v, "dateTime") || json_object_trimmed_str(*v, "date")) return *v;
  }
  for (const std::string& k : {key + "DateTime", key + "_date_time"}) {
    if (auto text = input_text(input, k)) return with_zone(*text);
  }
  for (const std::string& k : {key + "Date", key + "_date"}) {
    if (auto text = input_text(input, k)) return bj::value(bj::object{{"date", *text}});
  }
  return fail(
      "calendar.event.create 需要 inputJson.{}，可为 RFC3339 字符串或 {{dateTime,date,timeZone}}。",
      key);
}

}  // namespace

Result<bj::value> build_calendar_event_create(const bj::value& input) {
  if (input.is_object() && input.as_object().contains("attendees")) {
    return fail(
        "calendar.event.create S1 暂不支持 attendees，避免误发邀请；后续会单独加 invite policy。");
  }
  auto summary = input_text(input, "summary");
  if (!summary) summary = input_text(input, "title");
  if (!summary) return fail("calendar.event.create 需要 inputJson.summary。");
  NUVRA_TRY(check_calendar_text_length("summary", *summary));
  NUVRA_TRY_LET(bj::value start, calendar_event_time_input(input, "start"));
  NUVRA_TRY_LET(bj::value end, calendar_event_time_input(input, "end"));
  bj::object event{{"summary", *summary}, {"start", std::move(start)}, {"end", std::move(end)}};
  for (std::string_view key : {"description", "location"}) {
    if (auto text = input_text(input, key)) {
      NUVRA_TRY(check_calendar_text_length(key, *text));
      event[key] = *text;
    }
  }
  return bj::value(std::move(event));
}

std::int64_t google_calendar_max_results(const bj::value& input) {
  const bj::object* o = input.if_object();
  const bj::value* v = o ? o->if_contains("maxResults") : nullptr;
  if (v == nullptr && o != nullptr) v = o->if_contains("max_results");
  if (v == nullptr) return 10;
  if (v->is_uint64())
    return static_cast<std::int64_t>(std::clamp<std::uint64_t>(v->as_uint64(), 1, 50));
  if (v->is_int64() && v->as_int64() >= 0) return std::clamp<std::int64_t>(v->as_int64(), 1, 50);
  return 10;
}

std::string google_calendar_time_max(std::string_view time_min) {
  constexpr std::chrono::seconds kWindow{604800};
  auto parsed = parse_rfc3339(time_min);
  if (!parsed) return format_rfc3339(now() + kWindow);
  // The end of the window is written in the start's own offset, as the user gave it.
  const std::string_view text = trim(time_min);
  std::string suffix = "+00:00";
  std::chrono::minutes offset{0};
  if (text.size() >= 6) {
    const std::string_view tail = text.substr(text.size() - 6);
    const auto digit = [&](std::size_t i) { return tail[i] >= '0' && tail[i] <= '9'; };
    if ((tail[0] == '+' || tail[0] == '-') && digit(1) && digit(2) && tail[3] == ':' && digit(4) &&
        digit(5)) {
      const int minutes =
          ((tail[1] - '0') * 10 + (tail[2] - '0')) * 60 + (tail[4] - '0') * 10 + (tail[5] - '0');
      offset = std::chrono::minutes(tail[0] == '-' ? -minutes : minutes);
      suffix = std::string(tail);
    }
  }
  std::string local = format_rfc3339(*parsed + kWindow + offset);
  local.replace(local.size() - 6, 6, suffix);
  return local;
}

}  // namespace nuvra::domain::connectors::service::branches
