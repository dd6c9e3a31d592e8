/*
 * Builds a bounded text context from a PDF given as a path or as Base64. Base64 bytes are first
 * staged in a temporary file, since both Poppler tools read from a path. pdfinfo then supplies
 * metadata, page count and title, and may fail without harm, while a failure of pdftotext ends the
 * call. Its output is split into pages, the first ones with text become snippets and references,
 * and these are joined into the text, from which the preview is cut.
 */
#include "commands/chat/pdf_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "invoke/handler_frame.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/listing_text.h"
#include "utils/text.h"

namespace nuvra::commands::chat {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Counts pages that have text; blank pages do not use up the limit.
constexpr std::size_t kMaxPageRefs = 16;
// Sixteen snippets of about 520 characters come to some 8,300, so only a very long title or file
// name could bring the content near this limit.
constexpr std::size_t kMaxTextChars = 48000;
constexpr std::size_t kMaxErrorChars = 300;
// A tool that hangs on a damaged file must not hold a blocking-pool thread for ever.
constexpr std::chrono::seconds kPdfinfoTimeout{60};
constexpr std::chrono::seconds kPdftotextTimeout{120};

// The override variable's value exactly as set, else the tool's name looked up on PATH.
std::string poppler_program(const char* variable, std::string_view tool) {
  return platform::env_raw_text(variable).value_or(std::string(tool));
}

// The staged copy of base64 bytes, removed when the extraction ends.
struct StagedFile {
  // Stays empty until a staged file exists, so a PDF that the caller named by path is never
  // removed.
  fs::path path;
  ~StagedFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

}  // namespace

Result<PdfContextRecord> build_pdf_context(const ExtractPdfContextInput& input) {
  std::string name(trim(input.name.value_or("")));
  // A missing or blank name becomes one that ends in ".pdf", so such an input passes the type
  // check below even without a content type.
  if (name.empty()) name = "document.pdf";
  // The whole type has to match: "application/pdf; x=y" does not, and the name's ending then
  // decides.
  const bool pdf_type =
      input.content_type && ascii_lowercase(trim(*input.content_type)) == "application/pdf";
  if (!pdf_type && !ascii_lowercase(name).ends_with(".pdf")) {
    return fail("Unsupported PDF context file type: " + name);
  }
  StagedFile staged;
  fs::path file;
  // A path that is not blank wins over the bytes when both are given.
  if (input.path && !is_blank(*input.path)) {
    file = std::string(trim(*input.path));
  } else if (input.data_base64) {
    auto bytes = base64_decode(trim(*input.data_base64));
    if (!bytes) return fail("Failed to parse PDF file content: " + bytes.error().text());
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return fail("Failed to prepare PDF extraction file: " + ec.message());
    // A new file of our own in the shared temporary folder: never one someone placed there.
    const fs::path path = dir / ("nuvra-pdf-context-" + new_uuid_v4() + ".pdf");
    // O_EXCL makes the call fail if the name already exists, even as a symbolic link. Mode 0600
    // keeps the copy to its owner, and O_CLOEXEC keeps the descriptor out of the tools started
    // later.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      return fail("Failed to prepare PDF extraction file: " +
                  std::error_code(errno, std::generic_category()).message());
    // Set only once the file has been created, and before the first write: a failed open removes
    // nothing, and each return from here on removes the copy.
    staged.path = path;
    std::size_t written = 0;
    // One write may take only part of the bytes, so the loop goes on from where it stopped. An
    // interrupted call is repeated, and one that writes nothing is reported as an I/O error.
    while (written < bytes->size()) {
      const ssize_t n = ::write(fd, bytes->data() + written, bytes->size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The message is made before the close, which could overwrite errno.
        const std::string error =
            std::error_code(n < 0 ? errno : EIO, std::generic_category()).message();
        ::close(fd);
        return fail("Failed to stage PDF extraction file: " + error);
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
      return fail("Failed to stage PDF extraction file: " +
                  std::error_code(errno, std::generic_category()).message());
    file = staged.path;
  } else {
    return fail("PDF context extraction needs a file path or PDF bytes");
  }

  bj::object metadata;
  std::optional<std::uint64_t> page_count;
  std::optional<std::string> title;
  {
    auto info = platform::run_captured(
        {.program = poppler_program("NUVRA_PDFINFO_PATH", "pdfinfo"), .args = {file.string()}},
        kPdfinfoTimeout);
    // When pdfinfo is missing, times out or fails, the metadata stays empty, the count and title
    // stay unset, and the extraction goes on.
    if (info && info->status.success()) {
      const std::string out = utf8_lossy(info->out);
      std::string_view rest = out;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Only the first colon separates: "CreationDate: Mon 10:22:05" gives the value "Mon
        // 10:22:05".
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key(trim(line.substr(0, colon)));
        const std::string value(trim(line.substr(colon + 1)));
        if (key.empty() || value.empty()) continue;
        metadata[key] = value;
        if (ascii_lowercase(key) == "pages") {
          if (auto n = parse_decimal_u32(value)) page_count = *n;
        } else if (ascii_lowercase(key) == "title") {
          title = value;
        }
      }
    }
  }

  auto text =
      platform::run_captured({.program = poppler_program("NUVRA_PDFTOTEXT_PATH", "pdftotext"),
                              .args = {"-layout", "-enc", "UTF-8", file.string(), "-"}},
                             kPdftotextTimeout);
  // A timeout is told apart first; otherwise the next check would answer that Poppler is required
  // although the tool did start.
  if (!text && text.error().kind == platform::CaptureFailure::Kind::kTimedOut) {
    return fail("PDF text extraction failed: pdftotext did not finish within {} seconds",
                kPdftotextTimeout.count());
  }
  if (!text) {
    return fail("PDF text extraction requires Poppler pdftotext. " + text.error().message);
  }
  if (!text->status.success()) {
    std::string detail = clip_chars(utf8_lossy(text->err), kMaxErrorChars).first;
    if (detail.empty()) detail = "pdftotext returned no error details";
    return fail("PDF text extraction failed: " + detail);
  }

  // Pages are the form-feed separated segments; numbers stay those of the document.
  const std::string layout = utf8_lossy(text->out);
  std::vector<std::pair<std::size_t, std::string>> pages;
  std::size_t start = 0;
  // The index counts blank segments too, which keeps page numbers true. For "a\fb\f" the starts
  // are 0, 2 and 4; the last equals the size and gives an empty segment, and the next start, 5,
  // ends the loop.
  for (std::size_t index = 0; start <= layout.size(); ++index) {
    std::size_t end = layout.find('\f', start);
    if (end == std::string::npos) end = layout.size();
    if (auto page =
            numbered_text_block(index, std::string_view(layout).substr(start, end - start))) {
      pages.push_back(std::move(*page));
    }
    start = end + 1;
  }
  if (pages.empty()) {
    return fail("No extractable text layer was found in " + name +
                ". OCR fallback is not enabled yet.");
  }
  bool truncated = pages.size() > kMaxPageRefs;
  PdfContextRecord out;
  std::vector<std::string> snippet_lines;
  for (std::size_t i = 0; i < pages.size() && i < kMaxPageRefs; ++i) {
    const std::size_t page = pages[i].first;
    // A snippet cut to its 520 characters marks the context as truncated, as more pages do.
    bool cut = false;
    auto block = clipped_text_block(pages[i], cut);
    std::string snippet = block ? std::move(block->first) : std::string();
    truncated = truncated || cut;
    snippet_lines.push_back(fmt::format("- p.{}: {}", page, snippet));
    // Each page kept adds one reference and one citation, even with an empty snippet, so the two
    // lists stay in step.
    out.page_refs.push_back(fmt::format("{}#page={}", name, page));
    out.citations.push_back(PdfCitation{page, std::move(snippet)});
  }

  const std::string heading = title.value_or(name);
  std::vector<std::string> lines;
  lines.push_back("# PDF Context: " + heading);
  if (heading != name) lines.push_back("File: " + name);
  if (page_count) lines.push_back(fmt::format("Pages: {}", *page_count));
  lines.push_back("Extraction: text layer; OCR fallback not enabled");
  lines.push_back("");
  lines.push_back("Summary: Bounded PDF context generated from page-level snippets.");
  lines.push_back("");
  lines.push_back("Page refs:");
  lines.insert(lines.end(), snippet_lines.begin(), snippet_lines.end());
  std::string content;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) content += '\n';
    content += lines[i];
  }
  // The limit is in characters, not bytes. The closing note is added after the cut, so the result
  // is slightly longer than the limit.
  if (char_count(content) > kMaxTextChars) {
    content = std::string(truncate_chars(content, kMaxTextChars)) + "\n\n... (truncated)";
    truncated = true;
  }

  // The preview has to be taken before the content is moved away on the next line.
  out.preview = clip_chars(content, 220).first;
  out.text_content = std::move(content);
  out.page_count = page_count;
  out.title = title;
  out.metadata = std::move(metadata);
  out.extraction.truncated = truncated;
  return out;
}

Status register_pdf_context_command(invoke::CommandTable& table) {
  // Run as a blocking command because it waits for two programs in turn, for up to 60 and 120
  // seconds.
  return invoke::add_blocking_command(
      table, "extract_pdf_context", "pdf_context",
      [](ExtractPdfContextInput input) { return build_pdf_context(input); },
      invoke::json_arg<ExtractPdfContextInput>("input"));
}

}  // namespace nuvra::commands::chat
