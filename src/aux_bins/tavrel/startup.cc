// Start-up of tavrel: extension state reset, runtime, logging, configuration, the bind-token
// rule, binding, the work-bar descriptor, then serving until the owner pipe closes.
#include "aux_bins/tavrel/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "aux_bins/tavrel/server.h"
#include "aux_bins/tavrel/service_config.h"
#include "aux_bins/tavrel/work_bar_descriptor.h"
#include "domain/browser_extension/bridge_state.h"
#include "storage_plane/roots.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"
#include "wiring/program_wiring.h"

namespace nuvra::tavrel {

namespace {

// Open connections and a standard-input read in progress are simply dropped with the process.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

[[noreturn]] void fail_startup(const Error& error) {
  std::fprintf(stderr, "%s\n", error.text().c_str());
  end_process(1);
}

// Reads the owner pipe in small chunks and discards them; ends at end of file or an error.
void read_owner_pipe_to_end() {
  char chunk[64];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

void run_tavrel_service(std::span<const std::string> args) {
  // Every store's steps are registered before anything can open app.db.
  Status migrations = wiring::register_all_app_migrations();
  // The first program on a data directory makes it the user's own: tokens are written into it.
  Status laid_out = storage_plane::prepare_storage_plane_layout();

  std::error_code ec;
  if (std::filesystem::exists(domain::browser_extension::extension_state_file_path(), ec)) {
    if (auto reset = domain::browser_extension::reset_browser_task_leases(); !reset) {
      fail_startup(reset.error());
    }
  }
  runtime::Runtime& runtime = runtime::Runtime::shared();
  runtime.start();
  log::init_from_env();
  // The bodies behind every route, bridged or not, reach the same services as the desktop's.
  wiring::install_program_services();
  // Paired chats are answered and workflows validated here too.
  wiring::install_run_services();
  if (!laid_out) {
    NUVRA_LOG_WARN(kStartupLogTarget, "[tavrel] data directory layout failed: {}",
                   laid_out.error());
  }
  if (!migrations) {
    NUVRA_LOG_ERROR(kStartupLogTarget, "[tavrel] app.db migration list refused: {}",
                    migrations.error());
  }

  const std::string bind = read_bind_address();
  Result<std::optional<std::string>> owner = parse_desktop_managed_arg(args);
  if (!owner) fail_startup(owner.error());
  ServiceConfig config = load_service_config();
  if (Status rule = check_bind_token_rule(bind, config); !rule) fail_startup(rule.error());

  Result<std::unique_ptr<HttpServer>> server = HttpServer::bind(bind, owner->has_value());
  // Named, so a second tavrel on a taken address says whose start failed and where.
  if (!server) {
    fail_startup(
        Error(fmt::format("tavrel: cannot listen on {}: {}", bind, server.error().text())));
  }
  Result<BoundAddress> local = (*server)->local_address();
  if (!local) fail_startup(local.error());
  if (Status rule = check_bound_address_rule(bind, local->ip, config); !rule) {
    fail_startup(rule.error());
  }

  Result<std::optional<std::string>> token = write_work_bar_bridge_descriptor(*local, *owner);
  if (!token) {
    NUVRA_LOG_WARN(kStartupLogTarget, "[tavrel] native Work Bar bridge unavailable: {}",
                   token.error());
  } else {
    config.work_bar_token = std::move(*token);
  }
  auto frozen = std::make_shared<const ServiceConfig>(std::move(config));
  NUVRA_LOG_INFO(kStartupLogTarget, "[tavrel] listening on http://{} (auth={}, allowed_origins={})",
                 bound_address_text(*local), frozen->api_token ? "token" : "disabled",
                 origin_list_text(frozen->allowed_origins));

  // Whichever ends first: the owner pipe (status 0) or accepting (status 1).
  auto ended = std::make_shared<std::promise<std::optional<Error>>>();
  auto once = std::make_shared<std::once_flag>();
  auto finish = [ended, once](std::optional<Error> error) {
    std::call_once(*once, [&] { ended->set_value(std::move(error)); });
  };
  (*server)->start(frozen, ServerLimits{}, [finish](Error error) { finish(std::move(error)); });
  if (owner->has_value()) {
    run_blocking(
        runtime, "tavrel_owner_watch", [] { read_owner_pipe_to_end(); },
        [finish](Result<void>) { finish(std::nullopt); });
  }
  std::optional<Error> outcome = ended->get_future().get();
  if (outcome) fail_startup(*outcome);
  NUVRA_LOG_INFO(kStartupLogTarget, "[tavrel] Desktop owner pipe closed; stopping managed bridge");
  end_process(0);
}

}  // namespace nuvra::tavrel
