// The package identity of the running process, in the shape of GetCurrentPackageFamilyName,
// so callers run the Windows query algorithm (size probe, then the real call) unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nuvra::platform {

inline constexpr int32_t kErrorSuccess = 0;
inline constexpr int32_t kErrorInsufficientBuffer = 122;
inline constexpr int32_t kAppModelErrorNoPackage = 15700;

class PackageIdentity {
 public:
  virtual ~PackageIdentity() = default;
  // As GetCurrentPackageFamilyName: `*length` is the buffer's size in UTF-16 units on entry;
  // when it is too small the answer is kErrorInsufficientBuffer and `*length` the size needed
  // (terminator included); on kErrorSuccess the buffer holds the terminated family name.
  virtual int32_t get_current_package_family_name(uint32_t* length, char16_t* buffer) const = 0;
};

// Linux stand-in. Default: not packaged. Tests construct one that is packaged under a family
// name, or whose query fails with a given code, and install it with ScopedOverride.
class StandinPackageIdentity : public PackageIdentity {
 public:
  StandinPackageIdentity() = default;
  static StandinPackageIdentity packaged(std::u16string family_name);
  static StandinPackageIdentity failing(int32_t code);

  int32_t get_current_package_family_name(uint32_t* length, char16_t* buffer) const override;

 private:
  std::optional<std::u16string> family_;
  int32_t error_ = kAppModelErrorNoPackage;
};

const PackageIdentity& package_identity();

}  // namespace nuvra::platform
