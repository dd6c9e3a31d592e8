/*
 * Stages CSV and TSV attachments sent as data URLs, and reads datasets from disk into rows plus a
 * reference document. Staging checks the URL, its type and its size before it writes the file into
 * a new folder under the chat attachments. Reading resolves the path, checks kind, size and
 * extension, decodes the text within a row bound, and derives its ids from a hash of the bytes.
 * The two share no state in memory: a staged path can be passed to the reader, which recognises
 * the folder and marks the dataset as managed. Both are exposed through the command family at the
 * end.
 */
#include "commands/data_analysis/dataset_commands.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/data_analysis/dataset_decode.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::data_analysis {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kCsvMime = "text/csv";
constexpr std::string_view kTsvMime = "text/tab-separated-values";
// Limits only the caller's id inside a reference; the prefixes come on top.
constexpr std::size_t kReferenceChars = 120;

// Blank text counts as absent, so callers need just one test before falling back to a generated
// value.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(truncate_chars(text, n));
}

// On Linux a missing file reads "No such file or directory (os error 2)".
std::string system_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

// Parameters are kept, so "text/csv;charset=utf-8" does not equal the plain CSV type and staging
// refuses it.
std::string normalize_dataset_mime(std::string_view mime) {
  const std::string lower = ascii_lowercase(trim(mime));
  if (lower == "text/tsv") return std::string(kTsvMime);
  if (lower == "application/csv") return std::string(kCsvMime);
  return lower;
}

// Comparing whole components puts "/a/b/c" inside "/a/b" but not "/a/bc", which a text prefix test
// would accept. Links and ".." are not resolved here, so the caller must pass resolved paths.
bool path_is_inside_folder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<std::string> sanitize_path_segment(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  std::string out;
  // Walks by code point, not by byte, so a letter of several bytes is copied whole and any other
  // character becomes a single "-".
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(t, i);
    if (is_unicode_alphanumeric(c) || c == '-' || c == '.' || c == '_')
      out.append(t.substr(start, i - start));
    else
      out += '-';
  }
  // For example "../My data!.v2" has become "..-My-data-.v2" and is stripped to "My-data-.v2".
  // Text of only dots and hyphens, such as "..", gives none and so can never name a parent folder.
  const std::size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return std::nullopt;
  out = out.substr(first, out.find_last_not_of("-.") - first + 1);
  out = std::string(truncate_chars(out, 80));
  if (out.empty()) return std::nullopt;
  return out;
}

Result<StagedDatasetAttachment> stage_dataset_attachment(
    const DataAnalysisStageDatasetAttachmentInput& input) {
  // Comes before all other work, so in read-only mode even a malformed input gets the guard's
  // error.
  NUVRA_TRY(storage::guard_read_only_write("data_analysis.stage_dataset_attachment"));
  const std::size_t comma = input.data_url.find(',');
  if (comma == std::string::npos) return fail("dataset_data_url_invalid");
  const std::string_view header = std::string_view(input.data_url).substr(0, comma);
  // 12 is the length of "data:" (5) plus ";base64" (7), which keeps the subtraction below from
  // wrapping.
  if (header.size() < 12 || !header.starts_with("data:") || !header.ends_with(";base64"))
    return fail("dataset_data_url_invalid");
  // "data:text/csv;base64" has 20 characters, and 20 - 5 - 7 leaves the 8 of "text/csv".
  const std::string mime = normalize_dataset_mime(header.substr(5, header.size() - 5 - 7));
  if (mime != kCsvMime && mime != kTsvMime) return fail("dataset_mime_unsupported");
  auto bytes = base64_decode(std::string_view(input.data_url).substr(comma + 1));
  if (!bytes) return fail("dataset_data_url_invalid");
  // The limit applies to the decoded bytes, not to the longer base64 text; exactly 10485760 bytes
  // still pass.
  if (bytes->size() > kMaxDatasetBytes) return fail("dataset_asset_too_large");
  // The claimed type is optional and can only cause a refusal. Both sides are normalized, so
  // "application/csv" agrees with "text/csv".
  if (auto claimed = given(input.mime_type); claimed && normalize_dataset_mime(*claimed) != mime)
    return fail("dataset_mime_mismatch");

  // Serves as folder name, as fallback file name and in the private evidence reference. A new id
  // for each call keeps two attachments of the same name apart.
  const std::string stage_id = "datasetstage-" + new_uuid_v4();
  std::string subfolder = "attachments";
  // The first id that survives sanitizing wins, in the order session, run, turn; with none the
  // folder stays "attachments".
  for (const auto* candidate : {&input.session_id, &input.run_id, &input.turn_id})
    if (auto segment = sanitize_path_segment(*candidate)) {
      subfolder = std::move(*segment);
      break;
    }
  // Follows the data URL's type, never the given name: "report.txt" sent as text/csv is stored as
  // "report.csv".
  const std::string_view extension = mime == kTsvMime ? "tsv" : "csv";
  std::string base = stage_id;
  if (input.name) {
    const fs::path name(*input.name);
    // The stem drops folders and the last extension, so "dir/sales.v2.csv" gives "sales.v2". A
    // name with nothing usable leaves the stage id as the base.
    const std::string stem = name.stem().string();
    if (!stem.empty() && is_valid_utf8(stem))
      if (auto segment = sanitize_path_segment(stem)) base = std::move(*segment);
  }
  const fs::path folder = storage_plane::chat_attachments_dir() / subfolder / stage_id;
  const fs::path target = folder / fmt::format("{}.{}", base, extension);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("dataset_stage_failed: {}", system_text(ec));
  // Written whole or not at all, so a failed stage leaves no cut dataset behind.
  if (Status written = storage::write_file_atomic(target, *bytes); !written)
    return fail("dataset_stage_failed: {}", written.error().text());
  const std::uintmax_t size = fs::file_size(target, ec);
  if (ec) return fail("dataset_stage_failed: {}", system_text(ec));

  StagedDatasetAttachment staged;
  staged.path = utf8_lossy(target.string());
  staged.file_url = file_url(target).value_or("");
  staged.mime_type = mime;
  staged.bytes = size;
  const auto attachment = given(input.attachment_id);
  staged.evidence_refs = {attachment
                              ? "attachment:" + first_chars(*attachment, kReferenceChars)
                              : "private:dataset-attachment-stage:" + stage_id};
  return staged;
}

Result<DatasetReadResult> read_dataset(const DataAnalysisDatasetReadInput& input) {
  const fs::path given_path(std::string(trim(input.path)));
  if (!given_path.is_absolute()) return fail("dataset_path_must_be_absolute");
  std::error_code ec;
  // Resolves links in parent folders too, and fails when the path does not exist.
  const fs::path path = fs::canonical(given_path, ec);
  if (ec) return fail("dataset_read_failed: {}", system_text(ec));
  // The canonical form hides a link named directly; the path as given still shows it.
  if (fs::is_symlink(fs::symlink_status(given_path, ec))) return fail("dataset_path_not_file");
  const fs::file_status status = fs::status(path, ec);
  if (ec) return fail("dataset_read_failed: {}", system_text(ec));
  if (!fs::is_regular_file(status)) return fail("dataset_path_not_file");
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail("dataset_read_failed: {}", system_text(ec));
  if (size > kMaxDatasetBytes) return fail("dataset_asset_too_large");
  // Taken from the resolved path; the leading dot is removed and case ignored, so "DATA.CSV" reads
  // as "csv".
  std::string format = path.extension().string();
  if (!format.empty()) format.erase(0, 1);
  format = ascii_lowercase(format);
  if (format != "csv" && format != "tsv") return fail("dataset_file_type_unsupported");

  std::ifstream file(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // A file that cannot be opened sets the fail bit without end-of-file, and is reported here
  // instead of passing as an empty dataset.
  if (!file && !file.eof())
    return fail("dataset_read_failed: {}",
                system_text(std::error_code(errno, std::generic_category())));

  // The caller can lower the bound but not raise it: 200 stays 200, while 9000 or no value gives
  // 5000.
  const std::uint64_t bound =
      input.max_rows && *input.max_rows < kMaxDatasetRows ? *input.max_rows : kMaxDatasetRows;
  // The names go as given: they are matched exactly, so "UTF-8" names no encoding.
  const std::vector<std::string> candidates =
      input.encoding_candidates.value_or(std::vector<std::string>{});
  auto decoded = decode_delimited_dataset(bytes, format == "csv" ? ',' : '\t', bound, candidates);
  if (!decoded) return fail("{}", decoded.error());

  // Hashes the raw bytes, so the same content gives the same dataset id wherever the file lies.
  // The short form is the first 16 of 64 hex digits; the full digest goes into the document.
  const std::string digest = sha256_hex_of_bytes(bytes);
  const std::string short_fingerprint = digest.substr(0, 16);
  const auto attachment_id = given(input.attachment_id);
  const std::string attachment_ref =
      attachment_id ? "attachment:" + first_chars(*attachment_id, kReferenceChars)
                    : "attachment:dataset-" + short_fingerprint;
  // Turn "t1" with attachment "a1" gives "evidence:t1:attachment:a1"; without a turn the middle
  // part is left out.
  const auto turn = given(input.turn_id);
  const std::string evidence_ref =
      turn ? fmt::format("evidence:{}:{}", first_chars(*turn, kReferenceChars), attachment_ref)
           : "evidence:" + attachment_ref;
  std::string title = "Analysis Dataset";
  if (input.title && !is_blank(*input.title))
    title = *input.title;
  else if (!path.filename().empty())
    title = utf8_lossy(path.filename().string());
  // Both sides resolved, so a staged file counts as inside however the folder was reached.
  fs::path staging = fs::weakly_canonical(storage_plane::chat_attachments_dir(), ec);
  if (ec) staging = storage_plane::chat_attachments_dir();
  const bool managed = path_is_inside_folder(path, staging);
  const std::string storage_ref = "dataset:attachment:" + short_fingerprint;

  bj::array sample_rows;
  for (std::size_t i = 0; i < decoded->rows.size() && i < kDatasetSampleRows; ++i)
    sample_rows.emplace_back(bj::value_from(decoded->rows[i]));
  // The sample's "truncated" only says that more than 20 rows were decoded. Whether the decoder
  // cut the data is reported apart, in the result's own field. With 21 decoded rows the sample is
  // truncated although the result may be complete.
  bj::object dataset{
      {"schemaVersion", 1},
      {"kind", "nuvra.analysis.dataset.ref"},
      {"datasetId", "dataset-" + short_fingerprint},
      {"title", title},
      {"storage", bj::object{{"format", format},
                             {"storageRef", storage_ref},
                             {"storageMode", managed ? "nuvra_managed" : "user_owned"}}},
      {"schema", bj::array()},
      {"shape", bj::object{{"rowCount", decoded->rows.size()},
                           {"columnCount", decoded->columns.size()}}},
      {"sample", bj::object{{"columns", bj::value_from(decoded->columns)},
                            {"rows", std::move(sample_rows)},
                            {"truncated", decoded->rows.size() > kDatasetSampleRows}}},
      {"provenance",
       bj::object{{"sourceKind", format},
                  {"sourceRefs", bj::array{attachment_ref}},
                  {"evidenceRefs", bj::array{evidence_ref}},
                  {"transformations",
                   bj::array{bj::object{
                       {"operation", "decode_delimited_dataset"},
                       {"inputRefs", bj::array{storage_ref}},
                       {"summary",
                        fmt::format("Decoded as {} with complete records and a {} row bound.",
                                    decoded->encoding, bound)}}}}}},
      {"fingerprint", "sha256:" + digest},
      {"createdAt", now_rfc3339()},
  };

  // The decoded parts are moved out only now, because the document above still reads the encoding,
  // columns and rows.
  DatasetReadResult out;
  out.encoding = std::move(decoded->encoding);
  out.truncated = decoded->truncated;
  out.columns = std::move(decoded->columns);
  out.rows = std::move(decoded->rows);
  out.dataset = std::move(dataset);
  return out;
}

namespace {

// If the first command cannot be added, its error returns at once and the second is not tried.
// Both take their record from the argument named "input".
Status register_data_analysis_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(
      table, "data_analysis_stage_dataset_attachment",
      [](const DataAnalysisStageDatasetAttachmentInput& input) {
        return stage_dataset_attachment(input);
      },
      invoke::json_arg<DataAnalysisStageDatasetAttachmentInput>("input")));
  return invoke::add_sync_command(
      table, "data_analysis_dataset_read",
      [](const DataAnalysisDatasetReadInput& input) { return read_dataset(input); },
      invoke::json_arg<DataAnalysisDatasetReadInput>("input"));
}

}  // namespace

// Hands over the registration function without calling it, so no command exists until the table's
// owner runs it.
invoke::CommandFamily data_analysis_command_family() {
  return invoke::CommandFamily{.name = "data_analysis",
                               .register_commands = register_data_analysis_commands};
}

}  // namespace nuvra::commands::data_analysis
