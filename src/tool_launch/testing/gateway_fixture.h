// Test support: a managed runtime whose node.exe runs the machine's node and whose OpenClaw
// entry is the fixture gateway script, made active in the data directory's component store;
// the real gateway's runtime (scripts/setup-gateway) made active the same way; and the
// processes whose environment names a gateway state folder.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "platform/process.h"
#include "storage/component_store.h"
#include "testing/loopback_client.h"
#include "tool_launch/gateway_listeners.h"
#include "tool_launch/tool_runners.h"

#ifndef NUVRA_GATEWAY_FIXTURE
#error "the test target defines NUVRA_GATEWAY_FIXTURE"
#endif

namespace nuvra::tool_launch::testing {

// The runtime root it made.
inline std::filesystem::path install_fixture_gateway(const std::filesystem::path& data_dir,
                                                     bool with_entry = true) {
  namespace fs = std::filesystem;
  const fs::path components = data_dir / "components";
  (void)storage::activate_component_version(components, "runtime-payload",
                                            storage::new_component_activation("1", "windows-x64"));
  const fs::path root = components / "runtime-payload" / "1" / "windows-x64";
  fs::create_directories(root / "node-runtime");
  const fs::path node = root / "node-runtime" / "node.exe";
  std::ofstream(node) << "#!/bin/sh\nexec /usr/bin/node \"$@\"\n";
  ::chmod(node.c_str(), 0755);
  if (with_entry) {
    const fs::path entry = root / "runtime" / "node_modules" / "openclaw" / "openclaw.mjs";
    fs::create_directories(entry.parent_path());
    fs::copy_file(NUVRA_GATEWAY_FIXTURE, entry, fs::copy_options::overwrite_existing);
  }
  return root;
}

#ifdef NUVRA_GATEWAY_RUNTIME
// The runtime root scripts/setup-gateway installed, linked in as the active runtime payload;
// false (the test then fails) when it is not installed.
inline bool install_real_gateway(const std::filesystem::path& data_dir) {
  namespace fs = std::filesystem;
  const fs::path runtime = NUVRA_GATEWAY_RUNTIME;
  if (!fs::exists(runtime / ".installed")) return false;
  const fs::path components = data_dir / "components";
  if (!storage::activate_component_version(
          components, "runtime-payload",
          storage::new_component_activation("real", "windows-x64"))) {
    return false;
  }
  fs::create_directories(components / "runtime-payload" / "real");
  fs::create_directory_symlink(runtime, components / "runtime-payload" / "real" / "windows-x64");
  return true;
}
#endif

// The gateway's processes: every process whose environment sets OPENCLAW_STATE_DIR to `state`.
inline std::vector<std::uint32_t> processes_of_state_dir(const std::filesystem::path& state) {
  namespace fs = std::filesystem;
  const std::string wanted = "OPENCLAW_STATE_DIR=" + state.string();
  std::vector<std::uint32_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(in, variable, '\0')) {
      if (variable == wanted) {
        out.push_back(static_cast<std::uint32_t>(std::stoul(name)));
        break;
      }
    }
  }
  return out;
}

// Every listener of the gateway `pid`, of the processes below it and on its `port` is on
// loopback, and it listens on 127.0.0.1:<port> and, where ::1 exists, on [::1]:<port>.
inline void expect_loopback_only(std::uint16_t port, std::uint32_t pid) {
  std::set<std::uint32_t> tree{pid};
  for (int below : platform::process_descendants(static_cast<int>(pid))) {
    tree.insert(static_cast<std::uint32_t>(below));
  }
  auto netstat = run_tool_output("netstat", {"-ano"});
  ASSERT_TRUE(netstat);
  bool v4 = false;
  bool v6 = false;
  for (const NetstatListener& listener : parse_netstat_listeners(netstat->out)) {
    if (listener.port != port && !tree.contains(listener.pid)) continue;
    EXPECT_TRUE(is_loopback_host(listener.host)) << listener.local;
    v4 = v4 || listener.local == fmt::format("127.0.0.1:{}", port);
    v6 = v6 || listener.local == fmt::format("[::1]:{}", port);
  }
  EXPECT_TRUE(v4) << netstat->out;
  if (nuvra::testing::LoopbackListener(nuvra::testing::LoopbackListener::Family::kIpv6).ok()) {
    EXPECT_TRUE(v6) << netstat->out;
  }
}

// The text of a file without the colour codes the gateway writes even into a file.
inline std::string plain_log(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

inline long long ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// Polls `done` every 50 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace nuvra::tool_launch::testing
