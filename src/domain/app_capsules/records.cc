/*
 * Stores an app capsule as JSON files and reads it back: one manifest and one list of delivery
 * records. Both writers share a template that makes the parent folder, renders the text and hands
 * it to the atomic write. A missing file is an error for the manifest but an empty list for the
 * records. Reading a manifest also sets a flag that the later lookup of its runtime detection
 * obeys.
 */
#include "domain/app_capsules/records.h"

#include <cerrno>
#include <system_error>

#include <boost/json.hpp>

#include "storage/atomic_file.h"
#include "utils/json_members.h"

namespace nuvra::domain::app_capsules {
namespace {

namespace fs = std::filesystem;

// A bare file name has no parent path, and the folder step is skipped for it.
template <class T>
Status write_pretty(const fs::path& path, const T& record) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("create {} failed: {}", path.parent_path().string(), ec.message());
  }
  const std::string text = to_json_text(record, json::Style::kPretty);
  auto written = storage::write_file_atomic(path, text);
  if (!written) return fail("write {} failed: {}", path.string(), written.error().text());
  return ok();
}

// Three outcomes: a failure, an empty optional for a missing file, or the parsed value.
template <class T>
Result<std::optional<T>> read_record_file(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) return fail("read {} failed: {}", path.string(), bytes.error().text());
  if (!*bytes) return std::optional<T>();
  auto parsed = from_json_text<T>(**bytes);
  if (!parsed) return fail("parse {} failed: {}", path.string(), parsed.error().text());
  return std::optional<T>(std::move(*parsed));
}

}  // namespace

Status write_json_file_pretty(const fs::path& path, const AppCapsuleManifest& record) {
  return write_pretty(path, record);
}

Status write_json_file_pretty(const fs::path& path, const std::vector<DeliveryRecord>& records) {
  return write_pretty(path, records);
}

Result<AppCapsuleManifest> read_app_capsule_json_document(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) return fail("read {} failed: {}", path.string(), bytes.error().text());
  if (!*bytes) {
    // The read reports absence as an empty optional, so the system's text for ENOENT is put in
    // here.
    return fail("read {} failed: {}", path.string(),
                std::error_code(ENOENT, std::system_category()).message());
  }
  auto manifest = from_json_text<AppCapsuleManifest>(**bytes);
  if (!manifest) return fail("parse {} failed: {}", path.string(), manifest.error().text());
  // Checked on the raw bytes, since the parsed metadata no longer shows that a key came twice.
  manifest->runtime_detection_unreadable =
      json::doubled_member_text(**bytes, "metadataJson", {"runtimeDetection"}).has_value();
  return std::move(*manifest);
}

Result<std::vector<DeliveryRecord>> read_delivery_records(const fs::path& folder) {
  NUVRA_TRY_LET(auto records,
                read_record_file<std::vector<DeliveryRecord>>(folder / "delivery-records.json"));
  return records.value_or(std::vector<DeliveryRecord>());
}

std::optional<AppCapsuleRuntimeDetection> stored_runtime_detection(
    const AppCapsuleManifest& manifest) {
  const boost::json::object* metadata = manifest.metadata_json.if_object();
  const boost::json::value* stored = metadata ? metadata->if_contains("runtimeDetection") : nullptr;
  // Absent, flagged and unparsable detections all come back as nullopt, so callers cannot tell
  // them apart.
  if (stored == nullptr || manifest.runtime_detection_unreadable) return std::nullopt;
  auto detection = from_json_value<AppCapsuleRuntimeDetection>(*stored);
  if (!detection) return std::nullopt;
  return std::move(*detection);
}

}  // namespace nuvra::domain::app_capsules
