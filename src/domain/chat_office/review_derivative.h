// The PDF review copy of a written chat deck: the one the deck runner wrote beside it, else a
// LibreOffice conversion into "exports" beside the deck; the outcome is always a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::domain::chat_office {

struct DerivativeExport {
  std::string format = "pdf";
  std::string status;  // "ready", "failed" or "blocked"
  std::optional<std::string> path;
  std::optional<std::string> file_name;
  std::optional<std::string> media_type;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> source_runner;
  std::optional<std::string> message;
  std::string role = "review_derivative";
};
NUVRA_RECORD(DerivativeExport, "DerivativeExport", field("format", &T::format),
             field("status", &T::status), field("path", &T::path).omit_if_none(),
             field("fileName", &T::file_name).omit_if_none(),
             field("mediaType", &T::media_type).omit_if_none(),
             field("bytes", &T::bytes).omit_if_none(),
             field("sourceRunner", &T::source_runner).omit_if_none(),
             field("message", &T::message).omit_if_none(), field("role", &T::role))

// Blocking: may start LibreOffice and wait for it.
DerivativeExport make_pdf_derivative(const std::filesystem::path& deck);

}  // namespace nuvra::domain::chat_office
