// The preview renderer: the html_template_v1 template language (repeats, conditions,
// interpolation with formatters), interactive pages with their policy and page bridge, the
// markdown article page, the default template and the placeholder page. Pure text work.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::live_artifacts {

inline constexpr std::string_view kInteractivePolicy =
    "default-src 'none'; img-src data: blob:; media-src data: blob:; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'; font-src data:; connect-src 'none'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'none'";

// Dispatches on the exact format: markdown, html_template_v1, the three interactive formats,
// and the placeholder page for every other text.
Result<std::string> render_live_artifact_preview(std::string_view document_format,
                                                 std::string_view title,
                                                 std::string_view artifact_id,
                                                 std::string_view template_text,
                                                 const boost::json::value& data);
Result<std::string> render_html_template(std::string_view template_text,
                                         const boost::json::value& data);
Result<std::string> render_interactive_document(std::string_view document_format,
                                                std::string_view title,
                                                std::string_view artifact_id,
                                                std::string_view template_text,
                                                const boost::json::value& data);
Result<std::string> render_markdown_document(std::string_view title,
                                             const boost::json::value& data);

std::string default_template_html(std::string_view title);
std::string placeholder_preview_html(std::string_view title);

// Compact JSON that cannot close a script element ("</" as "<\/", U+2028 and U+2029 escaped).
std::string script_safe_json(const boost::json::value& value);
// Every occurrence of `needle` (non-empty), left to right without overlap.
std::string replace_all_occurrences(std::string_view text, std::string_view needle,
                                    std::string_view replacement);
// The text a value prints as: null empty, strings as they are, the rest as compact JSON.
std::string template_value_text(const boost::json::value& value);

// The formats the renderer draws, and the three that carry scripts.
bool is_renderable_document_format(std::string_view format);
bool is_interactive_document_format(std::string_view format);

}  // namespace nuvra::domain::live_artifacts
