// The phone's companion screens over link v1: the summary (running work, deliverables,
// approvals, scheduled tasks and the personal agent), one brief of the personal agent, one
// deliverable with its preview. Each is built from its sources by a pure step the route
// bodies feed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/company/deliverables.h"
#include "domain/nuvra_link/link_files.h"
#include "domain/nuvra_link/link_state.h"
#include "domain/nuvra_link/phone_approvals.h"
#include "domain/scheduled_tasks/task_records.h"
#include "domain/workflow/company_execution_board.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_link {

// Text previews and brief files stay within this many bytes, image previews within the other.
inline constexpr std::uintmax_t kMobileTextPreviewLimit = 131072;
inline constexpr std::uintmax_t kMobileImagePreviewLimit = 1048576;

// {"status": "ready", ...} copied from a snapshot with a scope, {"status": "notConfigured"}
// without one.
boost::json::object summarize_personal_agent(const boost::json::value& snapshot);

// {"kind": "text" | "image", "content": ...} of a file of a known extension within its limit;
// none for anything else, a link, a folder or a file that cannot be read.
std::optional<boost::json::object> build_mobile_preview(const std::filesystem::path& path);

// What the summary is made of, read before it is put together.
struct CompanionSummarySources {
  domain::nuvra_link::DesktopIdentity identity;
  std::string desktop_clock;
  std::vector<domain::workflow::ExecutionBoardLane> board;
  std::vector<domain::company::Deliverable> deliverables;
  std::vector<domain::scheduled_tasks::ScheduledTask> scheduled_tasks;
  std::vector<domain::nuvra_link::MobileApprovalCard> approvals;
  boost::json::object personal_agent;
};
boost::json::object build_companion_summary(CompanionSummarySources sources);

// The brief of the snapshot with that artifact id and its preview file's text: 200, 404
// "notFound" / "previewUnavailable", or 500.
domain::nuvra_link::MobileLinkResponse companion_brief_answer(
    const Result<boost::json::value>& snapshot, std::string_view artifact_id);

// The deliverable the phone may see with that id and its preview: 200, 400 "invalidReference"
// for an id over 200 bytes, 404 "notFound".
domain::nuvra_link::MobileLinkResponse companion_deliverable_answer(
    const std::vector<domain::company::Deliverable>& deliverables, std::string_view id);

// The local tenant's live deliverables, newest change first.
Result<std::vector<domain::company::Deliverable>> load_companion_deliverables();

domain::nuvra_link::MobileLinkResponse handle_companion_summary(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);
domain::nuvra_link::MobileLinkResponse serve_companion_brief(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);
domain::nuvra_link::MobileLinkResponse handle_companion_deliverable(
    domain::nuvra_link::NuvraLinkState& state, std::string_view body);

}  // namespace nuvra::commands::nuvra_link
