// Result output on captured streams: the generic text rendering, the printers, error reports,
// the gates, tables and the sanitizers.
#include "aux_bins/cli/output.h"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/gates.h"
#include "aux_bins/cli/runtime_commands.h"
#include "aux_bins/cli/table.h"
#include "utils/json_reader.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;

struct Captured {
  std::ostringstream out;
  std::ostringstream err;
  OutputContext ctx(bool json = false, bool color = false, bool no_input = false) {
    return OutputContext{json, color, no_input, &out, &err};
  }
};

bj::value v(const std::string& text) { return *json::parse(text); }

TEST(EmitCommandResult, JsonSortedAndErrorsOnlyOnStandardError) {
  Captured c;
  EXPECT_EQ(emit_command_result(c.ctx(true), "T", v(R"({"b":{"d":1,"c":[true]},"a":null})")), 0);
  EXPECT_EQ(
      c.out.str(),
      "{\n  \"a\": null,\n  \"b\": {\n    \"c\": [\n      true\n    ],\n    \"d\": 1\n  }\n}\n");
  EXPECT_EQ(c.err.str(), "");

  Captured f;
  EXPECT_EQ(emit_command_result(f.ctx(true), "T", Result<bj::value>(fail("disk full"))), 1);
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(f.err.str(),
            "{\n  \"error\": {\n    \"code\": \"command_failed\",\n    \"example\": null,\n"
            "    \"hint\": null,\n    \"message\": \"disk full\"\n  },\n  \"ok\": false\n}\n");

  Captured t;
  EXPECT_EQ(report_cli_error(t.ctx(), "x", "broke", std::nullopt, "nuvra again"), 1);
  EXPECT_EQ(t.err.str(), "error: broke\nexample: nuvra again\n");
}

TEST(RenderJsonAsText, ValuesArraysAndObjects) {
  struct Case {
    std::string value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"[]", "\n== Title\n  No data.\n"},
      {R"(["a","b"])", "\n== Title\n  \"a\"\n  \"b\"\n"},
      {"[{}]", "\n== Title\n  {}\n"},
      {"42", "\n== Title\n  42\n"},
      {R"({"b":[1,2,3,4,5],"a":["x","y"],"c":{"k":1},"d":null,"e":true,"f":1.5})",
       "\n== Title\n\n  a: x, y\n  b: [5 items]\n  c: {…}\n  d: —\n  e: yes\n  f: 1.5\n"},
  };
  for (const Case& k : cases) {
    Captured c;
    EXPECT_EQ(emit_command_result(c.ctx(), "Title", v(k.value)), 0);
    EXPECT_EQ(c.out.str(), k.text) << k.value;
  }
}

TEST(RenderJsonAsText, TableWithEightColumnsRecordsWithNine) {
  Captured eight;
  render_json_as_text(
      v(R"([{"runId":"abcdefghijklmnopqrst","status":"running","health":"running","a":1,"b":2,)"
        R"("c":3,"d":4},{"e":5}, 7])"),
      eight.ctx());
  const std::string table = eight.out.str();
  EXPECT_NE(table.find("abcdefghijk…"), std::string::npos) << table;
  EXPECT_NE(table.find("ok running"), std::string::npos);
  EXPECT_NE(table.find("┆ running "), std::string::npos);  // health is no status column
  EXPECT_NE(table.find("╞"), std::string::npos);
  EXPECT_EQ(table.substr(table.size() - 14), "\n\n  3 records\n");

  Captured nine;
  render_json_as_text(v(R"([{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9},)"
                        R"({"name":"  ","id":"x1","title":"T"},{"name":"  "},"s"])"),
                      nine.ctx());
  EXPECT_EQ(nine.out.str(),
            "\n  #1\n    a: 1\n    b: 2\n    c: 3\n\n  T\n    id: x1\n    name:   \n"
            "    title: T\n\n  #3\n    name:   \n\n  s\n\n  4 records\n");
}

TEST(Printers, LayoutAndColour) {
  std::ostringstream out;
  print_field_row(out, "Key", "va\x1b[31mlue\u202E!", false);
  print_check_row(out, "PASS", "name", "detail", false);
  print_next_step(out, "do it", false);
  print_banner_title(out, "Home", false);
  EXPECT_EQ(out.str(),
            "  Key:              va[31mlue!\n  PASS    name\n          detail\n"
            "\n  Next:             do it\n\n\nnuvra / Home\n\n");
  std::ostringstream coloured;
  print_check_row(coloured, "FAIL", "n", "d", true);
  print_key_value(coloured, "k", "v", true);
  EXPECT_EQ(coloured.str(),
            "\x1b[31m  FAIL    n\x1b[39m\n          d\n  \x1b[2mk:            \x1b[0m v\n");
  // A detail of several lines: a row each, every line made safe on its own.
  std::ostringstream lines;
  print_check_row(lines, "WARN", "n", "a=1\nb\x1b[2J=2\n\nc", false);
  EXPECT_EQ(lines.str(), "  WARN    n\n          a=1\n          b[2J=2\n          \n          c\n");
}

TEST(SanitizeTerminalText, RedactsThenDropsControls) {
  EXPECT_EQ(sanitize_terminal_text("a\tb\x7f\u0085c\u2066d token=abc\u202Be"),
            "abcd [REDACTED_SECRET]");
  EXPECT_EQ(sanitize_terminal_text("plain 文字"), "plain 文字");
  EXPECT_EQ(json_string_field(v(R"({"a":"x","b":1})"), "a"), "x");
  EXPECT_EQ(json_string_field(v(R"({"b":1})"), "b"), "");
  EXPECT_EQ(json_string_field(v("[1]"), "a"), "");
}

TEST(Gates, RefusalsAndPreview) {
  Captured confirm;
  EXPECT_EQ(
      require_confirm(confirm.ctx(), "skills remove", "nuvra skills remove <skill-id> --confirm"),
      1);
  EXPECT_EQ(confirm.out.str(), "");
  EXPECT_EQ(confirm.err.str(),
            "error: skills remove requires --confirm\n"
            "hint: Destructive or account-changing commands must be explicit so Agent retries are "
            "safe.\nexample: nuvra skills remove <skill-id> --confirm\n");
  Captured blocked;
  EXPECT_EQ(block_interactive_command(blocked.ctx(true), "provider-auth start",
                                      "nuvra provider-auth overview --json"),
            1);
  EXPECT_EQ(blocked.out.str(), "");
  const auto doc = v(blocked.err.str());
  EXPECT_EQ(doc.at("error").at("code"), "interactive_command_blocked");
  EXPECT_EQ(doc.at("error").at("message"),
            "provider-auth start requires an interactive browser/callback flow");
  EXPECT_EQ(doc.at("error").at("hint"),
            "Remove --no-input and run it from a terminal session, or use a read-only status "
            "command.");
  EXPECT_EQ(doc.at("ok"), false);
  EXPECT_EQ(
      dry_run_preview("skills.install", v(R"({"id":"x"})")),
      v(R"({"dryRun":true,"input":{"id":"x"},"operation":"skills.install","wouldChange":true})"));
}

TEST(Table, CellsAndFitting) {
  EXPECT_EQ(status_cell("Running"), "ok Running");
  EXPECT_EQ(status_cell("paused"), "wait paused");
  EXPECT_EQ(status_cell("已禁用"), "fail 已禁用");
  EXPECT_EQ(status_cell("idle"), "idle");
  EXPECT_EQ(shorten_cell_text("abcdefghijklm", 12), "abcdefghijk…");
  EXPECT_EQ(shorten_cell_text("abcdefghijkl", 12), "abcdefghijkl");
  EXPECT_EQ(shorten_cell_text("abcdefghij文x", 12), "abcdefghij…");
  EXPECT_EQ(display_width("文字ab"), 6u);
  ResultTable table = new_result_table({"id", "name"});
  table.add_row({"1", "文字"});
  table.add_row({"2", "b"});
  EXPECT_EQ(table.render(std::nullopt),
            "┌────┬──────┐\n│ id ┆ name │\n╞════╪══════╡\n│ 1  ┆ 文字 │\n├╌╌╌╌┼╌╌╌╌╌╌┤\n"
            "│ 2  ┆ b    │\n└────┴──────┘");
  ResultTable narrow = new_result_table({"text"});
  narrow.add_row({"abcdefghij"});
  const std::string fitted = narrow.render(10);
  for (std::size_t start = 0, nl; start < fitted.size(); start = nl + 1) {
    nl = fitted.find('\n', start);
    if (nl == std::string::npos) nl = fitted.size();
    EXPECT_LE(display_width(fitted.substr(start, nl - start)), 10u) << fitted;
  }
}

TEST(SanitizeProjectionError, WordsKeysAndRawPrompts) {
  EXPECT_EQ(sanitize_projection_error("  failed  with\nsk-abc rk- sk rawPrompt raw_prompt_x \t"),
            "failed with [redacted] [redacted] sk [redacted-field] [redacted-field]_x");
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
