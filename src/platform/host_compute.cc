/*
 * Simulates compute systems with JSON files and an ordinary child process in place of a virtual
 * machine. Create checks the document and writes a record, start forks the guest and adds it to
 * the record, terminate kills the guest's session, and the exit wait reaps the guest and removes
 * the record. The calls on a system that take an operation complete it before they return, so
 * waiting for one only hands back the stored result. Records name processes by pid and start time,
 * which lets another process tell a live system from a stale record. Calls that can be made to
 * fail ask for an injected fault before they change anything.
 */
#include "platform/host_compute.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/hyperv_socket.h"
#include "platform/process.h"
#include "platform/standin_root.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::platform::hcs {

namespace fs = std::filesystem;
namespace bj = boost::json;

// The state behind a handle. Create fills it; open sets only the id, so an opened handle has no
// guest pid and is not owned. `handle_write` is the write end of a pipe whose read end the guest
// gets, and closing it tells the guest that the handle is gone. `reaped` is set once the guest has
// been waited for: its pid may then belong to another process and must not be signalled or waited
// for again.
struct ComputeSystem {
  std::string id;
  std::string runtime_id;
  bool owned = false;  // made by create in this process
  int handle_write = -1;
  pid_t guest_pid = -1;
  bool reaped = false;
};

// Defined here because the type is incomplete in the header. It frees memory only: the pipe end,
// the reaping and the record are the work of close_compute_system, so handles are to be ended
// through that call.
void ComputeSystemDeleter::operator()(ComputeSystem* system) const { delete system; }

namespace {

// A missing or unreadable file gives the same empty text as an empty one, and callers treat both
// as no data.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes to a uniquely named file in the same folder and renames it over the target, so a reader
// sees either the old text or the whole new one, and two writers do not share a temp file.
// Failures are not reported to the caller. revoke_vm_access relies on the form of the temp name:
// target name, dot, id, ".tmp".
void write_atomic(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temp = fs::path(path.string() + "." + new_uuid_v4() + ".tmp");
  {
    // The inner block closes the stream, and so flushes the text, before the rename makes the file
    // visible.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(temp, path, ec);
}

// The HRESULT injected for a call, or S_OK.
HResult injected(std::string_view call, std::string* special = nullptr) {
  // The file is read afresh on each call, so faults can be changed while the process runs.
  const std::string text = read_text(hcs_standin_dir() / "faults.json");
  if (text.empty()) return kOk;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return kOk;
  const auto* v = parsed->as_object().if_contains(call);
  if (!v || !v->is_string()) return kOk;
  const std::string_view s = v->as_string();
  // Text without "0x" is not an HRESULT: it goes to a caller that asked for it through `special`,
  // and the call itself continues as if no fault were set.
  if (!s.starts_with("0x")) {
    if (special) *special = std::string(s);
    return kOk;
  }
  // "0x80370102" parses to 2151088386, which becomes -2143878910 as a signed 32-bit value;
  // failed() depends on that sign.
  return static_cast<HResult>(std::stoul(std::string(s.substr(2)), nullptr, 16));
}

fs::path system_record(std::string_view id) {
  return hcs_standin_dir() / "systems" / (std::string(id) + ".json");
}

// The fields of a live process's stat line after its name (state first); nothing for a gone or
// zombie one.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  // The process name stands in parentheses and may itself contain spaces or ")", so the split
  // starts after the last ")". For "42 (a) b) S 1 42 ..." the first field is "S". Index n here is
  // therefore field n + 3 of the stat line.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // Twenty fields guarantee index 19, the start time. A zombie still has a stat line, but it
  // counts as gone because it no longer runs.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields;
}

// The start time of a live process (field 22 of its stat line).
std::optional<std::uint64_t> start_time_of(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  // Field 22 is index 22 - 3 = 19. A pid can be reused, but not with the same start time in
  // practice, so the pair identifies one process.
  return std::stoull((*fields)[19]);
}

// The process groups of the live members of a session.
std::set<pid_t> session_groups(pid_t session) {
  std::set<pid_t> groups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only entries of /proc whose names are all digits are processes. One that ends during the
    // scan has no stat line left and is skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto fields = stat_fields(static_cast<pid_t>(std::stol(name)));
    if (!fields) continue;
    // Index 3 is the session (field 6) and index 2 the process group (field 5).
    if (std::stol((*fields)[3]) == session)
      groups.insert(static_cast<pid_t>(std::stol((*fields)[2])));
  }
  return groups;
}

// Tells whether the recorded process itself still runs, not merely one with its pid. If the record
// says pid 4200 with start 900 and a newer process 4200 started at 1500, the answer is false, as
// it is for missing or non-numeric entries.
bool lives(const bj::object& record, const char* pid_key, const char* start_key) {
  const auto* pid = record.if_contains(pid_key);
  const auto* start = record.if_contains(start_key);
  if (!pid || !start || !pid->is_number() || !start->is_number()) return false;
  boost::system::error_code ec;
  const auto pid_value = pid->to_number<std::int64_t>(ec);
  const auto start_value = start->to_number<std::uint64_t>(ec);
  if (ec) return false;
  const auto now = start_time_of(static_cast<pid_t>(pid_value));
  return now && *now == start_value;
}

// Replaces the record as a whole. The guest's entries are written only once there is a guest;
// compute_system_exists uses their absence to recognise a system that was created but not started.
void write_record(const ComputeSystem& system) {
  bj::object o;
  o["id"] = system.id;
  o["runtimeId"] = system.runtime_id;
  o["creatorPid"] = static_cast<std::int64_t>(::getpid());
  o["creatorStart"] = start_time_of(::getpid()).value_or(0);
  if (system.guest_pid > 0) {
    o["guestPid"] = static_cast<std::int64_t>(system.guest_pid);
    o["guestStart"] = start_time_of(system.guest_pid).value_or(0);
  }
  write_atomic(system_record(system.id), json::write(o));
}

fs::path guest_program() {
  if (auto configured = env_text("NUVRA_STANDIN_GUEST_PROGRAM")) return *configured;
  auto self = current_executable_path();
  // execv does not search PATH, so the bare name used as the last resort is taken relative to the
  // working directory.
  return self ? self->parent_path() / "nuvra-guest-standin" : fs::path("nuvra-guest-standin");
}

// Follows the keys downwards and gives null as soon as a step is missing or not an object. The
// result points into `v` and is valid only as long as that document is.
const bj::value* member(const bj::value& v, std::initializer_list<const char*> path) {
  const bj::value* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().if_contains(key);
    if (!at) return nullptr;
  }
  return at;
}

bool names_file(const bj::value* v) {
  if (!v || !v->is_string()) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(std::string(v->as_string())), ec);
}

// Requires exactly these keys: equal size plus presence of each rules out extra ones, provided the
// list has no duplicates. After it succeeds, member() for a listed key is not null, which the
// checks below use when they dereference without a test.
bool is_object_with(const bj::value* v, std::initializer_list<std::string_view> keys) {
  if (!v || !v->is_object() || v->as_object().size() != keys.size()) return false;
  for (std::string_view k : keys)
    if (!v->as_object().contains(k)) return false;
  return true;
}

bool is_string_starting(const bj::value* v, std::string_view prefix) {
  return v && v->is_string() && std::string_view(v->as_string()).starts_with(prefix);
}

// The JSON value may hold a whole number as signed or unsigned, so both are accepted; zero,
// negative numbers and fractions are not.
bool is_count(const bj::value* v) {
  return v && ((v->is_uint64() && v->as_uint64() > 0) || (v->is_int64() && v->as_int64() > 0));
}

bool is_false(const bj::value* v) { return v && v->is_bool() && !v->as_bool(); }

// The key check must come first: it also rejects a null `v`, and the dereferences after it depend
// on it.
bool disk_acceptable(const bj::value* v, bool read_only) {
  return is_object_with(v, {"Path", "ReadOnly", "Type"}) && names_file(member(*v, {"Path"})) &&
         member(*v, {"ReadOnly"})->is_bool() && member(*v, {"ReadOnly"})->as_bool() == read_only &&
         *member(*v, {"Type"}) == "VirtualDisk";
}

// The whole document of a sandbox VM: schema 2.1, a directly booted Linux kernel whose command
// line names the share's port, the boot console pipe, the workspace share's socket service (and
// egress's, if any) bound by no wildcard, and the one SCSI controller with its disks, every
// file existing where it is named.
bool document_acceptable(const bj::value& doc) {
  if (!is_object_with(
          &doc, {"Owner", "SchemaVersion", "ShouldTerminateOnLastHandleClosed", "VirtualMachine"}))
    return false;
  if (*member(doc, {"Owner"}) != "NuvraSandboxVMService") return false;
  const bj::value* schema = member(doc, {"SchemaVersion"});
  // The operands run left to right, so the version numbers are read only once the schema is known
  // to have exactly these two keys.
  if (!is_object_with(schema, {"Major", "Minor"}) || *member(*schema, {"Major"}) != 2 ||
      *member(*schema, {"Minor"}) != 1)
    return false;
  if (*member(doc, {"ShouldTerminateOnLastHandleClosed"}) != true) return false;
  const bj::value& vm = *member(doc, {"VirtualMachine"});
  if (!is_object_with(&vm, {"Chipset", "ComputeTopology", "Devices"})) return false;
  const bj::value* kernel = member(vm, {"Chipset", "LinuxKernelDirect"});
  if (!is_object_with(member(vm, {"Chipset"}), {"LinuxKernelDirect"}) ||
      !is_object_with(kernel, {"InitRdPath", "KernelCmdLine", "KernelFilePath"}) ||
      !names_file(member(*kernel, {"KernelFilePath"})) ||
      !names_file(member(*kernel, {"InitRdPath"})))
    return false;
  const bj::value* line = member(*kernel, {"KernelCmdLine"});
  if (!is_string_starting(line, "console=ttyS0 rdinit=/nuvra-init nuvra.platform=hyperv ") ||
      std::string_view(line->as_string()).find(" nuvra.plan9_port=15640") == std::string_view::npos)
    return false;
  const bj::value* topology = member(vm, {"ComputeTopology"});
  if (!is_object_with(topology, {"Memory", "Processor"}) ||
      !is_object_with(member(*topology, {"Memory"}), {"SizeInMB"}) ||
      !is_count(member(*topology, {"Memory", "SizeInMB"})) ||
      !is_object_with(member(*topology, {"Processor"}), {"Count"}) ||
      !is_count(member(*topology, {"Processor", "Count"})))
    return false;
  const bj::value* devices = member(vm, {"Devices"});
  if (!is_object_with(devices, {"ComPorts", "HvSocket", "Scsi"})) return false;
  if (!is_object_with(member(*devices, {"ComPorts"}), {"0"}) ||
      !is_object_with(member(*devices, {"ComPorts", "0"}), {"NamedPipe"}) ||
      !is_string_starting(member(*devices, {"ComPorts", "0", "NamedPipe"}),
                          R"(\\.\pipe\nuvra-boot-)"))
    return false;
  // Fetched before its parents are checked, which works because member() gives null for a missing
  // step; the condition below tests both the parents and the pointer.
  const bj::value* services = member(*devices, {"HvSocket", "HvSocketConfig", "ServiceTable"});
  if (!is_object_with(member(*devices, {"HvSocket"}), {"HvSocketConfig"}) ||
      !is_object_with(member(*devices, {"HvSocket", "HvSocketConfig"}), {"ServiceTable"}) ||
      !services || !services->is_object())
    return false;
  constexpr std::string_view kShare = "00003d18-facb-11e6-bd58-64006a7986d3";
  constexpr std::string_view kEgress = "00000fd5-facb-11e6-bd58-64006a7986d3";
  for (const auto& service : services->as_object()) {
    const bool share = service.key() == kShare;
    if (!share && service.key() != kEgress) return false;
    const bj::value* bind = member(service.value(), {"BindSecurityDescriptor"});
    if (!is_object_with(&service.value(), {"AllowWildcardBinds", "BindSecurityDescriptor"}) ||
        !is_false(member(service.value(), {"AllowWildcardBinds"})))
      return false;
    // The share's descriptor names an account by its SID, which varies, so only the beginning is
    // compared; the egress descriptor must match in full. `bind` is not null here because the
    // exact key check came first.
    if (share ? !is_string_starting(bind, "D:P(A;;FA;;;S-") : *bind != "D:P(A;;FA;;;SY)")
      return false;
  }
  if (!services->as_object().contains(kShare)) return false;
  const bj::value* scsi = member(*devices, {"Scsi"});
  constexpr std::string_view kController = "f8b3781a-1e82-4818-a1c3-63d806ec15bb";
  // The controller id is repeated as a literal because member() takes C strings; it has to stay
  // equal to kController.
  if (!is_object_with(scsi, {kController}) ||
      !is_object_with(member(*scsi, {"f8b3781a-1e82-4818-a1c3-63d806ec15bb"}), {"Attachments"}))
    return false;
  const bj::value* attachments =
      member(*scsi, {"f8b3781a-1e82-4818-a1c3-63d806ec15bb", "Attachments"});
  if (!attachments->is_object()) return false;
  const auto& slots = attachments->as_object();
  // The count together with the names checked below admits only slots "0" and "1", or "0", "1" and
  // "2". Slot 0 must be read-only and the others writable; three slots without a "2" fail because
  // the lookup gives null.
  if (slots.size() < 2 || slots.size() > 3) return false;
  if (!disk_acceptable(slots.if_contains("0"), true) ||
      !disk_acceptable(slots.if_contains("1"), false))
    return false;
  if (slots.size() == 3 && !disk_acceptable(slots.if_contains("2"), false)) return false;
  return true;
}

// Hashing turns a path with slashes into one file name. The newline keeps the pairs "a" + "bc" and
// "ab" + "c" apart. The path is hashed as spelled, so grant, revoke and query must be given the
// same spelling.
fs::path grant_file(std::string_view vm_id, const fs::path& file) {
  return hcs_standin_dir() / "grants" /
         (sha256_hex_bytes(std::string(vm_id) + "\n" + file.string()) + ".json");
}

// A guest ended from outside had no moment to remove its command's scratch folder.
void remove_scratch_of_ended_guests() { remove_temp_folders_of_ended_processes("nuvra-guest-"); }

// A guest ended by a kill leaves its listening sockets' files behind.
void remove_traces_of_ended_guest(const std::string& runtime_id) {
  remove_scratch_of_ended_guests();
  remove_vm_addresses(runtime_id);
}

// Waits on a detached thread so that closing a handle does not block on a running guest. The pid
// and runtime id are passed by value because the ComputeSystem is destroyed when the close
// returns. Without the wait the ended guest would stay a zombie, and its traces may be removed
// only after it has ended.
void reap_later(pid_t pid, std::string runtime_id) {
  std::thread([pid, runtime_id = std::move(runtime_id)] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    remove_traces_of_ended_guest(runtime_id);
  }).detach();
}

// Stores the outcome and also returns it, so the caller sees a failure both from the call and from
// the operation. A success code other than zero would be kept in the operation but returned as
// kOk.
HResult complete(Operation& operation, HResult result, std::string document = {}) {
  operation.completed = true;
  operation.result = result;
  operation.result_document = std::move(document);
  return failed(result) ? result : kOk;
}

}  // namespace

void end_session(pid_t session) {
  const pid_t own = ::getpgrp();
  // A member may start another group while the others are ended; the rounds end once none is
  // left (or only the caller's own, which goes last).
  for (int round = 0; round < 200; ++round) {
    // Each round scans /proc again, since groups may have appeared since the last one. The
    // caller's own group is taken out of the set and killed only in a round that finds no other,
    // as that signal ends this loop too. After 200 rounds with a pause of 1 ms each the function
    // returns even if groups remain.
    std::set<pid_t> groups = session_groups(session);
    const bool own_left = groups.erase(own) > 0;
    if (groups.empty()) {
      if (own_left) ::kill(0, SIGKILL);
      return;
    }
    // The leader's group first, so that it starts nothing more.
    if (groups.erase(session) > 0) ::kill(-session, SIGKILL);
    for (pid_t group : groups) ::kill(-group, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string hresult_text(HResult hr) {
  // The cast drops the sign, so kInvalidArgument prints as "0x80070057" and not as a negative
  // number.
  return fmt::format("0x{:08x}", static_cast<std::uint32_t>(hr));
}

fs::path hcs_standin_dir() { return standin_root() / "hcs"; }

HResult create_operation(OperationHandle& out) {
  if (HResult hr = injected("HcsCreateOperation"); failed(hr)) return hr;
  out = std::make_unique<Operation>();
  return kOk;
}

// Ownership arrives by value, so the operation is freed when the parameter goes out of scope.
void close_operation(OperationHandle) {}

HResult wait_for_operation_result(Operation& operation, std::uint32_t, std::string* document) {
  if (HResult hr = injected("HcsWaitForOperationResult"); failed(hr)) return hr;
  // The time-out is not waited out: nothing completes an operation in the background, so one that
  // is still open reports kTimeout at once.
  if (!operation.completed) return kTimeout;
  if (document) *document = operation.result_document;
  return operation.result;
}

HResult cancel_operation(Operation& operation) {
  // Only leaves a mark; the result and the completed state stay as they were.
  operation.cancelled = true;
  return kOk;
}

HResult create_compute_system(std::string_view id, std::string_view configuration,
                              Operation& operation, ComputeSystemHandle& out) {
  if (HResult hr = injected("HcsCreateComputeSystem"); failed(hr)) return complete(operation, hr);
  // This check also deletes a stale record, so the id of a system whose processes are gone can be
  // used again.
  if (compute_system_exists(id)) return complete(operation, kSystemAlreadyExists);
  auto doc = json::parse(configuration);
  if (!doc || !document_acceptable(*doc)) return complete(operation, kInvalidArgument);
  ComputeSystemHandle system(new ComputeSystem);
  system->id = std::string(id);
  system->runtime_id = new_uuid_v4();
  system->owned = true;
  // At this point the record names only the creator, so the system exists for others as long as
  // this process lives.
  write_record(*system);
  write_atomic(hcs_standin_dir() / "systems" / (std::string(id) + ".document.json"), configuration);
  // `out` is set only on success; on the failures above the caller's handle is left alone.
  out = std::move(system);
  return complete(operation, kOk);
}

HResult start_compute_system(ComputeSystem& system, Operation& operation, std::string_view) {
  if (HResult hr = injected("HcsStartComputeSystem"); failed(hr)) return complete(operation, hr);
  // An opened handle, or a system that already has a guest, cannot be started.
  if (!system.owned || system.guest_pid > 0) return complete(operation, kInvalidState);
  int handle_pipe[2];
  // Close-on-exec keeps the write end out of the guest and of other programs this process runs. A
  // stray copy would hold the pipe open, and the guest would not see end of file when the handle
  // is closed.
  if (::pipe2(handle_pipe, O_CLOEXEC) != 0) return complete(operation, kInvalidState);
  const std::string program = guest_program().string();
  const fs::path log_dir = hcs_standin_dir() / "guests";
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  const std::string log = (log_dir / (system.id + ".log")).string();
  // Built before the fork, because the child of a threaded process should not allocate memory
  // before exec. `argv` points into these strings, so `args` must not change afterwards.
  std::vector<std::string> args = {program, "--runtime-id", system.runtime_id, "--vm-id",
                                   system.id};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(handle_pipe[0]);
    ::close(handle_pipe[1]);
    return complete(operation, kInvalidState);
  }
  if (pid == 0) {
    // A session of its own: the commands it starts lead groups of their own inside it, and
    // ending the VM ends the whole session.
    ::setsid();
    // The signal mask and ignored signals survive exec, so both are reset here; otherwise the
    // guest would inherit whatever the calling thread had set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::dup2(handle_pipe[0], 3);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(handle_pipe[0]);
  // The kernel also closes this end if the process dies, so a crash of the creator reaches the
  // guest in the same way as a regular close.
  system.handle_write = handle_pipe[1];
  system.guest_pid = pid;
  // From this write on, the system's existence depends on the guest and no longer on the creator.
  // Success means only that the fork worked: if the program cannot be run, the child exits with
  // 127 and is seen as an ended guest.
  write_record(system);
  return complete(operation, kOk);
}

HResult get_compute_system_properties(ComputeSystem& system, Operation& operation,
                                      std::string_view) {
  // Receives a configured text that is not an HRESULT; the two forms handled below change the
  // answer, and other texts have no effect.
  std::string special;
  if (HResult hr = injected("HcsGetComputeSystemProperties", &special); failed(hr))
    return complete(operation, hr);
  // "document:" and a text: the properties document HCS answers, as it is.
  if (special.starts_with("document:")) return complete(operation, kOk, special.substr(9));
  bj::object answer;
  if (special != "no-runtime-id") answer["RuntimeId"] = system.runtime_id;
  return complete(operation, kOk, json::write(answer));
}

HResult terminate_compute_system(ComputeSystem& system, Operation& operation, std::string_view) {
  if (HResult hr = injected("HcsTerminateComputeSystem"); failed(hr))
    return complete(operation, hr);
  // A system without a running guest has nothing to end, and the call still succeeds. The guest is
  // killed but not reaped here; that is left to the exit wait or the close.
  if (system.guest_pid > 0 && !system.reaped) {
    // The guest may not have made its session yet.
    ::kill(system.guest_pid, SIGKILL);
    end_session(system.guest_pid);
  }
  return complete(operation, kOk);
}

HResult wait_for_compute_system_exit(ComputeSystem& system, std::uint32_t timeout_ms,
                                     std::string*) {
  if (HResult hr = injected("HcsWaitForComputeSystemExit"); failed(hr)) return hr;
  if (system.guest_pid > 0 && !system.reaped) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int status;
      const pid_t r = ::waitpid(system.guest_pid, &status, WNOHANG);
      // ECHILD means that there is no such child to wait for any more, which counts as ended.
      // Since waitpid has no time-out, the loop polls every 5 ms; the first poll comes before the
      // deadline check, so a time-out of 0 still notices a guest that has already ended.
      if (r == system.guest_pid || (r < 0 && errno == ECHILD)) break;
      if (std::chrono::steady_clock::now() >= deadline) return kTimeout;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    system.reaped = true;
    remove_traces_of_ended_guest(system.runtime_id);
  }
  std::error_code ec;
  // Reached also by a system that was never started, which has no guest to wait for; its record is
  // removed at once.
  fs::remove(system_record(system.id), ec);
  return kOk;
}

void close_compute_system(ComputeSystemHandle system) {
  if (!system) return;
  // Closed before anything else, since the guest's end, which reap_later waits for, follows from
  // it.
  if (system->handle_write >= 0) ::close(system->handle_write);
  if (system->owned) {
    // While the guest still runs its record stays, so the system can be found until it has ended;
    // compute_system_exists removes the leftover later. Without a running guest the record goes
    // right away.
    if (system->guest_pid > 0 && !system->reaped) {
      // The guest ends on its own once the last handle is gone.
      reap_later(system->guest_pid, system->runtime_id);
    } else {
      std::error_code ec;
      fs::remove(system_record(system->id), ec);
    }
  }
}

bool compute_system_exists(std::string_view id) {
  const fs::path record = system_record(id);
  const std::string text = read_text(record);
  if (text.empty()) return false;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto& o = parsed->as_object();
  if (lives(o, "guestPid", "guestStart")) return true;
  // Without guest entries the system was created but not started, so it lives as long as its
  // creator. Once they are present, a dead guest means a dead system even if the creator still
  // runs.
  if (!o.contains("guestPid") && lives(o, "creatorPid", "creatorStart")) return true;
  std::error_code ec;
  // Neither process lives, so the record is stale; asking the question cleans it up.
  fs::remove(record, ec);
  return false;
}

HResult open_compute_system(std::string_view id, ComputeSystemHandle& out) {
  if (HResult hr = injected("HcsOpenComputeSystem"); failed(hr)) return hr;
  if (!compute_system_exists(id)) return kSystemNotFound;
  // The new handle carries only the id and is not owned: start refuses it, and closing it leaves
  // the record in place.
  out.reset(new ComputeSystem);
  out->id = std::string(id);
  return kOk;
}

HResult get_service_properties(std::string_view, std::string* document) {
  if (HResult hr = injected("HcsGetServiceProperties"); failed(hr)) return hr;
  // Names version 2.1, the one schema version that document_acceptable lets through.
  if (document) *document = R"({"SupportedSchemaVersions":[{"Major":2,"Minor":1}]})";
  return kOk;
}

HResult grant_vm_access(std::string_view vm_id, const fs::path& file) {
  if (HResult hr = injected("HcsGrantVmAccess"); failed(hr)) return hr;
  std::error_code ec;
  if (!fs::exists(file, ec)) return kFileNotFound;
  bj::object o{{"vmId", vm_id}, {"path", file.string()}};
  // The file name follows from the id and path, so granting the same pair twice rewrites one
  // record.
  write_atomic(grant_file(vm_id, file), json::write(o));
  return kOk;
}

HResult revoke_vm_access(std::string_view vm_id, const fs::path& file) {
  if (HResult hr = injected("HcsRevokeVmAccess"); failed(hr)) return hr;
  std::error_code ec;
  const fs::path grant = grant_file(vm_id, file);
  // A grant that does not exist is no error, so revoking twice succeeds, and the disk file itself
  // need not exist any more.
  fs::remove(grant, ec);
  // A grant write killed half-way leaves its temp file; the revoke that recovery runs for that
  // journal removes it too.
  const std::string prefix = grant.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(grant.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) fs::remove(entry.path(), ec);
  }
  return kOk;
}

bool vm_access_granted(std::string_view vm_id, const fs::path& file) {
  std::error_code ec;
  // Looks only for the record of the grant, not for the disk file it names.
  return fs::exists(grant_file(vm_id, file), ec);
}

}  // namespace nuvra::platform::hcs
