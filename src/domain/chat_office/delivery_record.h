// The delivery record of a chat office artifact: a PDF export copied into the artifact, the
// delivery checks the agent ran and the files whose digests were checked, written into the
// artifact's "manifest.json". Problems with the inputs are warnings; only a manifest that
// cannot be read, parsed or written fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_office {

struct DeliveryCheckedFile {
  std::string path;
  std::string sha256;
  std::optional<std::uint64_t> bytes;
  std::string role;
  std::optional<std::string> format;
  friend bool operator==(const DeliveryCheckedFile&, const DeliveryCheckedFile&) = default;
};
// In the array form the size and format may be left off at the end, the role may not.
NUVRA_RECORD(DeliveryCheckedFile, "DeliveryCheckedFile", field("path", &T::path),
             field("sha256", &T::sha256), field("bytes", &T::bytes).defaulted(),
             field("role", &T::role), field("format", &T::format).defaulted())

// What the delivery record needs of an office artifact's preview.
struct OfficeArtifactPreview {
  std::filesystem::path artifact_dir;
  std::filesystem::path manifest_path;
  std::filesystem::path main_file;  // the artifact's own main file
  std::vector<std::string> warnings;
};

struct DeliveryRecordInput {
  std::string main_file_path;  // as the caller gave it
  std::optional<boost::json::object> delivery_checks;
  std::optional<std::string> pdf_path;
  std::optional<std::vector<DeliveryCheckedFile>> delivery_checked_files;
};

struct DeliveryRecordOutcome {
  std::vector<std::string> warnings;  // the preview's, with the record's appended
  std::optional<std::string> pdf_path;  // the copy in "exports", when attached
  std::optional<std::vector<DeliveryCheckedFile>> delivery_checked_files;
};

// Keeps every entry in order; an entry naming the given main file is re-verified against the
// artifact's main file, else one naming the given PDF against the attached copy (when there is
// one): its "path" becomes that file's, and a file that cannot be read or whose SHA-256
// differs adds "{path} differs from the checked file; it will not be accepted for delivery.".
void verify_delivery_checked_files(std::vector<DeliveryCheckedFile>& files,
                                   std::string_view main_file_path,
                                   const std::filesystem::path& artifact_main_file,
                                   const std::optional<std::string>& pdf_path,
                                   const std::optional<std::filesystem::path>& pdf_copy,
                                   std::vector<std::string>& warnings);

// Blocking file work. Concurrent records of one artifact take one lock (the manifest's lock
// file) around the read, edit and write, and the manifest is replaced by rename.
Result<DeliveryRecordOutcome> write_chat_office_delivery_record(
    const OfficeArtifactPreview& preview, const DeliveryRecordInput& input);

}  // namespace nuvra::domain::chat_office
