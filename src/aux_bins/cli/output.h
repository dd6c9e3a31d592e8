// Result output and error reporting of `nuvra`: one JSON shape for scripts, one text style
// for people, the small printers command bodies use, and the terminal-text sanitizer.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::aux_bins::cli {

// Made once per invocation after parsing; never changes. The streams are standard output and
// standard error in the program and captured streams in tests.
struct OutputContext {
  bool json = false;
  bool color = false;
  bool no_input = false;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};

// Prints a value (0) or reports a failed command as "command_failed" (1).
int emit_command_result(const OutputContext& ctx, std::string_view title,
                        const Result<boost::json::value>& result);
// Always 1.
int report_cli_error(const OutputContext& ctx, std::string_view code, std::string_view message,
                     std::optional<std::string_view> hint = std::nullopt,
                     std::optional<std::string_view> example = std::nullopt);

void render_json_as_text(const boost::json::value& value, const OutputContext& ctx);
std::string render_cell_text(const boost::json::value& value);
std::vector<std::string> render_table_row(const boost::json::object& record,
                                          const std::vector<std::string>& columns);
void render_wide_records(const boost::json::array& items, const std::vector<std::string>& columns,
                         const OutputContext& ctx);

void print_section_title(std::ostream& out, std::string_view title, bool color);
void print_key_value(std::ostream& out, std::string_view key, std::string_view value, bool color);
void print_banner_title(std::ostream& out, std::string_view title, bool color);
void print_field_row(std::ostream& out, std::string_view key, std::string_view value, bool color);
void print_next_step(std::ostream& out, std::string_view text, bool color);
void print_check_row(std::ostream& out, std::string_view status, std::string_view name,
                     std::string_view detail, bool color);

// Secrets redacted, then control and bidirectional control characters removed.
std::string sanitize_terminal_text(std::string_view text);
std::string json_string_field(const boost::json::value& value, std::string_view key);

// Pretty JSON of a value with its final line break, as every JSON document is printed.
std::string pretty_json_line(const boost::json::value& value);

}  // namespace nuvra::aux_bins::cli
