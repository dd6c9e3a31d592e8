// Test support implementation.
#include "testing/test_environment.h"

#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <system_error>

#include "platform/environment.h"

namespace nuvra::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nuvra-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  auto lock = platform::lock_environment();
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// Called with the environment lock held.
void ScopedEnv::remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* old = ::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

// Under the environment lock: background work left by an earlier test may be spawning.
void ScopedEnv::set(const std::string& name, const std::string& value) {
  auto lock = platform::lock_environment();
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  auto lock = platform::lock_environment();
  remember(name);
  ::unsetenv(name.c_str());
}

void TestEnvironment::SetUp() {
  env_.set("NUVRA_DATA_DIR", data_dir().string());
  env_.set("NUVRA_WORK_ROOT", work_root().string());
  env_.set("NUVRA_STANDIN_ROOT", standin_root().string());
  env_.unset("TESSAROLY_MANAGER_DIR");
  env_.unset("NUVRA_PORTABLE_ROOT");
  env_.set("HOME", (temp_.path() / "home").string());
  // Per-user places follow HOME and the stand-in root: one desktop's single-instance socket
  // or autostart entry never meets another test's.
  env_.unset("XDG_RUNTIME_DIR");
  env_.unset("XDG_CONFIG_HOME");
  // A desktop start registers the scheduled-task daemon with the Task Scheduler stand-in; its
  // action is only started by the tests that ask for it.
  env_.set("NUVRA_STANDIN_TASK_SCHEDULER_RUNS", "0");
  // No desktop a test starts checks for updates on its own; the coordinator's tests turn it on.
  env_.set("NUVRA_UPDATE_COORDINATOR", "off");
}

}  // namespace nuvra::testing
