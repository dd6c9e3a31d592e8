// `nuvra doctor`, `status` and `ui --json` as processes: sixteen at once while a desktop keeps
// rewriting its status file never read a torn file or fail, and the reports change with it.
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "child_process.h"
#include "platform/host_processes.h"
#include "platform/process.h"
#include "runtime/desktop_observation/desktop_observation.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace {

namespace dobs = nuvra::runtime::desktop_observation;

class DiagnosticsProcessTest : public nuvra::testing::TestEnvironment {};

TEST_F(DiagnosticsProcessTest, SixteenReadersBesideARewrittenStatusFile) {
  const std::uint32_t pid = nuvra::platform::current_process_id();
  const auto self = nuvra::platform::read_host_process(pid);
  ASSERT_TRUE(self && self->executable);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // This test process plays the desktop: it rewrites its record as fast as it can.
  std::thread writer([&] {
    while (!stop) {
      auto status = dobs::observe_desktop_runtime(pid, self->start_time_seconds, *self->executable);
      status.worker = writes % 2 ? "warm" : "warming";
      if (dobs::write_desktop_runtime_status(status)) ++writes;
    }
  });
  std::vector<std::future<nuvra_cli_test::Outcome>> runs;
  for (int i = 0; i < 16; ++i) {
    const std::vector<std::string> args = i % 3 == 0 ? std::vector<std::string>{"doctor", "--json"}
                                          : i % 3 == 1
                                              ? std::vector<std::string>{"status", "--json"}
                                              : std::vector<std::string>{"ui", "--json"};
    runs.push_back(
        std::async(std::launch::async, [args] { return nuvra_cli_test::run_nuvra(args); }));
  }
  for (auto& f : runs) {
    const auto r = f.get();
    auto doc = nuvra::json::parse(r.out);
    ASSERT_TRUE(doc.has_value()) << r.out << r.err;
    const boost::json::value* observation = nullptr;
    if (doc->is_array()) {
      EXPECT_EQ(r.exit_code, 0);
      const auto& desktop = doc->as_array().at(3);
      EXPECT_EQ(desktop.at("name"), "Desktop Runtime");
      EXPECT_EQ(desktop.at("passed"), true) << desktop.at("message").as_string();
      continue;
    }
    const auto& o = doc->as_object();
    observation = o.contains("desktopSupervisor") ? &o.at("desktopSupervisor")
                                                  : &o.at("runtime").at("desktopSupervisor");
    EXPECT_EQ(observation->at("observed"), true) << nuvra::json::write(*observation);
    if (o.contains("desktopSupervisor")) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(o.at("running"), true);
      EXPECT_EQ(o.at("observation"), "desktop_supervisor_projection");
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(writes.load(), 16);
  // The desktop gone: its record ages out and the reports fall back to the host snapshot.
  auto old = dobs::observe_desktop_runtime(pid, self->start_time_seconds, *self->executable);
  old.observed_at_ms -= 60000;
  ASSERT_TRUE(dobs::write_desktop_runtime_status(old));
  const auto stale = nuvra_cli_test::run_nuvra({"status", "--json"});
  const auto doc = nuvra::json::parse(stale.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("desktopSupervisor").at("reason"), "stale");
  EXPECT_EQ(doc->at("observation"), "host_process_snapshot");
}

}  // namespace
