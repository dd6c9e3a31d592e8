// Opening another process for a limited query and asking for its package family name, in the
// shape of OpenProcess and GetPackageFamilyName.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace nuvra::platform {

inline constexpr uint32_t kProcessQueryLimitedInformation = 0x1000;

// An open process; going away closes it (CloseHandle).
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // As GetPackageFamilyName(handle, length, buffer): the same protocol and codes as
  // PackageIdentity::get_current_package_family_name (122 with the size needed, 15700 when
  // the process has no package).
  virtual int32_t get_package_family_name(uint32_t* length, char16_t* buffer) const = 0;
};

class ProcessPackageIdentity {
 public:
  virtual ~ProcessPackageIdentity() = default;
  // As OpenProcess(access, FALSE, pid): nullptr when the process cannot be opened.
  virtual std::unique_ptr<ProcessHandle> open_process(uint32_t access, uint32_t pid) const = 0;
};

// Linux stand-in: a process is opened through a pidfd (pid 0, the idle process, never opens).
// Every process is unpackaged except this one, which carries the current package identity,
// and the pids a test gives a family; set those up before installing the object.
class StandinProcessPackageIdentity : public ProcessPackageIdentity {
 public:
  void set_package_family(uint32_t pid, std::u16string family) {
    families_[pid] = std::move(family);
  }

  std::unique_ptr<ProcessHandle> open_process(uint32_t access, uint32_t pid) const override;

 private:
  std::map<uint32_t, std::u16string> families_;
};

const ProcessPackageIdentity& process_package_identity();

}  // namespace nuvra::platform
