/*
 * Turns one delivery request into edits of the artifact's JSON manifest. The PDF is attached
 * first, because checked files that name it are compared with the attached copy; only then is the
 * manifest locked, read, edited and replaced. The steps share one list of warnings that starts
 * with the preview's. A refused PDF or set of checks is left out of the record, while a checked
 * file whose digest differs stays in it with a warning. If nothing is left to record, the manifest
 * is not touched.
 */
#include "domain/chat_office/delivery_record.h"

#include <chrono>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_text.h"
#include "platform/file_system.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Bounds the wait for other records of the same artifact; after it the call fails instead of
// blocking on.
constexpr std::chrono::seconds kManifestLockWait{30};

std::string system_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// Expects the resolved path. The extension is compared without regard to case, and the file must
// lie at least one folder below "Artifacts": /w/Artifacts/d/x.pdf passes, /w/Artifacts/x.pdf does
// not.
bool allowed_pdf(const fs::path& resolved) {
  if (ascii_lowercase(resolved.extension().string()) != ".pdf") return false;
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) return false;
  std::vector<fs::path> parts(resolved.begin(), resolved.end());
  if (parts.size() < 2) return false;
  // The last two parts, the file and its own folder, are not compared. Writing `i + 2 < size` also
  // avoids an unsigned subtraction.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    if (parts[i] == "Artifacts") return true;
  }
  return false;
}

struct AttachedPdf {
  fs::path copy;
  std::uint64_t bytes = 0;
};

// Every refusal adds one warning and returns nothing, so the caller goes on without a PDF.
std::optional<AttachedPdf> attach_pdf(const fs::path& artifact_dir, std::string_view given,
                                      std::vector<std::string>& warnings) {
  auto resolved = platform::canonical_path(fs::path(std::string(given)));
  if (!resolved) {
    warnings.push_back("PDF derivative is not readable: " + resolved.error().text());
    return std::nullopt;
  }
  if (!allowed_pdf(*resolved)) {
    warnings.push_back(
        "pdf_derivative_not_allowed: only a PDF exported by Chat Office can be attached.");
    return std::nullopt;
  }
  if (!resolved->has_filename()) {
    warnings.push_back("PDF derivative has no file name");
    return std::nullopt;
  }
  const fs::path exports = artifact_dir / "exports";
  std::error_code ec;
  fs::create_directories(exports, ec);
  if (ec) {
    warnings.push_back("Failed to create exports folder: " + system_text(ec));
    return std::nullopt;
  }
  // The copy keeps the source's file name, so an earlier export of that name is overwritten.
  const fs::path copy = exports / resolved->filename();
  fs::copy_file(*resolved, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    warnings.push_back("Failed to copy the PDF into the artifact: " + system_text(ec));
    return std::nullopt;
  }
  // The copy already exists at this point, so an unreadable size is recorded as 0 and does not
  // undo the attachment.
  const std::uintmax_t size = fs::file_size(copy, ec);
  return AttachedPdf{copy, ec ? 0 : static_cast<std::uint64_t>(size)};
}

// All or nothing: the first bad entry gives one warning and the whole set is dropped. An empty
// object passes. The limit of 120 counts bytes, not characters.
bool valid_checks(const json::object& checks, std::vector<std::string>& warnings) {
  // Sorting by name makes the reported entry independent of the order in the JSON: with bad
  // entries "b" and "a", "a" is the one named.
  std::map<std::string, const json::value*> sorted;
  for (const auto& [name, value] : checks) sorted.emplace(std::string(name), &value);
  for (const auto& [name, value] : sorted) {
    bool ok = !is_blank(name) && name.size() <= 120 && value->is_string();
    if (ok) {
      // `ok` already implies a string here, which `get_string` requires.
      const std::string_view verdict = value->get_string();
      ok = verdict == "passed" || verdict == "failed" || verdict == "blocked" ||
           verdict == "needs_review";
    }
    if (!ok) {
      warnings.push_back(
          fmt::format("Invalid delivery check {}: {}", name, nuvra::json::write(*value)));
      return false;
    }
  }
  return true;
}

// Unset size and format are written as null, so an entry has the same five keys whatever was
// given.
json::value checked_file_value(const DeliveryCheckedFile& file, const fs::path& artifact_dir) {
  return json::object{
      {"path", artifact_relative_path(fs::path(file.path), artifact_dir)},
      {"sha256", file.sha256},
      {"bytes", file.bytes ? json::value(*file.bytes) : json::value(nullptr)},
      {"role", file.role},
      {"format", file.format ? json::value(*file.format) : json::value(nullptr)},
  };
}

}  // namespace

void verify_delivery_checked_files(std::vector<DeliveryCheckedFile>& files,
                                   std::string_view main_file_path,
                                   const fs::path& artifact_main_file,
                                   const std::optional<std::string>& pdf_path,
                                   const std::optional<fs::path>& pdf_copy,
                                   std::vector<std::string>& warnings) {
  for (DeliveryCheckedFile& file : files) {
    std::optional<fs::path> against;
    // The main file is tried first, so an entry that matches both paths is compared with the main
    // file.
    if (!is_blank(main_file_path) && same_file_path(file.path, main_file_path)) {
      against = artifact_main_file;
    } else if (pdf_path && pdf_copy && same_file_path(file.path, *pdf_path)) {
      against = *pdf_copy;
    }
    // An entry naming neither file keeps its path and digest as given and is not hashed.
    if (!against) continue;
    // Set before hashing, so the digest is taken from the artifact's own file and the warning
    // names that file.
    file.path = against->string();
    auto digest = sha256_hex_of_file(file.path);
    if (!digest || *digest != file.sha256) {
      warnings.push_back(fmt::format(
          "{} differs from the checked file; it will not be accepted for delivery.", file.path));
    }
  }
}

Result<DeliveryRecordOutcome> write_chat_office_delivery_record(
    const OfficeArtifactPreview& preview, const DeliveryRecordInput& input) {
  DeliveryRecordOutcome out;
  out.warnings = preview.warnings;

  std::optional<AttachedPdf> pdf;
  std::optional<std::string> given_pdf;
  if (input.pdf_path && !is_blank(*input.pdf_path)) {
    // The trimmed text is kept because the checked files are matched against it below.
    given_pdf = std::string(trim(*input.pdf_path));
    pdf = attach_pdf(preview.artifact_dir, *given_pdf, out.warnings);
  }
  if (pdf) out.pdf_path = pdf->copy.string();

  const bool checks_kept =
      input.delivery_checks && valid_checks(*input.delivery_checks, out.warnings);

  if (input.delivery_checked_files) {
    std::vector<DeliveryCheckedFile> files = *input.delivery_checked_files;
    verify_delivery_checked_files(files, input.main_file_path, preview.main_file, given_pdf,
                                  pdf ? std::optional<fs::path>(pdf->copy) : std::nullopt,
                                  out.warnings);
    out.delivery_checked_files = std::move(files);
  }

  // An empty list of checked files still counts as given and is written as an empty array.
  if (!out.delivery_checked_files && !pdf && !checks_kept) return out;

  // Records of one artifact at once would each read the old manifest and drop the others' keys.
  auto lock = storage::lock_file(storage::lock_path_beside(preview.manifest_path), kManifestLockWait);
  // The outer result reports an error in locking, the inner one is empty when the wait ran out.
  if (!lock) return fail("Failed to write manifest.json: {}", lock.error());
  if (!*lock) return fail("Failed to write manifest.json: the manifest stayed locked");

  auto text = storage::read_file_if_exists(preview.manifest_path);
  if (!text) return fail("Failed to read manifest.json: {}", text.error());
  // A missing file arrives as an empty value rather than an error, so the usual system text is
  // built by hand.
  if (!*text) {
    return fail("Failed to read manifest.json: {}",
                system_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  auto manifest = nuvra::json::parse(**text);
  if (!manifest) return fail("Failed to parse manifest.json: {}", manifest.error());
  if (!manifest->is_object()) return fail("manifest.json is not an object");
  json::object& o = manifest->get_object();
  // Each key is replaced as a whole, not merged: checks from an earlier record disappear, while
  // keys not set here stay as they were read.
  if (checks_kept) o["deliveryChecks"] = *input.delivery_checks;
  if (out.delivery_checked_files) {
    json::array files;
    for (const DeliveryCheckedFile& f : *out.delivery_checked_files) {
      files.push_back(checked_file_value(f, preview.artifact_dir));
    }
    o["deliveryCheckedFiles"] = std::move(files);
  }
  if (pdf) {
    o["exports"] = json::array{json::object{
        {"format", "pdf"},
        {"path", artifact_relative_path(pdf->copy, preview.artifact_dir)},
        {"bytes", pdf->bytes},
    }};
  }
  // `lock` lives until the function returns, so the replacement still happens under it.
  if (auto written = storage::write_file_atomic(
          preview.manifest_path, nuvra::json::write(*manifest, nuvra::json::Style::kPretty));
      !written) {
    return fail("Failed to write manifest.json: {}", written.error());
  }
  return out;
}

}  // namespace nuvra::domain::chat_office
