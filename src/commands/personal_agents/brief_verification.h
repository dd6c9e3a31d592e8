// Checking one item of a personal brief again: the item's Gmail threads read anew through the
// mail connection the brief's run was pinned to, the pinned model asked to compare the item with
// that mail, and its fresh analysis answered. Nothing is stored; every refusal is one code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/service/private_brief_context.h"
#include "domain/workflow/run_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::personal_agents {

inline constexpr std::string_view kBriefVerificationUnavailable =
    "personal_agent_brief_verification_unavailable";

struct PersonalAgentVerifyBriefItemInput {
  std::string project_id;
  std::string role_id;
  std::string artifact_id;
  std::uint32_t item_index = 0;
};
NUVRA_RECORD(PersonalAgentVerifyBriefItemInput, "PersonalAgentVerifyBriefItemInput",
             field("projectId", &T::project_id), field("roleId", &T::role_id),
             field("artifactId", &T::artifact_id), field("itemIndex", &T::item_index))

// The thread id a Gmail web link names: https, the Gmail host, the path "/mail/", and after the
// fragment's last "/" 1 to 128 hexadecimal digits (trimmed).
std::optional<std::string> gmail_thread_id_of_link(std::string_view url);

// The items of a brief's "data.json": at most 8 valid items, each reduced to kind, text,
// reason, next step and sources; none for a missing, unparsable or invalid file.
std::optional<boost::json::array> read_brief_data_items(const std::filesystem::path& data_json);

// Whether a workflow run is the personal mail follow-up of this project and role: its input
// carries the work pack snapshot of that scenario, its context the execution scope of the
// project and role, and the run itself that project.
bool is_personal_brief_run_of(const domain::workflow::WorkflowRun& run, std::string_view project_id,
                              std::string_view role_id);

// One pinned brief action ("message.read" or "chat.generate") for the project and role.
using PinnedBriefAction = std::function<Result<boost::json::value>(
    const domain::connectors::service::PrivateBriefConnectionPin& pin, std::string_view project_id,
    std::string_view role_id, std::string_view capability_id, const boost::json::value& input)>;

// The program's runner: the private brief's own pinned action path.
PinnedBriefAction program_pinned_brief_action();

Result<boost::json::value> verify_personal_brief_item(const PersonalAgentVerifyBriefItemInput& input,
                                                      const PinnedBriefAction& run_action);

// `personal_agent_verify_brief_item`.
Status register_brief_verification_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::personal_agents
