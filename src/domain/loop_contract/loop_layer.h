// The Loop Layer: the gate before every scheduled run. Admission (redaction, verdict, lifecycle,
// acceptance, requirements), then the budget; a denied run keeps evidence that holds no raw
// content, only sanitised references and fixed codes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/loop_contract/loop_contract.h"

namespace nuvra::domain::loop_contract {

struct LoopAdmission {
  std::vector<std::string> granted_tool_scopes;
  std::array<bool, 3> passed{};
  bool blocked = false;
  std::uint8_t effect_class = kEffectIneligible;
  std::uint8_t decision_code = 0;
  LoopCriterionSummary summary = LoopCriterionSummary::kAdmissionRequirementsSatisfied;
};

struct LoopBudgetCheck {
  bool blocked = false;
  LoopReasonCode decision = LoopReasonCode::kWithinBudget;
  LoopCriterionSummary summary = LoopCriterionSummary::kBudgetAllowsAnotherAction;
};

struct LoopLayerDecision {
  std::string decision;
  std::string status;
  std::string reason_code;
  std::string message;
  boost::json::value budget;
  boost::json::value kill_switch;
};

LoopAdmission check_loop_admission(const LoopContract& contract);
LoopBudgetCheck check_loop_budget(const LoopContract& contract);
LoopLayerDecision decide_loop_layer(const LoopSource& source, LoopContract contract);
LoopLayerDecision evaluate_scheduled_loop_layer(const scheduled_tasks::ScheduledTask& task,
                                                std::string_view trigger_kind);

// The eleven budget members of a source.
boost::json::value loop_budget_json(const LoopSource& source);
boost::json::value build_loop_layer_evidence(const LoopSource& source,
                                             const LoopLayerDecision& decision);
// One event on one lane; the messaging channels' runtime uses it for its own lanes.
boost::json::value build_loop_harness_heartbeat(std::string_view run_ref, std::string_view lane,
                                                std::string_view status, std::int64_t at_ms,
                                                const std::optional<std::string>& reason);

std::string_view normalize_loop_decision(std::string_view text);
std::string_view normalize_loop_status(std::string_view text);
std::string_view normalize_loop_trigger_kind(std::string_view text);
std::string_view normalize_loop_lane(std::string_view text);
std::optional<std::string> normalize_delivery_target(const std::optional<std::string>& text);
// The text itself when it is grammatical or a channel-session shape, else "redacted:invalid".
std::string sanitize_loop_reference(std::string_view text);
boost::json::value pin_loop_redaction_flags(boost::json::value value);

}  // namespace nuvra::domain::loop_contract
