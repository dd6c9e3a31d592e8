/*
 * Runs a chat's analysis script as a Python process on the host, inside the run's own folder, and
 * reports the result as JSON. run_analysis checks the code, the run's location, its approval and
 * the prepared runtime in that order, then copies the inputs, records the digests in "out", starts
 * the script and compares afterwards. A refused request comes back as an ordinary result with an
 * error code, while a failure to set up the folders or start the process is returned as an error.
 * The approval request and its check build the same payload, which ties an approval to one run,
 * session and folder.
 */
#include "domain/command_runs/analysis_runtime.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/store_openers.h"
#include "domain/command_runs/local_process_runner.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/company/project_workspace.h"
#include "domain/shared_helpers/analysis_output_files.h"
#include "domain/shared_helpers/neighbour_steps.h"
#include "platform/environment.h"
#include "storage/app_database.h"
#include "storage/runtime_root.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/extended_path.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::command_runs {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// 256 * 1024 bytes, measured after the '\r' characters are removed.
constexpr std::size_t kMaxCodeBytes = 262'144;
constexpr std::size_t kMaxInputs = 20;
// 200 * 1024 * 1024 bytes for each input file, not for all of them together.
constexpr std::uint64_t kMaxInputBytes = 209'715'200;
constexpr std::uint64_t kAnalysisBudget = 262'144;
// The result shows the first 8,192 bytes of stdout but the last 4,096 of stderr, where a Python
// traceback names its error.
constexpr std::size_t kStdoutBytes = 8'192;
constexpr std::size_t kStderrBytes = 4'096;

// The text is hashed as a whole, so changing even one of its comment lines makes runtimes prepared
// from the former text count as outdated.
constexpr std::string_view kPackageLock =
    "# Nuvra analysis runtime (run_analysis). Every package is pinned, transitive ones included,\n"
    "# and installed with --no-deps --only-binary=:all:, so the environment is exactly this list.\n"
    "# Nuvra checks the SHA-256 of this file against the prepared runtime's manifest and refuses\n"
    "# to run when they differ; it never installs packages at run time.\n"
    "# Target interpreter: CPython 3.12 (the core_tools Python in the runtime payload).\n"
    "numpy==2.2.6\npandas==2.2.3\npython-dateutil==2.9.0.post0\npytz==2025.2\ntzdata==2025.2\n"
    "six==1.17.0\nmatplotlib==3.10.3\ncontourpy==1.3.2\ncycler==0.12.1\nfonttools==4.58.0\n"
    "kiwisolver==1.4.8\npackaging==25.0\npillow==11.2.1\npyparsing==3.2.3\nopenpyxl==3.1.5\n"
    "et-xmlfile==2.0.0\n";

// Takes the site-packages folder, the script and the expected Python version, plus an optional
// "--store" that installs the audit hook; run_analysis passes the first three. It exits with 64 on
// wrong arguments and 65 on a version mismatch or a missing package folder, which run_analysis
// reports as a failed script. The "Agg" backend lets matplotlib draw without a display. The
// script's own sys.exit code passes through, and a normal return ends in 0.
constexpr std::string_view kBootstrap = R"PY(import os
import runpy
import sys

args = sys.argv[1:]
if not (len(args) == 3 or (len(args) == 4 and args[3] == "--store")):
    sys.stderr.write("nuvra_analysis_bootstrap_usage\n")
    sys.exit(64)
site_packages, script, expected = args[0], args[1], args[2]
actual = "%d.%d" % (sys.version_info[0], sys.version_info[1])
if expected and expected != actual:
    sys.stderr.write(
        "analysis_runtime_python_mismatch: the locked packages are for Python %s, this "
        "interpreter is %s. Prepare the analysis runtime again.\n" % (expected, actual))
    sys.exit(65)
if not os.path.isdir(site_packages):
    sys.stderr.write("analysis_runtime_missing: the locked site-packages folder is missing.\n")
    sys.exit(65)
sys.path.insert(0, site_packages)
os.environ["MPLBACKEND"] = "Agg"
os.environ["MPLCONFIGDIR"] = os.path.abspath(os.path.join(".nuvra", "matplotlib"))
os.environ.setdefault("PYTHONIOENCODING", "utf-8")
os.makedirs("out", exist_ok=True)
if len(args) == 4:
    import mimetypes
    mimetypes.knownfiles = []
    blocked = ("os.exec", "os.fork", "os.forkpty", "os.posix_spawn", "os.spawn", "os.system")
    def audit(event, _args):
        if event.startswith("subprocess.") or event.startswith("socket.") or event in blocked:
            raise PermissionError("Store data analysis does not allow process or network operations")
    sys.addaudithook(audit)
sys.argv = [script]
runpy.run_path(script, run_name="__main__")
sys.exit(0)
)PY";

// Used both when no candidate folder has a manifest and when the manifest found is unreadable or
// not UTF-8.
constexpr std::string_view kNotInstalled =
    "The analysis runtime is not installed. Prepare it with `node "
    "scripts/prepare-analysis-runtime` "
    "(development) or install a runtime payload that includes analysis_runtime. Nuvra does not "
    "install packages while running.";

// "nuvra-analysis-runtime.json" as the preparing script writes it; schemaVersion must be there,
// whatever its value.
struct RuntimeManifestPython {
  // "path", "core_tools" or "bundled"; select_analysis_runtime refuses other values.
  std::string source;
  // Major and minor number, such as "3.12", compared by the bootstrap with the running
  // interpreter; an empty one turns that comparison off.
  std::string version;
  // Read only when the source is "path".
  std::optional<std::string> path;
};
NUVRA_RECORD(RuntimeManifestPython, "RuntimeManifestPython", field("source", &T::source),
             field("version", &T::version), field("path", &T::path))

struct RuntimeManifest {
  bj::value schema_version;
  // Must equal analysis_package_lock_sha256(), or the runtime counts as outdated.
  std::string lock_sha256;
  RuntimeManifestPython python;
};
NUVRA_RECORD(RuntimeManifest, "RuntimeManifest", field("schemaVersion", &T::schema_version),
             field("lockSha256", &T::lock_sha256), field("python", &T::python))

struct Refused {
  // Becomes the result's errorCode; "analysis_approval_required" also changes the status from
  // "blocked" to "approval_required".
  std::string code;
  std::string message;
};

// Has the same keys as the result at the end of run_analysis, with null, zero or empty values for
// what never ran, so a reader can treat both alike. A new key there belongs here too.
bj::object refusal_result(const Refused& r) {
  return bj::object{
      {"status", r.code == "analysis_approval_required" ? "approval_required" : "blocked"},
      {"errorCode", r.code},
      {"message", r.message},
      {"exitCode", nullptr},
      {"durationMs", 0},
      {"stdout", ""},
      {"stderr", ""},
      {"outputTruncated", false},
      {"runDir", nullptr},
      {"outDir", nullptr},
      {"inputs", bj::array{}},
      {"outputs", bj::array{}},
      {"approvalRecordId", nullptr}};
}

// The ID becomes a folder name under "analysis". Allowing only letters, digits, '-' and '_' keeps
// out separators and "..".
bool valid_run_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// False for a path that does not exist yet, so folders still to be made pass the link check in
// run_analysis.
bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Stops soon after passing `limit` and returns what it has, so a result longer than `limit` means
// too large and not the whole file.
std::optional<std::string> read_whole(const fs::path& p, std::uint64_t limit) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[65536];
  // The last, short read sets the fail state but still delivers bytes, hence gcount: 70,000 bytes
  // arrive as 65,536 and then 4,464.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) return bytes;  // the caller sees it is too large
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

Status write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after close, because buffered bytes may fail to reach the disk only then. A file that
  // could not be opened ends up here too.
  if (!out) return fail("write failed");
  return {};
}

// Built both for the approval request and for checking the approval, so a change here makes
// approvals already given stop matching. The folder is present only as a digest of its path.
bj::object expected_payload(const AnalysisRunScope& scope, const fs::path& run_dir) {
  return bj::object{{"policyId", kAnalysisPolicyId},
                    {"runId", scope.run_id},
                    {"sessionId", scope.session_id},
                    {"runtime", "host"},
                    {"workdirDigest", sha256_hex_of_bytes(run_dir.string())}};
}

// True only when each condition is met; a database, record or tenant that cannot be read counts as
// no approval.
bool approval_holds(const std::optional<std::string>& record_id, const AnalysisRunScope& scope,
                    const AnalysisLocation& location) {
  if (!record_id || trim(*record_id).empty()) return false;
  auto db = storage::open_app_database();
  if (!db) return false;
  auto record = company::get_approval_record(*db, trim(*record_id));
  auto tenant = company::resolve_local_tenant_context();
  if (!record || !tenant) return false;
  const auto& r = *record;
  if (r.status != "approved" || !r.approved_by || trim(*r.approved_by).empty()) return false;
  const auto current = nuvra::now();
  if (!r.decided_at || !r.expires_at) return false;
  // The approval holds from the decision up to, but not including, the expiry: with an expiry at
  // 14:00:00 it still holds at 13:59:59 and no longer at 14:00:00.
  auto decided = parse_rfc3339(*r.decided_at);
  auto expires = parse_rfc3339(*r.expires_at);
  if (!decided || !expires || *decided > current || *expires <= current) return false;
  if (r.tenant_id != tenant->tenant_id || r.scope_kind != "company" || !r.company_id ||
      r.scope_id != *r.company_id || r.trigger_kind != "manual_review")
    return false;
  // Compared with the chat's project as it is now, so moving the chat to another project ends the
  // approval.
  if (r.project_id != location.project_id) return false;
  const auto* payload = r.payload.if_object();
  const auto* member = payload ? payload->if_contains("analysisRunApprovalV1") : nullptr;
  // The whole object must be equal: a missing, extra or different member fails, though the order
  // of members does not matter.
  return member && *member == bj::value(expected_payload(scope, location.run_dir));
}

// Makes a plain file name for the copy: separators, colons and control characters become '_', then
// outer blanks and leading dots go and 120 characters are kept. "/a/..my:file.csv" gives
// "my_file.csv", and ".." leaves nothing and becomes "input".
std::string copy_name(const std::string& given) {
  std::string name = utf8_lossy(fs::path(given).filename().string());
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == ':' || c == '\\') {
      // The control characters U+0080 to U+009F take two bytes in UTF-8, 0xC2 and then 0x80 to
      // 0x9F. Both bytes are replaced by a single '_', so no stray second byte is left.
      out += '_';
    } else if (c == 0xC2 && i + 1 < name.size() &&
               static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '_';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  std::string_view t = trim(out);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  std::string kept(truncate_chars(t, 120));
  return kept.empty() ? std::string("input") : kept;
}

struct CopiedInput {
  std::string name;  // "input/<copy name>"
  // Digest of the bytes as copied; run_analysis compares it with the file again after the script
  // has ended.
  std::string sha256;
};

// Copies the inputs into the run's "input" folder and stops at the first one refused; copies made
// before that stay. A file is accepted from the project's folder, the chat attachments folder or
// the session's "data" folder, or when it is itself among the attachment paths.
std::expected<std::vector<CopiedInput>, Refused> copy_inputs(const AnalysisRunInput& input,
                                                             const AnalysisLocation& location) {
  if (input.inputs.size() > kMaxInputs)
    return std::unexpected(Refused{"analysis_inputs_too_many", "Pass at most 20 input files."});
  std::vector<fs::path> roots;
  if (location.workspace_root) roots.push_back(*location.workspace_root);
  if (auto a = canonical_path(storage_plane::chat_attachments_dir())) roots.push_back(*a);
  // The run folder is <session folder>/analysis/<run id>, so two steps up is the session folder.
  if (auto d = canonical_path(location.run_dir.parent_path().parent_path() / "data"))
    roots.push_back(*d);
  std::vector<fs::path> attached;
  for (const auto& p : input.attachment_paths)
    if (auto c = canonical_path(p)) attached.push_back(*c);
  std::vector<CopiedInput> copied;
  for (const auto& file : input.inputs) {
    const fs::path path(file.path);
    // lstat, so that a link given as an input is refused itself instead of being judged by its
    // target.
    struct stat st {};
    if (!path.is_absolute() || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
        S_ISLNK(st.st_mode))
      return std::unexpected(
          Refused{"analysis_input_invalid", file.path + " is not a regular file."});
    // Links in the folders above the file are resolved here. The permission check and the read
    // below both use this path, so they speak of the same place.
    auto canonical = canonical_path(path);
    if (!canonical)
      return std::unexpected(Refused{"analysis_input_invalid", file.path + " cannot be read."});
    const bool allowed =
        std::any_of(roots.begin(), roots.end(),
                    [&](const fs::path& r) { return path_is_under(r, *canonical); }) ||
        std::find(attached.begin(), attached.end(), *canonical) != attached.end();
    if (!allowed)
      return std::unexpected(
          Refused{"analysis_input_outside_project",
                  file.path + " is neither in the chat's project nor attached to the chat."});
    // read_whole may return slightly more than the limit; the size test below turns that into a
    // refusal.
    auto bytes = read_whole(*canonical, kMaxInputBytes);
    if (!bytes)
      return std::unexpected(Refused{"analysis_input_invalid", file.path + " cannot be read."});
    if (bytes->size() > kMaxInputBytes)
      return std::unexpected(
          Refused{"analysis_input_too_large", file.path + " is larger than 200 MB."});
    const std::string name = copy_name(file.name ? *file.name : file.path);
    const std::string digest = sha256_hex_of_bytes(*bytes);
    const fs::path target = location.run_dir / "input" / name;
    // A copy left by an earlier call of this run is kept as it is when its digest matches.
    const auto existing = read_whole(target, kMaxInputBytes);
    if (!existing || sha256_hex_of_bytes(*existing) != digest) {
      // The earlier copy was made read-only below, so the owner's write permission must come back
      // before it can be overwritten.
      std::error_code ec;
      if (fs::exists(target, ec))
        fs::permissions(target, fs::perms::owner_write, fs::perm_options::add, ec);
      if (!write_file(target, *bytes))
        return std::unexpected(
            Refused{"analysis_input_copy_failed", file.path + " could not be copied."});
      // Leaves the copy read-only. An error here is ignored, and run_analysis compares the digests
      // afterwards in any case.
      fs::permissions(target,
                      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove, ec);
    }
    copied.push_back({"input/" + name, digest});
  }
  return copied;
}

}  // namespace

std::string_view analysis_package_lock() { return kPackageLock; }

// Carriage returns are dropped before hashing, so CRLF and LF forms of the lock give the same
// digest.
std::string analysis_package_lock_sha256() {
  std::string lock(kPackageLock);
  std::erase(lock, '\r');
  return sha256_hex_of_bytes(lock);
}

// Finds the run's folder from the stored run and session, not from a path given by the caller. It
// fails when the run ID is malformed, the run is unknown or belongs to another thread, or the
// session has no folder.
Result<AnalysisLocation> resolve_chat_analysis_location(std::string_view session_id,
                                                        std::string_view run_id) {
  if (!valid_run_id(run_id)) return fail("analysis_run_location_failed");
  NUVRA_TRY_LET(auto run, chat_store::load_chat_run_for_restart(run_id));
  if (!run || run->thread_id != session_id) return fail("analysis_run_location_failed");
  NUVRA_TRY_LET(auto db, storage::open_app_database());
  NUVRA_TRY_LET(auto folder, chat_store::session_folder_for_thread(db, session_id));
  if (!folder) return fail("analysis_run_location_failed");
  NUVRA_TRY_LET(auto project, chat_store::resolve_chat_project_id(session_id));
  AnalysisLocation location;
  location.run_dir = *folder / "analysis" / std::string(run_id);
  // Two levels above the session folder: for "/d/x/y/s" the boundary is "/d/x" and the run folder
  // "/d/x/y/s/analysis/<run id>". run_analysis looks for links from the run's subfolders up to
  // here.
  location.boundary = folder->parent_path().parent_path();
  if (project && !trim(*project).empty()) {
    location.project_id = std::string(trim(*project));
    NUVRA_TRY_LET(auto info, company::read_project_workspace_info(db, *location.project_id));
    // The user's own folder, also of an external project.
    if (info) {
      // When canonical_path gives nothing there is no workspace root, and copy_inputs then accepts
      // no file on the project's account.
      location.workspace_root = canonical_path(info->external_root.value_or(info->workspace_root));
    }
  }
  return location;
}

// Returns the first candidate that passes all checks. A folder without a manifest is passed over
// silently; one whose manifest is there but unusable leaves its refusal in `kept`, and the search
// goes on. If the first candidate is outdated and the second has no manifest, the answer is
// "outdated" and not "missing".
std::expected<AnalysisRuntimeSelection, AnalysisRefusal> select_analysis_runtime() {
  std::vector<fs::path> candidates;
  // A folder named in the environment replaces the two usual places; they are not tried after it.
  if (auto dir = platform::env_text("NUVRA_ANALYSIS_RUNTIME_DIR"); dir && !dir->empty()) {
    candidates.emplace_back(*dir);
  } else {
    candidates.push_back(storage::runtime_root() / "analysis_runtime");
    candidates.push_back(storage_plane::components_runtime_dir() / "analysis");
  }
  std::optional<AnalysisRefusal> kept;
  for (const auto& dir : candidates) {
    const fs::path manifest_path = dir / "nuvra-analysis-runtime.json";
    std::error_code ec;
    if (!fs::is_regular_file(manifest_path, ec)) continue;
    // Overwrites an earlier refusal, so the last unusable candidate is the one reported.
    const auto refuse = [&](std::string code, std::string message) {
      kept = AnalysisRefusal{std::move(code), std::move(message)};
    };
    // Read whole as text: a file that cannot be read, or is not UTF-8, is no runtime at all.
    auto text = read_whole(manifest_path, std::numeric_limits<std::uint64_t>::max());
    if (!text || !is_valid_utf8(*text)) {
      refuse("analysis_runtime_missing", std::string(kNotInstalled));
      continue;
    }
    auto manifest = from_json_text<RuntimeManifest>(*text);
    if (!manifest) {
      refuse("analysis_runtime_invalid",
             "The analysis runtime manifest cannot be read. Prepare the runtime again.");
      continue;
    }
    if (manifest->lock_sha256 != analysis_package_lock_sha256()) {
      refuse("analysis_runtime_outdated",
             "The analysis runtime was prepared for a different package lock. Prepare it again "
             "with `node scripts/prepare-analysis-runtime`.");
      continue;
    }
    fs::path interpreter;
    const RuntimeManifestPython& python = manifest->python;
    const std::string& src = python.source;
    if (src == "path") {
      interpreter = python.path ? fs::path(*python.path) : fs::path();
    } else if (src == "core_tools") {
      auto core = tool_launch::resolve_bundled_runtime_tool("python3");
      if (!core) {
        refuse("analysis_runtime_python_missing",
               "Nuvra's core Python is not installed, and the analysis runtime uses it.");
        continue;
      }
      interpreter = *core;
    } else if (src == "bundled") {
      interpreter = dir / "python" / "python.exe";
    } else {
      refuse("analysis_runtime_invalid", "The analysis runtime names an unknown Python source.");
      continue;
    }
    // An empty or relative path is refused here, which also covers a "path" source that gives no
    // path.
    if (!interpreter.is_absolute() || !fs::is_regular_file(interpreter, ec)) {
      refuse("analysis_runtime_python_missing",
             "The analysis runtime's Python interpreter is missing. Prepare the runtime again.");
      continue;
    }
    if (!fs::is_directory(dir / "site-packages", ec)) {
      refuse("analysis_runtime_missing",
             "The analysis runtime has no site-packages folder. Prepare it again.");
      continue;
    }
    return AnalysisRuntimeSelection{interpreter, dir / "site-packages", python.version};
  }
  if (kept) return std::unexpected(*kept);
  return std::unexpected(AnalysisRefusal{"analysis_runtime_missing", std::string(kNotInstalled)});
}

// Builds what an approval needs in order to satisfy approval_holds later. The IDs are trimmed just
// as run_analysis trims them; otherwise the two payloads would differ.
Result<bj::object> build_analysis_approval_request(const AnalysisRunScope& scope) {
  const AnalysisRunScope trimmed{std::string(trim(scope.session_id)),
                                 std::string(trim(scope.run_id))};
  NUVRA_TRY_LET(auto location, resolve_chat_analysis_location(trimmed.session_id, trimmed.run_id));
  NUVRA_TRY_LET(auto tenant, company::resolve_local_tenant_context());
  company::Company owner;
  // The approval belongs to the project's company, or to the tenant's default company when the
  // chat has no project.
  if (location.project_id) {
    NUVRA_TRY_LET(auto project, company::get_active_project(*location.project_id));
    NUVRA_TRY_ASSIGN(owner, company::get_active_company(project.company_id));
  } else {
    NUVRA_TRY_ASSIGN(owner,
                     company::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));
  }
  if (owner.tenant_id != tenant.tenant_id) return fail("analysis_approval_required");
  // The expiry is 14,400 seconds, four hours, from now. The script must be started before then;
  // approval_holds is not asked again while it runs.
  return bj::object{
      {"companyId", owner.id},
      {"projectId", location.project_id ? bj::value(*location.project_id) : bj::value(nullptr)},
      {"payloadJson",
       bj::object{{"analysisRunApprovalV1", expected_payload(trimmed, location.run_dir)}}},
      {"expiresAt", format_rfc3339(nuvra::now() + std::chrono::seconds(14'400))}};
}

// Nothing is written to the run's folder until the code, location, approval and runtime have all
// passed. From the folder checks on the order matters: links are ruled out before folders are
// made, and the digests of "out" are taken before the process starts.
Result<bj::object> run_analysis(const AnalysisRunInput& input, const CancelFlag& cancel) {
  std::string code = input.code;
  // Done before the size check, so the limit applies to the code as it will be written.
  std::erase(code, '\r');
  if (trim(code).empty() || code.size() > kMaxCodeBytes || code.find('\0') != std::string::npos)
    return refusal_result(
        {"analysis_code_invalid", "The code is empty, longer than 256 KB or contains a NUL byte."});
  const AnalysisRunScope scope{std::string(trim(input.session_id)),
                               std::string(trim(input.run_id))};
  auto location = resolve_chat_analysis_location(scope.session_id, scope.run_id);
  if (!location)
    return refusal_result(
        {"analysis_run_unbound",
         "run_analysis needs a chat that belongs to a project, and the run it is part of."});
  if (!approval_holds(input.approval_record_id, scope, *location))
    return refusal_result(
        {"analysis_approval_required",
         "Approve running analysis code for this run, then supply the approval record ID."});
  auto runtime = select_analysis_runtime();
  if (!runtime) return refusal_result({runtime.error().code, runtime.error().message});

  const fs::path& run_dir = location->run_dir;
  // Each subfolder and the folders above it, up to and including the boundary, are checked for
  // links before anything is created, since create_directories would follow one to another place.
  for (const char* sub : {"input", "out", "code", ".nuvra"}) {
    for (fs::path at = run_dir / sub; path_is_under(location->boundary, at);
         at = at.parent_path()) {
      if (is_link(at)) return fail("analysis_run_dir_link");
      // The boundary itself has been checked by now. The other two conditions end the climb at the
      // file system's root, whose parent is itself.
      if (at == location->boundary || !at.has_parent_path() || at.parent_path() == at) break;
    }
    std::error_code ec;
    fs::create_directories(run_dir / sub, ec);
    if (ec) return fail("analysis_run_dir_failed");
  }
  // Written afresh on each call, so a copy altered by an earlier script is not used again.
  if (!write_file(run_dir / ".nuvra" / "bootstrap.py", kBootstrap))
    return fail("analysis_run_dir_failed");
  auto copied = copy_inputs(input, *location);
  if (!copied) return refusal_result({copied.error().code, copied.error().message});

  const auto start_time = std::chrono::system_clock::now();
  const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(start_time);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(start_time);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
  // UTC time to the millisecond, then eight hex digits of the request ID's digest: a start at
  // 10:15:00.042 gives a stamp ending in "T101500042". Scripts of one run thus stay side by side
  // and sort by time.
  const std::string code_name =
      std::string(stamp) +
      fmt::format("{:03d}", static_cast<int>(ms.time_since_epoch().count() % 1000)) + "-" +
      sha256_hex_of_bytes(input.request_id).substr(0, 8) + ".py";
  if (!write_file(run_dir / "code" / code_name, code)) return fail("analysis_code_write_failed");
  // "out" is shared by the calls of one run; this snapshot is what tells the files of this script
  // from earlier ones.
  const auto snapshot = snapshot_output_digests(run_dir / "out");

  std::uint64_t timeout = 120'000;
  if (input.timeout_seconds) {
    const std::uint64_t s = *input.timeout_seconds;
    // Comparing with 600 before multiplying keeps a huge value from overflowing. 0 becomes 1,000
    // ms, 45 becomes 45,000 and 700 becomes 600,000; with no value given it stays at two minutes.
    timeout = s > 600 ? 600'000 : std::max<std::uint64_t>(s * 1000, 1000);
  }
  AgentCommandProcessRequest process;
  process.program = runtime->interpreter.string();
  // "-I" makes Python ignore PYTHON* variables and the user's own site-packages; "-B" stops it
  // writing bytecode files. The three arguments after the bootstrap are in the order it reads
  // them, and the relative paths need the working directory set below.
  process.args = {"-I",
                  "-B",
                  ".nuvra/bootstrap.py",
                  runtime->site_packages.string(),
                  "code/" + code_name,
                  runtime->python_version};
  process.cwd = run_dir.string();
  process.label = "analysis script";
  process.timeout_ms = timeout;
  process.output_budget = kAnalysisBudget;
  process.scrub_secret_environment = true;
  // If the process cannot be run the function returns here, and the outputs manifest stays as it
  // was.
  NUVRA_TRY_LET(auto outcome,
                spawn_agent_command_process(process, {}, cancel, std::chrono::steady_clock::now()));

  bj::array outputs = collect_analysis_outputs(run_dir / "out", snapshot);
  {
    // Brings the manifest up to date: changed files get their new digest and files no longer
    // listed are dropped. With a and b recorded, a script that rewrites a, deletes b and adds c
    // leaves a and c. An unchanged file keeps the entry it had.
    auto manifest = read_outputs_manifest(run_dir);
    std::set<std::string> current;
    for (const auto& e : outputs) {
      const std::string path(e.at("path").as_string());
      current.insert(path);
      if (e.at("changed").as_bool()) manifest[path] = std::string(e.at("sha256").as_string());
    }
    std::erase_if(manifest, [&](const auto& kv) { return !current.contains(kv.first); });
    write_outputs_manifest(run_dir, manifest);
  }
  std::vector<std::string> changed_inputs;
  bj::array input_names;
  for (const auto& c : *copied) {
    input_names.emplace_back(c.name);
    // An input the script deleted counts as changed too.
    auto now_bytes = read_whole(run_dir / c.name, kMaxInputBytes);
    if (!now_bytes || sha256_hex_of_bytes(*now_bytes) != c.sha256) changed_inputs.push_back(c.name);
  }

  std::string status;
  bj::value error_code = nullptr;
  std::optional<std::string> message;
  // Cancellation and timeout are tested before the exit code, so a stopped script is not reported
  // as completed even if it ended with 0.
  if (outcome.cancelled) {
    status = "cancelled";
    error_code = "analysis_cancelled";
    message = "The script was cancelled.";
  } else if (outcome.timed_out) {
    status = "timed_out";
    error_code = "analysis_timeout";
    message = fmt::format("The script was stopped after {} seconds.", timeout / 1000);
  } else if (outcome.exit_code && *outcome.exit_code == 0) {
    status = "completed";
  } else {
    status = "failed";
    error_code = "analysis_failed";
    // Without an exit code the message says -1, while exitCode in the result is null.
    message = fmt::format("The script exited with code {}.", outcome.exit_code.value_or(-1));
  }
  message = shared_helpers::append_changed_inputs(std::move(message), changed_inputs);
  message = shared_helpers::changed_inputs_message(std::move(message), changed_inputs);
  const std::string& out = outcome.stdout_bytes;
  const std::string& err = outcome.stderr_bytes;
  // Keeps the end of stderr. The cut can fall inside a UTF-8 character, which utf8_lossy turns
  // into valid text; the "…" in front marks the missing start.
  std::string err_text =
      utf8_lossy(err.size() > kStderrBytes ? std::string_view(err).substr(err.size() - kStderrBytes)
                                           : std::string_view(err));
  if (err.size() > kStderrBytes) err_text = "…" + err_text;
  // outputTruncated covers three cuts: the one made while the process ran and the two made here
  // for stdout and stderr. The approval ID can be read without a test because approval_holds has
  // already refused a missing or blank one.
  return bj::object{
      {"status", status},
      {"errorCode", error_code},
      {"message", message ? bj::value(*message) : bj::value(nullptr)},
      {"exitCode", outcome.exit_code ? bj::value(*outcome.exit_code) : bj::value(nullptr)},
      {"durationMs", outcome.duration_ms},
      {"stdout", shared_helpers::read_text_prefix(out, kStdoutBytes).text},
      {"stderr", err_text},
      {"outputTruncated",
       outcome.output_truncated || out.size() > kStdoutBytes || err.size() > kStderrBytes},
      {"runDir", run_dir.string()},
      {"outDir", (run_dir / "out").string()},
      {"inputs", std::move(input_names)},
      {"outputs", std::move(outputs)},
      {"approvalRecordId", std::string(trim(*input.approval_record_id))}};
}

}  // namespace nuvra::domain::command_runs
