// Read-back of a delivered data export (JSON, CSV or TSV below a project's "Artifacts"
// folder): its digest, size, rows, columns and, for JSON, its sheets; and the SHA-256 of
// delivered files. Reads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_office {

inline constexpr std::uint64_t kMaxReadBackBytes = 67'108'864;

struct ReadBackSheet {
  std::string name;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  friend bool operator==(const ReadBackSheet&, const ReadBackSheet&) = default;
};
NUVRA_RECORD(ReadBackSheet, "ReadBackSheet", field("name", &T::name), field("rows", &T::rows),
             field("columns", &T::columns))

struct ExportReadBack {
  std::string format;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  bool has_content = false;
  std::optional<std::vector<ReadBackSheet>> sheets;  // JSON exports only
};
NUVRA_RECORD(ExportReadBack, "ExportReadBack", field("format", &T::format),
             field("sha256", &T::sha256), field("bytes", &T::bytes), field("rows", &T::rows),
             field("columns", &T::columns), field("hasContent", &T::has_content),
             field("sheets", &T::sheets).omit_if_none())

// The canonical path of an existing file below the first "Artifacts" component of its path;
// "The file is not readable: {error}" or "delivery_file_not_allowed: ...".
Result<std::filesystem::path> resolve_delivered_file(std::string_view path);

// Delimited rows: quoted fields with doubled quotes, CR dropped, no empty last row.
Result<std::vector<std::vector<std::string>>> split_delimited_rows(std::string_view text,
                                                                   char delimiter);
// The same held to at most `max_rows` records of at most `max_fields` fields: past either,
// nothing more is kept and the answer is none, whatever the rest of the text holds.
Result<std::optional<std::vector<std::vector<std::string>>>> split_delimited_rows(
    std::string_view text, char delimiter, std::size_t max_rows, std::size_t max_fields);

Result<ExportReadBack> read_back_export(std::string_view path, std::string_view format);

inline constexpr std::size_t kMaxDigestPaths = 32;

// One delivered file's fingerprint: the path as given, and either its digest and size or the
// reason it could not be read.
struct DeliveryFileDigest {
  std::string path;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> error;
};
NUVRA_RECORD(DeliveryFileDigest, "DeliveryFileDigest", field("path", &T::path),
             field("sha256", &T::sha256), field("bytes", &T::bytes), field("error", &T::error))

// One entry a path, in order; a path that fails never stops the others. Only more than 32
// paths fail the whole call, before anything is read.
Result<std::vector<DeliveryFileDigest>> digest_delivered_files(
    const std::vector<std::string>& paths);

}  // namespace nuvra::domain::chat_office
