// Stand-in process opening (pidfd) and per-process package family names.
#include "platform/process_package_identity.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "platform/override.h"
#include "platform/package_identity.h"

namespace nuvra::platform {
namespace {

class StandinProcessHandle : public ProcessHandle {
 public:
  StandinProcessHandle(int pidfd, bool current, std::optional<std::u16string> family)
      : pidfd_(pidfd), current_(current), family_(std::move(family)) {}
  ~StandinProcessHandle() override { ::close(pidfd_); }
  StandinProcessHandle(const StandinProcessHandle&) = delete;
  StandinProcessHandle& operator=(const StandinProcessHandle&) = delete;

  int32_t get_package_family_name(uint32_t* length, char16_t* buffer) const override {
    if (family_) return answer(*family_, length, buffer);
    // This process answers as it answers about itself.
    if (current_) return package_identity().get_current_package_family_name(length, buffer);
    return kAppModelErrorNoPackage;
  }

 private:
  static int32_t answer(const std::u16string& family, uint32_t* length, char16_t* buffer) {
    const uint32_t needed = static_cast<uint32_t>(family.size() + 1);
    if (buffer == nullptr || *length < needed) {
      *length = needed;
      return kErrorInsufficientBuffer;
    }
    std::copy(family.begin(), family.end(), buffer);
    buffer[family.size()] = u'\0';
    *length = needed;
    return kErrorSuccess;
  }

  int pidfd_;
  bool current_;
  std::optional<std::u16string> family_;
};

}  // namespace

// The only right asked for is the limited query, which every process grants here.
std::unique_ptr<ProcessHandle> StandinProcessPackageIdentity::open_process(
    [[maybe_unused]] uint32_t access, uint32_t pid) const {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return nullptr;
  const long pidfd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (pidfd < 0) return nullptr;
  std::optional<std::u16string> family;
  if (auto it = families_.find(pid); it != families_.end()) family = it->second;
  const bool current = pid == static_cast<uint32_t>(::getpid());
  return std::make_unique<StandinProcessHandle>(static_cast<int>(pidfd), current,
                                                std::move(family));
}

const ProcessPackageIdentity& process_package_identity() {
  // Never destroyed: detached threads may still ask while statics are torn down at exit.
  static auto& standin = *new StandinProcessPackageIdentity();
  return current_or<ProcessPackageIdentity>(standin);
}

}  // namespace nuvra::platform
