// Windows Installer as the sandbox uses it: the state of a product by its product code
// (MsiQueryProductStateW) and a run of msiexec.exe from the system directory that is waited for.
// Stand-in: <stand-in root>/msi-products.json maps product codes to their states, and
// <stand-in root>/msi-packages.json maps a package's SHA-256 to the product code it carries.
// Each run is appended to msiexec.log as one JSON line (program, arguments, working folder).
// "/i" and "/famus" of a package install the sandbox VM service's product: the package's bytes
// become <Program Files>/Nuvra Sandbox VM/NuvraSandboxVMService beside the folders and journals
// the service keeps there, the owner SID of the current user is written to HKLM
// SOFTWARE\Nuvra\SandboxVM, NuvraSandboxVMService is registered (LocalSystem, started
// automatically, its command line the program, the owner SID and "--service-v1") and started,
// and the product is marked installed. <stand-in root>/msiexec.json may set the run's
// "exitCode" (0 and 3010 still install) and whether it "startsService".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace nuvra::platform {

inline constexpr int kInstallStateUnknown = -1;
inline constexpr int kInstallStateDefault = 5;

int msi_product_state(std::string_view product_code);

IoResult<int> run_msiexec(const std::filesystem::path& system_directory,
                          const std::vector<std::string>& args,
                          const std::filesystem::path& working_directory);

}  // namespace nuvra::platform
