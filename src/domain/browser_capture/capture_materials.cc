/*
 * Adds one captured picture to one of a project's material sets and answers a repeat of the same
 * operation id from the stored receipt. The request is trimmed, given its defaults and hashed; the
 * digest then tells a repeat from a different request under the same id. Under a process-wide lock
 * the code looks for a receipt, picks a target set, builds a draft of the whole set plus the new
 * picture, and saves it as a revision. A row in browser_capture_images follows the save, and later
 * captures read those rows to find the set used last.
 */
#include "domain/browser_capture/capture_materials.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "domain/company/project_workspace.h"
#include "domain/image_materials/material_set_store.h"
#include "storage/sqlite.h"
#include "storage/sqlite/nuvra_note_capture/capture_address.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::browser_capture {
namespace {

namespace fs = std::filesystem;
namespace im = image_materials;
namespace nc = storage::nuvra_note_capture;
using Kind = ImageCaptureError::Kind;

// Names the new picture in the draft, in the operation's key list, in the capture source map and
// in the receipt lookup. The four must agree, or the reference id of the saved picture cannot be
// found.
constexpr std::string_view kClientKey = "browser-capture";
constexpr std::string_view kDefaultSetTitle = "网页收集";
// A set with 19 pictures still takes one more; at 20 it is full and a new set is started.
constexpr std::size_t kSetPictureLimit = 20;
// Counts the first try too, so a conflicting save is repeated at most twice.
constexpr int kSaveAttempts = 3;

std::unexpected<ImageCaptureError> fail(Kind kind, std::string message = {}) {
  return std::unexpected(ImageCaptureError{kind, std::move(message)});
}
std::unexpected<ImageCaptureError> storage_fail(const Error& e) {
  return fail(Kind::kStorage, e.text());
}

// The JSON whose digest identifies a material set capture.
struct CaptureContract {
  // Part of the hashed text: changing it gives a new digest for an unchanged request, so repeats
  // of operations already stored would be answered as conflicts.
  std::string contract = "nuvra.browser_capture_image.v1";
  std::string project_id;
  std::string upload_id;
  std::optional<std::string> set_id;
  std::string purpose;
  std::string default_set_title;
  ImageMaterialCaptureSource source;
};
// The key names are hashed along with the values, so renaming one has the same effect as changing
// the contract string. The picture's path and bytes are not among the fields; the upload id stands
// for them.
NUVRA_RECORD(CaptureContract, "CaptureContract", field("contract", &T::contract),
             field("projectId", &T::project_id), field("uploadId", &T::upload_id),
             field("setId", &T::set_id), field("purpose", &T::purpose),
             field("defaultSetTitle", &T::default_set_title), field("source", &T::source));

// All material set captures of the process, one at a time.
std::mutex g_capture_mutex;

// A failed step and an empty result both give nullopt, so use this where a missing text is no
// reason to fail.
std::optional<std::string> first_text(storage::Statement& s) {
  auto step = s.step();
  if (!step || *step != storage::StepResult::kRow) return std::nullopt;
  return s.column_text(0);
}

// The set that last took a capture and still has room.
Result<std::optional<std::string>> recent_capture_set(storage::Connection& db,
                                                      std::string_view project_id) {
  // The join yields a row per capture, hence the grouping by set and MAX(created_at) to rank sets
  // by their newest capture, with the set id breaking ties. A set that never took a capture has no
  // joined row and is not chosen, however much room it has.
  NUVRA_TRY_LET(
      auto s,
      db.prepare("SELECT s.set_id FROM image_material_set_summaries s JOIN image_material_sets m "
                 "ON m.id=s.set_id JOIN browser_capture_images c ON c.owner_id=s.set_id AND "
                 "c.owner_kind='image_material' WHERE s.project_id=?1 AND m.archived_at IS NULL "
                 "AND s.image_count<?2 GROUP BY s.set_id ORDER BY MAX(c.created_at) DESC, "
                 "s.set_id LIMIT 1"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(s.bind_int64(2, static_cast<std::int64_t>(kSetPictureLimit)));
  NUVRA_TRY_LET(auto step, s.step());
  // No matching set is a normal answer, an empty optional, and makes the caller start a new set.
  if (step == storage::StepResult::kDone) return std::optional<std::string>{};
  return std::optional<std::string>(s.column_text(0));
}

// True for a set without pictures as well.
bool all_available(const im::ImageMaterialSet& set) {
  return std::ranges::all_of(set.images, [](const auto& image) { return image.available; });
}

// Retrying hangs on the wording of the error text. If the set writer phrases one of these messages
// differently, that conflict ends the capture at once instead of leading to another attempt.
bool is_retried(std::string_view message) {
  return message.find("revision conflict") != std::string_view::npos ||
         message.find("being written") != std::string_view::npos ||
         message.find("directory already exists") != std::string_view::npos;
}

// The set's pictures kept as they are, with the captured one appended.
im::MaterialSetDraft draft_with_capture(const std::optional<im::ImageMaterialSet>& target,
                                        const std::string& title, const fs::path& picture,
                                        const std::string& purpose) {
  im::MaterialSetDraft draft;
  draft.title = title;
  draft.kind = "custom";
  if (target) {
    draft.id = target->id;
    // Ties the draft to the revision it was built from. After a "revision conflict" the next
    // attempt loads the set again and builds a fresh draft, so pictures added meanwhile are kept.
    draft.expected_revision = target->revision;
    draft.kind = im::kind_text(target->kind);
    draft.description = target->description;
    draft.brand_kit = im::brand_kit_json(target->brand_kit);
    draft.profile = im::material_profile_json(target->profile);
    draft.cover_reference_id = target->cover_reference_id;
    // The draft lists the full contents of the set, not a change to it, so the present pictures
    // are repeated here. Their existing ids mark them as known, and they carry no client key,
    // which leaves that key to the new picture.
    for (const auto& image : target->images) {
      im::MaterialImageDraft kept;
      kept.path = image.path;
      kept.purpose = image.purpose;
      kept.role = image.role;
      kept.source_artifact_id = image.source_artifact_id;
      kept.source_job_id = image.source_job_id;
      kept.existing_reference_id = image.id;
      draft.images.push_back(std::move(kept));
    }
    // A cover that names no picture of the set cannot be carried over.
    if (draft.cover_reference_id && std::ranges::none_of(target->images, [&](const auto& image) {
          return image.id == *draft.cover_reference_id;
        })) {
      draft.cover_reference_id.reset();
    }
  }
  im::MaterialImageDraft added;
  added.client_key = std::string(kClientKey);
  added.path = picture.string();
  added.purpose = purpose;
  draft.images.push_back(std::move(added));
  return draft;
}

}  // namespace

ImageCaptureResult<std::string> choose_capture_set_title(storage::Connection& db,
                                                         std::string_view project_id,
                                                         std::string_view wanted) {
  std::string_view base = wanted;
  // Looks at the last space, so "A 2 3" loses just the 3. A title without a space, such as "42",
  // or whose last space is its first character, stays whole.
  if (const auto space = wanted.rfind(' '); space != std::string_view::npos && space > 0) {
    std::string_view tail = wanted.substr(space + 1);
    // from_chars accepts no plus sign, so one is dropped first: "Moodboard +7" is read as 7.
    if (tail.starts_with('+')) tail.remove_prefix(1);
    std::uint32_t number = 0;
    const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), number);
    // The tail must be digits to its end and fit 32 bits. "x2" and "-2" do not parse as unsigned,
    // "2x" stops early and 4294967296 overflows; such titles keep their tail.
    if (!tail.empty() && ec == std::errc() && end == tail.data() + tail.size()) {
      base = wanted.substr(0, space);
    }
  }
  const std::string head(truncate_chars(base, 150));
  // Titles are read once into memory, so trying numbers below needs no further queries. Archived
  // sets do not block a title.
  std::set<std::string> used;
  {
    auto s = db.prepare(
        "SELECT s.title FROM image_material_set_summaries s JOIN image_material_sets m ON "
        "m.id=s.set_id WHERE s.project_id=?1 AND m.archived_at IS NULL");
    if (!s) return storage_fail(s.error());
    if (auto b = s->bind_text(1, project_id); !b) return storage_fail(b.error());
    while (true) {
      auto step = s->step();
      if (!step) return storage_fail(step.error());
      if (*step == storage::StepResult::kDone) break;
      used.insert(s->column_text(0));
    }
  }
  if (!used.contains(head)) return head;
  // Takes the lowest free number, filling gaps: with "Moodboard" and "Moodboard 3" in use the
  // answer is "Moodboard 2". The set of used titles is finite, so the loop ends.
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = head + " " + std::to_string(n);
    if (!used.contains(candidate)) return candidate;
  }
}

ImageCaptureResult<MaterialCaptureResult> capture_image_into_material_set(
    storage::Connection& db, std::string_view project_id, const fs::path& project_dir,
    const ImageCaptureRequest& request) {
  const std::string operation_id(trim(request.operation_id));
  if (!nc::is_capture_operation_id(operation_id)) {
    return fail(Kind::kInvalid, "operationId is invalid");
  }
  std::optional<std::string> set_id;
  // A blank set id counts as none given, and leads to the automatic choice of a set.
  if (request.set_id && !is_blank(*request.set_id)) set_id = std::string(trim(*request.set_id));
  std::string purpose(trim(request.purpose));
  if (char_count(purpose) > 2000) return fail(Kind::kInvalid, "purpose is too long");
  // Defaults are filled in before hashing, so an empty purpose and an explicit "Visual reference"
  // are the same request.
  if (purpose.empty()) purpose = "Visual reference";
  std::string default_title(trim(request.default_set_title));
  default_title = default_title.empty() ? std::string(kDefaultSetTitle)
                                        : std::string(truncate_chars(default_title, 150));
  auto source = normalize_capture_source(request.source);
  if (!source) return std::unexpected(source.error());
  const CaptureContract contract{.project_id = std::string(project_id),
                                 .upload_id = request.upload_id,
                                 .set_id = set_id,
                                 .purpose = purpose,
                                 .default_set_title = default_title,
                                 .source = *source};
  const std::string digest = sha256_hex_of_bytes(to_json_text(contract));

  // Held from the receipt lookup through the index insert. Without it two captures with the same
  // id could both find no receipt, or two new sets could pick the same title. It covers this
  // process; conflicts with other writers are left to the retry loop.
  std::lock_guard lock(g_capture_mutex);
  {
    // Comes before the project and picture checks, so a repeat is answered even when the upload's
    // file is gone or the project is no longer active.
    auto s = db.prepare(
        "SELECT request_sha256,receipt_json FROM image_material_candidate_acceptances WHERE "
        "project_id=?1 AND operation_id=?2");
    if (!s) return storage_fail(s.error());
    if (auto b = s->bind_text(1, project_id); !b) return storage_fail(b.error());
    if (auto b = s->bind_text(2, operation_id); !b) return storage_fail(b.error());
    auto step = s->step();
    if (!step) return storage_fail(step.error());
    if (*step == storage::StepResult::kRow) {
      if (s->column_text(0) != digest) return fail(Kind::kOperationConflict);
      auto receipt = from_json_text<im::AcceptImageMaterialCandidateReceipt>(s->column_text(1));
      if (!receipt) return storage_fail(receipt.error());
      // The title is read afresh, so a repeat reports the set's present title rather than the one
      // it had at capture time.
      auto title = db.prepare("SELECT title FROM image_material_set_summaries WHERE set_id=?1");
      if (!title) return storage_fail(title.error());
      if (auto b = title->bind_text(1, receipt->set_id); !b) return storage_fail(b.error());
      auto key = receipt->client_key_mapping.find(std::string(kClientKey));
      return MaterialCaptureResult{
          operation_id, receipt->set_id, first_text(*title).value_or(""),
          key == receipt->client_key_mapping.end() ? std::string() : key->second, true};
    }
  }
  {
    auto live = company::is_project_active(db, project_id);
    if (!live) return storage_fail(live.error());
    if (!*live) return fail(Kind::kProjectInvalid);
  }
  auto picture = load_capture_picture(request.picture);
  if (!picture) return std::unexpected(picture.error());
  const std::string picture_sha = sha256_hex_of_bytes(picture->bytes);

  ImageCaptureError last{Kind::kStorage, {}};
  // The target and title are chosen anew in each attempt, since a conflict means that what was
  // read before may be out of date.
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    std::optional<im::ImageMaterialSet> target;
    if (set_id) {
      auto loaded = im::load_latest_image_material_revision(db, project_id, project_dir, *set_id);
      // A named set that cannot be loaded, or that has an unavailable picture, refuses the
      // capture; the caller asked for that set and gets no substitute.
      if (!loaded || !all_available(*loaded)) return fail(Kind::kMaterialSetInvalid);
      target = std::move(*loaded);
    } else {
      auto recent = recent_capture_set(db, project_id);
      if (!recent) return storage_fail(recent.error());
      if (*recent) {
        auto loaded =
            im::load_latest_image_material_revision(db, project_id, project_dir, **recent);
        // Unlike a named set, a recent one that fails to load or lacks a picture is quietly
        // skipped, and a new set is started.
        if (loaded && all_available(*loaded)) target = std::move(*loaded);
      }
    }
    std::string title;
    if (!target) {
      auto chosen = choose_capture_set_title(db, project_id, default_title);
      if (!chosen) return std::unexpected(chosen.error());
      title = std::move(*chosen);
    } else if (target->images.size() >= kSetPictureLimit) {
      auto chosen = choose_capture_set_title(db, project_id, target->title);
      if (!chosen) return std::unexpected(chosen.error());
      title = std::move(*chosen);
      // With no target the draft has no id or revision and creates a new set. The reset must
      // follow the title choice, which still reads the full set's title.
      target.reset();
    } else {
      title = target->title;
    }
    im::MaterialSetOperation operation;
    operation.operation_id = operation_id;
    operation.request_digest = digest;
    operation.client_keys = {std::string(kClientKey)};
    operation.capture_sources.emplace(std::string(kClientKey), *source);
    auto saved = im::save_image_material_revision(
        db, project_id, project_dir, draft_with_capture(target, title, request.picture, purpose),
        operation);
    if (!saved) {
      last = ImageCaptureError{Kind::kStorage, saved.error().text()};
      if (is_retried(last.message)) continue;
      return std::unexpected(last);
    }
    const auto key = saved->set.client_key_mapping.find(std::string(kClientKey));
    const std::string reference_id =
        key == saved->set.client_key_mapping.end() ? std::string() : key->second;
    std::optional<std::string> host;
    if (source->image_url) host = nc::capture_address_host(*source->image_url);
    // The page's host is used when the image address is absent or yields no host; with neither,
    // the column is null.
    if (!host && source->url) host = nc::capture_address_host(*source->url);
    auto index = db.prepare(
        "INSERT OR IGNORE INTO browser_capture_images (operation_id, project_id, owner_kind, "
        "owner_id, reference_id, image_sha256, source_host, created_at) VALUES (?1, ?2, "
        "'image_material', ?3, ?4, ?5, ?6, ?7)");
    if (!index) return storage_fail(index.error());
    // The lambda gives NUVRA_TRY a function returning Status to leave early from; the outer
    // function returns another error type.
    Status indexed = [&]() -> Status {
      NUVRA_TRY(index->bind_text(1, operation_id));
      NUVRA_TRY(index->bind_text(2, project_id));
      NUVRA_TRY(index->bind_text(3, saved->set.id));
      NUVRA_TRY(index->bind_text(4, reference_id));
      NUVRA_TRY(index->bind_text(5, picture_sha));
      NUVRA_TRY(host ? index->bind_text(6, *host) : index->bind_null(6));
      NUVRA_TRY(index->bind_text(7, now_rfc3339()));
      return index->run();
    }();
    if (!indexed) return storage_fail(indexed.error());
    return MaterialCaptureResult{operation_id, saved->set.id, saved->set.title, reference_id,
                                 false};
  }
  return std::unexpected(last);
}

}  // namespace nuvra::domain::browser_capture
