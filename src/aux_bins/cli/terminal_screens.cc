// The terminal home's frame: header, scope line, view bar, the Overview, list and run detail
// bodies, the status line and the help lines.
#include "aux_bins/cli/terminal_screens.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/table.h"
#include "aux_bins/cli/terminal_home.h"
#include "aux_bins/cli/version_command.h"
#include "domain/workflow/run_state.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
using Lines = std::vector<StyledLine>;

// Builds the terminal home as styled lines from a JSON snapshot and the view state; it neither
// reads keys nor writes to the terminal. build_frame lays out the header, scope and view bar,
// gives the rows that remain to the Overview, list or run detail body, and closes with a footer of
// fixed height. The small field helpers turn absent or mistyped JSON into fallbacks, so a snapshot
// that is still empty can be drawn. Widths passed down are those inside the frame's margins, and
// boxes take four columns of them for their borders.
constexpr std::array<std::string_view, kTerminalViewCount> kViewNames = {"Overview", "Tasks",
                                                                         "Deliveries", "Projects"};

// Returns null for a non-object as well as for an absent key. The pointer refers into v and is
// valid only as long as v is unchanged.
const bj::value* member(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

// A value that isn't a string, such as a number or null, gives the fallback just like an absent
// one. Callers that must tell the fallback from real text ask has_text first.
std::string field_text(const bj::value& v, std::string_view key,
                       std::string_view fallback = "unknown") {
  const bj::value* m = member(v, key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string(fallback);
}

bool has_text(const bj::value& v, std::string_view key) {
  const bj::value* m = member(v, key);
  return m != nullptr && m->is_string();
}

const bj::array& rows_of(const bj::value& snapshot, std::string_view key) {
  // A lasting empty array lets the function return a reference even when the key is absent or
  // holds no array.
  static const bj::array kNone;
  const bj::value* m = member(snapshot, key);
  return m != nullptr && m->is_array() ? m->as_array() : kNone;
}

// Must agree with title_key on the view numbers: 1 is tasks, 2 is deliveries, and anything else
// falls to projects.
std::string_view list_key(int view) {
  switch (view) {
    case 1:
      return "tasks";
    case 2:
      return "deliveries";
    default:
      return "projects";
  }
}

std::string_view title_key(int view) {
  switch (view) {
    case 1:
      return "workflowId";
    case 2:
      return "title";
    default:
      return "name";
  }
}

std::string repeat_text(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

StyledLine rule(std::size_t width) { return {span(repeat_text("─", width), SpanStyle::kDim)}; }

// Takes its lines by value so that they can be moved into out instead of copied.
void append(Lines& out, Lines more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

bool has_detail(const TerminalHomeState& state) { return state.detail_run.has_value(); }

// The status matches on "waiting" anywhere in it, while publicStatus has to match exactly. A row
// that meets both tests still counts once.
bool is_waiting(const bj::value& row) {
  return field_text(row, "status", "").find("waiting") != std::string::npos ||
         field_text(row, "publicStatus", "") == "waiting_approval";
}

std::string selected_title(const bj::value& row, int view) {
  return field_text(row, title_key(view));
}

Lines overview_body(const bj::value& snapshot, std::size_t d) {
  const bj::array& tasks = rows_of(snapshot, "tasks");
  std::size_t unfinished = 0;
  std::size_t waiting = 0;
  for (const auto& t : tasks) {
    // The bool adds 0 or 1. The two counts are independent, so a run that waits for approval can
    // be in both of them.
    unfinished += !domain::workflow::is_terminal_workflow_run_status(field_text(t, "status"));
    waiting += is_waiting(t);
  }
  Lines body;
  body.push_back({span(fmt::format("{} tasks", tasks.size()), SpanStyle::kStrong),
                  span(fmt::format("   {} unfinished", unfinished)),
                  span(fmt::format("   {} waiting", waiting),
                       waiting > 0 ? SpanStyle::kWarn : SpanStyle::kMuted)});
  body.push_back({span("Recent Workflow runs · up to 50 per scope", SpanStyle::kMuted)});
  body.emplace_back();
  // Below 100 columns the boxes are stacked at full width, and build_frame scrolls the result when
  // it is taller than the body.
  if (d < 100) {
    append(body, draw_box("Runtime", runtime_panel(snapshot, d > 4 ? d - 4 : 0), d, 0));
    for (int view : {1, 2, 3}) {
      body.emplace_back();
      append(body, overview_section(snapshot, view, d));
    }
    return body;
  }
  // Gives the left column about three fifths. For d = 100 that is 294 / 5 = 58, which leaves 40
  // for the right after the two-column gutter, and 58 + 2 + 40 fills d exactly.
  const std::size_t left_width = (3 * d - 6) / 5;
  const std::size_t right_width = d - left_width - 2;
  Lines left = overview_section(snapshot, 1, left_width);
  left.emplace_back();
  append(left, overview_section(snapshot, 2, left_width));
  // The minimum of 8 rows matches the one in overview_section, where three two-line items and two
  // borders also make 8, so the top boxes of both columns end on the same row.
  Lines right = draw_box("Runtime", runtime_panel(snapshot, right_width - 4), right_width, 8);
  right.emplace_back();
  append(right, overview_section(snapshot, 3, right_width));
  append(body, place_side_by_side(std::move(left), std::move(right), left_width));
  return body;
}

Lines selected_item_box(const std::vector<bj::value>& rows, std::size_t index, int view,
                        std::size_t width, std::size_t min_rows) {
  const std::size_t inner = width > 4 ? width - 4 : 0;
  Lines content;
  // selected_index answers 0 for an empty list too, so this check has to come before rows[index].
  if (rows.empty()) {
    append(content, wrap_text("Select an item to inspect.", inner, SpanStyle::kMuted));
    return draw_box("Selected item", content, width, min_rows);
  }
  const bj::value& row = rows[index];
  append(content, wrap_text(selected_title(row, view), inner, SpanStyle::kStrong));
  const StatusBadge badge = status_badge(field_text(row, "status"));
  append(content, wrap_text(badge.label, inner, badge.style));
  const std::array<std::pair<std::string_view, std::string_view>, 3> fields = {
      {{"ID", "id"},
       {"Project", "projectId"},
       {"Location", view == 3 ? "workspaceRoot" : "sourcePath"}}};
  for (const auto& [label, key] : fields) {
    // Absent fields are left out with their heading instead of being shown as "unknown".
    if (!has_text(row, key)) continue;
    content.emplace_back();
    append(content, wrap_text(label, inner, SpanStyle::kMuted));
    append(content, wrap_text(field_text(row, key), inner, SpanStyle::kPlain));
  }
  content.emplace_back();
  const std::string_view hint = view == 1   ? "Enter  View stages and outputs"
                                : view == 2 ? "o  Reveal file  ·  d  Desktop"
                                            : "Enter  Focus project  ·  o  Folder";
  append(content, wrap_text(hint, inner, SpanStyle::kAccent));
  return draw_box("Selected item", content, width, min_rows);
}

Lines list_body(const bj::value& snapshot, const TerminalHomeState& state, std::size_t d,
                std::size_t body_height) {
  const std::vector<bj::value> rows = filtered_rows(snapshot, state.view, state.filter);
  // The index refers to the filtered rows, so the filter has to be applied first and the same
  // vector used for the list and the selected item.
  const std::size_t index = selected_index(rows, state.selected_id);
  // The same 100-column limit and split as the Overview, so columns keep their place when the view
  // changes.
  const std::size_t list_width = d < 100 ? d : (3 * d - 6) / 5;
  Lines content;
  content.push_back(
      {span(fmt::format("{} results  ·  ↑↓ select", rows.size()), SpanStyle::kMuted)});
  // The two borders and the results line take three rows.
  const std::size_t h = body_height < 3 ? 0 : body_height - 3;
  // An item takes two rows, and at least one item is listed however low the body is.
  const std::size_t visible = std::max<std::size_t>(h, 2) / 2;
  // Scrolls just far enough to keep the selected item last in the window. A body of 23 rows leaves
  // 20, so 10 items: index 4 starts at 0, while index 12 starts at 3 and shows items 3 to 12.
  const std::size_t first = index + 1 < visible ? 0 : index + 1 - visible;
  for (std::size_t i = first; i < rows.size() && i < first + visible; ++i) {
    // The subtraction can't wrap around: build_frame refuses terminals under 40 columns, so d is
    // at least 35 here.
    append(content, list_item(rows[i], state.view, list_width - 4, i == index));
  }
  if (rows.empty())
    content.push_back({span("No matching items in this scope.", SpanStyle::kMuted)});
  Lines box = draw_box(terminal_view_name(state.view), content, list_width, body_height);
  // In a narrow terminal the list takes the full width and the selected item box is not built.
  if (list_width >= d) return box;
  return place_side_by_side(
      std::move(box), selected_item_box(rows, index, state.view, d - list_width - 2, body_height),
      list_width);
}

Lines detail_body(const bj::value& snapshot, std::size_t d, std::size_t body_height) {
  const std::size_t inner = d > 4 ? d - 4 : 0;
  Lines content;
  for (const std::string& line : run_detail_lines(snapshot)) {
    // wrap_text returns nothing for empty text, so the blank rows between sections are added by
    // hand.
    if (line.empty()) {
      content.emplace_back();
      continue;
    }
    if (line.starts_with("RUN") || line.starts_with("STAGES")) {
      append(content, wrap_text(line, inner, SpanStyle::kStrong));
      continue;
    }
    // The first word of a line is tried as a status, and only the badge's style is used: "  failed
    // build" is drawn in the style for bad, and a word that is no known status leaves the line
    // muted.
    const std::size_t start = line.find_first_not_of(" \t");
    std::string word;
    if (start != std::string::npos) {
      const std::size_t end = line.find_first_of(" \t", start);
      word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    append(content, wrap_text(line, inner, status_badge(word).style));
  }
  return draw_box("Task detail", content, d, body_height);
}

using KeyPairs = std::vector<std::pair<std::string, std::string>>;

// Returns two lines in each case; build_frame counts on that when it keeps rows for the footer.
Lines help_lines(const TerminalHomeState& state, std::size_t d) {
  KeyPairs first;
  if (has_detail(state)) {
    first = {{"↑↓", "Scroll"}, {"c", "Cancel"}, {"o", "Output"}, {"Esc", "Back"}};
  } else if (state.view == 0) {
    first = {{"Tab", "Views"}, {"↑↓", "Scroll"}, {"q", "Quit"}};
  } else {
    first = {{"↑↓", "Select"}, {"Enter", "Inspect"}, {"/", "Search"}};
  }
  const KeyPairs second = d < 60 ? KeyPairs{{"q", "Quit"}, {"r", "Refresh"}, {"d", "Desktop"}}
                                 : KeyPairs{{"r", "Refresh"},
                                            {"a", "All projects"},
                                            {"o", "Reveal"},
                                            {"d", "Desktop"},
                                            {"q", "Quit"}};
  return {help_line(first), help_line(second)};
}

// Stays at its defaults for the list views, which scroll by item in list_body, so status_line
// shows no row range for them.
struct ScrollView {
  bool scrolls = false;
  std::size_t first = 0, shown = 0, total = 0;
};

// There is one row for several messages, so the order of the checks is their priority: snapshot
// errors, a message in the state, the filter being typed, the applied filter, the scroll range,
// then the standing hint.
StyledLine status_line(const TerminalHomeState& state, const bj::value& snapshot,
                       const ScrollView& scroll) {
  std::vector<std::string> errors;
  for (const auto& e : rows_of(snapshot, "errors")) {
    if (e.is_string()) errors.emplace_back(e.as_string());
  }
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : ", ") + e;
    return {span("Unavailable: " + joined + " · r retry", SpanStyle::kWarn)};
  }
  if (!state.status.empty()) return {span(state.status, SpanStyle::kMuted)};
  if (state.filter_editing) {
    return {span("Filter: " + state.filter + "_  Enter apply / Esc clear", SpanStyle::kMuted)};
  }
  if (!state.filter.empty()) return {span("Filter: " + state.filter, SpanStyle::kMuted)};
  if (scroll.scrolls && scroll.total > scroll.shown) {
    // first counts from zero and is shown from one: first 10, shown 20 and total 45 read "11–30 of
    // 45".
    return {span(fmt::format("↑↓ Scroll  ·  {}–{} of {}", scroll.first + 1,
                             scroll.first + scroll.shown, scroll.total),
                 SpanStyle::kMuted)};
  }
  return {span("Auto-refresh 5s  ·  nuvra doctor for full diagnostics", SpanStyle::kMuted)};
}

std::string scope_text(const TerminalHomeState& state, const bj::value& snapshot) {
  if (!state.project_focus) return "All projects";
  for (const auto& row : rows_of(snapshot, "projects")) {
    if (field_text(row, "id", "") == *state.project_focus) return field_text(row, "name");
  }
  // A focused project that the snapshot doesn't list, for instance before the first load, is shown
  // by its id.
  return *state.project_focus;
}

}  // namespace

std::string_view terminal_view_name(int view) {
  // Clamping gives a number out of range the first or last name instead of reading outside the
  // array.
  return kViewNames[static_cast<std::size_t>(std::clamp(view, 0, kTerminalViewCount - 1))];
}

// Returns copies, so the rows stay valid if the snapshot is replaced. One matching field is enough
// to keep a row, an empty filter keeps them all, and only ASCII letters are compared without
// regard to case.
std::vector<bj::value> filtered_rows(const bj::value& snapshot, int view, std::string_view filter) {
  std::vector<bj::value> out;
  const std::string needle = ascii_lowercase(filter);
  for (const auto& row : rows_of(snapshot, list_key(view))) {
    bool keep = needle.empty();
    for (std::string_view key : {"id", "name", "title", "workflowId", "status"}) {
      if (keep) break;
      keep = ascii_lowercase(field_text(row, key)).find(needle) != std::string::npos;
    }
    if (keep) out.push_back(row);
  }
  return out;
}

// Falls back to the first row when nothing is selected or when the selected id has been filtered
// out or is gone from the snapshot.
std::size_t selected_index(const std::vector<bj::value>& rows,
                           const std::optional<std::string>& selected) {
  if (!selected) return 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The has_text test keeps a row without an id from matching a selected id that happens to be
    // the fallback text "unknown".
    if (has_text(rows[i], "id") && field_text(rows[i], "id") == *selected) return i;
  }
  return 0;
}

// Returns seven, three or two lines depending on the room. build_frame measures the frame after
// adding them, so the body shrinks or grows to suit and no height is repeated elsewhere.
std::vector<StyledLine> build_header(std::size_t d, std::size_t rows, bool logo_allowed) {
  const StyledLine version{span(std::string("v") + std::string(kCliVersion), SpanStyle::kMuted)};
  if (logo_allowed && d > 99 && rows > 35) {
    return build_full_banner_lines(full_banner_logo_mark(), version, d);
  }
  if (logo_allowed && d > 69 && rows > 27) {
    return {align_right({span("▄█████▄", SpanStyle::kMark)}, version, d),
            {span("██▀▀▀▀▀██", SpanStyle::kMark), span("   nuvra", SpanStyle::kStrong),
             span("  /  runtime workspace", SpanStyle::kMuted)},
            {span("▀█████▀", SpanStyle::kFaint)}};
  }
  return {
      align_right({span("◆ nuvra", SpanStyle::kMark), span("  /  workspace", SpanStyle::kStrong)},
                  version, d),
      {}};
}

std::vector<StyledLine> runtime_panel(const bj::value& snapshot, std::size_t width) {
  // Stands in for an absent runtime, so the field lookups give "unknown" and the panel shows an
  // unknown state with no source available.
  static const bj::value kNull;
  const bj::value* runtime = member(snapshot, "runtime");
  const bj::value& r = runtime != nullptr ? *runtime : kNull;
  const StatusBadge badge = status_badge(field_text(r, "state"));
  const std::string observation = field_text(r, "observation");
  const std::string_view source =
      observation == "host_process_snapshot"           ? "Source: Host processes only"
      : observation == "desktop_supervisor_projection" ? "Source: Desktop supervisor"
                                                       : "Source: Not available";
  Lines out = wrap_text("● " + badge.label, width, badge.style);
  append(out, wrap_text("Nuvra Runtime", width, SpanStyle::kStrong));
  out.emplace_back();
  append(out, wrap_text(source, width, SpanStyle::kMuted));
  append(out, wrap_text("Model connectivity not tested.", width, SpanStyle::kMuted));
  return out;
}

std::vector<StyledLine> list_item(const bj::value& row, int view, std::size_t width,
                                  bool selected) {
  const StatusBadge badge = status_badge(field_text(row, "status"));
  const std::size_t b = display_width(badge.label);
  // Two columns go to the marker and at least three stay free before the badge. At width 60 with
  // "Done", the title gets 51 columns, and 2 + 51 + 3 + 4 is 60.
  const std::size_t title_width = width > b + 5 ? width - b - 5 : 0;
  StyledLine first{
      span(selected ? "› " : "  ", selected ? SpanStyle::kAccent : SpanStyle::kPlain),
      span(truncate_with_ellipsis(sanitize_terminal_text(selected_title(row, view)), title_width),
           selected ? SpanStyle::kAccent : SpanStyle::kPlain)};
  first = align_right(std::move(first), {span(badge.label, badge.style)}, width);
  std::string second;
  if (view == 1) {
    const bj::value* started = member(row, "startedAt");
    second = "  " + truncate_with_ellipsis(sanitize_terminal_text(field_text(row, "id")), 26) +
             "  ·  " + format_observed_time(started);
  } else if (view == 2) {
    std::string kind = field_text(row, "kind");
    std::replace(kind.begin(), kind.end(), '_', ' ');
    second = "  " + kind + "  ·  " + format_observed_time(member(row, "updatedAt"));
  } else if (has_text(row, "workspaceRoot")) {
    // The width less the two-space indent, so that the path ends inside the box.
    second = "  " + truncate_with_ellipsis(sanitize_terminal_text(field_text(row, "workspaceRoot")),
                                           width > 2 ? width - 2 : 0);
  } else {
    second = "  Project workspace";
  }
  return {std::move(first), {span(second, SpanStyle::kMuted)}};
}

std::vector<StyledLine> overview_section(const bj::value& snapshot, int view, std::size_t width) {
  const bj::array& rows = rows_of(snapshot, list_key(view));
  const std::string_view name = view == 1   ? "Recent tasks"
                                : view == 2 ? "Latest deliveries"
                                            : "Projects";
  const std::size_t inner = width > 4 ? width - 4 : 0;
  Lines content;
  // At most three rows are listed, while the box title below gives the full number.
  for (std::size_t i = 0; i < rows.size() && i < 3; ++i) {
    append(content, list_item(rows[i], view, inner, false));
  }
  if (rows.empty()) {
    // A snapshot without observedAt has not been filled yet, so an empty list reads as loading and
    // not as having no items.
    const std::string_view empty = member(snapshot, "observedAt") == nullptr ? "Loading…"
                                   : view == 1 ? "No runs here. Start work in Desktop."
                                   : view == 2 ? "No deliveries here yet."
                                               : "No projects. Create one in Desktop.";
    append(content, wrap_text(empty, inner, SpanStyle::kMuted));
  }
  return draw_box(fmt::format("{} · {}", name, rows.size()), content, width, 8);
}

std::vector<StyledLine> build_frame(std::size_t width, std::size_t rows,
                                    const TerminalHomeState& state, const bj::value& snapshot,
                                    bool loading) {
  // The minimum size also protects the unsigned sums below, such as width - 5 and rows - 4, from
  // wrapping around.
  if (width < 40 || rows < 12) {
    Lines small;
    const std::size_t cut = width > 0 ? width - 1 : 0;
    for (std::string_view text : {"nuvra / enlarge terminal to 40 x 12", "q quit"}) {
      // Keeps the notice from having more lines than the terminal has rows.
      if (small.size() >= rows) break;
      small.push_back({span(fit_to_width(text, cut), SpanStyle::kMuted)});
    }
    return small;
  }
  // fit_indented_lines adds two columns on the left, so three stay free on the right: a width of
  // 40 gives 35 columns of content that end at column 37.
  const std::size_t d = width - 5;
  // An open run detail takes precedence over the view number in the header, the body and the help
  // lines.
  const bool detail = has_detail(state);
  Lines frame = build_header(d, rows, state.view == 0 && !detail);

  // Keeps 26 columns back for the right side: "Observed: " with the longer time form takes 21, and
  // the loading mark two more.
  std::string left = truncate_with_ellipsis(sanitize_terminal_text(scope_text(state, snapshot)),
                                            d > 26 ? d - 26 : 0);
  const bj::value* read_only = member(snapshot, "readOnly");
  if (read_only != nullptr && read_only->is_bool() && read_only->as_bool()) left += " · read-only";
  std::string right = "Observed: " + format_observed_time(member(snapshot, "observedAt"));
  if (loading) right += " ↻";
  frame.push_back(
      align_right({span(left, SpanStyle::kMuted)}, {span(right, SpanStyle::kMuted)}, d));
  frame.emplace_back();

  StyledLine bar;
  if (d >= 60) {
    for (int v = 0; v < kTerminalViewCount; ++v) {
      const std::string name(terminal_view_name(v));
      // Brackets and spaces take the same room, so the names don't shift when another view is
      // selected.
      bar.push_back(v == state.view ? span("[" + name + "]", SpanStyle::kSelected)
                                    : span(" " + name + " ", SpanStyle::kMuted));
      bar.push_back(span("  "));
    }
  } else {
    bar.push_back(
        span("[" + std::string(terminal_view_name(state.view)) + "]", SpanStyle::kSelected));
    // The remainder leads from the last view back to the Overview.
    bar.push_back(span("  Tab → " + std::string(terminal_view_name((state.view + 1) % 4)),
                       SpanStyle::kMuted));
  }
  frame.push_back(std::move(bar));
  frame.push_back(rule(d));

  // Five rows are held back: one blank, the rule, the status line and two help lines. With 40 rows
  // and the two-line header, the frame has 6 rows here and the body gets 29.
  const std::size_t body_height = rows > frame.size() + 5 ? rows - frame.size() - 5 : 0;
  ScrollView scroll;
  Lines body;
  if (detail || state.view == 0) {
    body = detail ? detail_body(snapshot, d, body_height) : overview_body(snapshot, d);
    scroll.scrolls = true;
    scroll.total = body.size();
    // The stored scroll position may lie past the end, so it is limited here: 45 lines in 29 rows
    // give a first line of at most 16, and a body that fits starts at 0.
    scroll.first =
        std::min(state.scroll, body.size() > body_height ? body.size() - body_height : 0);
    scroll.shown = std::min(body_height, body.size() - scroll.first);
    body = Lines(body.begin() + static_cast<std::ptrdiff_t>(scroll.first),
                 body.begin() + static_cast<std::ptrdiff_t>(scroll.first + scroll.shown));
  } else {
    body = list_body(snapshot, state, d, body_height);
    // The list has already chosen its items to fit, so what sticks out, such as a long selected
    // item box, is cut and not scrolled.
    if (body.size() > body_height) body.resize(body_height);
  }
  append(frame, std::move(body));
  // Pads a short body and cuts a long one, so the rule and the footer stay on the same rows
  // whatever the body holds.
  frame.resize(rows - 4);
  frame.push_back(rule(d));

  // The question takes the place of the status and help lines, so the keys that would do something
  // else are not advertised while it waits for an answer.
  if (state.pending_cancel) {
    Lines question =
        wrap_text("Cancel run " + *state.pending_cancel + "?  y confirm / any other key dismiss", d,
                  SpanStyle::kWarn);
    // Up to three lines fit the usual footer. A longer question takes rows from the rule and the
    // body: five lines in 12 rows cut the frame to 7, so the whole question is visible.
    if (question.size() > 3) frame.resize(rows > question.size() ? rows - question.size() : 0);
    append(frame, std::move(question));
  } else {
    frame.push_back(status_line(state, snapshot, scroll));
    append(frame, help_lines(state, d));
  }
  // A frame with more lines than the terminal has rows would be drawn past its bottom edge.
  if (frame.size() > rows) frame.resize(rows);
  return fit_indented_lines(frame, d);
}

}  // namespace nuvra::aux_bins::cli
