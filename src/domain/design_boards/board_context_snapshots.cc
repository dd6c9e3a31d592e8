// Snapshot rules, the context folder walk, the write-once file and its verified read.
#include "domain/design_boards/board_context_snapshots.h"
#include "domain/design_boards/store_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <boost/json.hpp>

#include "domain/company/project_workspace.h"
#include "domain/design_boards/board_document_check.h"
#include "domain/design_boards/board_store.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Fourteen characters, which is where the lower size bound of 14 below comes from.
constexpr std::string_view kSubmissionPrefix = "board-context-";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The id becomes the file name "<id>.json", so it is limited to ASCII letters, digits and '-'. The
// 94 bytes allow 80 after the prefix, and the prefix alone also passes.
bool valid_submission_id(std::string_view id) {
  return id.size() >= 14 && id.size() <= 94 && id.starts_with(kSubmissionPrefix) &&
         std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
}

// Upper-case hex is refused because the digest is later compared with the computed one as plain
// text.
bool valid_digest(std::string_view d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Walks nested objects one key at a time and returns null as soon as a step is not an object or
// lacks the key. A member that holds JSON null still gives a non-null pointer, so callers can tell
// "absent" from "null". The pointer leads into v and is valid only while v lives unchanged.
const bj::value* path_of(const bj::value& v, std::initializer_list<std::string_view> keys) {
  const bj::value* at = &v;
  for (auto k : keys) {
    const auto* o = at->if_object();
    at = o ? o->if_contains(k) : nullptr;
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Accepts a null pointer, so the result of path_of or if_contains can be passed straight in.
bool is_string_equal(const bj::value* v, std::string_view s) {
  return v && v->is_string() && v->as_string() == s;
}

// Replacing ':' makes different ids collide: "a:b" and "a-b" both become "a-b". The eight hex
// digits are taken from the id before the replacement, so the two still get different folders.
std::string board_context_folder_name(std::string_view board_id) {
  std::string name(board_id);
  std::replace(name.begin(), name.end(), ':', '-');
  return name + "-" + sha256_hex_of_bytes(board_id).substr(0, 8);
}

// Reads in chunks of 64 KiB and stops once the limit is passed, so an oversized file costs at most
// one chunk of memory beyond the limit.
Result<std::string> read_budgeted(const fs::path& path, std::uint64_t limit,
                                  std::string_view too_large) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::strerror(errno));
  std::string bytes;
  char chunk[1 << 16];
  // With the context limit of 1,589,248 bytes, a file of exactly that size gives 24 full chunks
  // and a last one of 16,384 bytes, and passes. One byte more ends above the limit and is refused.
  while (in && bytes.size() <= limit) {
    in.read(chunk, sizeof chunk);
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  // The short last read sets the end and fail bits on every successful pass, so only the bad bit
  // counts as a read error.
  if (in.bad()) return fail(std::strerror(errno));
  if (bytes.size() > limit) return fail(std::string(too_large));
  return bytes;
}

// The second test takes numbers held as unsigned, which is how Boost.JSON keeps a parsed integer
// too large for int64.
bool non_negative_integer(const bj::value* v) {
  const auto i = board_integer(v);
  return (i && *i >= 0) || (v && v->is_uint64());
}

// The stored file beside the new document: the same submission once more, or a refusal.
Result<BoardContextSnapshotRef> compare_existing(const fs::path& path, bj::value document,
                                                 BoardContextSnapshotRef ref) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is seen as a link and refused instead of
  // being followed.
  if (::lstat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail("Unsafe Board context file");
  NUVRA_TRY_LET(std::string stored_bytes,
                read_budgeted(path, kContextFileReadLimit, "Unsafe Board context file"));
  NUVRA_TRY_LET(bj::value stored, json::parse(stored_bytes));
  if (!stored.is_object()) return fail("Invalid stored context");
  // The creation time is the one member allowed to differ between two stores of a submission, so
  // it is dropped from both sides. Erasing a key that is absent does nothing.
  stored.as_object().erase("createdAt");
  document.as_object().erase("createdAt");
  // JSON values are compared, not bytes, so member order and pretty or compact layout make no
  // difference here.
  if (stored != document) return fail("Board context submission identity already exists");
  // The caller's digest covers the bytes it would have written. Those may differ in time or
  // layout, and the verified read hashes the file on disk, so the reference must carry the stored
  // file's digest.
  ref.sha256 = sha256_hex_of_bytes(stored_bytes);
  return ref;
}

}  // namespace

bool is_inline_data_text(std::string_view text, std::optional<std::string_view> member) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = text.substr(start);
  if (rest.size() < 5 || ascii_lowercase(rest.substr(0, 5)) != "data:") return false;
  // These members hold prose, where a sentence may well begin with "data:" and a space.
  if (member && (*member == "text" || *member == "prompt" || *member == "transcript" ||
                 *member == "videoSubmittedPrompt")) {
    // In a prompt, "data: notes" has a space at index 5 and counts as prose, while
    // "data:image/png" does not. A bare "data:" has no index 5, so it is treated as inline data.
    const bool spaced =
        rest.size() > 5 && std::string_view(" \t\r\n\f\v").find(rest[5]) != std::string_view::npos;
    return !spaced;
  }
  return true;
}

// The capability test must come first: the shot previs test below dereferences the capability as a
// string without looking again.
Status validate_board_generation_request(const bj::value& request, bool allow_empty_prompt) {
  const auto* capability = path_of(request, {"capabilityId"});
  const bool supported =
      capability && capability->is_string() &&
      (capability->as_string() == "audio.synthesize" ||
       capability->as_string() == "audio.transcribe" ||
       capability->as_string() == "image.generate" || capability->as_string() == "video.generate");
  if (!supported) return fail("Design Board generation must use a supported media capability");
  const auto* shot = path_of(request, {"shotPrevis"});
  // A shotPrevis of null is treated like an absent one and is accepted with any supported
  // capability.
  if (shot && !shot->is_null() && capability->as_string() != "video.generate") {
    return fail("Shot previs requires video generation");
  }
  const auto* prompt = path_of(request, {"prompt"});
  // The allowance covers only blank text. A prompt that is missing or not a string fails even when
  // empty prompts are allowed.
  if (prompt == nullptr || !prompt->is_string() || prompt->as_string().size() > 8000 ||
      (!allow_empty_prompt && is_blank(prompt->as_string()))) {
    return fail("Invalid Design Board generation prompt");
  }
  return ok();
}

// Leaves out '/' and white space, among others, and counts length in bytes. The same rule serves
// project, board, node and submission ids; the submission id must meet a stricter one as well.
Status validate_board_context_identity(std::string_view id) {
  if (id.empty() || id.size() > 128 || !std::all_of(id.begin(), id.end(), [](char c) {
        return is_ascii_alnum(c) || c == '.' || c == '_' || c == ':' || c == '-';
      })) {
    return fail("Invalid Board context identity");
  }
  return ok();
}

// Checks only the form of the reference and opens no file, so a reference that passes may still
// name a snapshot that does not exist or does not match.
Status validate_board_context_snapshot_ref(const BoardContextSnapshotRef& ref) {
  NUVRA_TRY(validate_board_context_identity(ref.board_id));
  NUVRA_TRY(validate_board_context_identity(ref.generation_node_id));
  if (ref.schema_version != 1 || !valid_submission_id(ref.submission_id) ||
      !valid_digest(ref.sha256)) {
    return fail("Invalid Board context snapshot reference");
  }
  return ok();
}

// Walks the whole value depth first and stops at the first refusal. The member argument is the key
// the value was found under, which decides how strictly text starting with "data:" is judged.
// Numbers, booleans and null pass.
Status check_board_context_source_safety(const bj::value& value,
                                         std::optional<std::string_view> member) {
  static constexpr std::string_view kPrivate[] = {"token",      "bytes",       "secret",
                                                  "apikey",     "password",    "rawpayload",
                                                  "database64", "credentials", "providerpayload"};
  if (value.is_string()) {
    const std::string_view t = value.as_string();
    if (t.size() > kContextTextLimit || t.find('\0') != std::string_view::npos ||
        is_inline_data_text(t, member)) {
      return fail("Board context source exceeds safe content limits");
    }
  } else if (value.is_array()) {
    for (const auto& e : value.as_array()) {
      // Array elements lose the member name, so a text inside an array under "prompt" gets the
      // strict rule and "data: x" is refused there.
      NUVRA_TRY(check_board_context_source_safety(e, std::nullopt));
    }
  } else if (value.is_object()) {
    std::vector<std::string_view> keys;
    for (const auto& m : value.as_object()) keys.push_back(m.key());
    // Visiting keys in sorted order makes the reported error the same whatever order the members
    // were stored in. The views point into the object, which is not changed meanwhile.
    std::sort(keys.begin(), keys.end());
    for (const auto key : keys) {
      const std::string lowered = ascii_lowercase(key);
      // The whole lower-cased name must match, whatever the value is: "apiKey" and "Password" are
      // refused, while "api_key" passes.
      if (std::find(std::begin(kPrivate), std::end(kPrivate), lowered) != std::end(kPrivate)) {
        return fail("Private payload is not a context snapshot");
      }
      NUVRA_TRY(check_board_context_source_safety(value.as_object().at(key), key));
    }
  }
  return ok();
}

// Both the writer and the reader run this, and afterwards they use at() and as_string() on the
// identity members without further tests. Removing a check here would turn a refusal there into an
// exception.
Status validate_board_context_snapshot(const bj::value& document) {
  const auto* doc = document.if_object();
  const auto* kind = doc ? doc->if_contains("kind") : nullptr;
  // A missing or non-integer schemaVersion also compares unequal to 1, so it needs no test of its
  // own.
  if (doc == nullptr || board_integer(doc->if_contains("schemaVersion")) != 1 ||
      !(is_string_equal(kind, "v2") || is_string_equal(kind, "audio") ||
        is_string_equal(kind, "legacy")) ||
      !non_negative_integer(doc->if_contains("boardRevision"))) {
    return fail("Invalid Board context snapshot");
  }
  for (const char* key : {"projectId", "boardId", "generationNodeId", "submissionId"}) {
    const auto* v = doc->if_contains(key);
    if (v == nullptr || !v->is_string()) return fail("Missing Board context identity");
    NUVRA_TRY(validate_board_context_identity(v->as_string()));
  }
  // Adds the prefix and length rule for the submission id. The document holds no digest of itself,
  // so the one passed here only has to satisfy the format test.
  NUVRA_TRY(validate_board_context_snapshot_ref(
      {1, std::string(doc->at("boardId").as_string()),
       std::string(doc->at("generationNodeId").as_string()),
       std::string(doc->at("submissionId").as_string()), std::string(64, '0')}));

  // Sizes are taken from the compact form, so the limits do not depend on how the file will be
  // laid out.
  const std::size_t total = json::write(document).size();
  std::size_t shot = 0;
  const auto* capability = path_of(document, {"source", "request", "capabilityId"});
  const auto* shot_previs = path_of(document, {"source", "request", "shotPrevis"});
  // Only a version 3 shot previs of a video request gets its own 1 MiB allowance. One of 700 KiB
  // then leaves a small rest and passes; as version 2 its size stays in the rest, which exceeds
  // 512 KiB.
  if (is_string_equal(capability, "video.generate") && shot_previs &&
      board_integer(path_of(*shot_previs, {"version"})) == 3) {
    shot = json::write(*shot_previs).size();
  }
  // The sizes are unsigned, so the comparison keeps the subtraction from wrapping round to a huge
  // number.
  const std::size_t rest = total > shot ? total - shot : 0;
  if (rest > kContextSnapshotLimit || shot > kContextShotPrevisLimit) {
    return fail("Board context snapshot exceeds 512 KiB");
  }
  NUVRA_TRY(check_board_context_source_safety(document, std::nullopt));
  const auto* request = path_of(document, {"source", "request"});
  // A missing request is passed as null and fails there as an unsupported capability. Only
  // transcription may come without prompt text.
  NUVRA_TRY(validate_board_generation_request(request ? *request : bj::value(nullptr),
                                              is_string_equal(capability, "audio.transcribe")));
  const auto* documents = path_of(document, {"source", "documents"});
  // The list must be present, though it may be empty.
  if (documents == nullptr || !documents->is_array() || documents->as_array().size() > 24) {
    return fail("Invalid context document references");
  }
  return ok();
}

// Goes down from the root through Design, Boards, the board's folder and Context, making missing
// levels only when create is set. Without it, the first missing level is an error.
Result<fs::path> resolve_board_context_directory(const fs::path& root, std::string_view board_id,
                                                 bool create) {
  std::error_code ec;
  // The root itself may be reached through a link; it is resolved once here, and only the levels
  // below it must be real directories.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  fs::path at = canonical_root;
  for (const std::string& part : {std::string("Design"), std::string("Boards"),
                                  board_context_folder_name(board_id), std::string("Context")}) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      const int err = errno;
      if (!create || err != ENOENT) return fail(std::strerror(err));
      // EEXIST is accepted because another process may have made the folder since the lstat above.
      // The second lstat then inspects whatever is there now, so it still has to pass the
      // directory test.
      if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(std::strerror(errno));
      if (::lstat(at.c_str(), &st) != 0) return fail(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail("Unsafe Board context directory");
  }
  const fs::path canonical = fs::canonical(at, ec);
  if (ec) return fail(ec.message());
  // Compares the fully resolved path with the resolved root as a last test after the walk.
  if (!path_inside(canonical_root, canonical))
    return fail("Board context directory escapes project");
  return canonical;
}

// Needs no database row: the document alone decides the path and the reference. Repeating a call
// with the same document returns a reference to the file already stored.
Result<BoardContextSnapshotRef> write_board_context_snapshot_file(const fs::path& root,
                                                                  const bj::value& document) {
  NUVRA_TRY(validate_board_context_snapshot(document));
  std::string bytes = json::write(document, json::Style::kPretty);
  // The pretty form is kept only while it fits in 512 KiB. The compact form can reach 1.5 MiB with
  // a large shot previs, which stays below kContextFileReadLimit, so a file written here can be
  // read back.
  if (bytes.size() > kContextSnapshotLimit) bytes = json::write(document);
  const auto& doc = document.as_object();
  BoardContextSnapshotRef ref{1, std::string(doc.at("boardId").as_string()),
                              std::string(doc.at("generationNodeId").as_string()),
                              std::string(doc.at("submissionId").as_string()),
                              sha256_hex_of_bytes(bytes)};
  NUVRA_TRY_LET(fs::path dir, resolve_board_context_directory(root, ref.board_id, true));
  const fs::path path = dir / (ref.submission_id + ".json");
  struct stat st {};
  // When something already has the name, nothing is written and the comparison below decides.
  if (::stat(path.c_str(), &st) != 0) {
    // Linked in complete or not at all; a file that appeared meanwhile is compared below.
    NUVRA_TRY_LET(bool created, storage::create_file_once(path, bytes));
    if (created) return ref;
  }
  return compare_existing(path, document, std::move(ref));
}

// An archived board gives the same error as one that does not exist, and so does a board that
// belongs to another project.
Result<CurrentDesignBoard> load_current_design_board(std::string_view project_id,
                                                     std::string_view board_id) {
  NUVRA_TRY_LET(std::string project, check_design_board_project(project_id));
  NUVRA_TRY_LET(std::string board, check_design_board_id(bj::value(board_id)));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto s, c.prepare("SELECT id,project_id,revision,document_json FROM design_boards "
                                  "WHERE project_id=?1 AND id=?2 AND archived_at IS NULL"));
  NUVRA_TRY(s.bind_text(1, project));
  NUVRA_TRY(s.bind_text(2, board));
  NUVRA_TRY_LET(auto step, s.step());
  if (step != storage::StepResult::kRow) {
    NUVRA_TRY(s.reset());
    return fail("Design Board not found or archived");
  }
  // The struct owns its strings, so the row's text is copied out before the reset ends the row.
  CurrentDesignBoard out{s.column_text(0), s.column_text(1), s.column_int64(2), s.column_text(3)};
  NUVRA_TRY(s.reset());
  return out;
}

// Ties the snapshot to the saved board before anything reaches the disk: the revision, then the
// node, then the capability. The workspace is resolved only after all three hold.
Result<BoardContextSnapshotRef> store_board_context_snapshot(const bj::value& document,
                                                             std::int64_t expected_revision) {
  NUVRA_TRY(validate_board_context_snapshot(document));
  const auto& doc = document.as_object();
  const std::string project_id(doc.at("projectId").as_string());
  NUVRA_TRY_LET(CurrentDesignBoard board,
                load_current_design_board(project_id, doc.at("boardId").as_string()));
  auto board_doc = json::parse(board.document_json);
  // A stored document that does not parse is reported with the same message as a stale revision or
  // another schema version.
  if (board.revision != expected_revision || !board_doc ||
      board_integer(path_of(*board_doc, {"schemaVersion"})) != 4) {
    return fail("Board context snapshot requires current saved Board v4");
  }
  const auto* nodes = path_of(*board_doc, {"nodes"});
  const bj::value* node_capability = nullptr;
  bool found = false;
  if (nodes && nodes->is_array()) {
    for (const auto& node : nodes->as_array()) {
      const auto* id = path_of(node, {"id"});
      // An id match alone is not enough; a node of another type with that id is passed over and
      // the search goes on.
      if (id == nullptr || *id != doc.at("generationNodeId") ||
          !is_string_equal(path_of(node, {"type"}), "generation")) {
        continue;
      }
      node_capability = path_of(node, {"data", "request", "capabilityId"});
      found = true;
      break;
    }
  }
  if (!found) return fail("Board context target is missing");
  const auto* snapshot_capability = path_of(document, {"source", "request", "capabilityId"});
  // The snapshot rules have already required a capability, so in practice a node without one is
  // refused here as a mismatch.
  const bool same =
      (node_capability == nullptr && snapshot_capability == nullptr) ||
      (node_capability && snapshot_capability && *node_capability == *snapshot_capability);
  if (!same) return fail("Board context capability mismatch");
  NUVRA_TRY_LET(auto workspace, company::resolve_project_workspace_root(project_id));
  return write_board_context_snapshot_file(workspace.workspace_root, document);
}

Result<bj::value> read_board_context_snapshot_file(std::string_view project_id,
                                                   const BoardContextSnapshotRef& ref) {
  NUVRA_TRY_LET(BoardContextSnapshotFile file,
                read_board_context_snapshot_file_text(project_id, ref));
  return std::move(file.document);
}

// Each step relies on the one before: the reference is checked before it forms a path, the digest
// before the text is parsed, and the document rules before its members are read with at().
Result<BoardContextSnapshotFile> read_board_context_snapshot_file_text(
    std::string_view project_id, const BoardContextSnapshotRef& ref) {
  NUVRA_TRY_LET(auto workspace, company::resolve_project_workspace_root(project_id));
  NUVRA_TRY(validate_board_context_snapshot_ref(ref));
  NUVRA_TRY_LET(fs::path dir,
                resolve_board_context_directory(workspace.workspace_root, ref.board_id, false));
  const fs::path path = dir / (ref.submission_id + ".json");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  // Refuses on the reported size before opening the file. read_budgeted applies the same limit
  // again to the bytes it really gets, which covers a file that grows in between.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kContextFileReadLimit) {
    return fail("Unsafe Board context file");
  }
  NUVRA_TRY_LET(std::string bytes,
                read_budgeted(path, kContextFileReadLimit, "Unsafe Board context file"));
  // The hash covers the raw bytes, so even an added newline that leaves the JSON equal is refused.
  if (sha256_hex_of_bytes(bytes) != ref.sha256) {
    return fail("Board context snapshot integrity mismatch");
  }
  NUVRA_TRY_LET(bj::value document, json::parse(bytes));
  NUVRA_TRY(validate_board_context_snapshot(document));
  const auto& doc = document.as_object();
  // A matching digest proves only which bytes were read. A reference with the right digest but
  // another node id gets this far and is stopped here.
  if (doc.at("projectId").as_string() != project_id ||
      doc.at("boardId").as_string() != ref.board_id ||
      doc.at("generationNodeId").as_string() != ref.generation_node_id ||
      doc.at("submissionId").as_string() != ref.submission_id) {
    return fail("Board context snapshot identity mismatch");
  }
  return BoardContextSnapshotFile{std::move(bytes), std::move(document)};
}

Status verify_audio_context_submission(std::string_view project_id,
                                       const BoardContextSnapshotRef& ref,
                                       const bj::value& request) {
  NUVRA_TRY_LET(bj::value saved, read_board_context_snapshot_file(project_id, ref));
  const bj::object* doc = saved.if_object();
  const bj::value* kind = doc ? doc->if_contains("kind") : nullptr;
  if (!kind || !kind->is_string() || kind->get_string() != "audio")
    return fail("Board audio request changed after snapshot");
  // A copy is taken because the recorded request may be adjusted below before the comparison.
  bj::value recorded = doc->contains("request") ? doc->at("request") : bj::value(nullptr);
  // Snapshots written before absent resource references were frozen as an empty list kept a
  // null there; both mean the request pointed at no resource.
  bj::value* frozen = recorded.is_object() ? recorded.as_object().if_contains("input") : nullptr;
  bj::value* refs =
      frozen && frozen->is_object() ? frozen->as_object().if_contains("resourceRefs") : nullptr;
  // Only the recorded side is adjusted. A submitted null therefore does not match a recorded null,
  // and a recorded request with no resourceRefs member stays without one.
  if (refs && refs->is_null()) *refs = bj::array();
  if (recorded != request) return fail("Board audio request changed after snapshot");
  return ok();
}

// Unlike the audio check, this one compares the recorded request exactly as stored, with no
// adjustment.
Status verify_board_context_submission(std::string_view project_id,
                                       const BoardContextSnapshotRef& ref,
                                       const bj::value& request) {
  NUVRA_TRY_LET(bj::value saved, read_board_context_snapshot_file(project_id, ref));
  const bj::value* recorded = nullptr;
  if (const bj::object* doc = saved.if_object()) {
    const bj::value* kind = doc->if_contains("kind");
    if (kind && kind->is_string() && kind->get_string() == "audio")
      return fail("Board context request changed after snapshot");
    recorded = doc->if_contains("request");
  }
  if ((recorded ? *recorded : bj::value(nullptr)) != request)
    return fail("Board context request changed after snapshot");
  return ok();
}

// Returns false when the edges are missing or not an array, or when the node has no id, so a
// caller can treat false as "not owned".
bool has_result_edge(const bj::value* edges, const bj::value& node,
                     std::string_view generation_node_id) {
  if (edges == nullptr || !edges->is_array()) return false;
  const auto* id = path_of(node, {"id"});
  for (const auto& edge : edges->as_array()) {
    const auto* target = path_of(edge, {"target"});
    if (is_string_equal(path_of(edge, {"kind"}), "result") && id && target && *target == *id &&
        is_string_equal(path_of(edge, {"source"}), generation_node_id)) {
      return true;
    }
  }
  return false;
}

// Visits every node, because a reference on the wrong type of node is itself an error. Nodes that
// carry no references pass whatever the schema version.
Status validate_board_context_references(const bj::value& document) {
  const auto* nodes = path_of(document, {"nodes"});
  if (nodes == nullptr || !nodes->is_array()) return fail("Invalid Board nodes");
  const bool v4 = board_integer(path_of(document, {"schemaVersion"})) == 4;
  const auto* board_id = path_of(document, {"id"});
  const auto* edges = path_of(document, {"edges"});
  for (const auto& node : nodes->as_array()) {
    const auto* node_id = path_of(node, {"id"});
    for (const char* list_name : {"contextSnapshots", "contextHistory"}) {
      const auto* list = path_of(node, {"data", list_name});
      // Only an absent member is skipped. A list given as null goes on and is refused as not being
      // an array.
      if (list == nullptr) continue;
      // Tested before the contents, so even an empty list is refused on an older board or on
      // another type of node.
      if (!v4 || !is_string_equal(path_of(node, {"type"}), "generation")) {
        return fail("Context snapshot requires Board v4 generation");
      }
      if (!list->is_array()) return fail("Invalid context snapshot refs");
      if (list->as_array().size() > 8) return fail("Too many context snapshots");
      // The set is new for each list: a submission may stand once in contextSnapshots and once in
      // contextHistory, but not twice in either.
      std::set<std::string> submissions;
      for (const auto& entry : list->as_array()) {
        NUVRA_TRY_LET(auto ref, from_json_value<BoardContextSnapshotRef>(entry));
        NUVRA_TRY(validate_board_context_snapshot_ref(ref));
        // The insert comes last in the chain, so a submission is recorded only once its board and
        // node have matched. A second insert of the same id returns false.
        if (board_id == nullptr || !is_string_equal(board_id, ref.board_id) || node_id == nullptr ||
            !is_string_equal(node_id, ref.generation_node_id) ||
            !submissions.insert(ref.submission_id).second) {
          return fail("Context snapshot Board binding mismatch");
        }
      }
    }
    if (const auto* result_ref = path_of(node, {"data", "contextSnapshotRef"})) {
      if (!v4 || !is_string_equal(path_of(node, {"type"}), "result")) {
        return fail("Context result reference requires Board v4");
      }
      NUVRA_TRY_LET(auto ref, from_json_value<BoardContextSnapshotRef>(*result_ref));
      NUVRA_TRY(validate_board_context_snapshot_ref(ref));
      // The reference names the generation that produced the result, so the board must also hold a
      // result edge from that generation to this node.
      if (!is_string_equal(board_id, ref.board_id) ||
          !has_result_edge(edges, node, ref.generation_node_id)) {
        return fail("Context result owner mismatch");
      }
    }
  }
  return ok();
}

}  // namespace nuvra::domain::design_boards
