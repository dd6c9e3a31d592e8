// Timeline transactions: the record of one change to a video project's timeline, its file in
// the project's "transactions" folder, and the rules a document commit passes before anything
// is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_store {

inline constexpr std::string_view kTimelineTransactionSchema =
    "nuvra.video.timeline_transaction.v1";

// The input of a document commit.
struct VideoProjectDocumentCommitInput {
  std::string project_id;
  std::string video_project_id;
  boost::json::value project_json;
  std::optional<std::string> expected_revision_id;
  std::optional<std::string> expected_content_hash;
  std::optional<boost::json::value> transaction_json;
};

// The trimmed id: 1 to 200 ASCII letters, digits, "-", ".", ":" or "_"; else
// "video_timeline_transaction_id_invalid".
Result<std::string> validate_timeline_transaction_id(std::string_view id);

Result<std::filesystem::path> timeline_transaction_path(const std::filesystem::path& document_path,
                                                        const boost::json::value& transaction);
Status ensure_timeline_transaction_absent(const std::filesystem::path& document_path,
                                          const boost::json::value& transaction);
Status write_timeline_transaction(const std::filesystem::path& document_path,
                                  const boost::json::value& transaction);

bool is_supported_timeline_command(std::string_view type);

Status validate_timeline_transaction(const boost::json::value& transaction,
                                     std::string_view video_project_id,
                                     const CurrentVideoProject& current,
                                     const boost::json::value& committed_document);
Status authorize_timeline_initialization(const boost::json::value& transaction,
                                         const boost::json::value& command,
                                         const CurrentVideoProject& current);
Status check_revision_chain(const CurrentVideoProject& current,
                            const boost::json::value& committed_document);
Status check_commit_preconditions(const VideoProjectDocumentCommitInput& input,
                                  const CurrentVideoProject& current);
Status revalidate_committed_transaction(const CurrentVideoProject& current,
                                        const boost::json::value& committed_document,
                                        const boost::json::value& transaction);

// The document commit: validate, lock, load, preconditions, transaction file, script
// carry-over, then the document last; the lock is released whatever the outcome. Answers the
// project as committed. "video_project_project_mismatch" when the input's product project is
// not the workspace's.
Result<CurrentVideoProject> commit_video_project_document(
    const ProjectWorkspace& workspace, const VideoProjectDocumentCommitInput& input);

}  // namespace nuvra::domain::video_editor::project_store
