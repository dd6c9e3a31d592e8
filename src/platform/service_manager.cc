/*
 * Emulates service control with files, signals and processes. On the service side, the dispatcher
 * blocks the control signals, runs the service body on a second thread and passes each signal it
 * reads to a handler kept in a map under a mutex; the body reports its state through a JSON file.
 * On the client side, queries read that status file and the registration file next to it, and
 * starting a service forks twice and runs the registered command line. Both JSON files are
 * replaced by a rename, so a reader finds the old text or the new, not a mixture.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/standin_root.h"
#include "utils/ids.h"
#include "utils/json_reader.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

// Guards handlers(): the service body may register on its own thread while the dispatcher looks a
// handler up.
std::mutex& handlers_mutex() {
  static std::mutex m;
  return m;
}
// The transparent comparator lets the dispatcher look up a string_view without building a string.
std::map<std::string, ServiceControlHandler, std::less<>>& handlers() {
  static std::map<std::string, ServiceControlHandler, std::less<>> h;
  return h;
}

// The default case stands for SIGUSR2, the one other signal the dispatcher blocks.
std::uint32_t control_of_signal(int sig) {
  switch (sig) {
    case SIGTERM:
      return kControlStop;
    case SIGINT:
      return kControlShutdown;
    case SIGUSR1:
      return kControlPause;
    default:
      return kControlInterrogate;
  }
}

// The status path "<name>.json" has its extension swapped, giving "<name>.controls". A stop
// answered with 0 appends the line "1 0".
void record_control(std::string_view name, std::uint32_t control, std::uint32_t result) {
  std::ofstream log(service_status_file(name).replace_extension(".controls"), std::ios::app);
  log << control << ' ' << result << '\n';
}

}  // namespace

namespace {

// The temporary file lies beside the target, so the rename stays within one file system, and its
// fresh UUID keeps concurrent writers apart. A directory that could not be created shows up as a
// stream failure, reported as EIO.
IoStatus write_file_replacing(const fs::path& file, std::string_view text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fs::path temp = fs::path(file.string() + "." + new_uuid_v4() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the rename reveals a failed write while the former file is still in place.
    if (!out.flush()) return io_fail_errno(EIO);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) return io_fail_errno(errno);
  return io_ok();
}

}  // namespace

fs::path service_status_file(std::string_view service_name) {
  return standin_root() / "services" / (std::string(service_name) + ".json");
}

IoStatus run_service_dispatcher(std::string_view service_name, std::function<void()> service_main) {
  if (env_text("NUVRA_STANDIN_SERVICE").value_or("") != service_name)
    return io_fail(IoError::os(win32::kFailedServiceControllerConnect));
  // A signalfd delivers only blocked signals. Left unblocked, SIGTERM would end the process by its
  // default action before a handler could answer.
  sigset_t controls;
  sigemptyset(&controls);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&controls, sig);
  // Every thread started from here on leaves the controls to this one.
  if (pthread_sigmask(SIG_BLOCK, &controls, nullptr) != 0) return io_fail_errno(errno);
  const int signals = ::signalfd(-1, &controls, SFD_CLOEXEC);
  const int done = ::eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || done < 0) return io_fail_errno(errno);
  // The thread uses service_main and done by reference, so it must be joined before they go. An
  // exception leaving service_main would terminate the process.
  std::thread main_thread([&] {
    service_main();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(done, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {done, POLLIN, 0}};
    // An interrupted wait is simply repeated.
    if (::poll(fds, 2, -1) < 0) continue;
    // The end of the service body is looked at first, so a control that arrives in the same round
    // is no longer delivered.
    if (fds[1].revents & POLLIN) break;
    signalfd_siginfo info{};
    // One signal is taken per round; another that is pending makes the next poll return at once.
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    const std::uint32_t control = control_of_signal(static_cast<int>(info.ssi_signo));
    // The handler is copied under the lock and called after it is released, so it may itself
    // register a handler without a deadlock.
    ServiceControlHandler handler;
    {
      std::lock_guard lock(handlers_mutex());
      auto it = handlers().find(service_name);
      if (it != handlers().end()) handler = it->second;
    }
    // The handler runs first and its answer is then recorded. A control that finds no handler
    // leaves no record.
    if (handler) record_control(service_name, control, handler(control));
  }
  main_thread.join();
  ::close(signals);
  ::close(done);
  return io_ok();
}

// A second registration under the same name replaces the first, and the next control goes to the
// new handler.
IoResult<ServiceStatusHandle> register_service_control_handler(std::string_view service_name,
                                                               ServiceControlHandler handler) {
  std::lock_guard lock(handlers_mutex());
  handlers().insert_or_assign(std::string(service_name), std::move(handler));
  return ServiceStatusHandle{std::string(service_name)};
}

IoStatus set_service_status(const ServiceStatusHandle& handle, const ServiceStatus& status) {
  const fs::path file = service_status_file(handle.service_name);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // A stopped service reports process 0, which makes query_service_status skip its check for a
  // live process.
  const std::uint32_t pid =
      status.current_state == kServiceStopped ? 0 : static_cast<std::uint32_t>(::getpid());
  // Doubled braces are fmt's escape for literal ones. A running service that accepts stop and
  // shutdown writes controlsAccepted 5 (1 + 4) and currentState 4.
  const std::string text = fmt::format(
      "{{\"controlsAccepted\":{},\"currentState\":{},\"processId\":{},\"serviceType\":{},"
      "\"win32ExitCode\":{}}}",
      status.controls_accepted, status.current_state, pid, status.service_type,
      status.win32_exit_code);
  return write_file_replacing(file, text);
}

namespace {

constexpr std::string_view kHostComputeService = "vmcompute";

// Nothing means the file could not be opened; an empty object means its text was no JSON object.
// query_service_status relies on the difference.
std::optional<boost::json::object> read_json_object(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object()) return boost::json::object{};
  return parsed->as_object();
}

// Boost.JSON can hold an integer as signed or unsigned, so both are tried. A missing member or
// another type gives the fallback.
std::uint32_t number_of(const boost::json::object& o, const char* key, std::uint32_t otherwise = 0) {
  const auto* v = o.if_contains(key);
  if (v && v->is_uint64()) return static_cast<std::uint32_t>(v->as_uint64());
  if (v && v->is_int64()) return static_cast<std::uint32_t>(v->as_int64());
  return otherwise;
}

// Both the status and the registration are files a test may leave out: the Host Compute
// Service is then the machine's own, registered and running.
bool seeded_host_compute(std::string_view service_name) {
  // Either file ends the built-in answers. After register_service alone, query_service_status
  // finds no status file and reports "vmcompute" as stopped.
  std::error_code ec;
  return service_name == kHostComputeService &&
         !fs::exists(service_status_file(service_name), ec) &&
         !fs::exists(service_config_file(service_name), ec);
}

}  // namespace

fs::path service_config_file(std::string_view service_name) {
  return standin_root() / "services" / (std::string(service_name) + ".config.json");
}

IoResult<ServiceConfig> query_service_config(std::string_view service_name) {
  if (seeded_host_compute(service_name))
    return ServiceConfig{kServiceAutoStart, "C:\\Windows\\system32\\vmcompute.exe", "LocalSystem"};
  auto o = read_json_object(service_config_file(service_name));
  if (!o) return io_fail(IoError::os(win32::kServiceDoesNotExist));
  if (const std::uint32_t refused = number_of(*o, "openError")) return io_fail(IoError::os(refused));
  ServiceConfig config;
  // A registration without a start type counts as demand start, not as the auto start that
  // ServiceConfig defaults to.
  config.start_type = number_of(*o, "startType", kServiceDemandStart);
  if (const auto* path = o->if_contains("binaryPathName"); path && path->is_string())
    config.binary_path_name = std::string(path->as_string());
  if (const auto* account = o->if_contains("serviceStartName"); account && account->is_string())
    config.service_start_name = std::string(account->as_string());
  return config;
}

// The whole file is replaced, so members not written here, such as "openError", are dropped. An
// unset account is left out and reads back as unset.
IoStatus register_service(std::string_view service_name, const ServiceConfig& config) {
  boost::json::object o{{"startType", config.start_type},
                        {"binaryPathName", config.binary_path_name}};
  if (config.service_start_name) o["serviceStartName"] = *config.service_start_name;
  return write_file_replacing(service_config_file(service_name), boost::json::serialize(o));
}

IoResult<std::uint32_t> start_service(std::string_view service_name) {
  NUVRA_TRY_LET(ServiceConfig config, query_service_config(service_name));
  if (config.start_type == kServiceDisabled) return io_fail(IoError::os(win32::kServiceDisabled));
  // The program must be quoted: "/opt/a b/svc" --port 80 gives three arguments, the first keeping
  // its space. Quotes after the program do not group words. The built-in "vmcompute" path has no
  // quotes and so ends in kPathNotFound.
  const std::string& line = config.binary_path_name;
  std::vector<std::string> args;
  if (!line.starts_with('"')) return io_fail(IoError::os(win32::kPathNotFound));
  const auto close = line.find('"', 1);
  if (close == std::string::npos) return io_fail(IoError::os(win32::kPathNotFound));
  args.push_back(line.substr(1, close - 1));
  std::istringstream rest(line.substr(close + 1));
  for (std::string word; rest >> word;) args.push_back(word);
  const std::string log = (service_config_file(service_name).parent_path() /
                           (std::string(service_name) + ".log"))
                              .string();
  const std::string name(service_name);
  // Carries the service's process id back from the middle process, which alone learns it from the
  // second fork.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return io_fail_errno(errno);
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return io_fail_errno(errno);
  }
  if (middle == 0) {
    // Started twice over, so the service belongs to no caller that could leave it a zombie.
    ::setsid();
    const pid_t service = ::fork();
    if (service == 0) {
      ::setenv("NUVRA_STANDIN_SERVICE", name.c_str(), 1);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (in >= 0) ::dup2(in, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      ::close_range(3, ~0U, 0);
      // A signal mask survives exec, so signals the caller had blocked would stay blocked in the
      // service.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // The pointers refer to the strings in args, which must stay unchanged until execv; the list
      // ends with a null pointer.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // A failed second fork sends -1, which the caller turns into kServiceRequestTimeout.
    const std::int32_t pid = service;
    [[maybe_unused]] ssize_t n = ::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  std::int32_t pid = -1;
  // With the caller's own write end closed, a middle process that dies before writing gives end of
  // file instead of an endless wait.
  const ssize_t got = ::read(report[0], &pid, sizeof pid);
  ::close(report[0]);
  // Reaps the middle process, which exits right after writing.
  int ignored = 0;
  ::waitpid(middle, &ignored, 0);
  if (got != sizeof pid || pid <= 0) return io_fail(IoError::os(win32::kServiceRequestTimeout));
  // The id tells that the process was forked; a program that cannot be executed ends later with
  // exit code 127.
  return static_cast<std::uint32_t>(pid);
}

IoResult<ServiceProcessStatus> query_service_status(std::string_view service_name) {
  if (seeded_host_compute(service_name)) return ServiceProcessStatus{kServiceRunning, 0, 0, 0};
  if (auto config = read_json_object(service_config_file(service_name))) {
    if (const std::uint32_t refused = number_of(*config, "openError"))
      return io_fail(IoError::os(refused));
  }
  auto o = read_json_object(service_status_file(service_name));
  if (!o) {
    std::error_code ec;
    // Registered but never reported: the default status is stopped, with process 0.
    if (fs::exists(service_config_file(service_name), ec)) return ServiceProcessStatus{};
    return io_fail(IoError::os(win32::kServiceDoesNotExist));
  }
  if (o->empty()) return io_fail(IoError::os(win32::kServiceDoesNotExist));
  ServiceProcessStatus status{number_of(*o, "currentState"), number_of(*o, "processId"),
                              number_of(*o, "controlsAccepted"), number_of(*o, "win32ExitCode")};
  // A service whose process ended without reporting is stopped, as the manager sees it.
  if (status.current_state != kServiceStopped && status.process_id != 0 &&
      !process_alive(status.process_id)) {
    status = ServiceProcessStatus{kServiceStopped, 0, 0, 0};
  }
  return status;
}

}  // namespace nuvra::platform
