// Projection folders, bounded projection writes and verified reads.
#include "domain/workflow/workflow_projections.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/default_workspace.h"
#include "domain/execution_ledger/ledger_json.h"
#include "storage/rows.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::strerror(error); }

// Reads the whole file as raw bytes, so the caller can hash or compare exactly what is on disk.
Result<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("{}", errno_text(errno));
  std::ostringstream out;
  // For an empty file this sets the fail bit on out, which is not tested, so the result is an
  // empty string and not an error.
  out << in.rdbuf();
  if (in.bad()) return fail("read error");
  return out.str();
}

// Exclusive create, full write, file and folder sync: the entry is durable before a row
// refers to it.
Status create_projection_file(const fs::path& path, std::string_view bytes, std::string_view label,
                              bool& existed) {
  // A name already taken is reported as success with existed set and nothing written; comparing
  // the contents is left to write_projection.
  existed = false;
  // O_EXCL makes creation and the existence check one step, and it refuses a symlink at that name
  // too, even a dangling one, so the write cannot land in a link's target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      existed = true;
      return ok();
    }
    return fail("创建 {} 外置正文失败: {}", label, errno_text(errno));
  }
  // write may accept fewer bytes than asked: with 10 bytes and a first result of 4, the next call
  // starts at offset 4 and asks for 6. Empty input skips the loop and leaves an empty file.
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail("写入 {} 外置正文失败: {}", label, errno_text(e));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail("同步 {} 外置正文失败: {}", label, errno_text(e));
  }
  ::close(fd);
  // Syncing the file covers its contents; the new name lives in the parent folder, which needs its
  // own sync to survive a crash.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    const int e = errno;
    if (dir >= 0) ::close(dir);
    return fail("同步 {} 外置目录失败: {}", label, errno_text(e));
  }
  ::close(dir);
  return ok();
}

}  // namespace

// Turns an id into a single path component: for label "run" it is "run-" followed by the SHA-256
// hex of the trimmed id. Hashing keeps separators and odd characters of the id out of the path,
// and ids that differ just in surrounding blanks share a segment. A blank id, "." and ".." are
// refused.
Result<std::string> workflow_projection_segment(std::string_view label, std::string_view identity) {
  const std::string_view id = trim(identity);
  if (id.empty() || id == "." || id == "..") return fail("Workflow {} identity is invalid", label);
  return fmt::format("{}-{}", label, sha256_hex_of_bytes(id));
}

Status ensure_workflow_projection_root(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and is rejected
  // below instead of being created through.
  if (!fs::exists(fs::symlink_status(folder, ec))) {
    fs::create_directories(folder, ec);
    if (ec) return fail("创建 Workflow projection root 失败: {}", ec.message());
  }
  // Read again after the creation, so a folder that was just made passes the same check as one
  // that was there before.
  const auto status = fs::symlink_status(folder, ec);
  if (ec) return fail("读取 Workflow projection root 失败: {}", ec.message());
  if (!fs::is_directory(status) || fs::is_symlink(status)) {
    return fail("Workflow projection root must be a real directory");
  }
  return ok();
}

// The parent is checked before anything is made in it. An existing child directory is not an error
// for create_directory, which makes repeated calls harmless; the second check then rejects a child
// that is a symlink.
Result<fs::path> ensure_workflow_projection_dir(const fs::path& parent, std::string_view name) {
  NUVRA_TRY(ensure_workflow_projection_root(parent));
  const fs::path child = parent / name;
  std::error_code ec;
  fs::create_directory(child, ec);
  if (ec) return fail("创建 Workflow projection 目录失败: {}", ec.message());
  NUVRA_TRY(ensure_workflow_projection_root(child));
  return child;
}

// The link itself is examined, not its target, so a symlink to a regular file fails. A missing
// file fails as well.
Status require_regular_projection_file(const fs::path& path, std::string_view label) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec) return fail("读取 {} 文件属性失败: {}", label, ec.message());
  if (!fs::is_regular_file(status)) return fail("{} must be a regular non-symlink file", label);
  return ok();
}

// Returns the run's own folder, not the workspace root: <root>/Workflow/Runs/<run segment>,
// creating the missing levels on the way. The segment is computed first, so an invalid run id
// fails before any folder is made.
Result<fs::path> read_project_workspace_root(storage::Connection& c, const WorkflowRun& run) {
  NUVRA_TRY_LET(auto segment, workflow_projection_segment("run", run.id));
  fs::path root;
  if (run.project_id) {
    // No live project, or one without a root, uses the default workspace; a failed read must
    // not send the run's files there.
    auto stored = [&]() -> Result<std::optional<std::string>> {
      NUVRA_TRY_LET(auto st, c.prepare("SELECT workspace_root FROM projects WHERE id = ?1 AND "
                                       "archived_at IS NULL"));
      NUVRA_TRY(st.bind_text(1, *run.project_id));
      NUVRA_TRY_LET(auto step, st.step());
      if (step != storage::StepResult::kRow) return std::optional<std::string>();
      return storage::optional_text(st, 0);
    }();
    if (!stored) return fail(stored.error().with_prefix("读取 Workflow project root 失败: "));
    if (*stored && !is_blank(**stored)) root = **stored;
  }
  if (root.empty()) root = company::default_project_workspace_dir("default-workspace");
  NUVRA_TRY(ensure_workflow_projection_root(root));
  NUVRA_TRY_LET(auto workflow, ensure_workflow_projection_dir(root, "Workflow"));
  NUVRA_TRY_LET(auto runs, ensure_workflow_projection_dir(workflow, "Runs"));
  return ensure_workflow_projection_dir(runs, segment);
}

Result<fs::path> WorkflowRunProjectionDir::run_dir() {
  // Only a successful result is kept, so a failed lookup is tried again on the next call, while
  // later successes skip the database query.
  if (run_dir_) return *run_dir_;
  NUVRA_TRY_LET(auto dir, read_project_workspace_root(c_, run_));
  run_dir_ = dir;
  return dir;
}

// Gives <run folder>/nodes/<node segment>. The node id is validated before run_dir can create
// folders.
Result<fs::path> WorkflowRunProjectionDir::node_dir(std::string_view node_id) {
  NUVRA_TRY_LET(auto segment, workflow_projection_segment("node", node_id));
  NUVRA_TRY_LET(auto run, run_dir());
  NUVRA_TRY_LET(auto nodes, ensure_workflow_projection_dir(run, "nodes"));
  return ensure_workflow_projection_dir(nodes, segment);
}

namespace {

// text is what goes in the row: the admitted document, or the reference object when external is
// set.
struct StoredProjection {
  std::string text;
  bool external = false;
};

// Tries to keep the document inline and falls back to a digest-named file plus a small reference.
// folder is called only in the fallback, so a document that fits creates no directories.
Result<StoredProjection> write_projection(std::string_view label,
                                          const boost::json::value& document,
                                          const std::function<Result<fs::path>()>& folder,
                                          std::string_view stem) {
  auto inline_text = execution_ledger::admit_ledger_json(label, document);
  if (inline_text) return StoredProjection{std::move(*inline_text), false};
  // The wording of the admission error decides the path: a text containing "exceeds the" moves the
  // document to a file, and any other refusal goes back to the caller. Rewording that message in
  // the ledger code would turn oversized documents into errors.
  if (inline_text.error().text().find("exceeds the") == std::string::npos) {
    return fail(inline_text.error());
  }

  // The digest is taken over the very bytes written to the file, which is what the read side
  // hashes again. The same document under the same stem and folder therefore gets the same path,
  // and saving it again reuses the file.
  const std::string bytes = json::write(document);
  const std::string digits = sha256_hex_of_bytes(bytes);
  NUVRA_TRY_LET(auto parent, folder());
  NUVRA_TRY(ensure_workflow_projection_root(parent));
  if (stem.empty()) return fail("{} 外置文件名无效", label);
  const fs::path path = parent / fmt::format("{}-{}.json", stem, digits);
  bool existed = false;
  NUVRA_TRY(create_projection_file(path, bytes, label, existed));
  if (existed) {
    // Named by its digest: an existing file must hold exactly these bytes.
    NUVRA_TRY(require_regular_projection_file(path, label));
    auto present = read_bytes(path);
    if (!present) return fail("读取既有 {} 外置正文失败: {}", label, present.error().text());
    if (*present != bytes) return fail("{} 外置 digest 路径内容冲突", label);
  }
  boost::json::object reference{{"externalRef", path.string()},
                                {"digest", "sha256:" + digits},
                                {"bytes", bytes.size()},
                                {"redaction", "bounded_external_projection"}};
  // The reference passes the same admission as an inline document, so it is held to the same
  // limits.
  NUVRA_TRY_LET(auto text, execution_ledger::admit_ledger_json(label, reference));
  return StoredProjection{std::move(text), true};
}

}  // namespace

Result<std::string> write_bounded_workflow_projection(
    std::string_view label, const boost::json::value& document,
    const std::function<Result<fs::path>()>& folder, std::string_view stem) {
  NUVRA_TRY_LET(auto stored, write_projection(label, document, folder, stem));
  return std::move(stored.text);
}

Result<boost::json::value> bounded_workflow_projection_value(
    std::string_view label, const boost::json::value& document,
    const std::function<Result<fs::path>()>& folder, std::string_view stem) {
  NUVRA_TRY_LET(auto stored, write_projection(label, document, folder, stem));
  // The stored text is parsed back so the caller gets the reference object; an inline document is
  // returned as it was passed in.
  if (stored.external) return json::parse(stored.text);
  return document;
}

namespace {

// The bytes of the external file a stored projection refers to, checked against its digest;
// none when the stored value is the projection itself.
Result<std::optional<std::string>> external_projection_bytes(const boost::json::value& stored) {
  if (!stored.is_object()) return std::optional<std::string>();
  const auto& o = stored.get_object();
  const auto* ref = o.if_contains("externalRef");
  // An object with a string "externalRef" is taken as a reference; any other value counts as the
  // projection itself.
  if (ref == nullptr || !ref->is_string()) return std::optional<std::string>();
  const auto* digest = o.if_contains("digest");
  if (digest == nullptr || !digest->is_string()) {
    return fail("Workflow external projection 缺少 digest");
  }
  const fs::path path(std::string(ref->get_string()));
  NUVRA_TRY(require_regular_projection_file(path, "Workflow external projection"));
  std::string_view expected = digest->get_string();
  // The file name carries the bare digits: "sha256:ab12" requires a name ending in "-ab12.json".
  // This ties the path to the digest before the contents are read.
  std::string_view digits = expected.starts_with("sha256:") ? expected.substr(7) : expected;
  if (!path.filename().string().ends_with(fmt::format("-{}.json", digits))) {
    return fail("Workflow external projection path is not digest-bound");
  }
  auto bytes = read_bytes(path);
  if (!bytes) {
    return fail("读取 Workflow external projection 失败({}): {}", path.string(),
                bytes.error().text());
  }
  // The bytes hashed here are the ones returned, so callers parse what was verified without
  // opening the file again. The comparison includes the "sha256:" prefix.
  if ("sha256:" + sha256_hex_of_bytes(*bytes) != expected) {
    return fail("Workflow external projection digest mismatch: {}", path.string());
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

Result<boost::json::value> read_workflow_external_projection(std::string_view stored_text) {
  auto parsed = json::parse(stored_text);
  if (!parsed) return fail("解析 Workflow JSON projection 失败: {}", parsed.error().text());
  return resolve_workflow_projection(*parsed);
}

// Returns text as stored, without writing it out anew: the input itself when inline, otherwise the
// file's bytes. Parsing the file here merely proves that it holds JSON.
Result<std::string> read_workflow_external_projection_text(std::string_view stored_text) {
  auto parsed = json::parse(stored_text);
  if (!parsed) return fail("解析 Workflow JSON projection 失败: {}", parsed.error().text());
  NUVRA_TRY_LET(std::optional<std::string> bytes, external_projection_bytes(*parsed));
  if (!bytes) return std::string(stored_text);
  auto value = json::parse(*bytes);
  if (!value) return fail("解析 Workflow external projection 正文失败: {}", value.error().text());
  return std::move(*bytes);
}

// Follows one level: a document loaded from a file is returned as it is, even if it looks like a
// reference itself.
Result<boost::json::value> resolve_workflow_projection(const boost::json::value& stored) {
  NUVRA_TRY_LET(std::optional<std::string> bytes, external_projection_bytes(stored));
  if (!bytes) return stored;
  auto value = json::parse(*bytes);
  if (!value) return fail("解析 Workflow external projection 正文失败: {}", value.error().text());
  return std::move(*value);
}

}  // namespace nuvra::domain::workflow
