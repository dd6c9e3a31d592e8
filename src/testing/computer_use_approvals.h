// Computer-use approvals made the way the page gets them: the approval asked for, turned into an
// approval record and approved, each through its command. Works over the command harness and
// the outside test channel alike.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace nuvra::testing {

// Makes one call that must succeed and answers its value.
using MustAnswer =
    std::function<boost::json::value(std::string_view command, boost::json::object args)>;

// The id of a freshly approved record for an approval `request` (companyId, projectId,
// payloadJson, expiresAt), or an empty text when a step did not answer.
inline std::string approved_record(const MustAnswer& call, const boost::json::value& request) {
  namespace bj = boost::json;
  if (!request.is_object()) return {};
  const bj::value& company = request.at("companyId");
  const bj::value record = call("opc_company_create_approval_record",
                                bj::object{{"companyId", company},
                                           {"projectId", request.at("projectId")},
                                           {"scopeKind", "company"},
                                           {"scopeId", company},
                                           {"payloadJson", request.at("payloadJson")},
                                           {"expiresAt", request.at("expiresAt")}});
  if (!record.is_object() || !record.at("id").is_string()) return {};
  (void)call("opc_approval_record_update_status",
             bj::object{{"id", record.at("id")}, {"status", "approved"}});
  return std::string(record.at("id").as_string());
}

// The arguments of computer_use_start_session for `input`, with the approval of `run_id`
// whose freshly approved record carries exactly the payload asked for.
inline boost::json::object approved_session_start(const MustAnswer& call,
                                                  const boost::json::object& input,
                                                  std::string run_id = "run-1") {
  namespace bj = boost::json;
  bj::object approval{{"runId", std::move(run_id)}};
  const bj::value request = call("computer_use_session_approval_request",
                                 bj::object{{"input", input}, {"approval", approval}});
  const std::string record = approved_record(call, request);
  if (!record.empty()) approval["approvalRecordId"] = record;
  return bj::object{{"input", input}, {"approval", std::move(approval)}};
}

// The request envelope `envelope` of a window screenshot, its confirmation naming a freshly
// approved screenshot approval record (good for one screenshot).
inline boost::json::object approved_screenshot(const MustAnswer& call,
                                               boost::json::object envelope) {
  namespace bj = boost::json;
  const bj::value request =
      call("computer_use_screenshot_approval_request", bj::object{{"input", envelope}});
  const std::string record = approved_record(call, request);
  bj::value& confirmation = envelope["confirmation"];
  if (!confirmation.is_object())
    confirmation =
        bj::object{{"confirmed", true}, {"confirmedBy", "user"}, {"confirmedAt", "unix-ms:1"}};
  if (!record.empty()) confirmation.as_object()["approvalRecordId"] = record;
  return envelope;
}

}  // namespace nuvra::testing
