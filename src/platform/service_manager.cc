#include "platform/service_manager.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/core.h>
#include <boost/json/value.hpp>

#include "platform/environment.h"
#include "platform/standin_root.h"
#include "utils/json_reader.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

std::mutex& handlers_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, ServiceControlHandler, std::less<>>& handlers() {
  static std::map<std::string, ServiceControlHandler, std::less<>> h;
  return h;
}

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

void record_control(std::string_view name, std::uint32_t control, std::uint32_t result) {
  std::ofstream log(service_status_file(name).replace_extension(".controls"), std::ios::app);
  log << control << ' ' << result << '\n';
}

}  // namespace

fs::path service_status_file(std::string_view service_name) {
  return standin_root() / "services" / (std::string(service_name) + ".json");
}

IoStatus run_service_dispatcher(std::string_view service_name, std::function<void()> service_main) {
  if (env_text("NUVRA_STANDIN_SERVICE").value_or("") != service_name)
    return io_fail(IoError::os(win32::kFailedServiceControllerConnect));
  sigset_t controls;
  sigemptyset(&controls);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&controls, sig);
  // Every thread started from here on leaves the controls to this one.
  if (pthread_sigmask(SIG_BLOCK, &controls, nullptr) != 0) return io_fail_errno(errno);
  const int signals = ::signalfd(-1, &controls, SFD_CLOEXEC);
  const int done = ::eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || done < 0) return io_fail_errno(errno);
  std::thread main_thread([&] {
    service_main();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(done, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) break;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != sizeof info) continue;
    const std::uint32_t control = control_of_signal(static_cast<int>(info.ssi_signo));
    ServiceControlHandler handler;
    {
      std::lock_guard lock(handlers_mutex());
      auto it = handlers().find(service_name);
      if (it != handlers().end()) handler = it->second;
    }
    if (handler) record_control(service_name, control, handler(control));
  }
  main_thread.join();
  ::close(signals);
  ::close(done);
  return io_ok();
}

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
  const std::uint32_t pid =
      status.current_state == kServiceStopped ? 0 : static_cast<std::uint32_t>(::getpid());
  const std::string text = fmt::format(
      "{{\"controlsAccepted\":{},\"currentState\":{},\"processId\":{},\"serviceType\":{},"
      "\"win32ExitCode\":{}}}",
      status.controls_accepted, status.current_state, pid, status.service_type,
      status.win32_exit_code);
  fs::path temp = file;
  temp += fmt::format(".{}.tmp", ::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return io_fail_errno(EIO);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) return io_fail_errno(errno);
  return io_ok();
}

IoResult<ServiceProcessStatus> query_service_status(std::string_view service_name) {
  std::ifstream in(service_status_file(service_name), std::ios::binary);
  if (!in) return io_fail(IoError::os(win32::kServiceDoesNotExist));
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object()) return io_fail(IoError::os(win32::kServiceDoesNotExist));
  const auto& o = parsed->as_object();
  const auto number = [&](const char* key) -> std::uint32_t {
    const auto* v = o.if_contains(key);
    if (v && v->is_uint64()) return static_cast<std::uint32_t>(v->as_uint64());
    if (v && v->is_int64()) return static_cast<std::uint32_t>(v->as_int64());
    return 0;
  };
  return ServiceProcessStatus{number("currentState"), number("processId"),
                              number("controlsAccepted"), number("win32ExitCode")};
}

}  // namespace nuvra::platform
