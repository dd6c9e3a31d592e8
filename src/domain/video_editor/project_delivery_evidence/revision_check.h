// Final cuts must come from a sound timeline transaction: the director's initial assembly, or
// a regular transaction whose recorded patches lead exactly from the parent revision to the
// current one. Also the restricted JSON patch those transactions record.
#pragma once

#include <filesystem>
#include <string>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::string_view kDirectorInitPrefix = "video-director-init:";

// The whole transaction the production director writes when it assembles the document.
boost::json::value initial_assembly_transaction(const boost::json::value& document);

// The transaction's id, or "video_project_delivery_evidence_transaction_invalid".
Result<std::string> verify_delivery_transaction(const boost::json::value& document,
                                                const boost::json::value& transaction);

// The revision folder of the document's current revision, after the document has been checked
// against the stored one and its latest transaction.
Result<std::filesystem::path> resolve_delivery_revision_dir(const company::Project& project,
                                                            const boost::json::value& document);

// A patched copy: 1 to 4,096 "add", "remove" and "replace" operations; else
// "video_project_recompile_patch_invalid".
Result<boost::json::value> apply_recompile_patch(const boost::json::value& document,
                                                 const boost::json::value& patch);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
