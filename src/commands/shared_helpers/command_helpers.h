// Small pieces several command modules rely on: the text of a message's content part and the
// recheck guard of the visual critic review (with the baseline frame lookup it asks of the
// video editor's documents).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::shared_helpers {

// The "text" of a {"type":"text","text":...} element; nothing for anything else.
std::optional<std::string> content_part_text(const boost::json::value& part);
// The texts of a content array's parts, in order, skipping the parts that yield none.
std::vector<std::string> content_texts(const boost::json::value& content);

// What the recheck guard reads of a visual critic review request.
struct VisualCriticRecheckRequest {
  std::vector<std::string> recheck_issue_ids;
  std::optional<std::string> baseline_revision_id;
  std::optional<std::string> baseline_render_job_id;
};

struct RecheckFrame {
  bool found = false;
  std::uint64_t frame = 0;
  friend bool operator==(const RecheckFrame&, const RecheckFrame&) = default;
};

// The stored visual critic document of a baseline (nothing when none is stored).
using VisualCriticDocumentReader = std::function<Result<std::optional<boost::json::value>>(
    std::string_view baseline_revision_id, std::string_view baseline_render_job_id)>;

// The video editor's documents are not part of this build: no baseline critique is ever
// stored, so every recheck lookup reports the report missing.
Result<std::optional<boost::json::value>> read_visual_critic_document(
    std::string_view baseline_revision_id, std::string_view baseline_render_job_id);

// Found with its frame when the document's "issues" hold an object with that "id" and a
// non-negative integer "frame" (the first such object counts);
// "video_visual_critic_recheck_report_missing" when no document is stored.
Result<RecheckFrame> recheck_issue_baseline_frame(
    std::string_view baseline_revision_id, std::string_view baseline_render_job_id,
    std::string_view issue_id,
    const VisualCriticDocumentReader& reader = read_visual_critic_document);

// Nothing to recheck for an empty list; otherwise the first issue's baseline frame, or
// "video_visual_critic_recheck_baseline_required" without both baseline identifiers.
Result<std::optional<RecheckFrame>> visual_critic_recheck_guard(
    const VisualCriticRecheckRequest& request,
    const VisualCriticDocumentReader& reader = read_visual_critic_document);

}  // namespace nuvra::commands::shared_helpers
