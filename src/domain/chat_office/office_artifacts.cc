/*
 * Writes chat documents to disk and reports where they landed: Word and Excel files come from a
 * runner, calendar text is stored directly, decks go to the shared deck builder and PDFs to
 * LibreOffice. The Word, Excel and calendar paths share one order: clean the title, check the
 * input, get the session's work folder, complete a file under a `.partial-` name, then link it to
 * a free final name. Input is checked before that folder is asked for. In the PDF path a refused
 * source is an error, while a missing LibreOffice or a failed conversion is a normal result with a
 * status.
 */
#include "domain/chat_office/office_artifacts.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_runners.h"
#include "domain/chat_office/office_text.h"
#include "domain/chat_office/office_tools.h"
#include "domain/chat_office/workbook_charts.h"
#include "platform/file_system.h"
#include "storage/atomic_file.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::chat_office {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string system_text(const std::error_code& ec) {
  // Keeps the number beside the text, as in "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// An "Artifacts" folder anywhere but in the last two components (the document's own folder and
// the document itself).
ChatOfficePdfExport pdf_not_ready(std::string status, std::string reason, std::string message) {
  // The path, file name, media type and byte count stay unset here, so a caller has to look at the
  // status before using them.
  ChatOfficePdfExport out;
  out.status = std::move(status);
  out.reason_code = std::move(reason);
  out.message = std::move(message);
  return out;
}

}  // namespace

Result<std::string> normalize_office_artifact_format(std::string_view format) {
  // Whole words are compared after trimming and lowercasing: " Word " gives docx, while ".docx"
  // with its dot matches nothing.
  const std::string key = ascii_lowercase(trim(format));
  for (std::string_view word : {"doc", "docx", "word", "document"}) {
    if (key == word) return std::string("docx");
  }
  for (std::string_view word : {"xls", "xlsx", "sheet", "workbook", "spreadsheet"}) {
    if (key == word) return std::string("xlsx");
  }
  return fail("Unsupported chat office artifact format: {}. Use docx or xlsx.", key);
}

std::string normalize_single_line(std::string_view text, std::optional<std::size_t> limit) {
  return clip_text(text, limit);
}

Result<std::vector<ChatOfficeSectionInput>> normalize_chat_office_sections(
    const std::vector<ChatOfficeSectionInput>& sections, std::string_view title) {
  // Sections are counted as given, before empty ones are dropped, so 49 sections are refused even
  // if one is blank. The messages in this function spell out 48, 200, 60 and 6000 as text, so a
  // changed constant needs its message changed too.
  if (sections.size() > kMaxChatOfficeSections) {
    return fail("The document has {} sections; at most 48 are supported. Merge or split it.",
                sections.size());
  }
  std::vector<ChatOfficeSectionInput> out;
  for (const ChatOfficeSectionInput& section : sections) {
    ChatOfficeSectionInput clean;
    // No limit is passed, so the full title is measured below. Clipping it to 200 here would hide
    // an overlong title instead of refusing it.
    clean.title = normalize_single_line(section.title, std::nullopt);
    if (char_count(clean.title) > kMaxChatOfficeSectionTitleChars) {
      return fail("Section title \"{}\u2026\" is longer than 200 characters.",
                  truncate_chars(clean.title, 40));
    }
    if (section.bullets.size() > kMaxChatOfficeParagraphs) {
      return fail(
          "Section \"{}\" has {} paragraphs; at most 60 are supported. Split it into more "
          "sections.",
          clean.title, section.bullets.size());
    }
    for (const std::string& paragraph : section.bullets) {
      std::string line = normalize_single_line(paragraph, std::nullopt);
      if (char_count(line) > kMaxChatOfficeParagraphChars) {
        return fail(
            "A paragraph in section \"{}\" is longer than 6000 characters. Split it into several "
            "paragraphs.",
            clean.title);
      }
      if (!line.empty()) clean.bullets.push_back(std::move(line));
    }
    // A section with a title but no paragraphs is kept; it is dropped when both are empty.
    if (clean.title.empty() && clean.bullets.empty()) continue;
    out.push_back(std::move(clean));
  }
  // The result holds at least one section: with the title "Plan" and no usable input it is one
  // section named "Plan" without paragraphs.
  if (out.empty()) out.push_back(ChatOfficeSectionInput{std::string(title), {}});
  return out;
}

namespace {

// A hard link never replaces an existing entry: a name another writer took meanwhile makes the
// next free one be tried.
Result<fs::path> publish_without_replacing(const fs::path& partial, const fs::path& folder,
                                           std::string_view title, std::string_view stem,
                                           std::string_view format) {
  // Picking a free name and taking it are two steps, so the name is picked again on each round and
  // the link decides who gets it.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const fs::path output = chat_office_output_path(folder, title, stem, format);
    // A hard link works within one file system, which holds because callers put the partial file
    // in the same folder as the output.
    if (::link(partial.c_str(), output.c_str()) == 0) {
      std::error_code ec;
      // Both names now point to the same file. An error in removing the partial one is ignored,
      // since the document is already in place under its final name.
      fs::remove(partial, ec);
      return output;
    }
    // Only a taken name is worth another try; a full disk or a file system without hard links
    // would fail the same way again.
    if (errno != EEXIST) {
      return fail("Failed to write chat {} artifact {}: {}", format, output.string(),
                  std::strerror(errno));
    }
  }
  return fail("Failed to write chat {} artifact: no free file name in {}", format, folder.string());
}

}  // namespace

Result<ChatOfficeArtifact> write_chat_office_artifact(const CreateChatOfficeArtifactInput& input) {
  std::string title = clip_text(input.title, 200);
  if (title.empty()) title = "Nuvra chat artifact";
  // A workbook brings its own content, so the text check applies when there is none. Section
  // titles do not count as text here: a document of titles alone is refused.
  if (!input.workbook) {
    bool has_text = false;
    for (const ChatOfficeSectionInput& section : input.sections) {
      for (const std::string& bullet : section.bullets) has_text = has_text || !is_blank(bullet);
    }
    if (!has_text) {
      return fail("\"{}\" has no content: give it at least one section with text.", title);
    }
  }
  NUVRA_TRY_LET(std::vector<ChatOfficeSectionInput> sections,
                normalize_chat_office_sections(input.sections, title));
  NUVRA_TRY_LET(std::string format, normalize_office_artifact_format(input.format));
  const bool docx = format == "docx";
  NUVRA_TRY_LET(fs::path folder, chat_office_work_folder(input.session_key));
  const std::string_view stem = docx ? "document" : "workbook";
  // Written and completed under a name of its own: the final name only ever holds a whole file.
  const fs::path partial = folder / fmt::format(".partial-{}.{}", new_uuid_v4(), format);
  NUVRA_TRY_LET(std::string runner,
                run_chat_office_artifact_runner(title, sections, format, folder, partial,
                                                input.craft, input.workbook));
  // Charts go into the partial file before it is linked, so if this step fails no workbook without
  // its charts appears under the final name.
  if (!docx && input.workbook) {
    auto charts = apply_structured_workbook_charts(partial, *input.workbook);
    if (!charts) return fail("analysis_spreadsheet_render_failed: {}", charts.error().message);
  }
  NUVRA_TRY_LET(fs::path output, publish_without_replacing(partial, folder, title, stem, format));
  std::error_code ec;
  // Measured on the published file, so the count includes what the chart step added.
  const std::uintmax_t size = fs::file_size(output, ec);
  if (ec) {
    return fail("Failed to inspect chat {} artifact {}: {} (os error {})", format, output.string(),
                ec.message(), ec.value());
  }
  ChatOfficeArtifact out;
  out.absolute_path = output.string();
  // The uri is the plain path, without a scheme in front.
  out.uri = out.absolute_path;
  out.file_name = output.filename().string();
  out.media_type = std::string(docx ? kDocxMediaType : kXlsxMediaType);
  out.format = format;
  out.bytes = static_cast<std::uint64_t>(size);
  out.source_runner = std::move(runner);
  return out;
}

Result<ChatOfficeDeckResult> write_chat_office_deck(const json::value& input) {
  NUVRA_TRY_LET(CreateChatOfficeDeckInput request, read_deck_request(input));
  return build_chat_pptx_deck(local_chat_office_writer(), request);
}

// The request is already typed, so with_carried_keys takes the place that read_deck_request has in
// the JSON overload; both then reach the same builder.
Result<ChatOfficeDeckResult> write_chat_office_deck(CreateChatOfficeDeckInput input) {
  return build_chat_pptx_deck(local_chat_office_writer(), with_carried_keys(std::move(input)));
}

Result<ChatCalendarArtifact> write_chat_calendar_artifact(
    const CreateChatCalendarArtifactInput& input) {
  std::string title = clip_text(input.title, 200);
  if (title.empty()) title = "Nuvra calendar";
  // The limit is for the raw bytes, outer blanks included; exactly 262144 bytes still pass.
  if (input.ics_content.size() > kMaxCalendarSourceBytes) {
    return fail("Calendar source exceeds the 256 KiB Chat artifact limit.");
  }
  // The trimmed view serves just the frame check, so a closing line break after END:VCALENDAR is
  // accepted. The markers are case-sensitive.
  const std::string_view body = trim(input.ics_content);
  if (!body.starts_with("BEGIN:VCALENDAR") || !body.ends_with("END:VCALENDAR")) {
    return fail("Calendar source must be a complete VCALENDAR document.");
  }
  NUVRA_TRY_LET(fs::path folder, chat_office_work_folder(input.session_key));
  // Whole under a name of its own, then linked to the first free name: another call sharing the
  // folder never has its file replaced.
  const fs::path partial = folder / fmt::format(".partial-{}.ics", new_uuid_v4());
  if (auto written = storage::write_file_atomic(partial, input.ics_content); !written) {
    return fail("Failed to write chat calendar artifact {}: {}", partial.string(), written.error());
  }
  NUVRA_TRY_LET(fs::path output, publish_without_replacing(partial, folder, title, "event", "ics"));
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(output, ec);
  if (ec) {
    return fail("Failed to inspect chat calendar artifact {}: {}", output.string(),
                system_text(ec));
  }
  ChatCalendarArtifact out;
  out.absolute_path = output.string();
  out.uri = out.absolute_path;
  out.file_name = output.filename().string();
  out.bytes = static_cast<std::uint64_t>(size);
  return out;
}

Result<ChatOfficePdfExport> export_chat_office_pdf_file(const ExportChatOfficePdfInput& input) {
  // The checks below look at the resolved path rather than at the text the caller sent.
  auto resolved = platform::canonical_path(fs::path(std::string(trim(input.source_path))));
  if (!resolved) return fail("Chat Office document is not readable: {}", resolved.error());
  const fs::path source = *resolved;
  std::error_code ec;
  // If the file type cannot be read, is_regular_file gives false and the source is refused like
  // any other unsuitable one.
  if (!fs::is_regular_file(source, ec) || ascii_lowercase(source.extension().string()) != ".docx" ||
      !is_chat_office_document_path(source)) {
    return fail(
        "pdf_export_source_not_allowed: only Chat Office DOCX documents can be exported to PDF.");
  }
  // Looked up after the source checks, so an unsuitable source is an error whether or not
  // LibreOffice is installed.
  auto libreoffice = find_libreoffice();
  if (!libreoffice) {
    return pdf_not_ready("blocked", "runner_unavailable",
                         "LibreOffice (`soffice`) was not found; the PDF can be generated after "
                         "local office tooling is installed.");
  }
  if (!source.has_parent_path() || source.parent_path() == source) {
    return fail("Chat Office document has no parent directory.");
  }
  // Tells two failures apart: a conversion that could not start is "blocked", like a missing
  // LibreOffice, while one that started and went wrong is "failed".
  bool not_started = false;
  auto pdf = convert_office_to_pdf(*libreoffice, source, source.parent_path() / "exports",
                                   kOfficeConversionTimeout, &not_started);
  if (!pdf && not_started)
    return pdf_not_ready("blocked", "runner_unavailable", pdf.error().text());
  if (!pdf) return pdf_not_ready("failed", "pdf_export_failed", pdf.error().text());
  ChatOfficePdfExport out;
  out.status = "ready";
  out.path = pdf->string();
  out.file_name = pdf->filename().string();
  out.media_type = "application/pdf";
  const std::uintmax_t size = fs::file_size(*pdf, ec);
  // The PDF exists at this point, so an unreadable size is reported as 0 bytes and does not undo
  // the "ready" status.
  out.bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  return out;
}

}  // namespace nuvra::domain::chat_office
