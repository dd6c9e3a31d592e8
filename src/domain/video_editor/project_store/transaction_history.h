// The edit history of a video project: the chain of timeline transactions from the current
// revision back, rebuilt from the transaction files on every request and refused when the
// files do not prove an unbroken, unambiguous chain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_store {

// The walk gives up after this many steps back.
inline constexpr std::size_t kHistoryStepLimit = 256;

struct TransactionHistory {
  std::string product_project_id;
  std::string video_project_id;
  std::optional<std::string> current_revision_id;
  std::optional<std::string> current_content_hash;
  // Newest first: the transaction that committed the current revision leads.
  std::vector<boost::json::value> transactions;
};

// Every "*.json" of the project's "transactions" folder, parsed, in listing order.
Result<std::vector<boost::json::value>> read_timeline_transactions(
    const std::filesystem::path& project_directory);

// Whether `transaction` committed the revision `cursor` ({"revisionId", "contentHash",
// "sequence"}) of the video project.
bool is_committed_timeline_transaction(const boost::json::value& transaction,
                                       std::string_view video_project_id,
                                       const boost::json::value& cursor);

bool script_matches_revision(const std::optional<boost::json::value>& script,
                             const boost::json::value& revision);

Result<bool> history_base_is_consistent(const ProjectWorkspace& workspace,
                                        std::string_view video_project_id,
                                        const boost::json::value& cursor,
                                        const std::vector<boost::json::value>& transactions);

Result<TransactionHistory> read_timeline_history(const ProjectWorkspace& workspace,
                                                 std::string_view video_project_id);

// The one transaction that committed the current revision; none without a document, a
// revision or a match. "video_timeline_current_transaction_ambiguous" for two or more.
Result<std::optional<boost::json::value>> find_current_timeline_transaction(
    const ProjectWorkspace& workspace, std::string_view video_project_id);

// {"projectId", "videoProjectId", "currentRevisionId", "currentContentHash", "transactions"}.
boost::json::value to_json_value(const TransactionHistory& history);

}  // namespace nuvra::domain::video_editor::project_store
