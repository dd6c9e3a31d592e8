// Test support: a managed runtime whose node.exe runs the machine's node and whose OpenClaw
// entry is the fixture gateway script, made active in the data directory's component store.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "storage/component_store.h"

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
