/*
 * Extracts text from JSON message parts and finds the baseline frame a recheck refers to. The
 * guard settles what it can from the request alone, then passes the first issue id to the frame
 * lookup, which fetches the document through the injected reader and scans its issues. A document
 * that is not stored is an error, while a stored one without a usable match gives a default frame
 * with found false.
 */
#include "commands/shared_helpers/command_helpers.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace nuvra::commands::shared_helpers {

namespace bj = boost::json;

// The comparison is case-sensitive, so a type of "Text" yields nothing. The text is copied out, so
// the result does not depend on the lifetime of the part.
std::optional<std::string> content_part_text(const bj::value& part) {
  const bj::object* object = part.if_object();
  if (object == nullptr) return std::nullopt;
  const bj::value* type = object->if_contains("type");
  const bj::value* text = object->if_contains("text");
  if (type == nullptr || !type->is_string() || type->as_string() != "text") return std::nullopt;
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return std::string(text->as_string());
}

std::vector<std::string> content_texts(const bj::value& content) {
  std::vector<std::string> out;
  // Content that is not an array, a plain string included, gives an empty vector.
  if (const bj::array* parts = content.if_array()) {
    for (const bj::value& part : *parts) {
      if (auto text = content_part_text(part)) out.push_back(std::move(*text));
    }
  }
  return out;
}

Result<std::optional<bj::value>> read_visual_critic_document(std::string_view, std::string_view) {
  return std::optional<bj::value>();
}

Result<RecheckFrame> recheck_issue_baseline_frame(std::string_view baseline_revision_id,
                                                  std::string_view baseline_render_job_id,
                                                  std::string_view issue_id,
                                                  const VisualCriticDocumentReader& reader) {
  std::optional<bj::value> document;
  NUVRA_TRY_ASSIGN(document, reader(baseline_revision_id, baseline_render_job_id));
  if (!document) return fail("video_visual_critic_recheck_report_missing");
  const bj::object* object = document->if_object();
  const bj::value* issues = object ? object->if_contains("issues") : nullptr;
  // An unexpected document shape counts as not found, not as a failure.
  if (issues == nullptr || !issues->is_array()) return RecheckFrame{};
  for (const bj::value& issue : issues->as_array()) {
    const bj::object* entry = issue.if_object();
    const bj::value* id = entry ? entry->if_contains("id") : nullptr;
    if (id == nullptr || !id->is_string() || id->as_string() != issue_id) continue;
    const bj::value* frame = entry->if_contains("frame");
    // Boost.JSON parses an integer that fits a signed 64-bit value as int64 and uses uint64 only
    // above that, so both kinds are tested: a parsed 42 takes the second branch.
    if (frame != nullptr && frame->is_uint64()) return RecheckFrame{true, frame->as_uint64()};
    if (frame != nullptr && frame->is_int64() && frame->as_int64() >= 0) {
      return RecheckFrame{true, static_cast<std::uint64_t>(frame->as_int64())};
    }
    // The first matching id ends the search even when its frame is unusable; a later duplicate is
    // not tried.
    return RecheckFrame{};
  }
  return RecheckFrame{};
}

Result<std::optional<RecheckFrame>> visual_critic_recheck_guard(
    const VisualCriticRecheckRequest& request, const VisualCriticDocumentReader& reader) {
  // Checked before the baselines, so a request with nothing to recheck needs no identifiers.
  if (request.recheck_issue_ids.empty()) return std::optional<RecheckFrame>();
  if (!request.baseline_revision_id || !request.baseline_render_job_id) {
    return fail("video_visual_critic_recheck_baseline_required");
  }
  RecheckFrame frame;
  NUVRA_TRY_ASSIGN(frame, recheck_issue_baseline_frame(*request.baseline_revision_id,
                                                       *request.baseline_render_job_id,
                                                       request.recheck_issue_ids.front(), reader));
  return std::optional<RecheckFrame>(frame);
}

}  // namespace nuvra::commands::shared_helpers
