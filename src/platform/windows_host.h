// What the sandbox asks of the Windows host itself: RtlGetVersion, IsWow64Process2's native
// processor, GetProductInfo's edition, IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED) and
// GetSystemDirectoryW. Stand-in: a Windows 11 Professional x64 host (build 22631, product type
// 48, firmware virtualisation on) unless <stand-in root>/windows-host.json says otherwise
// ("majorVersion", "minorVersion", "buildNumber", "nativeMachine", "productType",
// "virtualizationFirmwareEnabled"; "failing" lists "version", "processor" or "product" to make
// that query fail). The system directory is <stand-in root>/Windows/System32.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/io_error.h"

namespace nuvra::platform {

inline constexpr std::uint16_t kImageFileMachineAmd64 = 0x8664;
inline constexpr std::uint16_t kImageFileMachineArm64 = 0xAA64;

struct WindowsVersion {
  std::uint32_t major = 10;
  std::uint32_t minor = 0;
  std::uint32_t build = 22631;
};

IoResult<WindowsVersion> windows_version();
IoResult<std::uint16_t> native_processor_machine();
IoResult<std::uint32_t> windows_product_type(std::uint32_t major, std::uint32_t minor);
bool firmware_virtualization_enabled();
IoResult<std::filesystem::path> windows_system_directory();

}  // namespace nuvra::platform
