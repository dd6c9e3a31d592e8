// The terminal home's frames and key handling over hand-made snapshots: the layouts at their
// width limits, the loading and empty texts, the status line's order, filters, scrolling,
// the selection and the cancel question.
#include "aux_bins/cli/terminal_screens.h"

#include <gtest/gtest.h>

#include "aux_bins/cli/table.h"
#include "aux_bins/cli/terminal_interactive.h"
#include "utils/json_reader.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;

// Joins the span texts and drops their styles, so the tests compare what a reader sees, as UTF-8
// bytes. Use display_width on the result when columns matter.
std::string screen_text(const StyledLine& line) {
  std::string out;
  for (const auto& s : line) out += s.text;
  return out;
}

// Each row ends in "\n", the last one too. A search for text without a newline therefore cannot
// match across two rows, and a row's end can be found by looking for "\n".
std::string whole(const std::vector<StyledLine>& frame) {
  std::string out;
  for (const auto& l : frame) out += screen_text(l) + "\n";
  return out;
}

// The search runs over joined text, so it finds words that the frame splits into differently
// styled spans of one row.
bool contains(const std::vector<StyledLine>& frame, std::string_view text) {
  return whole(frame).find(text) != std::string::npos;
}

// Builds a snapshot with one delivery, two projects and `tasks` runs named run-0, run-1 and so on.
// `extra` is raw JSON placed before the closing brace, so it must start with a comma. It may
// repeat a key set above, such as "errors" or "readOnly"; the tests that do so expect the later
// value to win.
bj::value snapshot_with(std::size_t tasks, std::string_view extra = "") {
  std::string text =
      R"({"observedAt":"2026-01-01T00:00:00Z","readOnly":false,"errors":[],)"
      R"("runtime":{"state":"not_observed","observation":"host_process_snapshot"},)"
      R"("deliveries":[{"id":"d1","title":"Report","kind":"word_document",)"
      R"("status":"completed","sourcePath":"/tmp/r.docx","updatedAt":"x"}],)"
      R"("projects":[{"id":"p1","name":"Alpha","status":"active",)"
      R"("workspaceRoot":"/work/alpha"},{"id":"p2","name":"Beta","status":"active"}],)";
  text += R"("tasks":[)";
  for (std::size_t i = 0; i < tasks; ++i) {
    if (i) text += ",";
    // Even rows are "running" and odd rows "success", while "publicStatus" is "running" in both.
    // With two tasks only run-1 can match a filter on "success".
    text += R"({"id":"run-)" + std::to_string(i) + R"(","workflowId":"wf-)" + std::to_string(i) +
            R"(","status":")" + (i % 2 ? "success" : "running") +
            R"(","publicStatus":"running","startedAt":"2026-01-01T00:00:00Z"})";
  }
  text += "]";
  text += extra;
  text += "}";
  // The parse result is dereferenced without a check, so `extra` has to leave the whole text valid
  // JSON.
  return *json::parse(text);
}

TEST(TerminalFrame, SmallTerminalsShowOnlyTheEnlargeMessage) {
  const TerminalHomeState state;
  // Each size misses one minimum by one: 39 columns with ample rows, then 11 rows with ample
  // columns. Either shortfall alone must replace the whole frame.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{39, 50}, {120, 11}}) {
    const auto frame = build_frame(w, h, state, bj::object(), false);
    ASSERT_EQ(frame.size(), 2u) << w << "x" << h;
    // The text is 35 columns wide and the limits here are 38 and 119.
    EXPECT_EQ(screen_text(frame[0]), fit_to_width("nuvra / enlarge terminal to 40 x 12", w - 1));
    EXPECT_EQ(screen_text(frame[1]), "q quit");
  }
}

TEST(TerminalFrame, EveryLineFitsAndTheFrameFillsTheRows) {
  const bj::value snapshot = snapshot_with(7);
  for (int view = 0; view < kTerminalViewCount; ++view) {
    // The sizes cover the smallest accepted terminal, 40 x 12, and both sides of the change to two
    // boxes at 105 columns.
    for (auto [w, h] :
         {std::pair<std::size_t, std::size_t>{40, 12}, {80, 24}, {104, 30}, {105, 40}, {160, 50}}) {
      TerminalHomeState state;
      state.view = view;
      const auto frame = build_frame(w, h, state, snapshot, false);
      // The count must be exact: the frame is neither shorter nor taller than the terminal,
      // whatever the view holds.
      EXPECT_EQ(frame.size(), h) << view << " " << w << "x" << h;
      for (const auto& line : frame) {
        // The limit includes the left margin: at 40 columns a line may reach 37.
        EXPECT_LE(line_width(line), w - 3) << screen_text(line);
        // The margin is a span of its own on each line, blank ones included, so no line may be
        // empty.
        EXPECT_EQ(line.front().text, "  ");
      }
    }
  }
}

TEST(TerminalFrame, ListWidthSplitsAtOneHundredAndFiveColumns) {
  TerminalHomeState state;
  state.view = 1;
  const bj::value snapshot = snapshot_with(3);
  const auto narrow = build_frame(104, 30, state, snapshot, false);
  EXPECT_FALSE(contains(narrow, "Selected item"));
  const auto wide = build_frame(105, 30, state, snapshot, false);
  ASSERT_TRUE(contains(wide, "Selected item"));
  // The list box is 58 columns (D = 100), the gutter 2, the item box 40.
  for (const auto& line : wide) {
    const std::string t = screen_text(line);
    // Only the row with the list's top border is measured, since that row carries the titles of
    // both boxes.
    if (t.find("╭─ Tasks") == std::string::npos) continue;
    const std::size_t at = t.find("╭─ Selected item");
    ASSERT_NE(at, std::string::npos);
    // Columns are counted, not bytes, because the border characters take several bytes each. The
    // item box starts after 62 columns, and 62 + 40 = 102 is the widest line allowed at 105
    // columns (105 - 3).
    EXPECT_EQ(display_width(t.substr(0, at)), 2u + 58u + 2u);
    EXPECT_EQ(display_width(t.substr(at)), 40u);
  }
}

// An empty snapshot with `loading` set stands for the time before the first data arrives. Missing
// values must then read as loading and the clock as dashes.
TEST(TerminalFrame, FirstFrameShowsLoadingEverywhere) {
  const TerminalHomeState state;
  const auto frame = build_frame(120, 40, state, bj::object(), true);
  const std::string text = whole(frame);
  std::size_t loading = 0;
  for (std::size_t at = text.find("Loading…"); at != std::string::npos;
       at = text.find("Loading…", at + 1)) {
    ++loading;
  }
  EXPECT_EQ(loading, 3u);
  EXPECT_NE(text.find("Observed: --:--:-- ↻"), std::string::npos);
}

// Removes the sources of the status line one by one, from the strongest to the weakest, and checks
// which text takes over: errors, message, filter being edited, applied filter, scroll range, idle
// hint.
TEST(TerminalFrame, StatusLineOrder) {
  TerminalHomeState state;
  state.status = "hello there";
  // This repeats the "errors" key of the builder. The number 5 is not text and must be left out of
  // the joined list, without leaving a gap or an extra comma.
  bj::value snapshot =
      snapshot_with(1, R"(,"errors":["tasks_unavailable",5,"runtime_unavailable"])");
  // Errors win over a status message; the message comes back once they are gone.
  EXPECT_TRUE(contains(build_frame(100, 30, state, snapshot, false),
                       "Unavailable: tasks_unavailable, runtime_unavailable · r retry"));
  snapshot = snapshot_with(1);
  EXPECT_TRUE(contains(build_frame(100, 30, state, snapshot, false), "hello there"));
  state.status.clear();
  state.filter = "ab";
  state.filter_editing = true;
  EXPECT_TRUE(contains(build_frame(100, 30, state, snapshot, false),
                       "Filter: ab_  Enter apply / Esc clear"));
  state.filter_editing = false;
  EXPECT_TRUE(contains(build_frame(100, 30, state, snapshot, false), "Filter: ab"));
  state.filter.clear();
  // The Overview is taller than 30 rows leave for it.
  EXPECT_TRUE(contains(build_frame(100, 30, state, snapshot, false), "↑↓ Scroll  ·  1–"));
  // With 80 rows the whole Overview fits, so there is no scroll range to show and the idle hint
  // appears.
  EXPECT_TRUE(contains(build_frame(100, 80, state, snapshot, false),
                       "Auto-refresh 5s  ·  nuvra doctor for full diagnostics"));
}

// The scroll value in the state may lie far past the end; build_frame limits it when drawing. Both
// 1000 and 100 must therefore give the same last page.
TEST(TerminalFrame, OverviewScrollStopsAtItsLastLine) {
  TerminalHomeState state;
  const bj::value snapshot = snapshot_with(3);
  state.scroll = 1000;
  const auto at_end = build_frame(80, 24, state, snapshot, false);
  state.scroll = 100;
  EXPECT_EQ(whole(build_frame(80, 24, state, snapshot, false)), whole(at_end));
  const std::string text = whole(at_end);
  // The range is cut out by byte offsets. In "28–45 of 45" the dash is at 2 and " of " at 7. The
  // dash takes 3 bytes, so `last` has 7 - 2 - 3 = 2 characters, "45". `total` starts 4 bytes after
  // `of` and runs to the end of the row.
  const std::size_t of = text.find(" of ");
  ASSERT_NE(of, std::string::npos);
  // "↑↓ Scroll  ·  first–last of total": last equals total at the end.
  const std::size_t dash = text.rfind("–", of);
  const std::string last = text.substr(dash + std::string("–").size(), of - dash - 3);
  const std::string total = text.substr(of + 4, text.find('\n', of) - of - 4);
  EXPECT_EQ(last, total);
}

TEST(TerminalFrame, FilterMatchesMissingKeysAsUnknown) {
  const bj::value snapshot = snapshot_with(2);
  // Projects have no "title" or "workflowId": "unk" keeps them all.
  EXPECT_EQ(filtered_rows(snapshot, 3, "unk").size(), 2u);
  // Case is ignored on both sides: "ALP" has to find the project named "Alpha".
  EXPECT_EQ(filtered_rows(snapshot, 3, "ALP").size(), 1u);
  // Run-1 matches through its "status". "publicStatus" is not among the searched keys.
  EXPECT_EQ(filtered_rows(snapshot, 1, "success").size(), 1u);
  EXPECT_TRUE(filtered_rows(snapshot, 2, "zzz").empty());
}

// The detail box is drawn for the run named in the state, with a snapshot detail of the same
// "runId". This detail has no nodes and no end time, so the box must show its replacement texts
// instead of leaving gaps.
TEST(TerminalFrame, RunDetailLinesInTheirBox) {
  TerminalHomeState state;
  state.view = 1;
  state.detail_run = "run-9";
  bj::value snapshot = snapshot_with(
      0, R"(,"detail":{"runId":"run-9","status":"success","startedAt":"2026-01-01T00:00:00Z",)"
         R"("workflowId":"wf","pendingApprovals":0})");
  const auto frame = build_frame(100, 30, state, snapshot, false);
  EXPECT_TRUE(contains(frame, "Task detail"));
  EXPECT_TRUE(contains(frame, "RUN  run-9"));
  EXPECT_TRUE(contains(frame, "success  |  elapsed not recorded  |  pending approvals 0"));
  EXPECT_TRUE(contains(frame, "  No node execution recorded yet."));
  EXPECT_FALSE(contains(frame, "output  "));
  // The footer offers the cancel key even for a finished run. Refusing it is the key handler's
  // task, as CancelChecksAndTheQuestion shows.
  EXPECT_TRUE(contains(frame, " c  Cancel"));
}

TEST(TerminalFrame, CancelQuestionReplacesTheFooter) {
  TerminalHomeState state;
  state.view = 1;
  state.detail_run = "r";
  // A long id forces the question to wrap. It has 11 + 300 + 36 = 347 characters, which fill six
  // lines of 55 and part of a seventh.
  state.pending_cancel = std::string(300, 'x');
  const auto frame = build_frame(60, 20, state, snapshot_with(0), false);
  ASSERT_EQ(frame.size(), 20u);
  // The question takes seven lines of 55 columns, so the frame above it is cut to 13.
  std::string question;
  // Dropping the two-column margin and joining the rows with nothing between them must give back
  // the exact question, so wrapping may neither lose nor add a character.
  for (std::size_t i = 13; i < 20; ++i) question += screen_text(frame[i]).substr(2);
  EXPECT_EQ(question,
            "Cancel run " + std::string(300, 'x') + "?  y confirm / any other key dismiss");
  EXPECT_FALSE(contains(frame, "Refresh"));
}

// The fields are the key name, its text and the control flag. Here the flag is false, so
// press("c") is a plain letter, not Ctrl-C.
TerminalKey press(std::string_view c) { return {TerminalKeyName::kChar, std::string(c), false}; }
TerminalKey named(TerminalKeyName n) { return {n, "", false}; }

// One string holds all keys back to back, so the test also checks where each sequence ends. An ESC
// followed by another ESC is the Esc key itself, while an unsupported sequence such as ESC [ H
// must be consumed whole as one kOther, not leak its letters as typed text.
TEST(TerminalKeys, DecodingOfTerminalBytes) {
  const auto keys =
      decode_terminal_keys("\x1b[A\x1b[B\x1b[C\x1b[D\x1b[Z\t\r\x7f\x03q中\x1b\x1b[H\x1bOP");
  const std::vector<TerminalKeyName> names = {
      TerminalKeyName::kUp,    TerminalKeyName::kDown,      TerminalKeyName::kRight,
      TerminalKeyName::kLeft,  TerminalKeyName::kBackTab,   TerminalKeyName::kTab,
      TerminalKeyName::kEnter, TerminalKeyName::kBackspace, TerminalKeyName::kChar,
      TerminalKeyName::kChar,  TerminalKeyName::kChar,      TerminalKeyName::kEsc,
      TerminalKeyName::kOther, TerminalKeyName::kOther};
  // This must stop the test on a mismatch, since the loop and the checks below index `keys`
  // directly.
  ASSERT_EQ(keys.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(keys[i].name, names[i]) << i;
  // Byte 0x03 is reported as the letter "c" with the control flag, which is how the handler tells
  // Ctrl-C from a typed "c".
  EXPECT_TRUE(keys[8].control);
  EXPECT_EQ(keys[8].text, "c");
  // The three UTF-8 bytes of this character must arrive as one key.
  EXPECT_EQ(keys[10].text, "中");
}

TEST(TerminalKeys, FilterEditingTypesQAndCtrlCStillQuits) {
  TerminalHomeState state;
  state.view = 1;
  state.selected_id = "run-1";
  bj::value snapshot = snapshot_with(2);
  // The last argument tells the handler whether an action is still running.
  EXPECT_FALSE(handle_terminal_key(state, snapshot, press("/"), false).quit);
  ASSERT_TRUE(state.filter_editing);
  const auto typed = handle_terminal_key(state, snapshot, press("q"), false);
  EXPECT_FALSE(typed.quit);
  EXPECT_TRUE(typed.render_now);
  EXPECT_EQ(state.filter, "q");
  // Typing changes which rows are kept, so the old selection is dropped.
  EXPECT_FALSE(state.selected_id);
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kBackspace), false);
  EXPECT_EQ(state.filter, "");
  EXPECT_TRUE(
      handle_terminal_key(state, snapshot, {TerminalKeyName::kChar, "c", true}, false).quit);
}

// The limit is checked in bytes before the character is added. At 255 bytes a three-byte character
// still goes in whole, giving 258; at 256 nothing more is accepted. A character is thus never cut
// in half.
TEST(TerminalKeys, FilterLengthLimit) {
  TerminalHomeState state;
  state.filter_editing = true;
  bj::value snapshot = bj::object();
  state.filter = std::string(255, 'a');
  (void)handle_terminal_key(state, snapshot, press("中"), false);
  EXPECT_EQ(state.filter.size(), 258u);
  state.filter = std::string(256, 'a');
  (void)handle_terminal_key(state, snapshot, press("b"), false);
  EXPECT_EQ(state.filter.size(), 256u);
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kEsc), false);
  EXPECT_TRUE(state.filter.empty());
  EXPECT_FALSE(state.filter_editing);
}

TEST(TerminalKeys, SelectionStopsAtTheEndsAndScrollNeverGoesNegative) {
  TerminalHomeState state;
  state.view = 1;
  bj::value snapshot = snapshot_with(3);
  // Five presses on three rows: the selection must stay on run-2 and not wrap to the first row.
  for (int i = 0; i < 5; ++i)
    (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kDown), false);
  EXPECT_EQ(state.selected_id, "run-2");
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kUp), false);
  EXPECT_EQ(state.selected_id, "run-1");
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kTab), false);
  EXPECT_EQ(state.view, 2);
  // The selected id belongs to the rows of the view that was left, so a change of view clears it.
  EXPECT_FALSE(state.selected_id);
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kBackTab), false);
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kLeft), false);
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kLeft), false);
  // The three steps back from view 2 go to 1, then 0, then wrap round to 3.
  EXPECT_EQ(state.view, 3);
  state.view = 0;
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kUp), false);
  // `scroll` is unsigned, so stepping below 0 would turn into a huge offset.
  EXPECT_EQ(state.scroll, 0u);
  for (int i = 0; i < 40; ++i)
    (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kDown), false);
  // The handler is not given the terminal size, so it lets the offset grow; build_frame applies
  // the upper limit.
  EXPECT_EQ(state.scroll, 40u);
}

TEST(TerminalKeys, EnterOpensRunsFocusesProjectsAndShowsDeliveries) {
  TerminalHomeState state;
  state.view = 1;
  bj::value snapshot = snapshot_with(2, R"(,"detail":{"runId":"old"})");
  auto out = handle_terminal_key(state, snapshot, named(TerminalKeyName::kEnter), false);
  // Nothing was selected, so Enter takes the first row.
  EXPECT_EQ(state.detail_run, "run-0");
  EXPECT_TRUE(out.refresh);
  // The old run's detail is cleared at once, so it cannot be shown under the new run's id while
  // the requested refresh is pending.
  EXPECT_TRUE(snapshot.at("detail").is_null());
  // Enter with a run detail open does nothing.
  out = handle_terminal_key(state, snapshot, named(TerminalKeyName::kEnter), false);
  EXPECT_FALSE(out.refresh);
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kEsc), false);
  EXPECT_FALSE(state.detail_run);

  state.view = 2;
  (void)handle_terminal_key(state, snapshot, named(TerminalKeyName::kEnter), false);
  // A delivery opens no box of its own: its id and source path go to the status line.
  EXPECT_EQ(state.status, "d1  / /tmp/r.docx");

  state.view = 3;
  state.selected_id = "p2";
  out = handle_terminal_key(state, snapshot, named(TerminalKeyName::kEnter), false);
  EXPECT_EQ(state.project_focus, "p2");
  EXPECT_EQ(state.view, 0);
  EXPECT_TRUE(out.refresh);
  // The snapshot was loaded without this focus, so it is emptied and a refresh is requested.
  EXPECT_TRUE(snapshot.as_object().empty());
}

TEST(TerminalKeys, CancelChecksAndTheQuestion) {
  const std::string running = R"(,"detail":{"runId":"r1","status":"running"})";
  // `extra` is added to the snapshot, `status` is the expected refusal text, and `asks` tells
  // whether the question must be open afterwards.
  struct Case {
    std::string extra;
    std::string status;
    bool asks;
  };
  const std::vector<Case> cases = {
      {R"(,"detail":{"runId":"r1","status":"success"})", "No active run detail. Refresh first.",
       false},
      {R"(,"detail":null)", "No active run detail. Refresh first.", false},
      {running + R"(,"readOnly":true)", "Read-only mode: cancellation is disabled.", false},
      {running, "", true},
  };
  for (const auto& c : cases) {
    TerminalHomeState state;
    state.view = 1;
    state.detail_run = "r1";
    bj::value snapshot = snapshot_with(0, c.extra);
    (void)handle_terminal_key(state, snapshot, press("c"), false);
    // When the question opens, the status stays empty: the question is held in `pending_cancel`
    // and drawn in place of the footer.
    EXPECT_EQ(state.status, c.status) << c.extra;
    EXPECT_EQ(state.pending_cancel.has_value(), c.asks) << c.extra;
  }
  TerminalHomeState state;
  state.view = 1;
  state.detail_run = "r1";
  bj::value snapshot = snapshot_with(0, running);
  (void)handle_terminal_key(state, snapshot, press("c"), false);
  auto out = handle_terminal_key(state, snapshot, press("n"), false);
  EXPECT_EQ(out.action, TerminalAction::kNone);
  EXPECT_FALSE(state.pending_cancel);
  EXPECT_EQ(state.status, "");
  (void)handle_terminal_key(state, snapshot, press("c"), false);
  // Only "y" confirms. The handler hands the cancel action and the run id back to its caller.
  out = handle_terminal_key(state, snapshot, press("y"), false);
  EXPECT_EQ(out.action, TerminalAction::kCancel);
  EXPECT_EQ(out.target, "r1");
  EXPECT_EQ(state.status, "Requesting cancellation...");
}

TEST(TerminalKeys, DesktopAndRevealTargets) {
  TerminalHomeState state;
  bj::value snapshot = snapshot_with(1);
  auto out = handle_terminal_key(state, snapshot, press("d"), false);
  EXPECT_EQ(out.target, "nuvra://workspace/dashboard");
  // A second "d" while the first action runs starts nothing.
  EXPECT_EQ(handle_terminal_key(state, snapshot, press("d"), true).action, TerminalAction::kNone);
  out = handle_terminal_key(state, snapshot, press("o"), false);
  // In the Overview "o" has no item to reveal, even though the snapshot holds a delivery with a
  // path, so only the status changes.
  EXPECT_EQ(out.action, TerminalAction::kNone);
  EXPECT_EQ(state.status, "No local file reference. Inspect this item in Nuvra Desktop.");
  state.view = 3;
  out = handle_terminal_key(state, snapshot, press("o"), false);
  EXPECT_EQ(out.action, TerminalAction::kReveal);
  // With no selection the first project is used, and its "workspaceRoot" is the path to reveal.
  EXPECT_EQ(out.target, "/work/alpha");
  EXPECT_EQ(handle_terminal_key(state, snapshot, press("d"), false).target,
            "nuvra://workspace/projects");
  state.detail_run = "r";
  // An open run detail takes precedence over the view, which is still 3. The nodes and their
  // artifacts are searched in order: the first artifact has no path and is passed over, and
  // "/m.json" comes before "/p".
  snapshot.as_object()["detail"] = *json::parse(
      R"({"nodes":[{"artifacts":[{"id":"x"}]},{"artifacts":[{"manifest_path":"/m.json"},{"path":"/p"}]}]})");
  out = handle_terminal_key(state, snapshot, press("o"), false);
  EXPECT_EQ(out.target, "/m.json");
  EXPECT_EQ(handle_terminal_key(state, snapshot, press("d"), false).target,
            "nuvra://workspace/runs");
  // A reveal target has to be an absolute path; a relative one is refused.
  EXPECT_FALSE(run_terminal_action(TerminalAction::kReveal, "relative/path", std::nullopt));
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
