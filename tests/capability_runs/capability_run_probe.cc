// "append <run id> <count>": appends that many events to a capability run, each in its own
// transaction, as a second program beside the desktop would.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "domain/workflow_capabilities/capability_runs.h"
#include "storage/app_database.h"
#include "wiring/app_migrations.h"

int main(int argc, char** argv) {
  using namespace nuvra;
  if (argc != 4 || std::string(argv[1]) != "append") return 2;
  if (auto s = wiring::register_all_app_migrations(); !s) return 3;
  auto c = storage::open_app_database();
  if (!c) {
    std::fprintf(stderr, "open: %s\n", c.error().text().c_str());
    return 1;
  }
  const int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    domain::workflow_capabilities::AppendCapabilityRunEventInput in;
    in.run_id = argv[2];
    in.event_type = "probe.note";
    in.message = std::to_string(i);
    auto appended = domain::workflow_capabilities::append_capability_run_event_committed(*c, in);
    if (!appended) {
      std::fprintf(stderr, "append: %s\n", appended.error().text().c_str());
      return 1;
    }
  }
  return 0;
}
