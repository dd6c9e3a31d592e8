// The Task Scheduler stand-in. A task is a folder under the stand-in root holding its XML as
// registered and a small state file; a started action runs under a shell supervisor in its own
// process group, which /End kills and which ends by itself within a second of the task folder
// disappearing (the stand-in's log-off), so no test leaves a daemon behind.
#include "platform/task_scheduler.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>
#include <boost/json.hpp>
#include <pugixml.hpp>

#include "platform/environment.h"
#include "platform/locked_file.h"
#include "platform/process.h"
#include "platform/standin_root.h"
#include "utils/ids.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::platform {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kTaskNamespace = "http://schemas.microsoft.com/windows/2004/02/mit/task";
constexpr std::string_view kNotFound = "ERROR: The system cannot find the file specified.\r\n";
constexpr std::string_view kInvalidSyntax =
    "ERROR: Invalid syntax. Type \"SCHTASKS /?\" for usage.\r\n";

// The shell that keeps a started action: the program with its two logs, started again after
// the restart interval when it ends with a failure (at most the restart count, and only while
// the task is still there and enabled), and a watcher that ends the whole group once the task
// folder is gone. The outer shell returns at once, so the supervisor belongs to no caller and
// is never left a zombie of one.
constexpr std::string_view kSupervisor = R"sh(d=$1; o=$2; e=$3; n=$4; s=$5; shift 5
(
  ( while [ -d "$d" ]; do sleep 0.5; done; kill -KILL 0 ) >/dev/null 2>&1 </dev/null &
  w=$!
  r=0
  while :; do
    "$@" >>"$o" 2>>"$e" </dev/null &
    c=$!
    wait "$c"
    x=$?
    if [ "$x" -eq 0 ] || [ "$r" -ge "$n" ]; then break; fi
    : >"$d/restart-pending"
    sleep "$s"
    rm -f "$d/restart-pending"
    if [ ! -d "$d" ] || grep -q '"enabled":false' "$d/state.json" 2>/dev/null; then break; fi
    r=$((r + 1))
  done
  kill "$w" 2>/dev/null
) >/dev/null 2>&1 </dev/null &
)sh";

// What the Task Scheduler does when an instance fails: start it again `count` times at most,
// `interval` after each failure.
struct RestartOnFailure {
  std::uint32_t count = 0;
  std::chrono::milliseconds interval{0};
};

// An XML duration of the task schema ("PT1M", "P1DT2H30M", "PT45S"); none for anything else.
std::optional<std::chrono::seconds> task_duration(std::string_view text) {
  if (!text.starts_with('P')) return std::nullopt;
  text.remove_prefix(1);
  std::int64_t total = 0;
  bool in_time = false;
  bool any = false;
  std::int64_t number = -1;
  for (char c : text) {
    if (c == 'T' && !in_time && number < 0) {
      in_time = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      number = (number < 0 ? 0 : number) * 10 + (c - '0');
      if (number > 100'000'000) return std::nullopt;
      continue;
    }
    if (number < 0) return std::nullopt;
    std::int64_t unit = 0;
    if (!in_time && c == 'D') unit = 86'400;
    if (in_time && c == 'H') unit = 3'600;
    if (in_time && c == 'M') unit = 60;
    if (in_time && c == 'S') unit = 1;
    if (unit == 0) return std::nullopt;
    total += number * unit;
    number = -1;
    any = true;
  }
  if (!any || number >= 0) return std::nullopt;
  return std::chrono::seconds(total);
}

// How many times faster the stand-in's clock runs than the wall clock
// (NUVRA_STANDIN_TASK_SCHEDULER_CLOCK_RATE, a whole number; 1 when unset): a test sees a minute's
// restart interval pass in a second at 60 instead of waiting for it.
std::int64_t clock_rate() {
  auto value = env_text("NUVRA_STANDIN_TASK_SCHEDULER_CLOCK_RATE");
  if (!value) return 1;
  const auto rate = parse_decimal_u32(trim(*value));
  return rate && *rate > 0 ? *rate : 1;
}

RestartOnFailure restart_on_failure(const pugi::xml_document& doc) {
  const pugi::xml_node node = doc.child("Task").child("Settings").child("RestartOnFailure");
  RestartOnFailure out;
  const auto interval = task_duration(trim(node.child("Interval").text().get()));
  const auto count = parse_decimal_u32(trim(node.child("Count").text().get()));
  if (!node || !interval || !count || *interval <= std::chrono::seconds(0)) return out;
  out.count = *count;
  out.interval = std::chrono::duration_cast<std::chrono::milliseconds>(*interval) / clock_rate();
  return out;
}

ToolOutput out_line(std::string text) {
  return ToolOutput{.exit_code = 0, .out = std::move(text) + "\r\n"};
}

ToolOutput error_line(std::string_view text) {
  return ToolOutput{.exit_code = 1, .err = std::string(text)};
}

std::string read_file(const fs::path& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

struct TaskState {
  bool enabled = true;
  std::optional<std::int64_t> process_group;
  std::optional<std::string> last_run_time;
  std::optional<std::string> last_result;
};

TaskState read_state(const fs::path& folder) {
  TaskState state;
  bool found = false;
  const std::string text = read_file(folder / "state.json", found);
  if (!found) return state;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return state;
  const json::object& o = v.get_object();
  if (const json::value* e = o.if_contains("enabled"); e && e->is_bool())
    state.enabled = e->get_bool();
  if (const json::value* g = o.if_contains("processGroup"); g && g->is_int64()) {
    state.process_group = g->get_int64();
  }
  if (const json::value* t = o.if_contains("lastRunTime"); t && t->is_string()) {
    state.last_run_time = std::string(t->get_string());
  }
  if (const json::value* r = o.if_contains("lastResult"); r && r->is_string()) {
    state.last_result = std::string(r->get_string());
  }
  return state;
}

Status write_state(const fs::path& folder, const TaskState& state) {
  json::object o;
  o["enabled"] = state.enabled;
  o["processGroup"] = state.process_group ? json::value(*state.process_group) : json::value();
  o["lastRunTime"] = state.last_run_time ? json::value(*state.last_run_time) : json::value();
  o["lastResult"] = state.last_result ? json::value(*state.last_result) : json::value();
  const fs::path tmp = folder / ("state.json." + new_uuid_v4() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json::serialize(o);
    if (!out) return fail("write {}", tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, folder / "state.json", ec);
  if (ec) return fail("{}", ec.message());
  return ok();
}

// A group that still has a member; the supervisor's shell leads it, so its id is the group's.
bool group_alive(const std::optional<std::int64_t>& group) {
  if (!group || *group <= 1) return false;
  return ::kill(static_cast<pid_t>(-*group), 0) == 0 || errno == EPERM;
}

// Between a failure and its restart the instance's supervisor only waits: the task is not
// running then, and a run asked for meanwhile replaces the restart, as on Windows.
bool restart_pending(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "restart-pending", ec);
}

bool instance_running(const fs::path& folder, const TaskState& state) {
  return group_alive(state.process_group) && !restart_pending(folder);
}

std::string status_word(const fs::path& folder, const TaskState& state) {
  if (!state.enabled) return "Disabled";
  return instance_running(folder, state) ? "Running" : "Ready";
}

struct Switches {
  std::string verb;
  std::optional<std::string> name;
  std::optional<std::string> xml;
  bool force = false;
  std::optional<bool> enable;
};

std::optional<Switches> parse_switches(const std::vector<std::string>& args) {
  Switches s;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a = ascii_lowercase(args[i]);
    if (a == "/create" || a == "/change" || a == "/run" || a == "/end" || a == "/query" ||
        a == "/delete") {
      if (!s.verb.empty()) return std::nullopt;
      s.verb = a.substr(1);
    } else if (a == "/tn" && i + 1 < args.size()) {
      s.name = args[++i];
    } else if (a == "/xml" && i + 1 < args.size()) {
      s.xml = args[++i];
    } else if (a == "/f") {
      s.force = true;
    } else if (a == "/enable") {
      s.enable = true;
    } else if (a == "/disable") {
      s.enable = false;
    } else {
      return std::nullopt;
    }
  }
  if (s.verb.empty() || !s.name) return std::nullopt;
  return s;
}

// The checks the Task Scheduler makes of what the daemons register: the task schema, one
// action with a command, and the settings it reads.
Status check_task_xml(const pugi::xml_document& doc) {
  const pugi::xml_node task = doc.child("Task");
  if (!task || std::string_view(task.attribute("xmlns").value()) != kTaskNamespace ||
      std::string_view(task.attribute("version").value()) != "1.4") {
    return fail("task element");
  }
  const pugi::xml_node exec = task.child("Actions").child("Exec");
  if (!exec || is_blank(exec.child("Command").text().get())) return fail("action");
  if (!task.child("Settings") || !task.child("Principals").child("Principal")) {
    return fail("settings");
  }
  return ok();
}

// The -File argument of a PowerShell command line, double quotes removed.
std::optional<std::string> powershell_file_argument(std::string_view arguments) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  bool any = false;
  for (char c : arguments) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any || !word.empty()) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
    }
  }
  if (any || !word.empty()) words.push_back(word);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (ascii_lowercase(words[i]) == "-file") return words[i + 1];
  }
  return std::nullopt;
}

// The action of the registered XML, ready to start, and what is done when it fails.
struct TaskAction {
  StartScriptAction script;
  RestartOnFailure restart;
};

Result<TaskAction> task_action(const fs::path& folder) {
  pugi::xml_document doc;
  if (!doc.load_file((folder / "task.xml").c_str())) return fail("the task definition is missing");
  const pugi::xml_node exec = doc.child("Task").child("Actions").child("Exec");
  const std::string command = ascii_lowercase(trim(exec.child("Command").text().get()));
  if (command != "powershell.exe" && command != "powershell") {
    return fail("the stand-in runs PowerShell start scripts only, not {}", command);
  }
  auto script = powershell_file_argument(exec.child("Arguments").text().get());
  if (!script) return fail("the PowerShell action names no -File script");
  bool found = false;
  const std::string text = read_file(*script, found);
  if (!found) return fail("The argument '{}' to the -File parameter does not exist.", *script);
  NUVRA_TRY_LET(StartScriptAction action, parse_start_script(text));
  return TaskAction{std::move(action), restart_on_failure(doc)};
}

Result<std::int64_t> start_action(const fs::path& folder, const TaskAction& task) {
  const StartScriptAction& action = task.script;
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c",
                  std::string(kSupervisor),
                  "nuvra-task",
                  folder.string(),
                  action.stdout_path,
                  action.stderr_path,
                  std::to_string(task.restart.count),
                  fmt::format("{}.{:03}", task.restart.interval.count() / 1000,
                              task.restart.interval.count() % 1000),
                  action.program};
  request.args.insert(request.args.end(), action.args.begin(), action.args.end());
  for (const auto& [name, value] : action.env) request.env[name] = value;
  request.cwd = action.working_dir;
  request.capture_output = false;
  // The task belongs to the Task Scheduler, not to the program that asked for the run.
  request.outlives_starter = true;
  NUVRA_TRY_LET(std::unique_ptr<ChildProcess> shell, standin_process_spawner().spawn(request));
  const std::int64_t group = shell->pid();
  NUVRA_TRY(shell->wait());
  return group;
}

ToolOutput create_task(const fs::path& folder, const Switches& s) {
  if (!s.xml) return error_line(kInvalidSyntax);
  bool found = false;
  const std::string xml = read_file(*s.xml, found);
  if (!found) return error_line(kNotFound);
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size()) || !check_task_xml(doc)) {
    return error_line("ERROR: The task XML is malformed.\r\n");
  }
  std::error_code ec;
  const bool exists = fs::exists(folder / "task.xml", ec);
  if (exists && !s.force) {
    return error_line("ERROR: Cannot create a file when that file already exists.\r\n");
  }
  fs::create_directories(folder, ec);
  if (ec) return error_line(fmt::format("ERROR: {}\r\n", ec.message()));
  const fs::path staged = folder / ("task.xml." + new_uuid_v4() + ".tmp");
  {
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << xml;
  }
  fs::rename(staged, folder / "task.xml", ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staged, ignored);
  }
  if (ec) return error_line(fmt::format("ERROR: {}\r\n", ec.message()));
  // A replaced definition keeps a running instance, as the Task Scheduler does.
  TaskState state = read_state(folder);
  const std::string enabled(
      trim(doc.child("Task").child("Settings").child("Enabled").text().get()));
  state.enabled = enabled != "false";
  if (Status w = write_state(folder, state); !w) {
    return error_line(fmt::format("ERROR: {}\r\n", w.error().text()));
  }
  return out_line(
      fmt::format("SUCCESS: The scheduled task \"{}\" has successfully been created.", *s.name));
}

// Starts the task's action unless an instance runs; false when the task is disabled.
bool start_task(const fs::path& folder) {
  TaskState state = read_state(folder);
  if (!state.enabled) return false;
  // MultipleInstancesPolicy IgnoreNew: a running instance keeps running alone.
  if (instance_running(folder, state)) return true;
  if (group_alive(state.process_group)) {
    ::kill(static_cast<pid_t>(-*state.process_group), SIGKILL);
    std::error_code ec;
    fs::remove(folder / "restart-pending", ec);
  }
  state.last_run_time = now_rfc3339();
  state.process_group.reset();
  if (!task_actions_enabled()) {
    state.last_result = "not started: task actions are turned off in this stand-in";
  } else if (auto action = task_action(folder); !action) {
    state.last_result = "action failed: " + action.error().text();
  } else if (auto group = start_action(folder, *action); !group) {
    state.last_result = "action failed: " + group.error().text();
  } else {
    state.process_group = *group;
    state.last_result = "started";
  }
  (void)write_state(folder, state);
  return true;
}

ToolOutput run_task(const fs::path& folder, const Switches& s) {
  if (!start_task(folder)) return error_line("ERROR: The task is disabled.\r\n");
  // As on Windows, /Run only reports that it asked; how the action went is the task's result.
  return out_line(fmt::format("SUCCESS: Attempted to run the scheduled task \"{}\".", *s.name));
}

// The task's logon trigger, when it has one that is enabled.
bool starts_at_logon(const fs::path& folder) {
  pugi::xml_document doc;
  if (!doc.load_file((folder / "task.xml").c_str())) return false;
  const pugi::xml_node trigger = doc.child("Task").child("Triggers").child("LogonTrigger");
  return trigger && trim(trigger.child("Enabled").text().get()) != "false";
}

ToolOutput end_task(const fs::path& folder, const Switches& s) {
  TaskState state = read_state(folder);
  if (!group_alive(state.process_group)) {
    return error_line("ERROR: The scheduled task is not running.\r\n");
  }
  ::kill(static_cast<pid_t>(-*state.process_group), SIGKILL);
  state.process_group.reset();
  state.last_result = "terminated";
  (void)write_state(folder, state);
  return out_line(
      fmt::format("SUCCESS: The scheduled task \"{}\" was terminated successfully.", *s.name));
}

ToolOutput query_task(const fs::path& folder, std::string_view name) {
  const TaskState state = read_state(folder);
  std::string_view path = name;
  while (path.ends_with('\\')) path.remove_suffix(1);
  const std::size_t cut = path.rfind('\\');
  const std::string leaf(cut == std::string_view::npos ? path : path.substr(cut + 1));
  const std::string parent = cut == std::string_view::npos || cut == 0
                                 ? std::string("\\")
                                 : std::string(path.substr(0, cut));
  ToolOutput out;
  out.out = fmt::format(
      "\r\nFolder: {}\r\n{:<40} {:<22} {:<15}\r\n{} {} {}\r\n{:<40} {:<22} {:<15}\r\n", parent,
      "TaskName", "Next Run Time", "Status", std::string(40, '='), std::string(22, '='),
      std::string(15, '='), leaf, "N/A", status_word(folder, state));
  return out;
}

}  // namespace

fs::path task_scheduler_root() { return standin_root() / "task-scheduler"; }

std::optional<fs::path> task_folder(std::string_view task_path) {
  fs::path folder = task_scheduler_root();
  bool any = false;
  std::size_t start = 0;
  while (start <= task_path.size()) {
    std::size_t end = task_path.find('\\', start);
    if (end == std::string_view::npos) end = task_path.size();
    const std::string_view part = task_path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    folder /= std::string(part);
    any = true;
  }
  if (!any) return std::nullopt;
  return folder;
}

bool task_actions_enabled() {
  auto value = env_text("NUVRA_STANDIN_TASK_SCHEDULER_RUNS");
  return !value || *value != "0";
}

ToolOutput run_schtasks_standin(const std::vector<std::string>& args) {
  const std::optional<Switches> s = parse_switches(args);
  if (!s) return error_line(kInvalidSyntax);
  const std::optional<fs::path> folder = task_folder(*s->name);
  if (!folder) return error_line("ERROR: The specified task name is invalid.\r\n");
  std::error_code ec;
  fs::create_directories(task_scheduler_root(), ec);
  auto lock = LockedFile::open_exclusive(task_scheduler_root() / ".lock");
  if (!lock) return error_line(fmt::format("ERROR: {}\r\n", lock.error().text()));
  if (s->verb == "create") return create_task(*folder, *s);
  if (!fs::exists(*folder / "task.xml", ec)) return error_line(kNotFound);
  if (s->verb == "change") {
    if (!s->enable) return error_line(kInvalidSyntax);
    TaskState state = read_state(*folder);
    state.enabled = *s->enable;
    if (Status w = write_state(*folder, state); !w) {
      return error_line(fmt::format("ERROR: {}\r\n", w.error().text()));
    }
    return out_line(fmt::format(
        "SUCCESS: The parameters of scheduled task \"{}\" have been changed.", *s->name));
  }
  if (s->verb == "delete") {
    // The folder goes, and with it a running instance: its supervisor ends the group once the
    // folder is gone.
    fs::remove_all(*folder, ec);
    if (ec) return error_line(fmt::format("ERROR: {}\r\n", ec.message()));
    return out_line(
        fmt::format("SUCCESS: The scheduled task \"{}\" was successfully deleted.", *s->name));
  }
  if (s->verb == "run") return run_task(*folder, *s);
  if (s->verb == "end") return end_task(*folder, *s);
  return query_task(*folder, *s->name);
}

std::vector<std::string> log_on_task_scheduler() {
  std::vector<std::string> started;
  const fs::path root = task_scheduler_root();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return started;
  auto lock = LockedFile::open_exclusive(root / ".lock");
  if (!lock) return started;
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename() == "task.xml") {
      folders.push_back(it->path().parent_path());
    }
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    if (!starts_at_logon(folder) || !read_state(folder).enabled) continue;
    std::string name;
    for (const fs::path& part : folder.lexically_relative(root)) name += "\\" + part.string();
    (void)start_task(folder);
    started.push_back(std::move(name));
  }
  return started;
}

std::optional<std::string> read_powershell_single_quoted(std::string_view text, std::size_t& pos) {
  // The apostrophe, or U+2018..U+201B (E2 80 98..9B): the length of the quote at `i`, or 0.
  auto quote_at = [&](std::size_t i) -> std::size_t {
    if (i < text.size() && text[i] == '\'') return 1;
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto c = static_cast<unsigned char>(text[i + 2]);
      if (c >= 0x98 && c <= 0x9B) return 3;
    }
    return 0;
  };
  std::size_t i = pos;
  const std::size_t open = quote_at(i);
  if (open == 0) return std::nullopt;
  i += open;
  std::string value;
  while (i < text.size()) {
    const std::size_t q = quote_at(i);
    if (q == 0) {
      value += text[i++];
      continue;
    }
    const std::size_t next = quote_at(i + q);
    if (next != 0) {
      value.append(text.substr(i, q));
      i += q + next;
      continue;
    }
    pos = i + q;
    return value;
  }
  return std::nullopt;
}

Result<StartScriptAction> parse_start_script(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  auto refuse = [](std::string_view line) -> Error {
    return Error(fmt::format("unsupported in stand-in: {}", line));
  };
  if (lines.size() < 4 || lines[0] != "$ErrorActionPreference = 'Stop'" ||
      lines.back() != "exit $LASTEXITCODE") {
    return std::unexpected(refuse(lines.empty() ? std::string_view() : lines[0]));
  }
  StartScriptAction action;
  std::string_view location = lines[1];
  if (!location.starts_with("Set-Location ")) return std::unexpected(refuse(location));
  std::size_t pos = 13;
  auto dir = read_powershell_single_quoted(location, pos);
  if (!dir || pos != location.size()) return std::unexpected(refuse(location));
  action.working_dir = *dir;

  for (std::size_t n = 2; n + 2 < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (!line.starts_with("$env:")) return std::unexpected(refuse(line));
    const std::size_t eq = line.find(" = ");
    if (eq == std::string_view::npos || eq <= 5) return std::unexpected(refuse(line));
    const std::string name(line.substr(5, eq - 5));
    std::size_t p = eq + 3;
    if (auto value = read_powershell_single_quoted(line, p); value && p == line.size()) {
      action.env.emplace_back(name, *value);
      continue;
    }
    // The gateway token, read from the OpenClaw configuration when the script runs.
    constexpr std::string_view kRead = "(Get-Content -Raw -LiteralPath ";
    constexpr std::string_view kMember = " | ConvertFrom-Json).gateway.auth.token";
    std::string_view rest = line.substr(eq + 3);
    if (!rest.starts_with(kRead)) return std::unexpected(refuse(line));
    p = eq + 3 + kRead.size();
    auto config = read_powershell_single_quoted(line, p);
    if (!config || line.substr(p) != kMember) return std::unexpected(refuse(line));
    bool found = false;
    const std::string body = read_file(*config, found);
    if (!found) {
      return fail("Get-Content: Cannot find path '{}' because it does not exist.", *config);
    }
    boost::system::error_code ec;
    json::value parsed = json::parse(body, ec);
    if (ec) return fail("ConvertFrom-Json: {}", ec.message());
    boost::system::error_code pointer_ec;
    const json::value* token = parsed.find_pointer("/gateway/auth/token", pointer_ec);
    action.env.emplace_back(name, token && token->is_string()
                                      ? std::optional<std::string>(std::string(token->get_string()))
                                      : std::nullopt);
  }

  const std::string_view command = lines[lines.size() - 2];
  if (!command.starts_with("& ")) return std::unexpected(refuse(command));
  std::size_t p = 2;
  std::vector<std::string> words;
  while (p < command.size()) {
    auto word = read_powershell_single_quoted(command, p);
    if (!word) break;
    words.push_back(*word);
    if (p < command.size() && command[p] == ' ') ++p;
  }
  const std::string_view redirect = command.substr(p);
  if (words.empty() || !redirect.starts_with(">> ")) return std::unexpected(refuse(command));
  p += 3;
  auto out = read_powershell_single_quoted(command, p);
  if (!out || command.substr(p, 4) != " 2>>") return std::unexpected(refuse(command));
  p += 4;
  if (p < command.size() && command[p] == ' ') ++p;
  auto err = read_powershell_single_quoted(command, p);
  if (!err || p != command.size()) return std::unexpected(refuse(command));
  action.program = words.front();
  action.args.assign(words.begin() + 1, words.end());
  action.stdout_path = *out;
  action.stderr_path = *err;
  return action;
}

}  // namespace nuvra::platform
