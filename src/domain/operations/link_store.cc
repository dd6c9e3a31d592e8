#include "domain/operations/link_store.h"

#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/logging.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "nuvra::domain::operations::link_store";

struct BindingFile {
  std::vector<OperationsDocumentBinding> bindings;
};
NUVRA_RECORD(BindingFile, "BindingFile", field("bindings", &T::bindings))

struct BindingFileEnvelope {
  std::uint64_t schema_version = 1;
  BindingFile payload;
};
NUVRA_RECORD(BindingFileEnvelope, "BindingFileEnvelope",
             field("schema_version", &T::schema_version), field("payload", &T::payload))

}  // namespace

fs::path bindings_path() {
  return storage_plane::state_dir() / "operations" / "document-bindings.json";
}

Result<std::vector<OperationsDocumentBinding>> load_bindings() {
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
    const int error = errno;
    std::fclose(file);
    if (failed) return fail("读取 bindings 失败: " + std::generic_category().message(error));
  }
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

Status save_bindings(const std::vector<OperationsDocumentBinding>& bindings) {
  const std::string text =
      to_json_text(BindingFileEnvelope{1, BindingFile{bindings}}, json::Style::kPretty);
  const fs::path path = bindings_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建 bindings 目录失败: " + ec.message());
  storage::AtomicWriteStep step{};
  if (auto written = storage::write_file_atomic_stepwise(path, text, step); !written)
    return fail(written.error().with_prefix("写入 bindings 失败: "));
  return ok();
}

}  // namespace nuvra::domain::operations
