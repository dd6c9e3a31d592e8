// The audio quote: catalogue check, one bounded GET of the gateway, and the quote's rules in
// their order.
#include "commands/cloud_account/managed_audio_quote.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "commands/cloud_account/managed_media_catalog.h"
#include "invoke/handler_frame.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::cloud_account {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

constexpr std::string_view kTextLength = "语音文本需为 1 至 2000 个字符";
constexpr std::string_view kSignIn = "请先登录 Nuvra Cloud";
constexpr std::string_view kCatalogUnavailable = "音频模型目录不可用，请刷新或检查账户";
constexpr std::string_view kModelUnavailable = "当前语音模型不可用，请刷新模型目录";
constexpr std::string_view kClientFailed = "无法创建音频报价请求";
constexpr std::string_view kSendFailed = "音频报价暂不可用，请检查连接后重新查看";
constexpr std::string_view kStatusFailed = "音频报价暂不可用，请检查账户或稍后重新查看";
constexpr std::string_view kTooLarge = "音频报价响应过大";
constexpr std::string_view kReadFailed = "读取音频报价失败";
constexpr std::string_view kNotJson = "音频报价格式无效";
constexpr std::string_view kMismatch = "音频报价与当前文本不匹配，请重新查看预计积分";

constexpr std::string_view kAudioCapability = "audio.synthesize";
constexpr std::string_view kQuoteKeys[] = {
    "amount",   "capabilityId", "creditPolicyVersion", "currency",     "expressionHash",
    "inputBytes", "inputCharacters", "model",         "priceVersion", "pricingModel",
    "quotaAmount"};

std::unexpected<Error> refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// A JSON integer (never a float) that fits 0 ... 2^63-1.
std::optional<std::uint64_t> whole_number(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<double> number(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

bool text_is(const bj::value* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->get_string() == want;
}

bool version_text(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view s = v->get_string();
  if (s.empty() || s.size() > 80) return false;
  for (char c : s) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':' || c == ' ' ||
                         c == '.';
    if (!allowed) return false;
  }
  return true;
}

bool hash_text(const bj::value* v) {
  if (v == nullptr || !v->is_string() || v->get_string().size() != 64) return false;
  for (char c : v->get_string()) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool offers_model(const MediaCapabilityProjectionEnvelope& catalog, std::string_view model_id) {
  for (const auto& capability : catalog.capabilities) {
    if (capability.capability_id != kAudioCapability) continue;
    for (const auto& profile : capability.profiles) {
      for (const auto& offer : profile.offers) {
        if (offer.model_id == model_id && offer.availability &&
            offer.availability->status == "available") {
          return true;
        }
      }
    }
  }
  return false;
}

Result<std::string> read_quote_body(const std::string& url, std::string_view token) {
  http::HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.timeout = std::chrono::seconds(8);
  http::HttpExchange exchange(std::move(request));
  if (!exchange.start()) return refuse(kSendFailed);
  if (exchange.status() < 200 || exchange.status() > 299) return refuse(kStatusFailed);
  std::string body;
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) return refuse(kReadFailed);
    if (!*piece) break;
    if (body.size() + (*piece)->size() > kMaxQuoteBodyBytes) return refuse(kTooLarge);
    body += **piece;
  }
  return body;
}

}  // namespace

std::string managed_audio_quote_url(std::string_view base_url) {
  std::string url = managed_media_catalog_url(base_url);
  constexpr std::string_view from = "/capability-catalog";
  constexpr std::string_view to = "/audio-quote";
  for (std::size_t at = url.find(from); at != std::string::npos; at = url.find(from, at)) {
    url.replace(at, from.size(), to);
    at += to.size();
  }
  return url;
}

Result<bj::value> validate_managed_audio_quote(const bj::value& quote, std::string_view model_id,
                                               std::size_t characters, std::size_t bytes) {
  const bj::object* q = quote.if_object();
  if (q == nullptr) return refuse(kMismatch);
  const auto at = [&](std::string_view key) { return q->if_contains(key); };
  const std::optional<double> amount = number(at("amount"));
  if (!amount || !std::isfinite(*amount) || *amount <= 0) return refuse(kMismatch);
  const std::optional<std::uint64_t> quota = whole_number(at("quotaAmount"));
  if (!quota || *quota < 1 || *quota > 2147483647u) return refuse(kMismatch);
  if (!text_is(at("model"), model_id)) return refuse(kMismatch);
  if (!text_is(at("capabilityId"), kAudioCapability)) return refuse(kMismatch);
  if (!text_is(at("pricingModel"), "tiered_expr")) return refuse(kMismatch);
  if (!text_is(at("currency"), "NUVRA_CREDITS")) return refuse(kMismatch);
  if (whole_number(at("inputCharacters")) != characters) return refuse(kMismatch);
  if (whole_number(at("inputBytes")) != bytes) return refuse(kMismatch);
  if (std::fabs(*amount - static_cast<double>(*quota) / 500.0) > 0.000000001) {
    return refuse(kMismatch);
  }
  if (!version_text(at("priceVersion")) || !version_text(at("creditPolicyVersion"))) {
    return refuse(kMismatch);
  }
  if (!hash_text(at("expressionHash"))) return refuse(kMismatch);
  bj::object out;
  for (std::string_view key : kQuoteKeys) out[key] = *at(key);
  return bj::value(std::move(out));
}

Result<bj::value> get_managed_audio_request_quote(std::string_view model_id,
                                                  std::string_view text) {
  const std::string_view counted = trim(text);
  const std::size_t characters = char_count(counted);
  if (characters == 0 || characters > kMaxQuotedCharacters) return refuse(kTextLength);
  auto catalog = fetch_managed_media_catalog();
  if (!catalog) return refuse(kCatalogUnavailable);
  if (!*catalog) return refuse(kSignIn);
  if (!offers_model(**catalog, model_id)) return refuse(kModelUnavailable);
  const std::optional<ManagedCatalogCredentials> credentials = managed_catalog_credentials();
  if (!credentials) return refuse(kSignIn);
  const std::string quote_url = managed_audio_quote_url(credentials->gateway_base_url);
  auto parsed = boost::urls::parse_uri(quote_url);
  if (!parsed) return refuse(kClientFailed);
  boost::urls::url url(*parsed);
  url.params().append({"model", std::string(model_id)});
  url.params().append({"input_characters", std::to_string(characters)});
  url.params().append({"input_bytes", std::to_string(counted.size())});
  NUVRA_TRY_LET(std::string body,
                read_quote_body(std::string(url.buffer()), credentials->gateway_token));
  auto value = json::parse(body);
  if (!value) return refuse(kNotJson);
  const bj::value* quote = &*value;
  if (const bj::object* o = value->if_object()) {
    if (const bj::value* data = o->if_contains("data")) quote = data;
  }
  return validate_managed_audio_quote(*quote, model_id, characters, counted.size());
}

Status register_managed_audio_quote_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "get_managed_audio_request_quote", "get_managed_audio_request_quote",
      [](std::string model_id, std::string text) {
        return get_managed_audio_request_quote(model_id, text);
      },
      invoke::json_arg<std::string>("modelId"), invoke::json_arg<std::string>("text"));
}

}  // namespace nuvra::commands::cloud_account
