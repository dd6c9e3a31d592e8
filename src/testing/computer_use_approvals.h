// A computer-use session start approved the way the page gets one: the approval asked for,
// turned into an approval record and approved, each through its command. Works over the
// command harness and the outside test channel alike.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

namespace nuvra::testing {

// Makes one call that must succeed and answers its value.
using MustAnswer =
    std::function<boost::json::value(std::string_view command, boost::json::object args)>;

// The arguments of computer_use_start_session for `input`, with the approval of `run_id`
// whose freshly approved record carries exactly the payload asked for.
inline boost::json::object approved_session_start(const MustAnswer& call,
                                                  const boost::json::object& input,
                                                  std::string run_id = "run-1") {
  namespace bj = boost::json;
  bj::object approval{{"runId", std::move(run_id)}};
  const bj::value request = call("computer_use_session_approval_request",
                                 bj::object{{"input", input}, {"approval", approval}});
  if (!request.is_object()) return bj::object{{"input", input}, {"approval", approval}};
  const bj::value& company = request.at("companyId");
  const bj::value record = call("opc_company_create_approval_record",
                                bj::object{{"companyId", company},
                                           {"projectId", request.at("projectId")},
                                           {"scopeKind", "company"},
                                           {"scopeId", company},
                                           {"payloadJson", request.at("payloadJson")},
                                           {"expiresAt", request.at("expiresAt")}});
  if (!record.is_object()) return bj::object{{"input", input}, {"approval", approval}};
  (void)call("opc_approval_record_update_status",
             bj::object{{"id", record.at("id")}, {"status", "approved"}});
  approval["approvalRecordId"] = record.at("id");
  return bj::object{{"input", input}, {"approval", std::move(approval)}};
}

}  // namespace nuvra::testing
