// The work pack builder's plan request: one plain request sent once to the configured text
// model, answered with the model's text and the route that answered.
#pragma once

#include <string>
#include <string_view>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::work_pack {

struct WorkPackPlanText {
  std::string text;
  std::string provider_id;
  std::string model;
};
NUVRA_RECORD(WorkPackPlanText, "WorkPackPlanText", field("text", &T::text),
             field("providerId", &T::provider_id), field("model", &T::model))

inline constexpr std::size_t kWorkPackPlanPromptMaxChars = 200'000;

// The trimmed prompt; "[work_pack_plan_prompt_missing] ..." or "[work_pack_plan_prompt_too_large]
// ...".
Result<std::string> validate_work_pack_plan_prompt(std::string_view prompt);
// "[work_pack_plan_model_not_configured] <error>" or "[work_pack_plan_model_failed] <error>".
std::string work_pack_plan_model_error(std::string_view error);

Status register_work_pack_plan_text_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::work_pack
