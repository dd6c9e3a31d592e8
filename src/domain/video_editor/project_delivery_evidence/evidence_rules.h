// The vocabulary every delivery-evidence operation shares: labelled codes, identifier and
// token checks, safe evidence text, prefixed references, the three-member revision reference
// and the four measurement evidence kinds. Pure functions; nothing here touches files.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::string_view kRenderJobRefPrefix = "video-render-job:";
inline constexpr std::string_view kArtifactRefPrefix = "nuvra-artifact://";
inline constexpr std::string_view kDeliverableRefPrefix = "opc-deliverable:";
inline constexpr std::string_view kTransactionRefPrefix = "video-transaction:";

inline constexpr std::string_view kRevisionInvalid =
    "video_project_delivery_evidence_revision_invalid";
inline constexpr std::string_view kContentHashInvalid =
    "video_project_delivery_evidence_content_hash_invalid";

// "video_project_delivery_evidence_<label>_invalid", the label kept exactly as given.
std::string labelled_evidence_code(std::string_view label);

// 1 to 240 bytes, an ASCII letter or digit first, then letters, digits, "-", ".", ":", "_".
bool is_delivery_identifier(std::string_view value);
// Nothing for a delivery identifier, else the labelled code.
std::optional<std::string> delivery_evidence_error_code(std::string_view value,
                                                        std::string_view label);
// The same as a Status, for NUVRA_TRY chains.
Status check_delivery_identifier(std::string_view value, std::string_view label);

// The ASR producer's element steps; each fails with "video_project_asr_producer_invalid"
// whatever the reason.
// A {status, scriptMatchRate, verificationMode, id} object; gives the beat id after
// "postflight-asr:".
Result<std::string> check_asr_beat_evidence(const boost::json::value& item);
// A delivery identifier among the known narration beats.
Result<std::string> check_narration_beat_ids(const boost::json::value& item,
                                             const std::set<std::string, std::less<>>& known);
// A delivery identifier beginning with "audio-synthesis:" or "audio-transcription:".
Result<std::string> check_alignment_refs(const boost::json::value& item);

// 1 to 160 bytes of letters, digits, "-", ".", ":", "_" (any of them first).
bool is_evidence_token(std::string_view text);

// At most `maximum` bytes, not blank, no link or inline-data scheme (case-sensitive), and no
// credential word in its lower-cased form.
bool is_safe_evidence_text(std::string_view text, std::size_t maximum);

// The identifier behind `prefix`. Errors: "video_project_baseline_registration_ref_invalid"
// when the prefix is not there, the "registration ref" code when the rest is no identifier.
Result<std::string> parse_prefixed_ref(std::string_view value, std::string_view prefix);

// The whole "nuvra-artifact://..." text; "video_project_delivery_artifact_ref_invalid" for a
// value that is not a text.
Result<std::string> parse_artifact_ref(const boost::json::value& value);

std::string render_job_ref(std::string_view render_job_id);

// "sha256:" in front of a stored bare digest; absent stays absent.
std::optional<std::string> sha256_digest_text(const std::optional<std::string>& bare_digest);

// A project revision as delivery evidence names it; two are the same when all three match.
struct VideoRevisionReference {
  std::string revision_id;
  std::uint64_t sequence = 0;
  std::string content_hash;
};
NUVRA_RECORD(VideoRevisionReference, "VideoRevisionReference",
             field("revisionId", &T::revision_id), field("sequence", &T::sequence),
             field("contentHash", &T::content_hash))

// {"revisionId", "sequence", "contentHash"} and nothing else.
Result<boost::json::value> parse_revision_ref(const boost::json::value& value);

// 64 hexadecimal digits of either case.
Status check_content_hash(std::string_view text);

// The four measurement evidence kinds: folder name and schema identifier.
struct EvidenceKind {
  std::string_view folder;
  std::string_view schema;
  std::array<std::string_view, 10> members;  // the kind's own members; blank entries unused
};
inline constexpr EvidenceKind kRenderEvidence{
    "render", "nuvra.video.project_render_evidence.v1",
    {"ref", "status", "validationStatus", "summaryCode", "outputDigest"}};
inline constexpr EvidenceKind kRuntimeReadinessEvidence{
    "runtime-readiness", "nuvra.video.project_runtime_readiness_evidence.v1",
    {"refs", "status", "summaryCode"}};
inline constexpr EvidenceKind kAsrEvidence{
    "asr", "nuvra.video.project_asr_evidence.v1", {"ref", "status", "summaryCode", "report"}};
inline constexpr EvidenceKind kVisualDifferenceEvidence{
    "visual-difference",
    "nuvra.video.project_visual_difference_evidence.v1",
    {"ref", "status", "summaryCode", "baseRevision", "baseRenderRef", "baseOutputDigest",
     "candidateRenderRef", "candidateOutputDigest", "evidenceRefs", "report"}};

// Whether the object has exactly these members (blank names ignored).
bool has_exactly_members(const boost::json::value& value,
                         std::initializer_list<std::string_view> names);

// How numbers compare in same_json: by value (1 equals 1.0), or within one kind only, where an
// integer never equals a floating-point number.
enum class NumberMatch { kByValue, kSameKind };

// JSON equality with objects in any key order; integers compare by value whether signed or
// unsigned.
bool same_json(const boost::json::value& a, const boost::json::value& b,
               NumberMatch numbers = NumberMatch::kByValue);

// A JSON number as a double (integers included); nothing for any other value.
std::optional<double> number_value(const boost::json::value* value);

// The value at a path of object members; a missing step reads as null.
const boost::json::value& json_path(const boost::json::value& value,
                                    std::initializer_list<std::string_view> keys);
bool is_text_value(const boost::json::value& value, std::string_view expected);
// A text value; any other value counts as absent.
std::optional<std::string> optional_text(const boost::json::value& value);

// A frame comparison that counts as a visible change: an object whose meanAbsoluteDifference is
// a number of at least 0.08 and whose changedPixelRatio is a number of at least 0.16.
bool is_visible_frame_change(const boost::json::value& comparison);

// An observation made of the committed revision: its "/committedRevision/revisionId" and
// "/committedRevision/contentHash" are texts equal to the two given.
bool observation_matches_revision(std::string_view revision_id, std::string_view content_hash,
                                  const boost::json::value& observation);

// A frame sample's (frame, timeMs): an object whose two members are non-negative integers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> frame_sample_of(
    const boost::json::value& sample);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
