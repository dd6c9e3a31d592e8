// "smtp" / "message.send" and "message.search": the send on the blocking pool with a provider
// receipt, the search within 45 s.
#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/mail_transport.h"
#include "utils/blocking.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;

namespace {

constexpr std::chrono::seconds kSearchLimit{45};
// Not const so that tests can shorten it. It bounds both a search and the IMAP part of the
// connection test. Nothing guards it, so it must not be set while either runs.
std::chrono::milliseconds search_limit = kSearchLimit;

// The day that an IMAP search without a date counts back from.
std::chrono::year_month_day local_today() {
  // local_date_text gives "%Y-%m-%d" in the machine's zone; UTC when it cannot convert.
  const Timestamp now_time = now();
  // The length test keeps the offsets below in range: "2026-11-20" has its month at 5 and its day
  // at 8.
  if (auto text = local_date_text(now_time); text && text->size() == 10) {
    const int y = std::stoi(text->substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(text->substr(5, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(text->substr(8, 2)));
    std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(m),
                                     std::chrono::day(d)};
    // A text that reads as numbers but is no calendar day, such as month 13, falls through to the
    // UTC day.
    if (date.ok()) return date;
  }
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now_time));
}

std::string date_text(std::chrono::year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()));
}

// Failures come in two layers. The outer one is the task itself and is reported as not dispatched;
// the inner one keeps the class send_smtp_message gave it, which tells a caller whether sending
// again could make a second email.
ExecutorOutcome smtp_send(const records::ResolvedConnectionRoute& route,
                          const bj::value& input_json) {
  // The task gets its own copies, so it holds no reference to the route or the input.
  const std::string instance_id = route.instance.id;
  const bj::value input = input_json;
  using SendOutcome = std::expected<SmtpSendRecord, ExecutorFailure>;
  auto joined = run_blocking_wait(runtime::Runtime::shared(), "smtp_message_send",
                                  [instance_id, input]() -> Result<SendOutcome> {
                                    return send_smtp_message(instance_id, input);
                                  });
  if (!joined) {
    return std::unexpected(ExecutorFailure{joined.error().text(), DispatchClass::kNotDispatched});
  }
  if (!*joined) return std::unexpected(std::move(joined->error()));
  const SmtpSendRecord& sent = **joined;
  bj::array to;
  for (const std::string& address : sent.to) to.emplace_back(address);
  // The receipt rests on the server's reply alone: "confirmed" means the server took the mail
  // over, and evidenceRefs holds for example "smtp_reply:250".
  bj::object signal{
      {"schemaVersion", 1},
      {"method", "provider_receipt"},
      {"status", "confirmed"},
      {"evidenceRefs", bj::array{bj::string("smtp_reply:" + sent.reply)}},
      {"remoteRefs", bj::array()},
      {"summary", "The mail server accepted the email; recipient delivery is not verified."},
      {"checkedAt", now_rfc3339()}};
  // The length stands in for the text, which is not repeated in the output.
  bj::object output{{"messageId", sent.message_id},
                    {"to", std::move(to)},
                    {"subject", sent.subject},
                    {"textLength", sent.text_length}};
  bj::object detail{{"adapterId", "smtp"},
                    {"action", "message.send"},
                    {"transport", "smtp"},
                    {"host", sent.host},
                    {"smtpReply", sent.reply},
                    {"writeOperation", true},
                    {"approvalRequired", true},
                    {"nuvraCompletionSignal", std::move(signal)},
                    {"provenance", route_provenance(route, false)}};
  return completed_result(route, "SMTP message.send completed.", std::move(output),
                          std::move(detail));
}

// The checks run in a fixed order: input, stored settings, presence of an IMAP server. The server
// is dialled only once all three pass.
ExecutorOutcome imap_search(const records::ResolvedConnectionRoute& route,
                            const bj::value& input_json) {
  auto request = parse_imap_search_request(input_json, local_today());
  if (!request) return plain_failure(request.error().text());
  const std::string instance_id = route.instance.id;
  // Only the settings are loaded on the blocking pool; run_imap_search below runs on the calling
  // thread and holds it until the answer or the deadline.
  auto settings = run_blocking_wait(runtime::Runtime::shared(), "smtp_imap_settings",
                                    [instance_id] { return load_smtp_settings(instance_id); });
  if (!settings) return plain_failure(settings.error().text());
  if (!settings->imap) {
    return plain_failure(format_with_owned_detail(
        "smtp_imap_not_configured",
        "This email connection has no IMAP server, so it can only send. Add one in App "
        "Connections."));
  }
  // The time starts here, so loading the settings does not use any of it.
  const MailDeadline deadline = std::chrono::steady_clock::now() + search_limit;
  auto answer = run_imap_search(*settings, *settings->imap, *request, deadline);
  if (!answer) return plain_failure(answer.error().text());
  // Count and content are taken before the output is built, because building it moves the messages
  // out of the answer.
  const std::size_t count = answer->messages.size();
  std::string content = render_email_search_blocks(answer->messages);
  bj::object output{{"query", text_or_null(request->query)},
                    {"from", text_or_null(request->from)},
                    {"folder", request->folder},
                    {"since", date_text(request->since)},
                    {"messageCount", count},
                    {"messages", std::move(answer->messages)},
                    {"content", std::move(content)}};
  bj::object detail{{"adapterId", "smtp"},
                    {"action", "message.search"},
                    {"transport", "imap"},
                    {"host", settings->imap->host},
                    {"readOnly", true},
                    {"filteredLocally", answer->filtered_locally},
                    {"writeOperation", false},
                    {"approvalRequired", false},
                    {"provenance", route_provenance(route, false)}};
  return completed_result(route, fmt::format("IMAP message.search returned {} message(s).", count),
                          std::move(output), std::move(detail));
}

}  // namespace

void set_imap_search_limit_for_testing(std::chrono::milliseconds limit) { search_limit = limit; }

// No value means the connector is not this one; a failed check is a value with success false. SMTP
// is checked first, so an IMAP error is seen only when the SMTP sign-in works.
std::optional<records::ConnectionTestResult> test_smtp_connection(
    const records::ConnectionInstance& instance) {
  if (instance.connector_id != "smtp") return std::nullopt;
  const std::string checked_at = format_rfc3339(now());
  // Used before the settings are known, so its detail has no port, security or imap key.
  const auto failed = [&](std::string message) {
    // Keys in ascending order.
    bj::object detail{{"adapterId", "smtp"},
                      {"connectorId", "smtp"},
                      {"instanceId", instance.id},
                      {"sent", false},
                      {"testKind", "smtp_login"}};
    return records::ConnectionTestResult{false, std::move(message), checked_at,
                                         bj::value(std::move(detail))};
  };
  auto settings = load_smtp_settings(instance.id);
  if (!settings) return failed(settings.error().text());
  if (auto login = check_smtp_login(*settings); !login) return failed(login.error().text());
  std::string message;
  if (!settings->imap) {
    message = fmt::format(
        "Signed in to {}:{}; nothing was sent. No IMAP server is set, so this mailbox only sends.",
        settings->host, settings->port);
  } else {
    // The prefix tells which of the two servers failed, as both use codes that start with smtp_.
    if (auto imap = run_imap_check(*settings, search_limit); !imap) {
      return failed("IMAP: " + imap.error().text());
    }
    message = fmt::format(
        "Signed in to {}:{} (send) and {}:{} (receive); nothing was sent or marked read.",
        settings->host, settings->port, settings->imap->host, settings->imap->port);
  }
  // These keys are in ascending order too; a new one belongs at its sorted place.
  bj::object detail{
      {"adapterId", "smtp"},
      {"connectorId", "smtp"},
      {"imap", settings->imap.has_value()},
      {"instanceId", instance.id},
      {"port", settings->port},
      {"security", settings->security == SmtpSecurity::kStarttls ? "starttls" : "ssl"},
      {"sent", false},
      {"testKind", "smtp_login"}};
  return records::ConnectionTestResult{true, std::move(message), checked_at,
                                       bj::value(std::move(detail))};
}

// Connector and capability must both match. Any other pair gets a plain failure that names it, and
// no connection is opened.
ExecutorOutcome execute_smtp_action(const ConnectionActionEnv&,
                                    const ExecuteConnectionCapabilityInput&,
                                    const records::ResolvedConnectionRoute& route,
                                    const bj::value& input_json) {
  if (route.connector_id == "smtp" && route.capability_id == "message.send") {
    return smtp_send(route, input_json);
  }
  if (route.connector_id == "smtp" && route.capability_id == "message.search") {
    return imap_search(route, input_json);
  }
  return plain_failure(
      fmt::format("SMTP adapter 不支持执行 {}/{}", route.connector_id, route.capability_id));
}

}  // namespace nuvra::domain::connectors::service::branches
