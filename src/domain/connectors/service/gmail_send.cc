// The Gmail send branch: a plain-text message built from the input, sent with the Google
// connection's access token to users.messages.send, and a receipt that says whether Gmail
// returned an id the send can be reconciled by.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connection_actions/sensitive_text.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/google_token.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

constexpr std::string_view kOutcomeUnknown =
    "[gmail_send_outcome_unknown] Gmail may have accepted the message; reconcile before sending "
    "again.";

std::unexpected<ExecutorFailure> not_dispatched(std::string text) {
  return std::unexpected(ExecutorFailure{std::move(text), DispatchClass::kNotDispatched});
}

std::string sanitize_header_value(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(trim(out));
}

Result<std::string> require_message_field(const bj::value& input,
                                          std::initializer_list<std::string_view> pointers,
                                          std::string_view name) {
  if (auto found = json_first_string_of_keys(input, pointers)) return *found;
  return fail("message.send requires non-empty {}.", name);
}

std::optional<std::string> text_member(const bj::value& v, std::string_view key) {
  const bj::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

}  // namespace

bj::object gmail_send_receipt(const bj::value& response) {
  const bj::value* id = response.is_object() ? response.get_object().if_contains("id") : nullptr;
  const bool usable = id != nullptr && id->is_string() && id->get_string().size() <= 128 &&
                      connection_actions::is_safe_public_label(id->get_string());
  bj::array remote;
  if (usable) remote.push_back(bj::string("gmail_message:" + std::string(id->get_string())));
  return bj::object{
      {"schemaVersion", 1},
      {"method", usable ? "provider_receipt" : "none"},
      {"status", usable ? "confirmed" : "unverifiable"},
      {"evidenceRefs", bj::array()},
      {"remoteRefs", std::move(remote)},
      {"summary", usable ? "Gmail accepted the message and returned a message ID; recipient "
                           "delivery is not verified."
                         : "Gmail returned without a valid message ID; the send outcome requires "
                           "reconciliation."},
      {"checkedAt", now_rfc3339()}};
}

ExecutorOutcome run_gmail_send(const ConnectionActionEnv& env,
                               const records::ResolvedConnectionRoute& route,
                               const bj::value& input) {
  if (!route.resource) return not_dispatched("message.send 需要明确的 Gmail mailbox resource");
  const records::ResourceHandle& mailbox = *route.resource;
  if (mailbox.connector_id != "gmail" || mailbox.kind != "mailbox") {
    return not_dispatched("Gmail message.send 需要 mailbox resource: " + mailbox.id);
  }
  if (mailbox.status != "configured" ||
      std::find(mailbox.capability_ids.begin(), mailbox.capability_ids.end(), "message.send") ==
          mailbox.capability_ids.end()) {
    return not_dispatched("Gmail mailbox resource 不支持 message.send: " + mailbox.id);
  }
  auto to = require_message_field(input, {"/to", "/recipient", "/email"}, "to");
  if (!to) return not_dispatched(to.error().text());
  auto subject = require_message_field(input, {"/subject", "/title"}, "subject");
  if (!subject) return not_dispatched(subject.error().text());
  auto text = require_message_field(input, {"/text", "/message", "/content", "/body"}, "text");
  if (!text) return not_dispatched(text.error().text());
  const std::optional<std::string> from = json_first_string_of_keys(input, {"/from"});

  std::string message;
  if (from) message += "From: " + sanitize_header_value(*from) + "\r\n";
  message += "To: " + sanitize_header_value(*to) + "\r\n";
  message += "Subject: " + sanitize_header_value(*subject) + "\r\n";
  message += "MIME-Version: 1.0\r\n";
  message += "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
  message += "Content-Transfer-Encoding: 8bit\r\n";
  message += "\r\n";
  message += *text;

  auto token = ensure_google_access_token(env, "app:google-drive");
  if (!token) return not_dispatched(token.error().text());
  if (!*token) {
    return not_dispatched(
        "Google OAuth 未连接或 access token 已过期，请先连接 Gmail/Google Workspace。");
  }

  // The installation's proxy and certificate settings govern the send as every Google call;
  // settings that do not parse leave a plain client, which must not stop the send.
  const std::string url = oauth::google_apis_base() + "/gmail/v1/users/me/messages/send";
  http::HttpRequest request;
  if (auto client = oauth::OAuthHttpClient::build(oauth::kGoogleClientTexts)) {
    request = client->request("POST", url);
  } else {
    request.method = "POST";
    request.url = url;
    request.user_agent = std::string(oauth::kUserAgent);
    request.timeout = oauth::kRequestTimeout;
  }
  request.headers = {{"Authorization", "Bearer " + **token}, {"Content-Type", "application/json"}};
  request.body = json::write(bj::object{{"raw", oauth::base64url_no_pad(message)}});
  http::HttpReply reply = http::fetch(request);
  if (reply.failure) {
    return std::unexpected(
        ExecutorFailure{std::string(kOutcomeUnknown), DispatchClass::kOutcomeUnknown});
  }
  const std::string body = utf8_lossy(reply.body);
  bj::value parsed = json_result_or_default(json::parse(body), bj::object{{"raw", body}});
  if (reply.status >= 500 && reply.status <= 599) {
    return std::unexpected(
        ExecutorFailure{std::string(kOutcomeUnknown), DispatchClass::kOutcomeUnknown});
  }
  if (reply.status < 200 || reply.status > 299) {
    return std::unexpected(ExecutorFailure{
        "Gmail message.send rejected with HTTP " + std::to_string(reply.status) + ".",
        DispatchClass::kDispatched});
  }
  auto id_or_null = [&](std::string_view key) {
    auto v = text_member(parsed, key);
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  bj::object output{{"messageId", id_or_null("id")},
                    {"threadId", id_or_null("threadId")},
                    {"to", *to},
                    {"subject", *subject},
                    {"textLength", char_count(*text)}};
  bj::object detail{
      {"adapterId", "gmail"},
      {"action", "message.send"},
      {"transport", "gmail-api"},
      {"endpoint", "users.messages.send"},
      {"credentialSource", "appConnections.google.oauth"},
      {"requiredOAuthScopes", bj::array{"https://www.googleapis.com/auth/gmail.send"}},
      {"writeOperation", true},
      {"approvalRequired", true},
      {"nuvraCompletionSignal", gmail_send_receipt(parsed)}};
  return completed_result(route, "Gmail message.send completed.", std::move(output),
                          std::move(detail));
}

}  // namespace nuvra::domain::connectors::service
