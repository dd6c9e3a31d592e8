// The bodies of the chat office commands: a PowerPoint deck (through the deck exports' writer),
// a Word or Excel document and an iCalendar file, each written into a new work folder of the
// chat's project, and the PDF copy of such a Word document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/chat_office/deck_exports.h"
#include "domain/chat_office/office_writer.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::chat_office {

struct CreateChatOfficeArtifactInput {
  std::optional<std::string> session_key;
  std::string title;
  std::string format;
  std::vector<ChatOfficeSectionInput> sections;
  std::optional<boost::json::value> workbook;
  std::optional<boost::json::value> craft;
};
// The array form may end after the format or the sections: the workbook and the producer
// options, like the sections, have a default and so need no place.
NUVRA_RECORD(CreateChatOfficeArtifactInput, "CreateChatOfficeArtifactInput",
             field("sessionKey", &T::session_key), field("title", &T::title),
             field("format", &T::format), field("sections", &T::sections).defaulted(),
             field("workbook", &T::workbook).defaulted(), field("craft", &T::craft).defaulted())

struct ChatOfficeArtifact {
  std::string absolute_path;
  std::string uri;
  std::string file_name;
  std::string media_type;
  std::string format;
  std::uint64_t bytes = 0;
  std::string source_runner;
};
NUVRA_RECORD(ChatOfficeArtifact, "ChatOfficeArtifact", field("absolutePath", &T::absolute_path),
             field("uri", &T::uri), field("fileName", &T::file_name),
             field("mediaType", &T::media_type), field("format", &T::format),
             field("bytes", &T::bytes), field("sourceRunner", &T::source_runner))

struct CreateChatCalendarArtifactInput {
  std::optional<std::string> session_key;
  std::string title;
  std::string ics_content;
};
NUVRA_RECORD(CreateChatCalendarArtifactInput, "CreateChatCalendarArtifactInput",
             field("sessionKey", &T::session_key), field("title", &T::title),
             field("icsContent", &T::ics_content))

struct ChatCalendarArtifact {
  std::string absolute_path;
  std::string uri;
  std::string file_name;
  std::string media_type = "text/calendar";
  std::uint64_t bytes = 0;
  std::string source_runner = "nuvra.chat.calendar.ics";
};
NUVRA_RECORD(ChatCalendarArtifact, "ChatCalendarArtifact", field("absolutePath", &T::absolute_path),
             field("uri", &T::uri), field("fileName", &T::file_name),
             field("mediaType", &T::media_type), field("bytes", &T::bytes),
             field("sourceRunner", &T::source_runner))

inline constexpr std::size_t kMaxCalendarSourceBytes = 262'144;

struct ExportChatOfficePdfInput {
  std::string source_path;
};
NUVRA_RECORD(ExportChatOfficePdfInput, "ExportChatOfficePdfInput",
             field("sourcePath", &T::source_path))

// Every key is always present; the ones that do not apply are null.
struct ChatOfficePdfExport {
  std::string format = "pdf";
  std::string status;  // "ready", "blocked" or "failed"
  std::optional<std::string> reason_code;
  std::optional<std::string> message;
  std::optional<std::string> path;
  std::optional<std::string> file_name;
  std::optional<std::string> media_type;
  std::optional<std::uint64_t> bytes;
};
NUVRA_RECORD(ChatOfficePdfExport, "ChatOfficePdfExport", field("format", &T::format),
             field("status", &T::status), field("reasonCode", &T::reason_code),
             field("message", &T::message), field("path", &T::path),
             field("fileName", &T::file_name), field("mediaType", &T::media_type),
             field("bytes", &T::bytes))

inline constexpr std::string_view kDocxMediaType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
inline constexpr std::string_view kXlsxMediaType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// "docx" for "doc", "docx", "word", "document"; "xlsx" for "xls", "xlsx", "sheet", "workbook",
// "spreadsheet" (trimmed, any letter case); else "Unsupported chat office artifact format:
// {format}. Use docx or xlsx."
Result<std::string> normalize_office_artifact_format(std::string_view format);

inline constexpr std::size_t kMaxChatOfficeSections = 48;
inline constexpr std::size_t kMaxChatOfficeSectionTitleChars = 200;
inline constexpr std::size_t kMaxChatOfficeParagraphs = 60;
inline constexpr std::size_t kMaxChatOfficeParagraphChars = 6000;

// CR, LF and TAB as blanks, runs collapsed, trimmed; over `limit` characters the first
// limit - 1 and "…".
std::string normalize_single_line(std::string_view text, std::optional<std::size_t> limit);
// Titles and paragraphs on one line each, the section limits checked, empty paragraphs and
// empty sections dropped; no section left gives one with the document title.
Result<std::vector<ChatOfficeSectionInput>> normalize_chat_office_sections(
    const std::vector<ChatOfficeSectionInput>& sections, std::string_view title);

// Blocking file and process work. A workbook's charts are added to the written xlsx
// ("analysis_spreadsheet_render_failed: {message}").
Result<ChatOfficeArtifact> write_chat_office_artifact(const CreateChatOfficeArtifactInput& input);
Result<ChatOfficeDeckResult> write_chat_office_deck(const boost::json::value& input);
// The same for a request the invoke frame has read already.
Result<ChatOfficeDeckResult> write_chat_office_deck(CreateChatOfficeDeckInput input);
// The content is written as given; only its size and its VCALENDAR frame are checked.
Result<ChatCalendarArtifact> write_chat_calendar_artifact(
    const CreateChatCalendarArtifactInput& input);
// Only a ".docx" (any letter case) below an "Artifacts" folder; LibreOffice writes the PDF
// into "exports" beside it. A missing LibreOffice is the result "blocked", not an error.
Result<ChatOfficePdfExport> export_chat_office_pdf_file(const ExportChatOfficePdfInput& input);

}  // namespace nuvra::domain::chat_office
