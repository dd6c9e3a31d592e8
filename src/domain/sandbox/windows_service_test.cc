// The pieces of the sandbox service's registration check and installer run that do not need
// Windows: the start account, the binary path split, the accepted editions, the installer's
// product code and what an installer's exit code amounts to.
#include "domain/sandbox/windows_service.h"

#include <gtest/gtest.h>

namespace nuvra::sandbox {
namespace {

TEST(SandboxWindowsService, StartAccount) {
  const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
      {"LocalSystem", true},
      {"localsystem", true},
      {"LOCALSYSTEM", true},
      {"NT AUTHORITY\\SYSTEM", false},
      {".\\LocalSystem", false},
      {"LocalSystem ", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name.value_or("<none>"));
    EXPECT_EQ(is_local_system_account(name), expected);
  }
}

TEST(SandboxWindowsService, BinaryPathSplit) {
  using Split = std::optional<std::pair<std::string_view, std::string_view>>;
  const std::vector<std::pair<std::string_view, Split>> cases = {
      {"C:\\P\\svc.exe\" S-1-5-21-1 --service-v1", Split({"C:\\P\\svc.exe", "S-1-5-21-1 --service-v1"})},
      // Only the first quote that a space follows ends the path.
      {"C:\\a\"b\\svc.exe\" x", Split({"C:\\a\"b\\svc.exe", "x"})},
      {"C:\\P\\svc.exe\"", std::nullopt},
      {"C:\\P\\svc.exe S-1 --service-v1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(split_service_binary_path(text), expected);
  }
}

TEST(SandboxWindowsService, AcceptedEditions) {
  for (std::uint32_t product : {4u, 27u, 48u, 49u, 72u, 84u, 121u, 122u, 125u, 126u, 129u, 130u,
                                138u, 139u, 140u, 141u, 161u, 162u, 164u, 165u, 171u, 172u}) {
    EXPECT_TRUE(is_accepted_windows_product(product)) << product;
  }
  // Home (101), Home N (98), Server Datacenter (8), unknown (0).
  for (std::uint32_t product : {101u, 98u, 8u, 0u, 173u}) {
    EXPECT_FALSE(is_accepted_windows_product(product)) << product;
  }
}

TEST(SandboxWindowsService, InstallerProductCode) {
  // Worked out independently from the digest's bytes.
  EXPECT_EQ(sandbox_installer_product_code(), "{d6a958bc-b3d6-3927-dbed-4c4967785d25}");
  EXPECT_EQ(sandbox_installer_product_code().size(), 38u);
  EXPECT_NE(sandbox_installer_product_code("2.9.31"), sandbox_installer_product_code());
  EXPECT_EQ(msiexec_mode(5), "/famus");
  for (int state : {-1, 1, 2, 3, 4}) EXPECT_EQ(msiexec_mode(state), "/i") << state;
}

TEST(SandboxWindowsService, InstallerExitCodes) {
  struct Case {
    int exit_code;
    std::optional<std::string> readiness_after;
    std::optional<std::string> outcome;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, std::nullopt},
      {3010, std::nullopt, std::nullopt},
      // A missing image is not the installer's matter.
      {0, "sandbox_image_not_ready", std::nullopt},
      {3010, "sandbox_windows_service_stopped", "sandbox_windows_install_failed"},
      {0, "sandbox_windows_service_missing", "sandbox_windows_install_failed"},
      {1602, std::nullopt, "sandbox_windows_install_cancelled"},
      {1223, std::nullopt, "sandbox_windows_install_cancelled"},
      {1603, std::nullopt, "sandbox_windows_install_failed"},
      {1, std::nullopt, "sandbox_windows_install_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_code);
    EXPECT_EQ(installer_exit_outcome(c.exit_code, c.readiness_after), c.outcome);
  }
}

}  // namespace
}  // namespace nuvra::sandbox
