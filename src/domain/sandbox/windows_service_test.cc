// The sandbox service's readiness over the stand-in host, service manager and registration,
// and the pieces of the check and the installer run on their own: the start account, the
// binary path split, the accepted editions, the installer's product code and what an
// installer's exit code amounts to.
#include "domain/sandbox/windows_service.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/security.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "sandbox_fixture.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;

// Replaces the whole file and makes its folder first, so a case can write a settings file that
// does not exist yet.
void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The readiness answer for each state of the host and of the registration, the first failing
// step giving it; each case starts from a correctly registered service that is not running.
TEST(SandboxWindowsService, ReadinessFollowsTheFirstFailingStep) {
  sandbox_vm::testing::SandboxEnvironment env;
  env.install_service();
  const fs::path services = env.standin() / "services";
  // The check compares the registered SID with that of the user running the test, so it has to be
  // read at run time.
  const std::string sid = platform::current_user_sid();
  // Both arguments are pasted into the JSON as they are, so callers must pass text already escaped
  // for JSON. That is why the account names below carry four backslashes in the source: two in the
  // file, one once parsed.
  const auto registration = [&](const std::string& binary, const std::string& account) {
    write_text(services / "NuvraSandboxVMService.config.json",
               R"({"startType":2,"binaryPathName":")" + binary + R"(","serviceStartName":")" +
                   account + R"("})");
  };
  // The C++ literal yields a backslash and a quote, which JSON reads as a plain double quote. The
  // registered path therefore arrives in quotes, as the check demands of its first character.
  const std::string quoted = "\\\"" + env.service().string() + "\\\"";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> answer;
  };
  // Each arrange step runs later, inside the loop, and changes just what its case needs.
  // Everything else stays as the reset left it, so the expected answer belongs to that one change.
  // Cases that expect "sandbox_windows_service_stopped" have passed every earlier step, as this is
  // the last thing the check can report.
  const std::vector<Case> cases = {
      {"registered and stopped", [] {}, "sandbox_windows_service_stopped"},
      {"Windows 11 Home", [&] { write_text(env.standin() / "windows-host.json", R"({"productType":101})"); },
       "sandbox_windows_host_unsupported"},
      {"Windows 10 build 19045",
       [&] { write_text(env.standin() / "windows-host.json", R"({"buildNumber":19045})"); },
       "sandbox_windows_host_unsupported"},
      {"an Arm64 machine",
       [&] { write_text(env.standin() / "windows-host.json", R"({"nativeMachine":43620})"); },
       "sandbox_windows_host_unsupported"},
      {"the edition cannot be read",
       [&] { write_text(env.standin() / "windows-host.json", R"({"failing":["product"]})"); },
       "sandbox_helper_unavailable"},
      {"Host Compute Service disabled",
       [&] { write_text(services / "vmcompute.config.json", R"({"startType":4})"); },
       "sandbox_windows_hcs_unavailable"},
      {"Host Compute Service stopped, firmware virtualisation on",
       [&] { write_text(services / "vmcompute.config.json", R"({"startType":3})"); },
       "sandbox_windows_service_stopped"},
      {"Host Compute Service stopped, firmware virtualisation off",
       [&] {
         // Start type 3 gets past the disabled test, which refuses 4, so the answer here depends
         // on the firmware setting written next. The case before this one leaves that setting
         // alone and gets through.
         write_text(services / "vmcompute.config.json", R"({"startType":3})");
         write_text(env.standin() / "windows-host.json", R"({"virtualizationFirmwareEnabled":false})");
       },
       "sandbox_windows_hcs_unavailable"},
      {"Host Compute Service refused",
       [&] { write_text(services / "vmcompute.config.json", R"({"openError":5})"); },
       "sandbox_windows_service_access"},
      {"service not registered", [&] { fs::remove(services / "NuvraSandboxVMService.config.json"); },
       "sandbox_windows_service_missing"},
      {"service refused", [&] { write_text(services / "NuvraSandboxVMService.config.json", R"({"openError":5})"); },
       "sandbox_windows_service_access"},
      {"another user's SID",
       [&] { registration(quoted + " S-1-5-21-1-2-3-99999 --service-v1", "LocalSystem"); },
       "sandbox_windows_service_access"},
      {"an argument after the mode",
       [&] { registration(quoted + " " + sid + " --service-v1 --more", "LocalSystem"); },
       "sandbox_windows_service_incompatible"},
      {"the path unquoted",
       [&] { registration(env.service().string() + " " + sid + " --service-v1", "LocalSystem"); },
       "sandbox_windows_service_incompatible"},
      {"runs of white space are one separator",
       [&] { registration(quoted + "   " + sid + "\\t --service-v1 ", "LocalSystem"); },
       "sandbox_windows_service_stopped"},
      {"LocalSystem in lower case",
       [&] { registration(quoted + " " + sid + " --service-v1", "localsystem"); },
       "sandbox_windows_service_stopped"},
      {"the system account by another name",
       [&] { registration(quoted + " " + sid + " --service-v1", "NT AUTHORITY\\\\SYSTEM"); },
       "sandbox_windows_service_incompatible"},
      {"the system account with a dot-backslash",
       [&] { registration(quoted + " " + sid + " --service-v1", ".\\\\LocalSystem"); },
       "sandbox_windows_service_incompatible"},
      {"identical bytes in another folder",
       [&] {
         // The copy has the same content as the approved executable, and the SID, mode and account
         // are right as well. What differs is the canonical path, so this case shows that matching
         // bytes alone are not enough.
         const fs::path copy = env.root() / "elsewhere" / "NuvraSandboxVMService";
         fs::create_directories(copy.parent_path());
         fs::copy_file(env.service(), copy, fs::copy_options::overwrite_existing);
         registration("\\\"" + copy.string() + "\\\" " + sid + " --service-v1", "LocalSystem");
       },
       "sandbox_windows_service_incompatible"},
      {"the executable changed",
       [&] { std::ofstream(env.service(), std::ios::app) << "x"; },
       "sandbox_windows_service_incompatible"},
  };
  // Taken before any case runs, because the last case appends to the installed executable. The
  // loop copies this file back each time, so the order of the cases does not matter.
  const fs::path original = env.root() / "service.original";
  fs::copy_file(env.service(), original);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset must come before the arrange step, or it would undo it. Registering again repairs
    // a registration that the previous case rewrote or removed.
    env.install_service();
    fs::copy_file(original, env.service(), fs::copy_options::overwrite_existing);
    fs::remove(env.standin() / "windows-host.json");
    fs::remove(services / "vmcompute.config.json");
    c.arrange();
    EXPECT_EQ(check_sandbox_windows_service(), c.answer);
  }
}

TEST(SandboxWindowsService, ARegisteredServiceThatRunsIsReady) {
  sandbox_vm::testing::SandboxEnvironment env;
  env.install_service();
  auto pid = platform::start_service(kSandboxServiceName);
  ASSERT_TRUE(pid) << pid.error().display();
  // Starts with a value so that the loop runs at least once; an empty optional would mean ready
  // before anything was asked.
  std::optional<std::string> answer = "not asked";
  // Starting a service does not mean it is running yet, so the check is repeated until it gives no
  // code. 1500 rounds with 20 ms pauses allow about 30 seconds, and a ready service ends the wait
  // early.
  for (int i = 0; i < 1500 && answer; ++i) {
    answer = check_sandbox_windows_service();
    if (answer) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, std::nullopt);
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
  // The signal only asks the process to end, so wait until it has gone, with the same limit of
  // about 30 seconds, before expecting the stopped answer.
  for (int i = 0; i < 1500 && platform::process_alive(*pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Stopped by its control, or gone: the manager sees it stopped either way.
  EXPECT_EQ(check_sandbox_windows_service(), "sandbox_windows_service_stopped");
}

TEST(SandboxWindowsService, StartAccount) {
  // Only letter case is forgiven. A trailing space, a prefix or another name for the same account
  // fails, and both an empty name and a missing one are refused.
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
  // The inputs begin after the opening quote, because the check strips it before splitting. A
  // closing quote at the very end has no space after it and gives nothing, as does text without a
  // quote.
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
  // Repeats the accepted list on purpose, so that dropping an edition from the code makes this
  // test fail. An edition added there should be added here too.
  for (std::uint32_t product : {4u, 27u, 48u, 49u, 72u, 84u, 121u, 122u, 125u, 126u, 129u, 130u,
                                138u, 139u, 140u, 141u, 161u, 162u, 164u, 165u, 171u, 172u}) {
    EXPECT_TRUE(is_accepted_windows_product(product)) << product;
  }
  // Home (101), Home N (98), Server Datacenter (8), unknown (0).
  for (std::uint32_t product : {101u, 98u, 8u, 0u, 173u}) {
    // 173 lies just past the highest accepted value, 172, and 0 lies below the lowest, so an
    // open-ended comparison in place of the list would be caught.
    EXPECT_FALSE(is_accepted_windows_product(product)) << product;
  }
}

TEST(SandboxWindowsService, InstallerProductCode) {
  // Worked out independently from the digest's bytes.
  EXPECT_EQ(sandbox_installer_product_code(), "{d6a958bc-b3d6-3927-dbed-4c4967785d25}");
  // 32 hex digits, four hyphens and two braces make 38 characters.
  EXPECT_EQ(sandbox_installer_product_code().size(), 38u);
  // The version is part of the hashed text, so another version must give another product code.
  EXPECT_NE(sandbox_installer_product_code("2.9.31"), sandbox_installer_product_code());
  EXPECT_EQ(msiexec_mode(5), "/famus");
  // Only state 5 selects a repair. Every other state tried here, including the negative one, falls
  // back to a plain install.
  for (int state : {-1, 1, 2, 3, 4}) EXPECT_EQ(msiexec_mode(state), "/i") << state;
}

TEST(SandboxWindowsService, InstallerExitCodes) {
  struct Case {
    int exit_code;
    std::optional<std::string> readiness_after;
    std::optional<std::string> outcome;
  };
  // Readiness matters only in the rows with exit code 0 or 3010. The others pass none, because
  // there the exit code alone decides between cancelled and failed.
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
