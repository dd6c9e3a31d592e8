// Workflow bodies over the desktop's workflow store. The export file is written beside its
// path and linked in, so it appears whole or not at all and never replaces a file.
#include "aux_bins/cli/workflow_commands.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/gates.h"
#include "aux_bins/cli/support_routines.h"
#include "aux_bins/cli/terminal_home.h"
#include "aux_bins/cli/terminal_layout.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/run_operations.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/read_only_guard.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wf = domain::workflow;

namespace {

// Null covers both a non-object value and an absent key, so lookups on malformed data fall through
// to the caller's fallback. A key holding JSON null still gives a non-null pointer, and that
// pointer lives only as long as the value searched.
const bj::value* member(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// A value of another type, such as a number or JSON null, counts as missing and gives the
// fallback.
std::string text_member(const bj::value& v, std::string_view key, std::string fallback) {
  const bj::value* m = member(v, key);
  return m && m->is_string() ? std::string(m->get_string()) : fallback;
}

// The caller supplies the bound count: the list passes a number, zero included, while the single
// lookup passes null because it counts nothing.
bj::object workflow_summary(const wf::WorkflowDefinition& d, bj::value bound) {
  return bj::object{{"id", d.id},
                    {"name", d.name},
                    {"version", d.version},
                    {"status", d.status},
                    {"updatedAt", d.updated_at},
                    {"boundRoleCount", std::move(bound)}};
}

// Turns an absent run into an error, so callers have one failure path for both a store error and
// an unknown id.
Result<wf::WorkflowRunDetail> run_detail(const std::string& run_id) {
  NUVRA_TRY_LET(auto stored, wf::load_workflow_run(run_id));
  if (!stored) return fail("workflow run 不存在: {}", run_id);
  return stored->detail;
}

int failed(const OutputContext& ctx, const Error& e) {
  return report_cli_error(ctx, "command_failed", e.text());
}

// Control and bidirectional control characters out of a text line.
std::string strip_controls(std::string_view line) {
  // Decodes one UTF-8 character at a time and copies its original bytes unless its code point is
  // dropped. Tabs and line breaks go too, so a stored value cannot split its output line.
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the line is shortened here, so the index reads below stay
    // within the string.
    len = std::min(len, line.size() - i);
    char32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (line[i + 1] & 0x3F);
    // For example, the bytes E2 80 AE give 0x2000 | 0 | 0x2E = 0x202E, a direction override, which
    // is dropped. Four-byte characters are not decoded: cp keeps the lead byte, 0xF0 or above,
    // which lies outside the dropped ranges.
    if (len == 3) cp = ((c & 0x0F) << 12) | ((line[i + 1] & 0x3F) << 6) | (line[i + 2] & 0x3F);
    const bool drop = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
                      (cp >= 0x2066 && cp <= 0x2069);
    if (!drop) out.append(line.substr(i, len));
    i += len;
  }
  return out;
}

// The exit code is decided by the caller and handed back unchanged. JSON mode prints the view
// alone, so nothing else mixes with the parsed output.
int render_workflow_run_result(const OutputContext& ctx, const bj::value& view, int code) {
  if (ctx.json) {
    *ctx.out << pretty_json_line(view) << std::flush;
    return code;
  }
  std::ostream& out = *ctx.out;
  print_banner_title(out, "Workflow Run", ctx.color);
  // Stripping happens here because workflow_run_view_lines returns stored text such as node ids
  // and paths as it is.
  for (const std::string& line : workflow_run_view_lines(view)) out << strip_controls(line) << "\n";
  // Only run_wait sets this key; a view from "run get" lacks it and skips the notice.
  const bj::value* timed_out = member(view, "timedOut");
  if (timed_out && timed_out->is_bool() && timed_out->get_bool()) {
    out << "\nWait timed out; this run continues independently.\n";
  }
  print_next_step(out, "nuvra ui --run-id " + text_member(view, "runId", "<run-id>"), ctx.color);
  out << std::flush;
  return code;
}

// Names the first node, in stored order, that is running or waiting for approval; with none, the
// general text stays.
void show_wait_progress(ProgressLine& line, const wf::WorkflowRunDetail& detail) {
  std::string current = "waiting for stored node updates";
  for (const auto& n : detail.node_runs) {
    if (n.status == "waiting_approval" || n.status == "running") {
      current = n.node_id + " (" + n.status + ")";
      break;
    }
  }
  winsize size{};
  // Used when stderr is not a terminal or reports zero columns.
  std::size_t width = 80;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col;
  const std::string text = detail.run.status + "  |  " +
                           format_elapsed(detail.run.started_at, detail.run.finished_at) + "  |  " +
                           current;
  // One column is left free so the text does not fill the row and wrap: 80 columns allow 79
  // characters. The lower bound of 1 keeps the subtraction from reaching zero.
  line.show(truncate_chars(text, width > 1 ? width - 1 : 1));
}

// Polls the stored run until it is terminal or the deadline passes. A timeout ends only the
// waiting and sends nothing to the run.
int run_wait(const WorkflowArgs& a, const OutputContext& ctx) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a.timeout);
  // Progress needs both streams on a terminal, so redirected output and JSON runs see none of it.
  const bool progress =
      !ctx.json && !ctx.no_input && ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  ProgressLine line(*ctx.err);
  while (true) {
    // The run is loaded afresh on each pass, and one failed load ends the wait instead of being
    // retried.
    auto detail = run_detail(a.run_id);
    if (!detail) {
      line.clear_progress_line();
      return failed(ctx, detail.error());
    }
    const bool terminal = wf::is_terminal_workflow_run_status(detail->run.status);
    const auto now = std::chrono::steady_clock::now();
    // Checked after the load, so a timeout of 0 still reads the run once, and a run found finished
    // after the deadline counts as finished, not timed out.
    if (terminal || now >= deadline) {
      bj::value view = build_workflow_run_view(*detail);
      view.as_object()["timedOut"] = !terminal;
      // The progress line is cleared before the result is printed, or its remains would mix with
      // the first line.
      line.clear_progress_line();
      // A timeout gives 3, success 0, and any other terminal status 1.
      const int code = !terminal ? 3 : detail->run.status == "success" ? 0 : 1;
      return render_workflow_run_result(ctx, view, code);
    }
    if (progress) show_wait_progress(line, *detail);
    // The last sleep is cut to the time left: with 200 ms remaining it sleeps 200 ms, not 500, and
    // the run is then read once more.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - now, std::chrono::milliseconds(500)));
  }
}

// The order of checks matters: the run must exist, then the read-only guard must pass, and only
// then come preview and confirmation. A preview is therefore refused as well when the guard
// refuses writes.
int run_cancel(const WorkflowArgs& a, const OutputContext& ctx) {
  auto detail = run_detail(a.run_id);
  if (!detail) return failed(ctx, detail.error());
  if (Status guard = storage::guard_read_only_write("workflow.run.cancel"); !guard) {
    return failed(ctx, guard.error());
  }
  // Tested before the confirm flag, so giving both flags previews and cancels nothing.
  if (a.dry_run) {
    return emit_command_result(
        ctx, "Cancel Preview",
        bj::value(
            bj::object{{"schemaVersion", 1},
                       {"dryRun", true},
                       {"runId", a.run_id},
                       {"terminal", wf::is_terminal_workflow_run_status(detail->run.status)}}));
  }
  if (!a.confirm) {
    return require_confirm(ctx, "workflow run cancel",
                           "nuvra workflow run cancel <run-id> --confirm");
  }
  auto accepted = cancel_workflow_run_as_desktop(a.run_id);
  if (!accepted) return failed(ctx, accepted.error());
  // A request that was not accepted is still reported as a normal result with accepted set to
  // false; only an error from the call takes the failure path.
  return emit_command_result(
      ctx, "Cancellation",
      bj::value(
          bj::object{{"schemaVersion", 1},
                     {"runId", a.run_id},
                     {"accepted", *accepted},
                     {"note",
                      "Inspect or wait for the final run status; acceptance is not cancellation "
                      "confirmation."}}));
}

// Written to a hidden file beside the path, then hard-linked to the path: link() refuses an
// existing name, so a file already there is never touched, and a failure part-way leaves no
// half-written file under the name asked for.
Status write_new_file(const fs::path& path, std::string_view bytes) {
  // A bare file name has an empty parent, which becomes the current directory. Staging must share
  // the target's folder because a hard link cannot cross file systems.
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // For out.json and process 4242 this gives .out.json.4242.partial; the process id keeps
  // concurrent exports from sharing a staging file.
  const fs::path staging =
      folder / fmt::format(".{}.{}.partial", path.filename().string(), ::getpid());
  // O_EXCL fails if the staging name exists. That return comes before the unlink below, so a file
  // this call did not create is left alone.
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("{}", std::strerror(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < bytes.size() && error == 0) {
    // A write may take only part of the buffer, so each pass resumes at done. An interrupted call
    // leaves error at 0 and is tried again.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the link, so the final name is not given to contents still waiting
  // to reach the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The close stands first in the condition so it runs even after an earlier error, while the
  // first error is the one kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::link(staging.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(staging.c_str());
  // The message uses the saved code, since the unlink above may have changed errno.
  if (error != 0) return fail("{}", std::strerror(error));
  return ok();
}

// Without an output path the view itself is the result; with one, the view goes to the file and
// only a short receipt is printed.
int run_export(const WorkflowArgs& a, const OutputContext& ctx) {
  auto detail = run_detail(a.run_id);
  if (!detail) return failed(ctx, detail.error());
  const bj::value view = build_workflow_run_view(*detail);
  if (!a.output) return emit_command_result(ctx, "Run Export", view);
  if (Status written = write_new_file(*a.output, json::write(view, json::Style::kPretty));
      !written) {
    return failed(ctx, written.error());
  }
  return emit_command_result(
      ctx, "Run Export",
      bj::value(bj::object{{"schemaVersion", 1}, {"output", *a.output}, {"redacted", true}}));
}

}  // namespace

// Each node's id is published under "node", the key workflow_run_view_lines reads. The summary
// must supply "nodes" as an array of objects, because as_array and as_object do not accept other
// types.
bj::value build_workflow_run_view(const wf::WorkflowRunDetail& detail) {
  bj::object view = workflow_run_summary(detail);
  for (bj::value& node : view["nodes"].as_array()) {
    bj::object& n = node.as_object();
    n["node"] = n["nodeId"];
    n.erase("nodeId");
  }
  return view;
}

// Accepts any JSON value and puts placeholders where fields are missing. The lines are returned
// unstripped, so whoever prints them must remove control characters.
std::vector<std::string> workflow_run_view_lines(const bj::value& view) {
  if (!view.is_object()) return {"Run detail unavailable or loading."};
  const std::string status = text_member(view, "status", "unknown");
  const bj::value* finished = member(view, "finishedAt");
  const bool has_finish = finished && finished->is_string();
  // A terminal run without a finish time has no end to measure to, so it reads "not recorded"
  // instead of a duration.
  const std::string elapsed =
      wf::is_terminal_workflow_run_status(status) && !has_finish
          ? "not recorded"
          : format_elapsed(
                text_member(view, "startedAt", ""),
                has_finish ? std::optional<std::string>(finished->get_string()) : std::nullopt);
  const bj::value* pending = member(view, "pendingApprovals");
  std::vector<std::string> lines = {"RUN  " + text_member(view, "runId", "unknown"),
                                    status + "  |  elapsed " + elapsed + "  |  pending approvals " +
                                        (pending ? json::write(*pending) : std::string("0")),
                                    "",
                                    "Workflow  " + text_member(view, "workflowId", "unknown"),
                                    "",
                                    "STAGES  (stored node states; no estimated progress)"};
  const bj::value* nodes = member(view, "nodes");
  if (!nodes || !nodes->is_array() || nodes->get_array().empty()) {
    lines.emplace_back("  No node execution recorded yet.");
  } else {
    for (const bj::value& n : nodes->get_array()) {
      std::string node = text_member(n, "node", "");
      // Pads short names to 18 bytes to align the status column: "build" gains 13 spaces. Taking
      // the larger size keeps resize from cutting longer names.
      node.resize(std::max<std::size_t>(node.size(), 18), ' ');
      const bj::value* attempt = member(n, "attempt");
      const bj::value* error = member(n, "errorPresent");
      lines.push_back("  " + node + " " + text_member(n, "status", "") + "  / attempt " +
                      (attempt ? json::write(*attempt) : std::string("0")) +
                      (error && error->is_bool() && error->get_bool() ? "  [error recorded]" : ""));
      const bj::value* artifacts = member(n, "artifacts");
      if (!artifacts || !artifacts->is_array()) continue;
      for (const bj::value& artifact : artifacts->get_array()) {
        std::string shown = "artifact reference";
        // The order is the preference: a path wins over a manifest path, and ids come last. An
        // artifact with none of them as a string keeps the generic label.
        for (std::string_view key : {"path", "manifestPath", "manifest_path", "artifactId", "id"}) {
          const bj::value* v = member(artifact, key);
          if (v && v->is_string()) {
            shown = std::string(v->get_string());
            break;
          }
        }
        lines.push_back("    output  " + shown);
      }
    }
  }
  const bj::value* failure = member(view, "failure");
  // Both tests are needed, since a "failure" key holding JSON null yields a valid pointer.
  if (failure && !failure->is_null()) {
    lines.emplace_back("Inspect failed nodes in Desktop Workflow run details / Vizu Razida.");
  }
  return lines;
}

// Takes the nodes array itself, not the whole view, and returns the first match in node order,
// then artifact order.
std::optional<std::string> first_run_artifact_path(const bj::value& nodes) {
  if (!nodes.is_array()) return std::nullopt;
  for (const bj::value& n : nodes.get_array()) {
    const bj::value* artifacts = member(n, "artifacts");
    if (!artifacts || !artifacts->is_array()) continue;
    for (const bj::value& a : artifacts->get_array()) {
      // The id keys used for display are left out here because the result must be a path.
      for (std::string_view key : {"path", "manifestPath", "manifest_path"}) {
        const bj::value* v = member(a, key);
        if (v && v->is_string()) return std::string(v->get_string());
      }
    }
  }
  return std::nullopt;
}

// Options write straight into the given arguments, so that object must outlive parsing.
void add_workflow_command(CLI::App& root, WorkflowArgs& a) {
  CLI::App* workflow = root.add_subcommand("workflow", "Manage workflows");
  workflow->alias("workflows");
  workflow->footer(
      "Examples:\n  nuvra workflow list --limit 25 --json\n  nuvra workflow runs --status failed "
      "--limit 10 --json");
  // default_str changes only the help text; the value used when the option is absent is the
  // field's own initial value, and the two must be kept equal.
  workflow->add_subcommand("list", "List workflows")
      ->add_option("--limit", a.limit, "Maximum number of records to return")
      ->type_name("LIMIT")
      ->default_str("50");
  workflow->add_subcommand("get", "Show workflow details")
      ->add_option("workflow_id", a.workflow_id, "Workflow ID")
      ->required()
      ->type_name("WORKFLOW_ID");
  CLI::App* runs = workflow->add_subcommand("runs", "List workflow runs");
  runs->add_option("--workflow-id", a.filter_workflow_id, "Filter by workflow ID")
      ->type_name("WORKFLOW_ID");
  runs->add_option("--status", a.status, "Filter by run status")->type_name("STATUS");
  runs->add_option("--limit", a.runs_limit, "Maximum number of records to return")
      ->type_name("LIMIT")
      ->default_str("20");
  // Second name for the same field as --limit; the empty group hides it from the help.
  runs->add_option("--page-size", a.runs_limit, "")->group("");
  CLI::App* run =
      workflow->add_subcommand("run", "Inspect, wait for, cancel or export an existing run");
  const auto run_id = [&](CLI::App* s) {
    s->add_option("run_id", a.run_id)->required()->type_name("RUN_ID");
  };
  run_id(run->add_subcommand("get"));
  CLI::App* wait = run->add_subcommand(
      "wait", "Wait for terminal state: exit 0 success, 1 failed/canceled/partial, 3 timeout");
  run_id(wait);
  wait->add_option("--timeout", a.timeout)
      ->type_name("TIMEOUT")
      ->check(CLI::Range(0u, 3600u))
      ->default_str("60");
  CLI::App* cancel = run->add_subcommand("cancel");
  run_id(cancel);
  cancel->add_flag("--confirm", a.confirm);
  cancel->add_flag("--dry-run", a.dry_run);
  CLI::App* exp = run->add_subcommand(
      "export", "Export a redacted summary with artifact references, without raw outputs");
  run_id(exp);
  exp->add_option("--output", a.output, "New file only; omit to print the summary")
      ->type_name("OUTPUT");
  // Exactly one subcommand is required at both levels, which is what lets read_workflow_subcommand
  // call front() without checking for an empty list.
  run->require_subcommand(1);
  workflow->require_subcommand(1);
}

// Call only after a successful parse. It builds the key that run_workflow_command compares, such
// as "list" or, for the nested level, "run wait".
void read_workflow_subcommand(const CLI::App& command, WorkflowArgs& args) {
  const CLI::App* chosen = command.get_subcommands().front();
  args.variant = chosen->get_name();
  if (args.variant == "run") args.variant += " " + chosen->get_subcommands().front()->get_name();
}

int run_workflow_command(const WorkflowArgs& a, const OutputContext& ctx) {
  const std::string& v = a.variant;
  if (v == "list") {
    auto definitions = wf::list_workflow_definitions_sorted();
    if (!definitions) return failed(ctx, definitions.error());
    // Counts are gathered by workflow id first, so each listed workflow needs one lookup; one with
    // no entry shows 0.
    std::map<std::string, std::uint32_t> counts;
    for (const auto& c : wf::count_role_workflow_bindings()) counts[c.workflow_id] = c.count;
    bj::array out;
    // Out-of-range limits are pulled in, not rejected: 0 becomes 1 and 5000 becomes 1000.
    const std::size_t n = std::clamp<std::size_t>(a.limit, 1, 1000);
    for (std::size_t i = 0; i < definitions->size() && i < n; ++i) {
      const auto& d = (*definitions)[i];
      const auto found = counts.find(d.id);
      out.push_back(workflow_summary(d, found == counts.end() ? 0 : found->second));
    }
    return emit_command_result(ctx, "Workflows", bj::value(std::move(out)));
  }
  if (v == "get") {
    auto found = wf::find_workflow_definition(a.workflow_id);
    if (!found) return failed(ctx, found.error());
    // The outer result holds a store failure and the inner one says whether the workflow exists,
    // so each gets its own check.
    if (!*found)
      return report_cli_error(ctx, "command_failed", "workflow 不存在: " + a.workflow_id);
    return emit_command_result(ctx, "Workflow Details",
                               bj::value(bj::object{{"summary", workflow_summary(**found, nullptr)},
                                                    {"definition", to_json_value(**found)}}));
  }
  if (v == "runs") {
    wf::WorkflowRunListQuery query;
    query.workflow_id = a.filter_workflow_id;
    query.status = a.status;
    // Only the first page is requested, so the limit is also the most runs this command can ask
    // for.
    query.page = 1;
    query.page_size = a.runs_limit;
    auto runs = wf::list_workflow_runs_for_company(query);
    if (!runs) return failed(ctx, runs.error());
    return emit_command_result(ctx, "Workflow Runs", to_json_value(*runs));
  }
  if (v == "run get") {
    auto detail = run_detail(a.run_id);
    if (!detail) return failed(ctx, detail.error());
    return render_workflow_run_result(ctx, build_workflow_run_view(*detail), 0);
  }
  if (v == "run wait") return run_wait(a, ctx);
  if (v == "run cancel") return run_cancel(a, ctx);
  // Export has no test of its own: any variant not matched above ends here, so a new subcommand
  // needs its branch before this line.
  return run_export(a, ctx);
}

}  // namespace nuvra::aux_bins::cli
