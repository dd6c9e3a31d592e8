/*
 * Turns a generated picture, or one held in an earlier material revision, into part of a new
 * revision of a character material set, and returns the receipt. Both accepting functions check
 * the request, hash it, and look for a receipt under the same operation id before they verify
 * sources or write anything. The verified bytes then go to temporary files, a draft built on the
 * baseline names those files by path, and saving the draft records the operation with it. The
 * temporary files must therefore live until the save returns.
 */
#include "domain/image_materials/candidate_acceptance.h"

#include <algorithm>
#include <fstream>
#include <set>

#include <boost/json.hpp>

#include "domain/image_materials/character_anchors.h"
#include "domain/image_materials/material_set_store.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::image_materials {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// These names are hashed into the request digests. Changing one changes the digest of the same
// request, so a repeat would no longer match what was stored for it.
constexpr std::string_view kCandidateContract = "nuvra.image_material_candidate_acceptance.v1";
constexpr std::string_view kAnchorAcceptanceContract = "nuvra.character_anchor_acceptance.v1";

// The digest document of a candidate acceptance: flat, in this key order.
struct CandidateDigestDocument {
  std::string contract;
  std::string project_id;
  std::string set_id;
  std::uint32_t expected_revision = 0;
  ImageMaterialCandidateSource source;
  std::string client_key;
  std::string target_role;
  ImageMaterialCandidateAcceptMode mode = ImageMaterialCandidateAcceptMode::kAppend;
  std::vector<std::string> replace_reference_ids;
};
// The hash is taken over this JSON text, so a renamed key, a new field or another order gives a
// different digest, and repeats of operations already stored would be refused as different
// requests.
NUVRA_RECORD(CandidateDigestDocument, "CandidateDigestDocument", field("contract", &T::contract),
             field("projectId", &T::project_id), field("setId", &T::set_id),
             field("expectedRevision", &T::expected_revision), field("source", &T::source),
             field("clientKey", &T::client_key), field("targetRole", &T::target_role),
             field("mode", &T::mode), field("replaceReferenceIds", &T::replace_reference_ids));

// The empty check is needed because all_of is true for an empty range. Counting bytes is enough
// for the limit of 100, as only ASCII characters pass.
bool is_operation_id(std::string_view id) {
  return !id.empty() && id.size() <= 100 && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Blank-free and pairwise different, then sorted; `message` otherwise.
Status sort_unique_ids(std::vector<std::string>& ids, std::string_view message) {
  std::set<std::string> seen;
  for (const auto& id : ids) {
    // insert reports false for an id already seen. Ids are compared exactly as given, so "a" and "
    // a" count as different. On failure the list keeps its order.
    if (is_blank(id) || !seen.insert(id).second) return fail(std::string(message));
  }
  // Sorting makes the digest independent of the order the caller chose: ["b","a"] and ["a","b"]
  // are the same request.
  std::ranges::sort(ids);
  return {};
}

// Both kinds of source end in the same picture type, so the caller need not know which it was.
// std::get throws on any other alternative, so a third kind of source needs its own branch here.
Result<CandidateSourceImage> verify_source(storage::Connection& db, std::string_view project_id,
                                           const fs::path& project_dir,
                                           const ImageMaterialCandidateSource& source) {
  if (const auto* job = std::get_if<DirectJobOutputSource>(&source)) {
    return verify_candidate_source_media_job(db, project_id, job->job_id, job->artifact_id,
                                             job->path);
  }
  const auto& evidence = std::get<MaterialRevisionEvidenceSource>(source);
  return verify_material_revision_evidence(db, project_id, project_dir, evidence.set_id,
                                           evidence.revision, evidence.reference_id);
}

}  // namespace

// An empty path means no file was ever opened. The error_code form keeps remove from throwing out
// of a destructor, and a file that cannot be removed is left behind silently.
TemporaryPicture::~TemporaryPicture() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

// Tries up to eight random names in the system's temporary folder. Use one object for one picture:
// a second call would overwrite path_, and the first file would no longer be removed. The
// extension is expected without its dot.
Status TemporaryPicture::write(std::string_view prefix, const CandidateSourceImage& picture) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  for (int attempt = 0; attempt < 8; ++attempt) {
    NUVRA_TRY_LET(std::string suffix, random_suffix());
    const fs::path candidate = dir / (std::string(prefix) + suffix + "." + picture.extension);
    // symlink_status looks at the link itself, so a name taken by a dangling link also counts as
    // used.
    if (fs::exists(fs::symlink_status(candidate, ec))) continue;
    std::ofstream out(candidate, std::ios::binary | std::ios::trunc);
    if (!out) return fail("could not create {}", candidate.string());
    // Set before the first byte is written, so that the destructor also removes a file whose
    // writing failed halfway.
    path_ = candidate;
    out.write(picture.bytes.data(), static_cast<std::streamsize>(picture.bytes.size()));
    // Closing flushes the buffer. The check must come after it, or a full disk could go unnoticed
    // for the last bytes.
    out.close();
    if (!out) return fail("could not write {}", candidate.string());
    return {};
  }
  return fail("could not name a temporary picture in {}", dir.string());
}

namespace {

struct CandidateJobRow {
  std::optional<std::string> project_id;
  std::string kind, status;
  std::optional<std::string> artifact_id;
  std::optional<std::string> storage_json, preview_json;
};

// Keeps NULL apart from an empty text, which the project and artifact checks depend on.
std::optional<std::string> optional_column(const storage::Statement& s, int column) {
  if (s.column_is_null(column)) return std::nullopt;
  return s.column_text(column);
}

// Any database failure means the same to the caller as a job that is not there.
std::optional<CandidateJobRow> read_candidate_job(storage::Connection& db,
                                                  std::string_view job_id) {
  auto s = db.prepare(
      "SELECT project_id,kind,status,artifact_id,storage_json,preview_json FROM media_jobs "
      "WHERE id=?1");
  if (!s || !s->bind_text(1, job_id)) return std::nullopt;
  auto step = s->step();
  if (!step || *step != storage::StepResult::kRow) {
    (void)s->reset();
    return std::nullopt;
  }
  // The column numbers follow the order of the SELECT list, so the two must change together. The
  // row is filled before the reset and owns its strings.
  CandidateJobRow row{optional_column(*s, 0), s->column_text(1),      s->column_text(2),
                      optional_column(*s, 3), optional_column(*s, 4), optional_column(*s, 5)};
  (void)s->reset();
  return row;
}

// A NULL column, broken JSON, a value that is not an object, and a missing or non-text
// absolutePath all give none, which lets the caller try its other column.
std::optional<std::string> absolute_path_in(const std::optional<std::string>& json_text) {
  if (!json_text) return std::nullopt;
  auto parsed = json::parse(*json_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::value* p = parsed->get_object().if_contains("absolutePath");
  if (!p || !p->is_string()) return std::nullopt;
  return std::string(p->get_string());
}

// Lexical: against the current folder, "." and ".." resolved without touching the disk, so a
// link is not followed and a missing file still compares.
std::optional<fs::path> lexical_absolute(std::string_view text) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(std::string(text)), ec);
  if (ec || p.empty()) return std::nullopt;
  p = p.lexically_normal();
  // A trailing slash leaves an empty file name after normalising: "/out/a/" becomes "/out/a" and
  // so equals the same path written without the slash. The second condition keeps the root "/" as
  // it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

}  // namespace

// Accepts a job's output only when project, kind, status, artifact and path all agree with the
// job's row. The caller's path is a claim to be compared; the file opened is the one the job
// recorded.
Result<CandidateSourceImage> verify_candidate_source_media_job(storage::Connection& db,
                                                               std::string_view project_id,
                                                               std::string_view job_id,
                                                               std::string_view artifact_id,
                                                               std::string_view path) {
  const std::optional<CandidateJobRow> row = read_candidate_job(db, job_id);
  if (!row) return fail("Candidate source job was not found");
  // A job with no project fails here too, with the same message as one of another project, kind or
  // status.
  if (!row->project_id || *row->project_id != project_id || row->kind != "image" ||
      row->status != "ready") {
    return fail("Candidate source job is not a ready image in this project");
  }
  if (!row->artifact_id || *row->artifact_id != artifact_id) {
    return fail("Candidate source artifact does not match the job");
  }
  std::optional<std::string> output = absolute_path_in(row->storage_json);
  // The preview is consulted only when storage_json yields no path, so a stored output wins if
  // both are there.
  if (!output) output = absolute_path_in(row->preview_json);
  if (!output) return fail("Candidate source job has no canonical output path");
  const std::optional<fs::path> job_file = lexical_absolute(*output);
  const std::optional<fs::path> given = job_file ? lexical_absolute(path) : std::nullopt;
  if (!job_file || !given) return fail("Candidate source output is unavailable");
  if (*job_file != *given) return fail("Candidate source path does not match the job output");
  NUVRA_TRY_LET(auto picture, read_reference_image_file(*job_file));
  return CandidateSourceImage{std::move(picture.bytes), std::move(picture.extension),
                              std::string(job_id), std::string(artifact_id)};
}

// Checks just the link between the two jobs, as recorded in the full-body job's metadata. Owner,
// kind and status are not looked at here; verify_candidate_source_media_job does that for both
// jobs.
Status verify_full_body_source_media_job(storage::Connection& db, std::string_view full_body_job,
                                         std::string_view portrait_job) {
  std::optional<std::string> metadata_text;
  // A failed prepare, bind or step, a missing row and a NULL column all leave metadata_text empty
  // and end in the one message below.
  if (auto s = db.prepare("SELECT metadata_json FROM media_jobs WHERE id=?1");
      s && s->bind_text(1, full_body_job)) {
    if (auto step = s->step(); step && *step == storage::StepResult::kRow) {
      metadata_text = optional_column(*s, 0);
    }
    (void)s->reset();
  }
  if (!metadata_text) return fail("Full-body source job metadata was not found");
  auto metadata = json::parse(*metadata_text);
  if (!metadata) return fail("Full-body source job metadata is invalid");
  const bj::object* o = metadata->if_object();
  const bj::value* request = o ? o->if_contains("mediaRequest") : nullptr;
  const bj::object* r = request ? request->if_object() : nullptr;
  const bj::value* assets = nullptr;
  // When mediaAssets is present it decides alone: if it is not an array the check fails, even if
  // references would have matched.
  if (r)
    assets =
        r->contains("mediaAssets") ? r->if_contains("mediaAssets") : r->if_contains("references");
  if (!assets || !assets->is_array()) {
    return fail("Full-body source job does not record its portrait reference");
  }
  for (const bj::value& asset : assets->get_array()) {
    const bj::object* a = asset.if_object();
    if (!a) continue;
    const bj::value* job = a->if_contains("sourceJobId");
    const bj::value* role = a->if_contains("role");
    // Both facts must hold for the same entry. The portrait's job id under another role, or a
    // reference_image from another job, does not count.
    if (job && job->is_string() && job->get_string() == portrait_job && role && role->is_string() &&
        role->get_string() == "reference_image") {
      return {};
    }
  }
  return fail("Full-body source job was not generated from the selected portrait");
}

// Works as a chain: the digest pinned in the database must match the manifest's bytes, and the
// digest in the manifest must match the picture's bytes. A change to either file after the
// revision was saved is therefore refused.
Result<CandidateSourceImage> verify_material_revision_evidence(
    storage::Connection& db, std::string_view project_id, const fs::path& project_dir,
    std::string_view set_id, std::uint32_t revision, std::string_view reference_id) {
  NUVRA_TRY_LET(const fs::path dir, project_materials_images_dir(project_dir, set_id, revision));
  NUVRA_TRY_LET(const auto pinned, pinned_manifest_sha256(db, project_id, set_id, revision));
  if (!pinned) return fail("Material revision evidence was not found");
  const std::string& expected_sha = *pinned;
  std::string bytes;
  {
    std::ifstream in(dir / "manifest.json", std::ios::binary);
    if (!in) return fail("Material revision manifest is unavailable");
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("Material revision manifest is unavailable");
  }
  // Hashes the bytes as read, before decoding, since encoding a decoded manifest again need not
  // give the same text.
  if (sha256_hex_of_bytes(bytes) != expected_sha) {
    return fail("Material revision manifest integrity check failed");
  }
  auto manifest = decode_material_manifest(bytes);
  if (!manifest) return fail("Material revision manifest is invalid");
  const ImageMaterialSet& set = manifest->set;
  // The identity is compared as well as the digest, so a manifest of another set or revision is
  // not accepted. The equal sizes of the two lists make the index used for sha256 further down
  // valid.
  if ((manifest->schema_version != 1 && manifest->schema_version != 2) ||
      set.project_id != project_id || set.id != set_id || set.revision != revision ||
      manifest->sha256.size() != set.images.size()) {
    return fail("Material revision manifest identity mismatch");
  }
  std::size_t index = 0;
  while (index < set.images.size() && set.images[index].id != reference_id) ++index;
  if (index == set.images.size()) return fail("Material revision evidence was not found");
  const ImageMaterialReference& image = set.images[index];
  // Must come before the join: with an absolute path on the right, the path operator would drop
  // dir altogether.
  if (!is_plain_file_name(image.path)) return fail("Material revision evidence path is invalid");
  NUVRA_TRY_LET(const fs::path file, canonical_path_inside(dir, dir / image.path));
  NUVRA_TRY_LET(auto picture, read_reference_image_file(file));
  // The hashed bytes are the very ones returned, so the file is not read a second time after the
  // check.
  if (sha256_hex_of_bytes(picture.bytes) != manifest->sha256[index]) {
    return fail("Material revision evidence failed its pinned digest check");
  }
  // The ids are those the set recorded for this image, so the new reference points to the original
  // job and not to the revision it was taken from.
  return CandidateSourceImage{std::move(picture.bytes), std::move(picture.extension),
                              image.source_job_id, image.source_artifact_id};
}

Result<AcceptImageMaterialCandidateReceipt> require_acceptance_receipt(const SavedMaterialSet& saved) {
  return committed_receipt(saved, "Candidate acceptance receipt was not committed");
}

// Adds one picture to a character set under one role, or puts it in place of named references of
// that role. Nothing is written before the request, any earlier receipt, the baseline and the
// source have been checked.
Result<AcceptImageMaterialCandidateReceipt> accept_image_material_candidate(
    storage::Connection& db, std::string_view project_id, const fs::path& project_dir,
    AcceptImageMaterialCandidateInput input) {
  // Trimmed before the digest and the lookup, so that " op1 " and "op1" are the same operation and
  // stray blanks do not make a repeat look like a new request.
  for (std::string* text : {&input.operation_id, &input.project_id, &input.set_id,
                            &input.client_key, &input.target_role}) {
    *text = std::string(trim(*text));
  }
  if (input.project_id != project_id) return fail("Material project owner mismatch");
  if (!is_material_set_id(input.set_id)) return fail("Invalid material set id");
  if (!is_operation_id(input.operation_id)) {
    return fail("Invalid candidate acceptance operation id");
  }
  if (input.client_key.empty() || char_count(input.client_key) > 100) {
    return fail("Candidate acceptance client key is required");
  }
  if (input.target_role.empty()) return fail("Candidate acceptance target role is required");
  NUVRA_TRY(sort_unique_ids(input.replace_reference_ids,
                            "Replacement reference ids must be unique and non-empty"));
  const bool replace = input.mode == ImageMaterialCandidateAcceptMode::kReplace;
  // Mode and list must agree: replacing needs at least one id, and appending allows none. An empty
  // list thus cannot quietly turn a replacement into an addition.
  if (replace && input.replace_reference_ids.empty()) {
    return fail("Replace acceptance requires explicit reference ids");
  }
  if (!replace && !input.replace_reference_ids.empty()) {
    return fail("Append acceptance cannot replace references");
  }
  // The operation id is left out because it is the key this digest is stored under; the two
  // together tell a repeat from a reused id.
  const std::string digest = sha256_hex_of_bytes(to_json_text(CandidateDigestDocument{
      std::string(kCandidateContract), input.project_id, input.set_id, input.expected_revision,
      input.source, input.client_key, input.target_role, input.mode, input.replace_reference_ids}));
  {
    // Comes before the baseline and the source are read, so a repeat still gets its receipt when
    // the source job or its file has gone since. The block ends the statement's life before the
    // later database work.
    NUVRA_TRY_LET(auto s, db.prepare("SELECT project_id,set_id,request_sha256,receipt_json FROM "
                                     "image_material_candidate_acceptances WHERE project_id=?1 "
                                     "AND operation_id=?2"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY(s.bind_text(2, input.operation_id));
    NUVRA_TRY_LET(auto step, s.step());
    if (step == storage::StepResult::kRow) {
      if (s.column_text(0) != project_id || s.column_text(1) != input.set_id ||
          s.column_text(2) != digest) {
        return fail("Candidate acceptance operation id was already used for a different request");
      }
      auto receipt = from_json_text<AcceptImageMaterialCandidateReceipt>(s.column_text(3));
      if (!receipt) return fail("Candidate acceptance receipt is corrupt");
      return std::move(*receipt);
    }
  }
  NUVRA_TRY_LET(const ImageMaterialSet baseline,
                load_image_material_revision(db, project_id, project_dir, input.set_id,
                                             input.expected_revision));
  if (baseline.kind != ImageMaterialKind::kCharacter) {
    return fail("Candidate acceptance currently requires a character material set");
  }
  NUVRA_TRY_LET(const std::string role,
                material_reference_kind_label(ImageMaterialKind::kCharacter, input.target_role));
  for (const auto& id : input.replace_reference_ids) {
    auto it = std::ranges::find_if(baseline.images, [&](const auto& i) { return i.id == id; });
    if (it == baseline.images.end()) {
      return fail("Replacement reference was not found in the baseline revision");
    }
    // A reference without a role fails as well, since an empty optional never equals a text.
    if (it->role != role) return fail("Replacement reference does not belong to the target role");
  }
  NUVRA_TRY_LET(const CandidateSourceImage picture,
                verify_source(db, project_id, project_dir, input.source));
  // Declared at function level so that the file outlasts the save below and is removed on every
  // return.
  TemporaryPicture file;
  NUVRA_TRY(file.write(".accepted-candidate-", picture));

  MaterialSetDraft draft = next_character_draft(baseline, input.replace_reference_ids);
  draft.expected_revision = input.expected_revision;
  // The old cover is carried over only if it survives. With cover "r1" and "r1" among the replaced
  // ids, no cover is set here, as the draft would otherwise name a reference that is being
  // removed.
  if (baseline.cover_reference_id &&
      std::ranges::find(input.replace_reference_ids, *baseline.cover_reference_id) ==
          input.replace_reference_ids.end()) {
    draft.cover_reference_id = baseline.cover_reference_id;
  }
  draft.images.push_back({input.client_key, file.path().string(), "Accepted candidate for " + role,
                          role, picture.source_artifact_id, picture.source_job_id, std::nullopt});
  const MaterialSetOperation operation{
      input.operation_id, digest, {input.client_key}, input.replace_reference_ids, {}};
  NUVRA_TRY_LET(const SavedMaterialSet saved,
                save_image_material_revision(db, project_id, project_dir, draft, operation));
  return require_acceptance_receipt(saved);
}

// Accepts a portrait and the full-body picture made from it as one revision. With a set id it
// revises that character; without one it starts a new character. Unlike the single-candidate path,
// the texts are not trimmed, so blanks around an id are part of it.
Result<AcceptImageMaterialCandidateReceipt> accept_character_anchors(
    storage::Connection& db, std::string_view project_id, const fs::path& project_dir,
    AcceptCharacterAnchorsInput input) {
  if (input.project_id != project_id) return fail("Character anchor project owner mismatch");
  if (is_blank(input.operation_id) || char_count(input.operation_id) > 200) {
    return fail("Character anchor operation id is required");
  }
  if (is_blank(input.portrait.client_key) || is_blank(input.full_body.client_key) ||
      input.portrait.client_key == input.full_body.client_key) {
    return fail("Character anchor client keys must be non-empty and unique");
  }
  // Both present means revise, both absent means create. One alone is refused, which is why
  // expected_revision can be dereferenced later after testing set_id only.
  if (input.set_id.has_value() != input.expected_revision.has_value()) {
    return fail("Character anchor set and expected revision must be supplied together");
  }
  NUVRA_TRY(sort_unique_ids(input.replace_reference_ids,
                            "Character anchor replacement ids must be non-empty and unique"));
  // Covers the whole input, so it has to follow the sorting of the replacement ids.
  const std::string digest =
      compute_request_digest(kAnchorAcceptanceContract, to_json_value(input));
  NUVRA_TRY_LET(auto stored,
                find_operation_receipt(db, project_id, input.operation_id, digest, input.set_id));
  if (stored) return std::move(*stored);

  // These pointers look into input, which must not be moved from while they are in use.
  const auto* portrait_job = std::get_if<DirectJobOutputSource>(&input.portrait.source);
  const auto* full_body_job = std::get_if<DirectJobOutputSource>(&input.full_body.source);
  if (!portrait_job || !full_body_job) {
    return fail("Character anchors must be accepted from generated image jobs");
  }
  if (input.full_body.depends_on_job_id != portrait_job->job_id) {
    return fail("Full-body candidate does not depend on the selected portrait");
  }
  // The line above compares only what the caller stated; this confirms it from the job's own
  // record.
  NUVRA_TRY(verify_full_body_source_media_job(db, full_body_job->job_id, portrait_job->job_id));
  std::optional<ImageMaterialSet> baseline;
  if (input.set_id) {
    NUVRA_TRY_LET(auto loaded,
                  load_image_material_revision(db, project_id, project_dir, *input.set_id,
                                               *input.expected_revision));
    if (loaded.kind != ImageMaterialKind::kCharacter) {
      return fail("Character anchors require a character material set");
    }
    baseline = std::move(loaded);
  }
  if (baseline) {
    for (const auto& id : input.replace_reference_ids) {
      auto it = std::ranges::find_if(baseline->images, [&](const auto& i) { return i.id == id; });
      if (it == baseline->images.end() || !it->role) {
        return fail("Character anchor replacement was not found");
      }
      // Replacement is limited to the two roles this call supplies, so references in other roles
      // cannot be removed through it.
      if (*it->role != "portrait" && *it->role != "full_body") {
        return fail("Character anchor replacement must target portrait or full-body evidence");
      }
    }
  } else if (!input.replace_reference_ids.empty()) {
    return fail("A new character cannot replace existing references.");
  }
  NUVRA_TRY_LET(const CandidateSourceImage portrait,
                verify_candidate_source_media_job(db, project_id, portrait_job->job_id,
                                                  portrait_job->artifact_id, portrait_job->path));
  NUVRA_TRY_LET(const CandidateSourceImage full_body,
                verify_candidate_source_media_job(db, project_id, full_body_job->job_id,
                                                  full_body_job->artifact_id, full_body_job->path));
  // Each file has its own owner, so if writing the second fails the first is still removed.
  TemporaryPicture portrait_file, full_body_file;
  NUVRA_TRY(portrait_file.write(".portrait-anchor-", portrait));
  NUVRA_TRY(full_body_file.write(".full-body-anchor-", full_body));

  MaterialSetDraft draft;
  if (baseline) {
    draft = next_character_draft(*baseline, input.replace_reference_ids);
  } else {
    draft.kind = "character";
  }
  draft.expected_revision = input.expected_revision;
  // Title and description come from the request even when there is a baseline, so the caller must
  // send the old ones to keep them.
  draft.title = input.title;
  draft.description = input.description;
  draft.brand_kit.reset();
  // A profile in the request wins. Without one, a revision keeps what the draft took from the
  // baseline, and a new character has none.
  if (input.profile) {
    draft.profile = RawJson{to_json_text(*input.profile)};
  } else if (!baseline) {
    draft.profile.reset();
  }
  // The cover becomes the new portrait, named by its client key. The reference id is cleared so
  // that the draft does not name two covers.
  draft.cover_reference_id.reset();
  draft.cover_client_key = input.portrait.client_key;
  draft.images.push_back({input.portrait.client_key, portrait_file.path().string(),
                          "Accepted identity portrait anchor", std::string("portrait"),
                          portrait.source_artifact_id, portrait.source_job_id, std::nullopt});
  draft.images.push_back({input.full_body.client_key, full_body_file.path().string(),
                          "Accepted full-body anchor generated from the portrait",
                          std::string("full_body"), full_body.source_artifact_id,
                          full_body.source_job_id, std::nullopt});
  // The lock finds both pictures by client key, which is why equal keys are refused at the start.
  draft.anchor_lock = RequestedAnchorLock{{input.portrait.client_key, false},
                                          {input.full_body.client_key, false},
                                          CharacterAnchorLockSource::kGenerated,
                                          input.operation_id};
  const MaterialSetOperation operation{input.operation_id,
                                       digest,
                                       {input.portrait.client_key, input.full_body.client_key},
                                       input.replace_reference_ids,
                                       {}};
  NUVRA_TRY_LET(const SavedMaterialSet saved,
                save_image_material_revision(db, project_id, project_dir, draft, operation));
  // Passes the receipt on only if the save committed one for this operation.
  return committed_receipt(saved, "Character anchor receipt was not committed");
}

}  // namespace nuvra::domain::image_materials
