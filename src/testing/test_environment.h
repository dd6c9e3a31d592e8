// Test support: a fresh temporary folder per test, and a fixture that points the data
// directory, work root and platform stand-in root into it so no test touches the user's home.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace nuvra::testing {

// A temporary folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables for its lifetime and restores the old values after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Gives each test its own data directory ("<tmp>/data"), work root ("<tmp>/work") and
// stand-in root ("<tmp>/standin"). The folders are not created: code under test does that.
class TestEnvironment : public ::testing::Test {
 protected:
  void SetUp() override;

  const std::filesystem::path& temp_path() const { return temp_.path(); }
  std::filesystem::path data_dir() const { return temp_.path() / "data"; }
  std::filesystem::path work_root() const { return temp_.path() / "work"; }
  std::filesystem::path standin_root() const { return temp_.path() / "standin"; }

  TempDir temp_;
  ScopedEnv env_;
};

}  // namespace nuvra::testing
