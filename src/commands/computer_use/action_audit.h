// The audit event of a computer-use action that touches the desktop: one "computer_use.action"
// row per invocation, for a result and an error text alike, written after the body has run.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "domain/workflow_capabilities/computer_use.h"
#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::computer_use {

// Writes the row; a failure is logged and never reaches the action.
void record_computer_use_action_audit(
    const domain::workflow_capabilities::ComputerUseRequestEnvelope& request,
    const Result<boost::json::object>& outcome);

// The body with the audit around it; the request is copied before the body sees it.
template <class Body>
auto audited(Body body) {
  return [body](invoke::AppHandle& app,
                const domain::workflow_capabilities::ComputerUseRequestEnvelope& request)
             -> Result<boost::json::object> {
    const domain::workflow_capabilities::ComputerUseRequestEnvelope copy = request;
    Result<boost::json::object> outcome = body(app, request);
    record_computer_use_action_audit(copy, outcome);
    return outcome;
  };
}

}  // namespace nuvra::commands::computer_use
