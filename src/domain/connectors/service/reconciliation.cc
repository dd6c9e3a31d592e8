// Reconciliation of chat connection actions.
#include "domain/connectors/service/reconciliation.h"

#include <atomic>
#include <future>
#include <memory>

#include <boost/json.hpp>

#include "utils/blocking_future.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// The verification under the remaining time; none when the time ran out first. It is blocking
// work of the shared runtime, which the program's stop awaits; one left behind is told so.
std::optional<std::optional<std::string>> verify_within(
    const ChatInvocationVerifier& verify, const bj::value& config,
    const std::filesystem::path& app_db, const ConnectorActionInvocation& candidate,
    std::chrono::steady_clock::time_point deadline) {
  // Shared with the worker, which may still be running after this function has returned on a
  // timeout; a local flag would be gone by then. The worker's other inputs are copied for the same
  // reason.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  std::future<Result<std::optional<std::string>>> answer = run_blocking_future(
      "chat_reconciliation_verify", [abandoned, verify, config, app_db, candidate] {
        return verify(config, app_db, candidate, *abandoned);
      });
  if (answer.wait_until(deadline) != std::future_status::ready) {
    // Only a request: the work goes on until the verifier looks at the flag.
    abandoned->store(true);
    return std::nullopt;
  }
  // Refused at the program's stop: as a verification the time ran out on.
  Result<std::optional<std::string>> reason = answer.get();
  // The outer optional says whether there was an answer at all. Inside it, none means verified and
  // a text is the reason it was not.
  if (!reason) return std::nullopt;
  return std::move(*reason);
}

}  // namespace

std::optional<std::string> valid_chat_run_id(std::string_view text) {
  const std::string_view t = trim(text);
  // The length is measured after trimming, so outer spaces do not count towards the 160 bytes.
  if (t.empty() || t.size() > 160) return std::nullopt;
  for (const char c : t) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == ':' || c == '-';
    if (!fits) return std::nullopt;
  }
  return std::string(t);
}

// Returning a text means not verified, so this fallback can never reconcile anything.
std::optional<std::string> reconcile_chat_invocation(const bj::value&, const std::filesystem::path&,
                                                     const ConnectorActionInvocation&,
                                                     const std::atomic<bool>&) {
  return std::string("remote_effect_verification_unavailable");
}

Result<ChatReconciliationReport> reconcile_chat_connection_actions(
    const ChatReconciliationServices& services, std::string_view run_id) {
  const std::optional<std::string> run = valid_chat_run_id(run_id);
  if (!run) return fail("invalid Chat run id");
  NUVRA_TRY_LET(std::vector<ConnectorActionInvocation> candidates,
                list_connector_reconciliation_candidates(services.app_db, *run,
                                                         kReconciliationCandidateLimit));
  // Checked even when there are no candidates, so a missing loader always fails the call.
  if (!services.load_projection_config) return fail("读取连接投影配置失败: not available");
  NUVRA_TRY_LET(bj::value config, services.load_projection_config());
  // The clock starts after the candidates and the configuration are loaded, so only verification
  // uses the budget. All candidates share this deadline: if the first takes the full 15 seconds,
  // the rest are blocked unverified.
  const auto deadline = std::chrono::steady_clock::now() + services.budget;

  ChatReconciliationReport report;
  report.run_id = *run;
  for (const ConnectorActionInvocation& candidate : candidates) {
    // The outcome for a candidate that was never started or got no answer in time; only an answer
    // changes it.
    ChatReconciliationOutcome outcome{candidate.id, "blocked", "reconciliation_budget_exhausted"};
    if (std::chrono::steady_clock::now() < deadline) {
      // A verifier explicitly set to empty falls back to the default instead of throwing when
      // called.
      const ChatInvocationVerifier& verify =
          services.verify ? services.verify : ChatInvocationVerifier(reconcile_chat_invocation);
      if (auto verified = verify_within(verify, config, services.app_db, candidate, deadline)) {
        if (*verified) {
          outcome.reason_code = std::move(**verified);
        } else {
          outcome.status = "reconciled";
          outcome.reason_code = "remote_effect_verified";
        }
      }
    }
    ++report.inspected;
    // Exactly one of the two counters grows, so together they equal inspected. The status has to
    // be read before the outcome is moved below.
    ++(outcome.status == "reconciled" ? report.reconciled : report.blocked);
    report.outcomes.push_back(std::move(outcome));
  }
  return report;
}

}  // namespace nuvra::domain::connectors::service
