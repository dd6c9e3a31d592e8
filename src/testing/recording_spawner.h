// Test support: a spawner that keeps every command line it is given and hands the start on to
// the real one, or, for a program it was told about, runs a shell snippet in its place (so a
// test can make `whoami` fail or `schtasks /Query` answer a given text).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.h"

namespace nuvra::testing {

class RecordingSpawner : public platform::ProcessSpawner {
 public:
  Result<std::unique_ptr<platform::ChildProcess>> spawn(
      const platform::SpawnRequest& request) override {
    std::string snippet;
    {
      std::lock_guard lock(mutex_);
      std::vector<std::string> line{request.program};
      line.insert(line.end(), request.args.begin(), request.args.end());
      calls_.push_back(std::move(line));
      auto it = replaced_.find(request.program);
      if (it != replaced_.end()) snippet = it->second;
    }
    if (snippet.empty()) return platform::standin_process_spawner().spawn(request);
    platform::SpawnRequest shell = request;
    shell.program = "/bin/sh";
    shell.args = {"-c", snippet};
    return platform::standin_process_spawner().spawn(shell);
  }

  // `program` runs `/bin/sh -c snippet` from now on.
  void replace(const std::string& program, std::string snippet) {
    std::lock_guard lock(mutex_);
    replaced_[program] = std::move(snippet);
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The command lines of one program, program name left out.
  std::vector<std::vector<std::string>> calls_of(const std::string& program) const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> out;
    for (const auto& line : calls_) {
      if (line.front() == program) out.emplace_back(line.begin() + 1, line.end());
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  std::map<std::string, std::string> replaced_;
};

}  // namespace nuvra::testing
