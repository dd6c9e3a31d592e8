// One desktop program per user, whatever its data directory: the first one listens on a Unix
// socket (mode 0600, in $XDG_RUNTIME_DIR/nuvra, else the stand-in root) and holds a lock file
// for its whole life, in which it writes the data directory it opened; a later one hands its
// arguments and working directory over and ends. A socket left by a dead instance never blocks
// a start, and hand-offs that arrive before the program is ready wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace nuvra::shell {

struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
};

inline constexpr std::chrono::milliseconds kHandOffBudget{1500};

// $XDG_RUNTIME_DIR/nuvra, else <stand-in root>/single-instance.
std::filesystem::path single_instance_dir();

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The running instance's listener, or nothing after `launch` was handed to the running
  // instance (the caller then ends with 0). An error when neither could be done in time.
  // `data_dir` is what this launch opens when it becomes the running instance.
  static Result<std::unique_ptr<SingleInstance>> acquire(const SecondLaunch& launch,
                                                         const std::filesystem::path& data_dir);

  // The data directory the running instance wrote; none when no instance runs or it wrote none.
  static std::optional<std::filesystem::path> running_data_dir();

  // From now on hand-offs go to `callback` (on the listener's thread); the ones that came
  // earlier are delivered first, in arrival order.
  void attach(std::function<void(SecondLaunch)> callback);
  // Stops listening and removes the socket.
  void stop();

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nuvra::shell
