// Media job curation and character review.
#include "commands/capability_runtime/media_job_curation.h"

#include <algorithm>
#include <optional>

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace wc = domain::workflow_capabilities;
using config::CharacterUsageEvidence;
using config::CharacterUsageSelection;

// Absent and blank count alike, so sending a blank text never erases a stored value.
bool non_blank(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// Exact and case-sensitive, so "Final" is not "final"; a caller that tolerates padding has to trim
// first.
bool one_of(std::string_view value, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Schema 1, a pinned revision, a set, the subject usage and 1 to 12 well-formed references.
bool usable_selection(const CharacterUsageSelection& s) {
  if (s.schema_version != 1 || s.revision == 0 || is_blank(s.set_id) ||
      s.usage != "character_subject" || s.evidence.empty() || s.evidence.size() > 12) {
    return false;
  }
  return std::all_of(s.evidence.begin(), s.evidence.end(), [](const CharacterUsageEvidence& e) {
    return !is_blank(e.reference_id) && one_of(e.purpose, {"style", "composition", "subject"}) &&
           one_of(e.input_role, {"last_frame", "first_frame", "reference_image"});
  });
}

// Walks from the metadata through "mediaRequest" to "characterUsage". A missing step, a step that
// is not an object and a record that does not parse all end in nullopt, so the caller has one
// refusal for them.
std::optional<CharacterUsageSelection> stored_character_usage(const wc::MediaJobRecord& job) {
  const bj::object* m = job.metadata.if_object();
  const bj::value* request = m ? m->if_contains("mediaRequest") : nullptr;
  const bj::value* usage =
      request && request->is_object() ? request->as_object().if_contains("characterUsage") : nullptr;
  if (!usage) return std::nullopt;
  auto parsed = wc::stored_metadata_record<CharacterUsageSelection>(job, *usage, "mediaRequest",
                                                                    {"characterUsage"});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Returns the record to store or the first refusal, and writes nothing itself. The checks run from
// the job's state through its identity, version and characters to the note, so the project lookup
// for a derivative comes only after the plain comparisons.
Result<bj::object> character_review(const wc::MediaJobRecord& job,
                                     const CharacterReviewInput& review,
                                     std::string_view written_at) {
  if (job.status != "ready" || (job.kind != "image" && job.kind != "video")) {
    return fail("仅可审阅已完成的图片或视频候选");
  }
  // The ids are compared untrimmed. The short-circuit also guards the optionals: project_id and
  // artifact_id are known to be set from here on, and the code below dereferences them without
  // asking again.
  if (is_blank(review.project_id) || is_blank(review.artifact_id) || !job.project_id ||
      !job.artifact_id || review.project_id != *job.project_id ||
      review.artifact_id != *job.artifact_id) {
    return fail("审片候选与项目或作品不匹配");
  }
  // The review must name the row version it was made against, so a verdict on an older state is
  // refused. This compares text, so the same instant written differently does not match.
  if (review.expected_updated_at != job.updated_at) return fail("候选已更新，请重新加载后审片");
  std::optional<CharacterUsageSelection> stored = stored_character_usage(job);
  if (!stored) return fail("候选没有有效的生成时角色引用");
  // Equality alone is not enough: a review that faithfully repeats an unusable stored selection,
  // say one with 13 references, must fail as well.
  if (!usable_selection(*stored) || review.character_usage != *stored) {
    return fail("审片角色版本或参考与生成时不一致");
  }
  // Trimmed before counting, and counted in characters and not bytes, so 2000 Chinese characters
  // pass although they take 6000 bytes in UTF-8.
  const std::string note(trim(review.note.value_or("")));
  if (char_count(note) > kMaxReviewNoteChars) return fail("审片备注最多 2000 字");
  bj::object out{{"schemaVersion", 1},
                 {"jobId", job.id},
                 {"projectId", *job.project_id},
                 {"artifactId", *job.artifact_id},
                 {"characterUsage", to_json_value(*stored)},
                 {"decision", to_json_value(review.decision)},
                 {"note", note},
                 {"reviewedAt", written_at}};
  if (review.accepted_derivative) {
    if (job.kind != "video" || review.decision != CharacterReviewDecision::kConsistent) {
      return fail("仅一致的视频审片可接受衍生文件");
    }
    // The derivative is resolved against the project, so a failed lookup refuses the whole review.
    NUVRA_TRY_LET(domain::company::Project project,
                  domain::company::get_active_project(review.project_id));
    // The same check the delivery evidence applies when it uses the derivative: a review must
    // not accept what the evidence would then refuse.
    NUVRA_TRY(domain::video_editor::project_delivery_evidence::resolve_accepted_video_derivative(
        project, *review.accepted_derivative));
    out["acceptedDerivative"] = to_json_value(*review.accepted_derivative);
  }
  return out;
}

}  // namespace

Result<bj::object> apply_media_asset_curation(const bj::value& metadata,
                                              const MediaJobCurationInput& input,
                                              std::string_view written_at,
                                              const std::optional<bj::object>& review) {
  // Works on a copy, which carries over members this function does not know. Metadata that is not
  // an object, or a stored curation that is not one, gives way to an empty object.
  bj::object out = metadata.is_object() ? metadata.as_object() : bj::object();
  bj::object curation;
  if (const bj::value* stored = out.if_contains("assetCuration"); stored && stored->is_object()) {
    curation = stored->as_object();
  }
  // The clearing words are accepted but leave the stored state as it is; a word on neither list is
  // refused.
  if (non_blank(input.asset_state)) {
    const std::string state(trim(*input.asset_state));
    if (one_of(state, {"asset", "final", "material", "rejected", "archived", "candidate"})) {
      curation["assetState"] = state;
    } else if (!one_of(state, {"none", "unset", "clear"})) {
      return fail("不支持的媒体资产状态: {}", state);
    }
  }
  const std::pair<const char*, const std::optional<std::string>*> labels[] = {
      {"collection", &input.collection}, {"episode", &input.episode}, {"scene", &input.scene},
      {"segment", &input.segment},       {"note", &input.note}};
  for (const auto& [key, value] : labels) {
    if (non_blank(*value)) curation[key] = std::string(trim(**value));
  }
  // The list is replaced as a whole, so an empty one does empty the stored tags. Blank tags are
  // dropped, while order and duplicates stay: "a", " ", " b ", "a" becomes a, b, a.
  if (input.tags) {
    bj::array tags;
    for (const std::string& tag : *input.tags) {
      if (!is_blank(tag)) tags.emplace_back(std::string(trim(tag)));
    }
    curation["tags"] = std::move(tags);
  }
  // Without a new review an earlier one stays in place, even when the state or labels change.
  if (review) curation["characterReview"] = *review;
  curation["schemaVersion"] = 1;
  curation["updatedAt"] = written_at;
  out["assetCuration"] = std::move(curation);
  return out;
}

Result<wc::MediaJobRecord> update_media_job_curation(
    const std::optional<wc::MediaJobRecoveryLease>& lease, const MediaJobCurationInput& input) {
  // Not held back by read-only mode: only the job's own notes on its outputs change.
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(std::string job_id, wc::normalize_media_job_id(input.job_id));
  // Called twice: before the transaction for its own missing-job text, and inside it so that the
  // new metadata builds on the row as it stands then and not on the earlier read.
  auto stored = [&]() -> Result<wc::MediaJobRecord> {
    NUVRA_TRY_LET(std::optional<wc::MediaJobRecord> job, wc::get_media_job(db, job_id));
    if (!job) return fail("媒体任务不存在: {}", job_id);
    return std::move(*job);
  };
  // The guard reads the row too, but would tell a missing job as a failed read.
  NUVRA_TRY(stored());
  NUVRA_TRY_LET(storage::Transaction tx, wc::begin_media_job_guarded_transaction(db, lease, job_id));
  // One timestamp serves the curation, the review and the row's updated_at, so the three always
  // agree.
  const std::string written_at = wc::media_job_time_text(nuvra::now());
  NUVRA_TRY_LET(wc::MediaJobRecord current, stored());
  std::optional<bj::object> review;
  if (input.character_review) {
    NUVRA_TRY_ASSIGN(review, character_review(current, *input.character_review, written_at));
  }
  NUVRA_TRY_LET(bj::object metadata,
                apply_media_asset_curation(current.metadata, input, written_at, review));
  const std::string text = wc::media_job_json_text(metadata);
  auto update = db.prepare("UPDATE media_jobs SET metadata_json = ?2, updated_at = ?3 WHERE id = ?1");
  // The status carries the first failure along: later steps are skipped once one has failed, and
  // update is dereferenced only when the statement was prepared.
  Status written = update ? Status() : Status(fail(update.error()));
  if (written) written = update->bind_text(1, job_id);
  if (written) written = update->bind_text(2, text);
  if (written) written = update->bind_text(3, written_at);
  if (written) written = update->run();
  if (!written) return fail("更新媒体资产归集失败: {}", written.error().text());
  // Read back before the commit, so a row that cannot be read refuses the change instead of
  // leaving it committed.
  Result<wc::MediaJobRecord> back = wc::reread_media_job(db, job_id);
  if (!back) return fail("读取媒体任务失败: {}", back.error().text());
  if (Status committed = tx.commit(); !committed) {
    return fail("保存媒体审片失败: {}", committed.error().text());
  }
  return back;
}

}  // namespace nuvra::commands::capability_runtime
