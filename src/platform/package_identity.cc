// Stand-in package identity: unpackaged unless a test installs a packaged one.
#include "platform/package_identity.h"

#include <algorithm>

#include "platform/override.h"

namespace nuvra::platform {

StandinPackageIdentity StandinPackageIdentity::packaged(std::u16string family_name) {
  StandinPackageIdentity identity;
  identity.family_ = std::move(family_name);
  identity.error_ = kErrorSuccess;
  return identity;
}

StandinPackageIdentity StandinPackageIdentity::failing(int32_t code) {
  StandinPackageIdentity identity;
  identity.error_ = code;
  return identity;
}

int32_t StandinPackageIdentity::get_current_package_family_name(uint32_t* length,
                                                                char16_t* buffer) const {
  if (!family_) return error_;
  const uint32_t needed = static_cast<uint32_t>(family_->size() + 1);
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return kErrorInsufficientBuffer;
  }
  std::copy(family_->begin(), family_->end(), buffer);
  buffer[family_->size()] = u'\0';
  *length = needed;
  return kErrorSuccess;
}

const PackageIdentity& package_identity() {
  // Never destroyed: detached threads may still ask while statics are torn down at exit.
  static auto& standin = *new StandinPackageIdentity();
  return current_or<PackageIdentity>(standin);
}

}  // namespace nuvra::platform
