// Bounded text context from a PDF attached to a chat: Poppler's document information and text
// layer turned into page snippets, a preview and the text the model reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

struct ExtractPdfContextInput {
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> content_type;
  std::optional<std::string> data_base64;
};
NUVRA_RECORD(ExtractPdfContextInput, "ExtractPdfContextInput", field("name", &T::name).defaulted(),
             field("path", &T::path).defaulted(),
             field("contentType", &T::content_type).defaulted(),
             field("dataBase64", &T::data_base64).defaulted())

// One page snippet of the context, with the document's page number.
struct PdfCitation {
  std::uint64_t page = 0;
  std::string snippet;
};
NUVRA_RECORD(PdfCitation, "PdfCitation", field("page", &T::page), field("snippet", &T::snippet))

struct PdfExtractionStatus {
  std::string text_layer_status = "ready";
  std::string ocr_status = "not_implemented";
  bool raw_pdf_bytes_included = false;
  bool full_text_included = false;
  bool truncated = false;
};
NUVRA_RECORD(PdfExtractionStatus, "PdfExtractionStatus",
             field("textLayerStatus", &T::text_layer_status), field("ocrStatus", &T::ocr_status),
             field("rawPdfBytesIncluded", &T::raw_pdf_bytes_included),
             field("fullTextIncluded", &T::full_text_included), field("truncated", &T::truncated))

// The PDF context record: every key present, in this order.
struct PdfContextRecord {
  std::string kind = "pdf";
  std::string preview;
  std::string text_content;
  std::optional<std::uint64_t> page_count;
  std::optional<std::string> title;
  boost::json::value metadata;
  // "<file name>#page=<n>", one per citation.
  std::vector<std::string> page_refs;
  std::vector<PdfCitation> citations;
  PdfExtractionStatus extraction;
};
NUVRA_RECORD(PdfContextRecord, "PdfContextRecord", field("kind", &T::kind),
             field("preview", &T::preview), field("textContent", &T::text_content),
             field("pageCount", &T::page_count), field("title", &T::title),
             field("metadata", &T::metadata), field("pageRefs", &T::page_refs),
             field("citations", &T::citations), field("extraction", &T::extraction))

Result<PdfContextRecord> build_pdf_context(const ExtractPdfContextInput& input);

Status register_pdf_context_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
