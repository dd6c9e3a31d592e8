// The runtime root as the component store names it: the folder of the active runtime payload
// version, read afresh on every call unless a caller pins it for a while.
#pragma once

#include <filesystem>
#include <optional>

namespace nuvra::storage {

// <data>/components/runtime-payload/<version>/<target> for the active record, else
// <data>/components/runtime-payload/inactive. Never fails: a record that cannot be read or
// parsed counts as none. Nothing is created.
std::filesystem::path runtime_root();

// While one lives, runtime_root() on this thread answers what it read when the outermost pin
// began: for work that asks for many paths under the root (a configuration load asks once per
// plugin folder), so the active record is read once and every path comes from one version.
// Other threads, and this one after the pin ends, read the record again.
class RuntimeRootPin {
 public:
  RuntimeRootPin();
  ~RuntimeRootPin();
  RuntimeRootPin(const RuntimeRootPin&) = delete;
  RuntimeRootPin& operator=(const RuntimeRootPin&) = delete;

 private:
  bool outermost_ = false;
};

}  // namespace nuvra::storage
