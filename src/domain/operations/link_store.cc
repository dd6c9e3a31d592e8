/*
 * Keeps the links between documents and their targets in one JSON file that is read and rewritten
 * whole. Creating, updating and removing go through change_bindings, which holds a lock while it
 * loads the list, hands it to a callback and saves it if the callback says so; the three differ
 * only in that callback. add_binding and set_binding_weight touch just the list in memory, so a
 * caller can combine several of them in one change_bindings call. Listing takes no lock and sorts
 * its own copy.
 */
#include "domain/operations/link_store.h"

#include <algorithm>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage_plane/roots.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvra::domain::operations::link_store";

// Serves twice: as the payload of the envelope and, read on its own, as the unversioned layout.
struct BindingFile {
  std::vector<OperationsDocumentBinding> bindings;
};
NUVRA_RECORD(BindingFile, "BindingFile", field("bindings", &T::bindings))

struct BindingFileEnvelope {
  // load_document_bindings accepts 1 alone; another readable number is an error, not a reason to
  // try the bare layout.
  std::uint32_t schema_version = 1;
  BindingFile payload;
};
NUVRA_RECORD(BindingFileEnvelope, "BindingFileEnvelope",
             field("schema_version", &T::schema_version), field("payload", &T::payload))

}  // namespace

fs::path bindings_path() {
  return storage_plane::state_dir() / "operations" / "document-bindings.json";
}

Result<std::vector<OperationsDocumentBinding>> load_document_bindings() {
  const fs::path path = bindings_path();
  std::error_code ec;
  // A file whose metadata cannot be read counts as no bindings yet.
  const fs::file_status status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found)
    return std::vector<OperationsDocumentBinding>{};
  std::string text;
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
      return fail("读取 bindings 失败: " + std::generic_category().message(errno));
    char buffer[16384];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    const bool failed = std::ferror(file) != 0;
    // Taken before fclose, which may overwrite errno.
    const int error = errno;
    std::fclose(file);
    if (failed) return fail("读取 bindings 失败: " + std::generic_category().message(error));
  }
  if (!is_valid_utf8(text)) return fail("读取 bindings 失败: stream did not contain valid UTF-8");
  // The envelope has to be tried first. Text without `payload` does not read as one and falls
  // through to the bare layout below, while a readable envelope of version 2 ends here with an
  // error.
  if (auto envelope = from_json_text<BindingFileEnvelope>(text)) {
    if (envelope->schema_version != 1)
      return fail("解析 bindings 失败: 不支持的 schema_version={}，预期 1",
                  envelope->schema_version);
    return std::move(envelope->payload.bindings);
  }
  if (auto legacy = from_json_text<BindingFile>(text)) {
    NUVRA_LOG_WARN(kLogTarget,
                   "[兼容] operations bindings 读取到未版本化旧格式，将在下次写入时升级");
    return std::move(legacy->bindings);
  }
  return fail("解析 bindings 失败: 无法识别的文件格式");
}

Status save_document_bindings(const std::vector<OperationsDocumentBinding>& bindings) {
  const std::string text =
      to_json_text(BindingFileEnvelope{1, BindingFile{bindings}}, json::Style::kPretty);
  const fs::path path = bindings_path();
  std::error_code ec;
  // The first save may find no operations directory; one that already exists is not an error.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建 bindings 目录失败: " + ec.message());
  // `step` is not read afterwards: a failed write gets the same prefix at whichever step it
  // stopped.
  storage::AtomicWriteStep step{};
  if (auto written = storage::write_file_atomic_stepwise(path, text, step); !written)
    return fail(written.error().with_prefix("写入 bindings 失败: "));
  return ok();
}

Status change_bindings(
    const std::function<Result<bool>(std::vector<OperationsDocumentBinding>&)>& change) {
  // The lock lives until the function returns, so it spans load, change and save. If the load came
  // first, two processes could start from the same list and the later save would drop the earlier
  // one's link.
  NUVRA_TRY_LET(storage::FileLock lock,
                storage::wait_lock_file(storage::lock_path_beside(bindings_path())));
  NUVRA_TRY_LET(auto bindings, load_document_bindings());
  // An error from `change` returns here, so the edited list is discarded and the file keeps its
  // content.
  NUVRA_TRY_LET(const bool save, change(bindings));
  if (save) NUVRA_TRY(save_document_bindings(bindings));
  return ok();
}

Result<std::vector<OperationsDocumentBinding>> list_bindings(
    const std::optional<std::string>& document_path) {
  NUVRA_TRY_LET(auto bindings, load_document_bindings());
  if (document_path)
    std::erase_if(bindings, [&](const OperationsDocumentBinding& b) {
      return b.document_path != *document_path;
    });
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const OperationsDocumentBinding& a, const OperationsDocumentBinding& b) {
                     if (a.priority != b.priority) return a.priority > b.priority;
                     // This compares text, so "2026-12-28T05:00:00+00:00" comes before
                     // "2026-12-28T04:00:00+00:00". It matches time order only among stamps of the
                     // same format and offset.
                     return a.created_at > b.created_at;
                   });
  return bindings;
}

std::pair<OperationsDocumentBinding, bool> add_binding(
    std::vector<OperationsDocumentBinding>& bindings,
    const CreateOperationsDocumentBindingInput& input) {
  // Label, source and priority are not compared: a repeated link gets the stored binding back with
  // its old values, and those in `input` are ignored.
  for (const OperationsDocumentBinding& b : bindings) {
    if (b.document_path == input.document_path && b.target_kind == input.target_kind &&
        b.target_id == input.target_id)
      return {b, false};
  }
  const Timestamp at = now();
  // Ids come from the clock; within one millisecond (a bulk promotion) the next free
  // millisecond keeps them unique and in creation order.
  std::uint64_t ms = epoch_millis(at);
  const auto taken = [&](const std::string& id) {
    return std::any_of(bindings.begin(), bindings.end(),
                       [&](const OperationsDocumentBinding& b) { return b.id == id; });
  };
  while (taken("bind_" + std::to_string(ms))) ++ms;
  OperationsDocumentBinding binding;
  binding.id = "bind_" + std::to_string(ms);
  binding.document_path = input.document_path;
  binding.target_kind = input.target_kind;
  binding.target_id = input.target_id;
  binding.target_label = input.target_label;
  binding.source = input.source.value_or(OperationsLinkSource::kManual);
  binding.priority = input.priority.value_or(100);
  // Uses the clock's time, not the adjusted `ms`, so a binding whose id was moved on to a later
  // millisecond still carries the real creation time.
  binding.created_at = format_rfc3339(at);
  bindings.push_back(binding);
  return {std::move(binding), true};
}

Result<OperationsDocumentBinding> set_binding_weight(
    std::vector<OperationsDocumentBinding>& bindings,
    const UpdateOperationsDocumentBindingInput& input) {
  const auto it = std::find_if(bindings.begin(), bindings.end(),
                               [&](const auto& b) { return b.id == input.binding_id; });
  if (it == bindings.end()) return fail("未找到要更新的绑定");
  it->source = input.source;
  it->priority = input.priority;
  // Returns a copy, so the answer stays valid after the list is gone.
  return *it;
}

Result<OperationsDocumentBinding> create_binding(const CreateOperationsDocumentBindingInput& input) {
  OperationsDocumentBinding answer;
  NUVRA_TRY(change_bindings([&](std::vector<OperationsDocumentBinding>& bindings) -> Result<bool> {
    auto [binding, added] = add_binding(bindings, input);
    // The callback's result only says whether to save, so the binding leaves through the captured
    // variable.
    answer = std::move(binding);
    // False for an existing link, which spares the file a rewrite.
    return added;
  }));
  return answer;
}

Result<bool> remove_binding(std::string_view binding_id) {
  bool removed = false;
  NUVRA_TRY(change_bindings([&](std::vector<OperationsDocumentBinding>& bindings) -> Result<bool> {
    // std::erase_if returns the number of erased elements, so several bindings sharing the id
    // still give one true.
    removed = std::erase_if(bindings, [&](const OperationsDocumentBinding& b) {
                return b.id == binding_id;
              }) > 0;
    return removed;
  }));
  return removed;
}

Result<OperationsDocumentBinding> update_binding(const UpdateOperationsDocumentBindingInput& input) {
  OperationsDocumentBinding answer;
  NUVRA_TRY(change_bindings([&](std::vector<OperationsDocumentBinding>& bindings) -> Result<bool> {
    // An unknown id leaves the callback with an error and nothing is saved. A known id is always
    // saved, even when source and priority stay the same.
    NUVRA_TRY_ASSIGN(answer, set_binding_weight(bindings, input));
    return true;
  }));
  return answer;
}

}  // namespace nuvra::domain::operations
