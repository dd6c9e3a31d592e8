// Emitting results and errors, the generic text rendering and the text printers.
#include "aux_bins/cli/output.h"

#include <ostream>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/table.h"
#include "utils/json_writer.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;

// ECMA-48 select graphic rendition: weight ends with 0, a foreground colour with 39.
std::string bold(std::string_view s) { return fmt::format("\x1b[1m{}\x1b[0m", s); }
std::string dim(std::string_view s) { return fmt::format("\x1b[2m{}\x1b[0m", s); }
std::string fg(std::string_view code, std::string_view s) {
  return fmt::format("\x1b[{}m{}\x1b[39m", code, s);
}
std::string bold_fg(std::string_view code, std::string_view s) {
  return fmt::format("\x1b[1m\x1b[{}m{}\x1b[39m\x1b[0m", code, s);
}

// Pads to `width` characters (Unicode scalar values).
std::string pad_chars(std::string_view s, std::size_t width) {
  std::string out(s);
  for (std::size_t n = char_count(s); n < width; ++n) out.push_back(' ');
  return out;
}

std::string count_line(std::size_t n, bool color) {
  const std::string text = fmt::format("{} records", n);
  return "  " + (color ? dim(text) : text) + "\n";
}

bool removed_char(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::vector<std::string> collect_columns(const bj::array& items) {
  std::vector<std::string> columns;
  for (const bj::value& item : items) {
    if (!item.is_object()) continue;
    std::vector<std::string> keys;
    for (const auto& member : item.as_object()) keys.emplace_back(member.key());
    std::sort(keys.begin(), keys.end());
    for (auto& key : keys) {
      if (std::find(columns.begin(), columns.end(), key) == columns.end()) {
        columns.push_back(std::move(key));
      }
    }
  }
  return columns;
}

std::string heading_of(const bj::object& record, std::size_t number) {
  for (std::string_view key : {"name", "displayName", "title", "id"}) {
    const bj::value* v = record.if_contains(key);
    if (v != nullptr && v->is_string() && !is_blank(v->as_string())) {
      return std::string(v->as_string());
    }
  }
  return fmt::format("#{}", number);
}

}  // namespace

std::string pretty_json_line(const bj::value& value) {
  std::string text = json::write(value, json::Style::kPretty);
  text.push_back('\n');
  return text;
}

int emit_command_result(const OutputContext& ctx, std::string_view title,
                        const Result<bj::value>& result) {
  if (!result) return report_cli_error(ctx, "command_failed", result.error().text());
  if (ctx.json) {
    *ctx.out << pretty_json_line(*result) << std::flush;
    return 0;
  }
  if (!title.empty()) print_section_title(*ctx.out, title, ctx.color);
  render_json_as_text(*result, ctx);
  ctx.out->flush();
  return 0;
}

int report_cli_error(const OutputContext& ctx, std::string_view code, std::string_view message,
                     std::optional<std::string_view> hint,
                     std::optional<std::string_view> example) {
  std::ostream& err = *ctx.err;
  if (ctx.json) {
    bj::object error;
    error["code"] = code;
    error["message"] = message;
    error["hint"] = hint ? bj::value(*hint) : bj::value(nullptr);
    error["example"] = example ? bj::value(*example) : bj::value(nullptr);
    bj::object report;
    report["error"] = std::move(error);
    report["ok"] = false;
    err << pretty_json_line(report) << std::flush;
    return 1;
  }
  auto label = [&](std::string_view text, std::string_view code_text) {
    return ctx.color ? bold_fg(code_text, text) : std::string(text);
  };
  err << label("error:", "31") << " " << message << "\n";
  if (hint) err << label("hint:", "33") << " " << *hint << "\n";
  if (example) err << label("example:", "36") << " " << *example << "\n";
  err.flush();
  return 1;
}

std::string render_cell_text(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::bool_:
      return value.as_bool() ? "yes" : "no";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return json::write(value);
    case bj::kind::string:
      return std::string(value.as_string());
    case bj::kind::array: {
      const bj::array& items = value.as_array();
      if (items.size() >= 4) return fmt::format("[{} items]", items.size());
      std::string out;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += render_cell_text(items[i]);
      }
      return out;
    }
    case bj::kind::object:
      return "{…}";
    case bj::kind::null:
      break;
  }
  return "—";
}

std::vector<std::string> render_table_row(const bj::object& record,
                                          const std::vector<std::string>& columns) {
  std::vector<std::string> cells;
  for (const std::string& column : columns) {
    const bj::value* member = record.if_contains(column);
    std::string text = render_cell_text(member != nullptr ? *member : bj::value(nullptr));
    const std::string lower = ascii_lowercase(column);
    if (lower.find("status") != std::string::npos || lower.find("state") != std::string::npos ||
        lower.find("level") != std::string::npos) {
      text = status_cell(text);
    } else if (lower.find("id") != std::string::npos && text.size() > 12) {
      text = shorten_cell_text(text, 12);
    }
    cells.push_back(std::move(text));
  }
  return cells;
}

void render_wide_records(const bj::array& items, const std::vector<std::string>& columns,
                         const OutputContext& ctx) {
  std::ostream& out = *ctx.out;
  out << "\n";
  std::vector<std::string> chosen;
  for (std::string_view preferred :
       {"id", "name", "displayName", "title", "status", "state", "category", "source", "version",
        "updatedAt", "createdAt", "description"}) {
    if (std::find(columns.begin(), columns.end(), preferred) != columns.end()) {
      chosen.emplace_back(preferred);
    }
  }
  for (const std::string& column : columns) {
    if (chosen.size() >= 6) break;
    if (std::find(chosen.begin(), chosen.end(), column) == chosen.end()) chosen.push_back(column);
  }
  if (chosen.size() > 6) chosen.resize(6);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bj::value& item = items[i];
    if (!item.is_object()) {
      out << "  " << render_cell_text(item) << "\n";
      continue;
    }
    const bj::object& record = item.as_object();
    const std::string heading = heading_of(record, i + 1);
    out << "  " << (ctx.color ? bold(heading) : heading) << "\n";
    for (const std::string& column : chosen) {
      const bj::value* member = record.if_contains(column);
      if (member == nullptr || member->is_null()) continue;
      const std::string text = render_cell_text(*member);
      if (text == "—") continue;
      if (ctx.color) {
        out << "    " << dim(pad_chars(column + ":", 14)) << " " << text << "\n";
      } else {
        out << "    " << column << ": " << text << "\n";
      }
    }
    if (i + 1 < items.size()) out << "\n";
  }
  out << "\n" << count_line(items.size(), ctx.color);
}

void render_json_as_text(const bj::value& value, const OutputContext& ctx) {
  std::ostream& out = *ctx.out;
  if (value.is_array()) {
    const bj::array& items = value.as_array();
    if (items.empty()) {
      out << "  No data.\n";
      return;
    }
    const std::vector<std::string> columns = collect_columns(items);
    if (columns.empty()) {
      for (const bj::value& item : items) out << "  " << json::write(item) << "\n";
      return;
    }
    if (columns.size() >= 9) {
      render_wide_records(items, columns, ctx);
      return;
    }
    ResultTable table = new_result_table(columns);
    for (const bj::value& item : items) {
      if (item.is_object()) table.add_row(render_table_row(item.as_object(), columns));
    }
    out << table.render(terminal_width()) << "\n\n" << count_line(items.size(), ctx.color);
    return;
  }
  if (value.is_object()) {
    out << "\n";
    std::vector<std::string_view> keys;
    for (const auto& member : value.as_object()) keys.push_back(member.key());
    std::sort(keys.begin(), keys.end());
    for (std::string_view key : keys) {
      print_key_value(out, key, render_cell_text(value.as_object().at(key)), ctx.color);
    }
    return;
  }
  out << "  " << json::write(value) << "\n";
}

void print_section_title(std::ostream& out, std::string_view title, bool color) {
  if (color) {
    out << "\n" << dim("==") << " " << bold(title) << "\n";
  } else {
    out << "\n== " << title << "\n";
  }
}

void print_key_value(std::ostream& out, std::string_view key, std::string_view value, bool color) {
  if (color) {
    out << "  " << dim(pad_chars(std::string(key) + ":", 14)) << " " << value << "\n";
  } else {
    out << "  " << key << ": " << value << "\n";
  }
}

void print_banner_title(std::ostream& out, std::string_view title, bool color) {
  const std::string line = "nuvra / " + sanitize_terminal_text(title);
  out << "\n"
      << (color ? fmt::format("\x1b[1m\x1b[38;2;255;112;103m{}\x1b[39m\x1b[0m", line) : line)
      << "\n\n";
}

void print_field_row(std::ostream& out, std::string_view key, std::string_view value, bool color) {
  const std::string padded = pad_chars(sanitize_terminal_text(key) + ":", 17);
  out << "  " << (color ? dim(padded) : padded) << " " << sanitize_terminal_text(value) << "\n";
}

void print_next_step(std::ostream& out, std::string_view text, bool color) {
  out << "\n";
  print_field_row(out, "Next", text, color);
  out << "\n";
}

void print_check_row(std::ostream& out, std::string_view status, std::string_view name,
                     std::string_view detail, bool color) {
  const std::string line = "  " + pad_chars(status, 7) + " " + sanitize_terminal_text(name);
  if (color) {
    const std::string_view code = status == "FAIL"   ? "31"
                                  : status == "WARN" ? "33"
                                  : status == "PASS" ? "32"
                                                     : "";
    out << (code.empty() ? dim(line) : fg(code, line)) << "\n";
  } else {
    out << line << "\n";
  }
  // A detail of several lines (the desktop doctor's reports) keeps one indented row a line;
  // sanitising it whole would run the lines together.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = detail.find('\n', start);
    out << "          " << sanitize_terminal_text(detail.substr(start, end - start)) << "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::string sanitize_terminal_text(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  const std::string redacted = redact_secret_patterns(valid).text;
  std::string out;
  out.reserve(redacted.size());
  for (std::size_t i = 0; i < redacted.size();) {
    const std::size_t start = i;
    if (!removed_char(next_utf8_scalar(redacted, i))) out.append(redacted, start, i - start);
  }
  return out;
}

std::string json_string_field(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return {};
  const bj::value* member = value.as_object().if_contains(key);
  return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                  : std::string();
}

}  // namespace nuvra::aux_bins::cli
