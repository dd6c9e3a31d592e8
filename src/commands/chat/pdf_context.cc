#include "commands/chat/pdf_context.h"

#include <fstream>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_tools.h"
#include "invoke/handler_frame.h"
#include "platform/process.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::commands::chat {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::size_t kMaxPageRefs = 16;
constexpr std::size_t kMaxTextChars = 48000;

// The staged copy of base64 bytes, removed when the extraction ends.
struct StagedFile {
  fs::path path;
  ~StagedFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

Result<PdfContextRecord> build_pdf_context(const ExtractPdfContextInput& input) {
  std::string name(trim(input.name.value_or("")));
  if (name.empty()) name = "document.pdf";
  const bool pdf_type =
      input.content_type && ascii_lowercase(trim(*input.content_type)) == "application/pdf";
  if (!pdf_type && !ascii_lowercase(name).ends_with(".pdf")) {
    return fail("Unsupported PDF context file type: " + name);
  }
  StagedFile staged;
  fs::path file;
  if (input.path && !is_blank(*input.path)) {
    file = *input.path;
  } else if (input.data_base64) {
    auto bytes = base64_decode(trim(*input.data_base64));
    if (!bytes) return fail("Failed to prepare PDF extraction file: " + bytes.error().text());
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return fail("Failed to prepare PDF extraction file: " + ec.message());
    staged.path = dir / ("nuvra-pdf-context-" + new_uuid_v4() + ".pdf");
    std::ofstream out(staged.path, std::ios::binary | std::ios::trunc);
    out << *bytes;
    out.close();
    if (!out) return fail("Failed to stage PDF extraction file: " + staged.path.string());
    file = staged.path;
  } else {
    return fail("PDF context extraction needs a file path or PDF bytes");
  }

  bj::object metadata;
  std::optional<std::uint64_t> page_count;
  std::optional<std::string> title;
  if (auto pdfinfo =
          domain::chat_office::find_executable_on_path({"NUVRA_PDFINFO_PATH"}, {"pdfinfo"})) {
    auto run = platform::run_captured({.program = pdfinfo->string(), .args = {file.string()}},
                                      std::chrono::seconds(60));
    if (run && run->status.success()) {
      std::string_view rest = run->out;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key(trim(line.substr(0, colon)));
        const std::string value(trim(line.substr(colon + 1)));
        if (key.empty()) continue;
        metadata[key] = value;
        if (ascii_lowercase(key) == "pages") {
          if (auto n = parse_decimal_u32(value)) page_count = *n;
        } else if (ascii_lowercase(key) == "title" && !value.empty()) {
          title = value;
        }
      }
    }
  }

  auto pdftotext =
      domain::chat_office::find_executable_on_path({"NUVRA_PDFTOTEXT_PATH"}, {"pdftotext"});
  if (!pdftotext) {
    return fail("PDF text extraction requires Poppler pdftotext. pdftotext was not found on PATH");
  }
  auto text = platform::run_captured(
      {.program = pdftotext->string(), .args = {"-layout", "-enc", "UTF-8", file.string(), "-"}},
      std::chrono::seconds(120));
  if (!text) {
    return fail("PDF text extraction requires Poppler pdftotext. " + text.error().message);
  }
  if (!text->status.success()) {
    return fail("Failed to parse PDF file content: " + std::string(trim(text->err)));
  }
  if (trim(text->out).empty()) {
    return fail("No extractable text layer was found in " + name +
                ". OCR fallback is not enabled yet.");
  }

  std::size_t pages_with_text = 0;
  std::vector<std::pair<std::size_t, std::string>> snippets;
  std::size_t start = 0;
  for (std::size_t page = 1; start <= text->out.size(); ++page) {
    std::size_t end = text->out.find('\f', start);
    if (end == std::string::npos) end = text->out.size();
    const std::string_view page_text = std::string_view(text->out).substr(start, end - start);
    std::string snippet = clip_chars(page_text, 300).first;
    if (!snippet.empty()) {
      ++pages_with_text;
      if (snippets.size() < kMaxPageRefs) snippets.emplace_back(page, std::move(snippet));
    }
    start = end + 1;
  }
  if (snippets.empty()) {
    return fail("No displayable PDF text layer was found in " + name +
                ". OCR fallback is not enabled yet.");
  }

  std::vector<std::string> lines;
  lines.push_back("# PDF Context: " + title.value_or(name));
  if (title && *title != name) lines.push_back("File: " + name);
  if (page_count) lines.push_back(fmt::format("Pages: {}", *page_count));
  lines.push_back("Extraction: text layer; OCR fallback not enabled");
  lines.push_back("Summary: Bounded PDF context generated from page-level snippets.");
  lines.push_back("Page refs:");
  PdfContextRecord out;
  for (const auto& [page, snippet] : snippets) {
    lines.push_back(fmt::format("- p.{}: {}", page, snippet));
    out.page_refs.push_back(PdfPageRef{page, snippet});
    out.citations.push_back(fmt::format("{} p.{}", title.value_or(name), page));
  }
  std::string content;
  for (const std::string& line : lines) {
    if (!content.empty()) content += '\n';
    content += line;
  }
  if (char_count(content) > kMaxTextChars) {
    content = std::string(truncate_chars(content, kMaxTextChars)) + "\n\n... (truncated)";
  }

  out.preview = clip_chars(content, 220).first;
  out.text_content = std::move(content);
  out.page_count = page_count;
  out.title = title;
  out.metadata = std::move(metadata);
  out.extraction.truncated = pages_with_text > kMaxPageRefs;
  return out;
}

Status register_pdf_context_command(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "extract_pdf_context", "pdf_context",
      [](ExtractPdfContextInput input) { return build_pdf_context(input); },
      invoke::json_arg<ExtractPdfContextInput>("input"));
}

}  // namespace nuvra::commands::chat
