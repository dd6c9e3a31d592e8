// The path of the running executable.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::platform {

class CurrentExecutable {
 public:
  virtual ~CurrentExecutable() = default;
  virtual Result<std::filesystem::path> path() const = 0;
};

// Linux stand-in: /proc/self/exe.
class StandinCurrentExecutable : public CurrentExecutable {
 public:
  Result<std::filesystem::path> path() const override;
};

// A fixed answer, for tests that place the executable somewhere (or nowhere: an error).
class FixedCurrentExecutable : public CurrentExecutable {
 public:
  explicit FixedCurrentExecutable(Result<std::filesystem::path> answer)
      : answer_(std::move(answer)) {}
  Result<std::filesystem::path> path() const override { return answer_; }

 private:
  Result<std::filesystem::path> answer_;
};

const CurrentExecutable& current_executable();

// Shorthand for current_executable().path().
Result<std::filesystem::path> current_executable_path();

// The application's installed resources: NUVRA_RESOURCE_DIR when set, else the program's folder.
Result<std::filesystem::path> app_resource_dir();

}  // namespace nuvra::platform
