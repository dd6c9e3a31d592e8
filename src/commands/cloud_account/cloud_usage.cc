// The cloud usage report.
#include "commands/cloud_account/cloud_usage.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "commands/cloud_account/device_session_refresh.h"
#include "domain/connectors/records/cloud_device_session.h"
#include "utils/cloud_deployment.h"
#include "utils/http_client/http_client.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
namespace rows = domain::shared_helpers;

// Each fetch below is given this limit: 16 << 20 is 16,777,216 bytes. parsed_body refuses a reply
// marked as truncated, so a cut-off report is not read as a whole one.
constexpr std::size_t kAnswerLimit = 16 << 20;

bool success(long status) { return status >= 200 && status <= 299; }

// An absent, zero or negative count becomes 0 before the cast. Cast directly, -5 would turn into
// 18446744073709551611 in the unsigned totals.
std::uint64_t at_least_one(const std::optional<std::int64_t>& n) {
  return n && *n >= 1 ? static_cast<std::uint64_t>(*n) : 0;
}

// The summary of records without the gateway's totals: their count and sums.
CloudUsageSummary summed(const std::vector<CloudUsageRecord>& records) {
  CloudUsageSummary s;
  s.request_count = records.size();
  for (const CloudUsageRecord& r : records) {
    // Rows with totals 10, 20 and 30 give total_tokens 60 and request_count 3; no rows leave every
    // sum at 0.
    s.prompt_tokens += r.prompt_tokens;
    s.completion_tokens += r.completion_tokens;
    s.total_tokens += r.total_tokens;
    s.used_quota += r.used_quota;
  }
  // used_cost and currency stay empty, since rows are added up only as quota here.
  s.cost_source = "velkora_quota";
  return s;
}

// Fills what both gateway routes share. The caller adds quota, summary and records, and the
// summary route may replace schema_version.
CloudUsageReport gateway_report(const VelkoraGatewayCredentials& access,
                                const std::string& generated_at) {
  CloudUsageReport report;
  report.window_days = std::nullopt;
  report.records_limited = false;
  report.schema_version = 1;
  report.source = "velkora";
  // The gateway's address stands as provider here. The "velkora-account" check in
  // get_cloud_usage_report applies only to the cloud's own report.
  report.provider = access.base_url;
  report.generated_at = generated_at;
  return report;
}

Result<bj::value> parsed_body(const http::HttpReply& reply) {
  if (reply.body_truncated) return fail("the answer is too large");
  return json::parse(reply.body);
}

Result<http::HttpRequest> gateway_get(const std::string& url, const std::string& token) {
  NUVRA_TRY_LET(http::HttpRequest request, build_cloud_http_client());
  request.method = "GET";
  // Clearing has to come before the Authorization header is added, or it would remove that too;
  // the bearer token is then the only header set here.
  request.headers.clear();
  request.url = url;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

// Asks two questions in turn: the token usage gives the quota, the request log gives the records,
// and the summary is summed from those records. Either one failing fails the whole report, so no
// report has a quota with its log silently left out.
Result<CloudUsageReport> token_usage_route(const VelkoraGatewayCredentials& access,
                                           const std::string& generated_at) {
  NUVRA_TRY_LET(http::HttpRequest usage_request,
                gateway_get(velkora_usage_url(access.base_url, "token"), access.token));
  const http::HttpReply usage = http::fetch(usage_request, kAnswerLimit);
  if (usage.failure) return fail("Failed to query Velkora usage: {}", usage.failure->message);
  std::optional<CloudQuotaInfo> quota;
  {
    Result<VelkoraTokenUsageResponse> answer = read_cloud_answer<VelkoraTokenUsageResponse>(usage);
    if (!answer) return fail("Failed to parse Velkora usage: {}", answer.error().text());
    // The HTTP status is not consulted in this function; the `code` in the body decides, and the
    // gateway's own message is passed on when there is one.
    if (!is_success_marker(answer->code)) {
      return fail(answer->message.value_or("Velkora usage request failed"));
    }
    // Without data, or with an unlimited quota, the report goes on with no quota.
    if (answer->data) quota = velkora_usage_totals(*answer->data);
  }
  NUVRA_TRY_LET(http::HttpRequest log_request,
                gateway_get(access.base_url + "/api/log/token", access.token));
  const http::HttpReply log = http::fetch(log_request, kAnswerLimit);
  if (log.failure) return fail("Failed to query Velkora usage logs: {}", log.failure->message);
  Result<VelkoraLogResponse> answer = read_cloud_answer<VelkoraLogResponse>(log);
  if (!answer) return fail("Failed to parse Velkora usage logs: {}", answer.error().text());
  // Only an explicit false is a refusal; an answer without `success` is accepted.
  if (answer->success && !*answer->success) {
    return fail(answer->message.value_or("Velkora usage logs request failed"));
  }
  std::vector<CloudUsageRecord> records;
  // A log without data or items still makes a report, with no records and a request count of 0.
  if (answer->data && answer->data->items) {
    for (const VelkoraLogItem& item : *answer->data->items) {
      records.push_back(rows::usage_row_from_gateway_log(item));
    }
  }
  CloudUsageReport report = gateway_report(access, generated_at);
  report.quota = quota;
  // The sums must be taken before the next line moves the records away.
  report.summary = summed(records);
  report.records = std::move(records);
  return report;
}

// The report from the gateway's summary answer, or from its token usage and request log when
// the gateway has no summary.
Result<CloudUsageReport> gateway_route() {
  // Taken once, so a retry and the token usage route carry the same time.
  const std::string generated_at = now_rfc3339();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Loaded anew in each pass: the second one must see the token that the sync may have stored,
    // not the one just refused.
    const CloudAccountSettings account = load_cloud_account_config();
    NUVRA_TRY_LET(const VelkoraGatewayCredentials access,
                  resolve_velkora_gateway_credentials(account));
    NUVRA_TRY_LET(
        http::HttpRequest request,
        gateway_get(velkora_usage_url(access.base_url, "summary") + "?limit=1000", access.token));
    const http::HttpReply reply = http::fetch(request, kAnswerLimit);
    if (reply.failure) {
      return fail("Failed to query Velkora usage summary: {}", reply.failure->message);
    }
    // The first 401 leads to one sync and one more request; the second ends the report. That
    // bounds the work at two summary requests.
    if (reply.status == 401) {
      if (attempt == 1) return fail("cloud_usage_http_401");
      // The gateway token may have been renewed elsewhere: sync, then ask once more.
      NUVRA_TRY(with_cloud_device_refresh_lock([]() -> Status {
        // Loading, refreshing and syncing happen inside one hold of the lock, and a failure of
        // either step ends the report instead of retrying with the old token.
        NUVRA_TRY_LET(CloudAccountSettings loaded, load_and_refresh_under_refresh_lock());
        NUVRA_TRY(sync_cloud_device_identity(loaded));
        return ok();
      }));
      continue;
    }
    // These two statuses are read as a gateway without a summary endpoint. Any other status
    // outside 200 to 299 is an error, such as "cloud_usage_http_502".
    if (reply.status == 404 || reply.status == 405) return token_usage_route(access, generated_at);
    if (!success(reply.status)) return fail("cloud_usage_http_{}", reply.status);

    Result<VelkoraUsageSummaryResponse> answer =
        read_cloud_answer<VelkoraUsageSummaryResponse>(reply);
    if (!answer) return fail("Failed to parse Velkora usage summary: {}", answer.error().text());
    if (answer->success && !*answer->success) {
      return fail(answer->message.value_or("Velkora usage summary request failed"));
    }
    if (!answer->data) return fail("Velkora usage summary is missing data");
    const VelkoraUsageSummaryData& data = *answer->data;
    CloudUsageReport report = gateway_report(access, generated_at);
    // The gateway's version is passed on as it is, so 4 stays 4; only an absent one becomes 1.
    report.schema_version = data.schema_version.value_or(1);
    if (data.quota) report.quota = velkora_usage_totals(*data.quota);
    if (data.records) {
      for (const VelkoraUsageSummaryRecord& record : *data.records) {
        report.records.push_back(rows::usage_row_from_gateway_summary(record));
      }
    }
    // Comes after the rows are in place, because their number stands in for a request count the
    // totals lack. Without totals the rows themselves are summed.
    report.summary = data.summary ? velkora_summary_totals(*data.summary, report.records.size())
                                  : summed(report.records);
    return report;
  }
  return fail("cloud_usage_http_401");
}

// "host[:port]" of the product cloud's address.
std::string cloud_authority() {
  const std::string base = resolve_cloud_base_url("", "");
  auto parsed = boost::urls::parse_absolute_uri(base);
  // An empty result means no usable address, and callers must test for it before searching with
  // it.
  if (!parsed) return "";
  return std::string(parsed->encoded_host_and_port());
}

// Stricter than is_success_marker: true, "0" and 0.0 do not pass, and neither does an absent
// member, which arrives as a null pointer.
bool integer_zero(const bj::value* code) {
  return code != nullptr && ((code->is_int64() && code->as_int64() == 0) ||
                             (code->is_uint64() && code->as_uint64() == 0));
}

// The cloud's older summary shape, which carries no report.
bool older_summary_shape(const bj::value* data) {
  if (data == nullptr || !data->is_object()) return false;
  const bj::object& o = data->as_object();
  // A version marks a report even when the three older members are there too; such an answer is
  // then read, and judged, as a report.
  if (o.contains("schemaVersion")) return false;
  const bj::value* daily = o.if_contains("daily");
  const bj::value* by_model = o.if_contains("byModel");
  const bj::value* total = o.if_contains("total");
  return daily && daily->is_array() && by_model && by_model->is_array() && total &&
         total->is_number();
}

}  // namespace

std::string normalize_gateway_base_url(std::string_view url) {
  // The product cloud's own gateway is reached through the cloud and stays as it is.
  const std::string host = cloud_authority();
  // With an empty host the search would be for "/api/cloud" alone and would match that path on any
  // server.
  if (!host.empty() && url.find(host + "/api/cloud") != std::string_view::npos) {
    return std::string(url);
  }
  std::string t(trim(url));
  if (t.empty()) return "";
  if (t.ends_with("/v1")) {
    t.resize(t.size() - 3);
    while (!t.empty() && t.back() == '/') t.pop_back();
  }
  const std::string canonical = velkora_origin();
  // The built-in origin also maps to the canonical one, so a stored default address follows a
  // changed setting.
  if (t == canonical || t == builtin_velkora_origin()) return canonical;
  for (std::string_view alias : velkora_origin_aliases()) {
    if (t == alias) return canonical;
  }
  return t;
}

Result<VelkoraGatewayCredentials> resolve_velkora_gateway_credentials(
    const CloudAccountSettings& account) {
  VelkoraGatewayCredentials access{normalize_gateway_base_url(account.gateway_base_url),
                                   std::string(trim(account.gateway_token))};
  // Normalising left this address whole, "/v1" included, so it can be compared directly with the
  // cloud's gateway address.
  if (access.base_url == product_cloud_gateway_base_url()) {
    return fail("cloud_account_usage_unavailable");
  }
  if (access.token.empty()) return fail("Velkora gateway token is not configured");
  if (access.token.starts_with(domain::connectors::records::cloud_device_api_key_prefix())) {
    return fail("cloud_account_usage_unavailable");
  }
  if (access.base_url.empty()) return fail("Velkora gateway token is not configured");
  return access;
}

std::string velkora_usage_url(std::string_view base_url, std::string_view segment) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  while (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
  while (!segment.empty() && segment.back() == '/') segment.remove_suffix(1);
  return fmt::format("{}/api/usage/{}/", base_url, segment);
}

bool is_success_marker(const bj::value& value) {
  // The kind is tested before each read because the as_ accessors fail on a value of another kind.
  // Null, arrays and objects fall through to false.
  if (value.is_bool()) return value.as_bool();
  if (value.is_int64()) return value.as_int64() == 0;
  if (value.is_uint64()) return value.as_uint64() == 0;
  // A fraction is never a success code, 0.0 included: only the integer 0 is.
  if (value.is_string()) return value.as_string() == "0" || value.as_string() == "true";
  return false;
}

CloudUsageSummary velkora_summary_totals(const VelkoraUsageSummaryTotals& totals,
                                         std::size_t records) {
  CloudUsageSummary summary;
  // A given count of 0 is kept; only an absent one is replaced by the number of records.
  summary.request_count = totals.request_count.value_or(records);
  summary.prompt_tokens = at_least_one(totals.prompt_tokens);
  summary.completion_tokens = at_least_one(totals.completion_tokens);
  summary.total_tokens = at_least_one(totals.total_tokens);
  summary.used_quota = static_cast<double>(at_least_one(totals.quota));
  // The three cost members are settled together, so that amount, currency and source agree with
  // each other.
  std::tie(summary.used_cost, summary.currency, summary.cost_source) =
      rows::settled_usage_cost(totals.used_cost, totals.currency, totals.cost_source);
  return summary;
}

std::optional<CloudQuotaInfo> velkora_usage_totals(const VelkoraTokenUsageData& data) {
  if (data.unlimited_quota.value_or(false)) return std::nullopt;
  const double used = data.total_used.value_or(0);
  // A stated remainder wins over the difference. Otherwise 10 granted and 4 used leave 6, and 5
  // granted and 9 used give -4, which becomes 0.
  double remaining =
      data.total_available ? *data.total_available : data.total_granted.value_or(0) - used;
  // Written as a negated comparison so that a NaN also ends up as 0.
  if (!(remaining > 0)) remaining = 0;
  CloudQuotaInfo quota;
  quota.remain_quota = remaining;
  quota.used_quota = used;
  quota.expired_at = data.expires_at;
  return quota;
}

// Asks the cloud first and turns to the gateway in just two cases: the endpoint answers 404 or
// 405, or the answer has the older summary shape. Other failures are reported as such and do not
// fall back.
Result<CloudUsageReport> get_cloud_usage_report() {
  NUVRA_TRY_LET(http::HttpRequest request, build_cloud_http_client());
  NUVRA_TRY_LET(const CloudAccountSettings record, with_cloud_device_refresh_lock_g());
  if (!record.verified || is_blank(record.api_key)) return fail("Cloud account is not connected");
  // The account as it was when the request was built; both later checks compare the stored
  // document with it.
  const CloudAccountSettings expected = record;
  // The address is validated before the account's key is attached to a request for it.
  NUVRA_TRY_LET(const std::string origin, validate_cloud_origin(resolve_cloud_base_url(
                                              record.cloud_base_url, record.portal_base_url)));
  request.method = "GET";
  request.headers.clear();
  request.url = origin + "/api/cloud/usage?format=desktop&days=90";
  request.headers.emplace_back("Authorization", "Bearer " + record.api_key);
  const http::HttpReply reply = http::fetch(request, kAnswerLimit);
  if (reply.failure) return fail("cloud_account_usage_unavailable");
  // A sign-out or another account while the request was out: report nobody's usage.
  if (cloud_account_changed(expected, read_cloud_account_document())) {
    return fail("cloud_device_session_changed");
  }
  if (reply.status == 404 || reply.status == 405) return gateway_route();
  if (reply.status == 401) return reauthenticate_cloud_device(expected, record);
  if (!success(reply.status)) return fail("cloud_account_usage_http_{}", reply.status);
  Result<bj::value> body = parsed_body(reply);
  if (!body) return fail("cloud_account_usage_invalid");
  // Checked again before the body is acted on, since the branches below may end the sign-in or
  // hand out the usage data.
  if (cloud_account_changed(expected, read_cloud_account_document())) {
    return fail("cloud_device_session_changed");
  }
  const bj::value* code = answer_member(*body, "code");
  if (!integer_zero(code)) {
    // A refused key can also arrive in a successful reply; it is treated like a 401. The message
    // must match exactly.
    if (answer_text(*body, "message") == "invalid or expired API key") {
      return reauthenticate_cloud_device(expected, record);
    }
    return fail("cloud_account_usage_unavailable");
  }
  const bj::value* data = answer_member(*body, "data");
  // Stands before the null test, which is fine because the shape check answers false for a null
  // pointer.
  if (older_summary_shape(data)) return gateway_route();
  if (data == nullptr) return fail("cloud_account_usage_invalid");
  // The report is read from its own text: the parsed answer kept only the last value of a key
  // the report was given twice, which the report refuses.
  const std::optional<std::string_view> data_text = json::member_text(reply.body, "data");
  if (!data_text) return fail("cloud_account_usage_invalid");
  Result<CloudUsageReport> report = from_json_text<CloudUsageReport>(*data_text);
  // Well-formed JSON is not enough: provider and version must both be the expected ones, though
  // `source` may be anything.
  if (!report || report->provider != "velkora-account" || report->schema_version != 1) {
    return fail("cloud_account_usage_invalid");
  }
  return *report;
}

}  // namespace nuvra::commands::cloud_account
