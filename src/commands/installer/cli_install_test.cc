/*
 * Checks the `nuvra` command's installation in two layers. The first tests call the pure text
 * builders directly: launcher script, user Path value, profile block. The CliInstallTest cases
 * then run cli_installation_status and perform_cli_install against a temporary home, a resource
 * folder and a registry kept in files under standin_root(). An install there needs a shipped CLI
 * that answers the expected version, so most cases first call write_cli(bundled(), "2.9.30"), then
 * install, and compare the status record with what is really on disk. The launcher is also run
 * through a shell, which shows that its quoting works and not just that its text matches.
 */
#include "commands/installer/cli_install.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/executable.h"
#include "platform/override.h"
#include "platform/package_identity.h"
#include "platform/registry.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::installer {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The shortest text that counts as our launcher, since the mark stands in a comment on the second
// line. Tests add to it or link to it to find where that recognition ends.
constexpr std::string_view kMarkerFile = "#!/bin/sh\n# Nuvra desktop managed CLI v1\n";

// Compares whole scripts, because quoting errors hide in single characters. Refused paths must
// give an error that says whether the CLI path or the portable root is at fault, and whether the
// cause is a forbidden character or invalid UTF-8.
TEST(CliLauncherContent, LinesAndRefusals) {
  struct Case {
    std::string cli;
    std::optional<std::string> portable;
    std::string want;  // the content, or the error text
    bool ok;
  };
  // A quote inside a path becomes '"'"': close the single quotes, give a double-quoted quote, open
  // them again. So /port'able turns into '/port'"'"'able'. The path with a NUL is built with its
  // length of 6, as a plain literal would stop after the four characters C:/a and the NUL would
  // not be tested.
  const Case cases[] = {
      {"/opt/Nuvra/nuvra", std::nullopt,
       "#!/bin/sh\n# Nuvra desktop managed CLI v1\nexec '/opt/Nuvra/nuvra' \"$@\"\n", true},
      // Nothing in single quotes is expanded; a quote of the path closes and reopens them.
      {"/opt/it's $HOME 100%/nuvra", "/port'able`x`",
       "#!/bin/sh\n# Nuvra desktop managed CLI v1\n"
       "[ -n \"${NUVRA_PORTABLE_ROOT:-}\" ] || export NUVRA_PORTABLE_ROOT='/port'\"'\"'able`x`'\n"
       "exec '/opt/it'\"'\"'s $HOME 100%/nuvra' \"$@\"\n",
       true},
      {"C:/a\"b/nuvra.exe", std::nullopt, "CLI path contains unsupported characters", false},
      {"C:/a\nb/nuvra.exe", std::nullopt, "CLI path contains unsupported characters", false},
      {std::string("C:/a\0b", 6), std::nullopt, "CLI path contains unsupported characters", false},
      {"C:/\xff/nuvra.exe", std::nullopt, "CLI path must be valid Unicode", false},
      {"C:/nuvra.exe", "D:/\"x", "Portable root contains unsupported characters", false},
      {"C:/nuvra.exe", "D:/\r", "Portable root contains unsupported characters", false},
      {"C:/nuvra.exe", "D:/\xc3", "Portable root must be valid Unicode", false},
  };
  for (const Case& c : cases) {
    std::optional<fs::path> portable;
    if (c.portable) portable = fs::path(*c.portable);
    Result<std::string> got = launcher_content(fs::path(c.cli), portable);
    // Stops the test on the wrong outcome, because the next line reads either the value or the
    // error, and only the one that is present may be read.
    ASSERT_EQ(got.has_value(), c.ok) << c.cli;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.cli;
  }
}

TEST(CliUserPath, FolderFirstOnceIgnoringCase) {
  struct Case {
    std::string old_value;
    std::string want;
  };
  // The result is the folder, a semicolon, and the old pieces without the folder. An old value
  // that is empty, or holds just the folder, leaves an empty rest and so a trailing semicolon.
  // A;folder;folder leaves A and gives folder;A, while the empty piece in A;;B is kept.
  const Case cases[] = {
      {"", "C:/Users/u/.local/bin;"},
      {"A;c:/users/U/.LOCAL/bin;B", "C:/Users/u/.local/bin;A;B"},
      {"C:/Users/u/.local/bin", "C:/Users/u/.local/bin;"},
      {"A;;B", "C:/Users/u/.local/bin;A;;B"},
      {"A;C:/Users/u/.local/bin;C:/Users/u/.local/bin", "C:/Users/u/.local/bin;A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_with_folder_first(c.old_value, "C:/Users/u/.local/bin"), c.want) << c.old_value;
  }
}

// The block itself carries no final newline. Appending adds one after it, and one before it when
// the old text does not end in a newline; replacing in place leaves the text on both sides as it
// was.
TEST(CliProfileBlock, ReplacedInPlaceAppendedOrRefused) {
  const std::string block = shell_profile_block("/h/it's/bin");
  EXPECT_EQ(block,
            "# >>> Nuvra CLI PATH >>>\nexport PATH='/h/it'\"'\"'s/bin':\"$PATH\"\n"
            "# <<< Nuvra CLI PATH <<<");
  const std::string old_block = "# >>> Nuvra CLI PATH >>>\nold\n# <<< Nuvra CLI PATH <<<";
  struct Case {
    std::string old_text;
    std::optional<std::string> want;  // nothing: refused
  };
  // Two complete blocks are refused just like a lone or reversed marker: with more than one begin
  // or end it is not certain which text belongs to us, and the user's own lines could be lost.
  const Case cases[] = {
      {"", block + "\n"},
      {"alias x=y", "alias x=y\n" + block + "\n"},
      {"alias x=y\n", "alias x=y\n" + block + "\n"},
      {"a\n" + old_block + "\nb\n", "a\n" + block + "\nb\n"},
      {old_block + "\n" + old_block, std::nullopt},
      {"# <<< Nuvra CLI PATH <<<\n# >>> Nuvra CLI PATH >>>\n", std::nullopt},
      {"# >>> Nuvra CLI PATH >>>\n", std::nullopt},
      {"# <<< Nuvra CLI PATH <<<\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> got = profile_with_block(c.old_text, block);
    if (c.want) {
      ASSERT_TRUE(got) << c.old_text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.old_text;
      EXPECT_EQ(got.error().text(), kIncompleteProfileBlock);
    }
  }
}

// Gives each case its own home, resource folder and environment, so an install does not touch the
// real profile or launcher of whoever runs the tests. The path helpers only compute names; a case
// creates the files it needs.
class CliInstallTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    // Must come first: the lines below build on the base class's temporary folder and on env_.
    TestEnvironment::SetUp();
    env_.set("NUVRA_RESOURCE_DIR", resources().string());
    env_.set("SHELL", "/bin/bash");
    // A ZDOTDIR inherited from the caller would move the zsh profile out of the temporary home.
    env_.unset("ZDOTDIR");
    // The first folder is not created, so no `nuvra` is found through it. The system folders stay
    // because the fake CLIs may call programs such as sleep.
    env_.set("PATH", (temp_path() / "empty").string() + ":/usr/bin:/bin");
  }
  fs::path home() const { return temp_path() / "home"; }
  fs::path resources() const { return temp_path() / "res"; }
  // The second place looked at. The one beside the test executable comes before it and the first
  // existing file wins, so a `nuvra` built into that folder would be used instead and break the
  // cases that expect this path.
  fs::path bundled() const {
    return resources() / "runtime-helpers" / "nuvra-cli" / "bin" / "nuvra";
  }
  fs::path launcher() const { return home() / ".local" / "bin" / "nuvra"; }
  // Where the shipped CLI is looked for, in order: beside this executable, then under the
  // resource folder and its "resources" subfolder.
  std::vector<std::string> shipped_locations() const {
    return {
        (platform::current_executable_path()->parent_path() / "nuvra").string(), bundled().string(),
        (resources() / "resources" / "runtime-helpers" / "nuvra-cli" / "bin" / "nuvra").string()};
  }
  // The script ignores its arguments, so `version` and `version --json` both print the same JSON
  // line. It needs the execute permission, since it is started as a program.
  void write_cli(const fs::path& path, std::string_view version) {
    write_file(path, "#!/bin/sh\necho '{\"version\":\"" + std::string(version) + "\"}'\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  // The launcher run by the user's shell with `args`, after the shell lines `caller_env`; its
  // standard output.
  std::string run_launcher(const std::string& args, const std::string& caller_env = "") {
    // The launcher path is put in plain single quotes, which holds as long as the temporary path
    // has no quote itself. `caller_env` and `args` go in unescaped so that a case can write real
    // shell syntax; the environments used end in a semicolon to stand as commands of their own.
    const std::string command = caller_env + " '" + launcher().string() + "' " + args;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // Returned as text so that the caller's comparison fails with a readable message.
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }
  std::string user_path() {
    auto key = platform::open_registry_key(platform::RegistryHive::kCurrentUser, "Environment");
    if (!key) return "<none>";
    auto value = key->query("Path");
    return value ? value->text : "<none>";
  }
};

// Running the install again must be harmless: the folder is moved to the front rather than added
// twice, the profile block is replaced by an equal one, and the launcher text stays the same.
TEST_F(CliInstallTest, InstallTwiceChangesNothingTheSecondTime) {
  write_cli(bundled(), "2.9.30");
  write_file(home() / ".bashrc", "export A=1");
  ASSERT_TRUE(platform::set_registry_value(
      platform::RegistryHive::kCurrentUser, "Environment", "Path",
      {.type = platform::RegistryValue::Type::kExpandSz, .text = "A;B"}));

  Result<CliInstallationStatus> before = cli_installation_status();
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_FALSE(before->installed);
  EXPECT_FALSE(before->conflict);
  EXPECT_FALSE(before->path_registered);
  // Comparing the optional with a string also fails when it is empty, so this shows that the
  // shipped CLI was found and answered.
  EXPECT_EQ(before->bundle_version, "2.9.30");
  EXPECT_EQ(before->launcher_path, launcher().string());

  Result<CliInstallationStatus> first = perform_cli_install();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->installed);
  EXPECT_TRUE(first->path_registered);
  EXPECT_TRUE(first->detected_managed);
  // PATH does not contain the launcher's folder here, so the launcher is found through the
  // fallback locations searched after PATH.
  EXPECT_EQ(first->detected_path, launcher().string());
  const std::string bin = launcher().parent_path().string();
  EXPECT_EQ(user_path(), bin + ";A;B");
  const std::string launcher_text = read_file(launcher());
  EXPECT_NE(launcher_text.find("exec '" + bundled().string() + "' \"$@\"\n"), std::string::npos);
  // The user's shell runs it, and it answers as the bundled program does.
  EXPECT_EQ(run_launcher("version --json"), "{\"version\":\"2.9.30\"}\n");
  const std::string profile = read_file(home() / ".bashrc");
  // The old profile had no final newline; without the one added, the begin marker would be glued
  // to `export A=1`.
  EXPECT_EQ(profile, "export A=1\n" + shell_profile_block(bin) + "\n");

  Result<CliInstallationStatus> second = perform_cli_install();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(user_path(), bin + ";A;B");
  EXPECT_EQ(read_file(home() / ".bashrc"), profile);
  EXPECT_EQ(read_file(launcher()), launcher_text);
  // One line for each install: the change is announced the second time too, although the Path
  // value is the same as before.
  EXPECT_EQ(read_file(standin_root() / "registry" / "settingchange.log"),
            "Environment\nEnvironment\n");
}

TEST_F(CliInstallTest, ForeignLauncherIsAConflictAndNeverOverwritten) {
  write_cli(bundled(), "2.9.30");
  struct Case {
    std::string name;
    std::function<void()> place;
  };
  // Each placement is wrapped in a function so that it runs after the loop has cleared the
  // previous one. The mark alone is not enough: the batch form, a link whose target is a managed
  // file, and a file of over 16,000 characters with the right second line all count as foreign.
  const Case cases[] = {
      {"other second line", [&] { write_file(launcher(), "#!/bin/sh\n# mine\n"); }},
      {"the batch launcher's marker",
       [&] { write_file(launcher(), "@echo off\r\n@rem Nuvra desktop managed CLI v1\r\n"); }},
      {"folder", [&] { fs::create_directories(launcher()); }},
      {"link to a managed file",
       [&] {
         write_file(temp_path() / "managed.cmd", kMarkerFile);
         fs::create_directories(launcher().parent_path());
         fs::create_symlink(temp_path() / "managed.cmd", launcher());
       }},
      {"too long",
       [&] { write_file(launcher(), std::string(kMarkerFile) + std::string(16400, 'x')); }},
  };
  for (const Case& c : cases) {
    // Removes the launcher left by the previous case. For the link case this deletes the link and
    // not the file it points to.
    fs::remove_all(home() / ".local");
    c.place();
    Result<CliInstallationStatus> status = cli_installation_status();
    ASSERT_TRUE(status) << c.name;
    EXPECT_TRUE(status->conflict) << c.name;
    EXPECT_FALSE(status->installed) << c.name;
    // The status only reports the conflict; the install has to turn it into an error that names
    // the path to move.
    Result<CliInstallationStatus> installed = perform_cli_install();
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().text(), "An unmanaged file already exists at " +
                                            launcher().string() + ". Move it before installing.")
        << c.name;
  }
}

// A launcher with our mark but another exec line is ours yet out of date: not installed, because
// its text differs from what would be written now, and not a conflict, so the install may replace
// it.
TEST_F(CliInstallTest, OlderManagedLauncherIsReplacedNotAConflict) {
  write_cli(bundled(), "2.9.30");
  write_file(launcher(), std::string(kMarkerFile) + "exec '/old/nuvra' \"$@\"\n");
  Result<CliInstallationStatus> status = cli_installation_status();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->installed);
  EXPECT_FALSE(status->conflict);
  EXPECT_TRUE(status->detected_managed);
  ASSERT_TRUE(perform_cli_install());
  EXPECT_NE(read_file(launcher()).find(bundled().string()), std::string::npos);
  // The current text in a file the shell cannot run is not installed; the install mends it.
  fs::permissions(launcher(), fs::perms::owner_read | fs::perms::owner_write);
  Result<CliInstallationStatus> unrunnable = cli_installation_status();
  ASSERT_TRUE(unrunnable);
  EXPECT_FALSE(unrunnable->installed);
  EXPECT_FALSE(unrunnable->conflict);
  Result<CliInstallationStatus> mended = perform_cli_install();
  ASSERT_TRUE(mended);
  EXPECT_TRUE(mended->installed);
  EXPECT_EQ(run_launcher("version"), "{\"version\":\"2.9.30\"}\n");
}

// The launcher hands every argument over as given and sets the portable root only for a
// caller without one; paths with quotes, spaces and shell characters start the right program.
TEST_F(CliInstallTest, TheLauncherPassesItsArgumentsAndThePortableRoot) {
  const fs::path cli = temp_path() / "it's $HOME" / "nuvra";
  // printf repeats its format for each argument, so the brackets show where one argument ends and
  // the next begins. With no arguments it still prints the format once, which is why the case
  // without arguments expects [].
  write_file(cli, "#!/bin/sh\nprintf '[%s]' \"$@\"\nprintf '<%s>' \"$NUVRA_PORTABLE_ROOT\"\n");
  fs::permissions(cli, fs::perms::owner_all);
  const fs::path root = temp_path() / "port'able `x`";
  // Built directly rather than by perform_cli_install, so that the case can choose an awkward CLI
  // path and a portable root.
  Result<std::string> text = launcher_content(cli, root);
  ASSERT_TRUE(text) << text.error().text();
  write_file(launcher(), *text);
  fs::permissions(launcher(), fs::perms::owner_all);
  struct Case {
    std::string caller_env;
    std::string args;
    std::string want;
  };
  // The shell strips the outer quotes, so the launcher gets four arguments: a, b c, "d" with its
  // double quotes, and $HOME as plain text. A root that is set but empty counts as missing, since
  // the script tests its length, and is replaced like an unset one.
  const Case cases[] = {
      {"unset NUVRA_PORTABLE_ROOT;", "a 'b c' '\"d\"' '$HOME'",
       "[a][b c][\"d\"][$HOME]<" + root.string() + ">"},
      {"NUVRA_PORTABLE_ROOT=/mine; export NUVRA_PORTABLE_ROOT;", "", "[]</mine>"},
      {"NUVRA_PORTABLE_ROOT=; export NUVRA_PORTABLE_ROOT;", "x", "[x]<" + root.string() + ">"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_launcher(c.args, c.caller_env), c.want) << c.caller_env << " " << c.args;
  }
}

// The profile has to be checked before the first write. If the launcher or the user Path came
// first, a refused install would leave the system half changed.
TEST_F(CliInstallTest, BrokenProfileBlockStopsBeforeAnythingChanges) {
  write_cli(bundled(), "2.9.30");
  write_file(home() / ".bashrc", "# >>> Nuvra CLI PATH >>>\n# >>> Nuvra CLI PATH >>>\n");
  Result<CliInstallationStatus> got = perform_cli_install();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kIncompleteProfileBlock);
  EXPECT_FALSE(fs::exists(launcher()));
  EXPECT_EQ(user_path(), "<none>");
}

// A missing CLI has no version and so cannot match, which gives it the same error as an older one.
// Both must be refused before a launcher is written that would start the wrong program or none.
TEST_F(CliInstallTest, VersionMismatchOrMissingCliRefused) {
  Result<CliInstallationStatus> missing = perform_cli_install();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), kVersionMismatch);
  write_cli(bundled(), "2.9.29");
  Result<CliInstallationStatus> older = perform_cli_install();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().text(), kVersionMismatch);
  EXPECT_FALSE(fs::exists(launcher()));
}

// A CLI slower than the limit reads as having no version, and the install is refused as a
// mismatch; one that answers within it goes ahead.
TEST_F(CliInstallTest, TheVersionQueryWaitsUpToItsLimitOnly) {
  // Writes the delay as decimal seconds for sleep: 1500 ms becomes 1.500000.
  const auto seconds = [](std::chrono::milliseconds d) {
    return std::to_string(static_cast<double>(d.count()) / 1000.0);
  };
  // Milliseconds keep the half exact. With the limit of 3 s the half is 1.5 s, where whole seconds
  // would cut it to 1. The slow script further down sleeps 3 + 2 = 5 s, and under a sanitizer the
  // two delays are 15 s and 32 s.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kCliVersionLimit);
  write_file(bundled(),
             "#!/bin/sh\nsleep " + seconds(limit / 2) + "\necho '{\"version\":\"2.9.30\"}'\n");
  fs::permissions(bundled(), fs::perms::owner_all);
  Result<CliInstallationStatus> installed = perform_cli_install();
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(installed->installed);
  EXPECT_EQ(installed->bundle_version, "2.9.30");

  // Clears the result of the successful install, so that the last check speaks for the refused
  // one.
  fs::remove(launcher());
  write_file(bundled(), "#!/bin/sh\nsleep " + seconds(limit + std::chrono::seconds(2)) +
                            "\necho '{\"version\":\"2.9.30\"}'\n");
  fs::permissions(bundled(), fs::perms::owner_all);
  Result<CliInstallationStatus> slow = perform_cli_install();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), kVersionMismatch);
  EXPECT_FALSE(fs::exists(launcher()));
}

// The new text must go through the link into its target. Replacing the profile by renaming a new
// file over it would leave a plain file in the home folder and the user's dotfiles unchanged.
TEST_F(CliInstallTest, LinkedProfileStaysALink) {
  write_cli(bundled(), "2.9.30");
  write_file(temp_path() / "dotfiles" / "bashrc", "export B=2\n");
  fs::create_directories(home());
  fs::create_symlink(temp_path() / "dotfiles" / "bashrc", home() / ".bashrc");
  ASSERT_TRUE(perform_cli_install());
  EXPECT_TRUE(fs::is_symlink(home() / ".bashrc"));
  EXPECT_EQ(read_file(temp_path() / "dotfiles" / "bashrc"),
            "export B=2\n" + shell_profile_block(launcher().parent_path()) + "\n");
}

// An unsupported shell is no error: the install succeeds and merely leaves the profiles alone. For
// zsh, ZDOTDIR wins over the home folder, and the folder it names does not exist beforehand, so
// the install has to create it.
TEST_F(CliInstallTest, OtherShellTouchesNoProfileAndZshFollowsZdotdir) {
  write_cli(bundled(), "2.9.30");
  env_.set("SHELL", "/usr/bin/fish");
  ASSERT_TRUE(perform_cli_install());
  EXPECT_FALSE(fs::exists(home() / ".bashrc"));
  EXPECT_FALSE(fs::exists(home() / ".zshrc"));
  env_.set("SHELL", "/bin/zsh");
  env_.set("ZDOTDIR", (temp_path() / "zdot").string());
  ASSERT_TRUE(perform_cli_install());
  EXPECT_FALSE(fs::exists(home() / ".zshrc"));
  EXPECT_NE(read_file(temp_path() / "zdot" / ".zshrc").find("# >>> Nuvra CLI PATH >>>"),
            std::string::npos);
}

// Shows that the fields are judged separately. `installed` looks at our launcher and stays true
// although another `nuvra` comes first on PATH; `path_registered` needs our folder at the front,
// so A;folder is not enough.
TEST_F(CliInstallTest, DetectionPrefersPathAndRegistrationMustBeFirst) {
  write_cli(bundled(), "2.9.30");
  const fs::path on_path = temp_path() / "tools";
  write_cli(on_path / "nuvra", "1.0.0");
  env_.set("PATH", on_path.string() + ":/usr/bin:/bin");
  ASSERT_TRUE(perform_cli_install());
  ASSERT_TRUE(platform::set_registry_value(platform::RegistryHive::kCurrentUser, "Environment",
                                           "Path",
                                           {.type = platform::RegistryValue::Type::kExpandSz,
                                            .text = "A;" + launcher().parent_path().string()}));
  Result<CliInstallationStatus> status = cli_installation_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->detected_path, (on_path / "nuvra").string());
  EXPECT_EQ(status->detected_version, "1.0.0");
  EXPECT_FALSE(status->detected_managed);
  // The candidates are the places searched for the shipped CLI, not the hits on PATH, so the copy
  // in tools does not appear among them.
  EXPECT_EQ(status->path_candidates, shipped_locations());
  EXPECT_EQ(status->bundle_path, bundled().string());
  EXPECT_FALSE(status->path_registered);
  EXPECT_TRUE(status->installed);
}

TEST_F(CliInstallTest, PathHitsKeepPathOrderAndTheFallbacksComeOnce) {
  write_cli(bundled(), "2.9.30");
  ASSERT_TRUE(perform_cli_install());
  const fs::path tools = temp_path() / "tools";
  // The versions tell the files apart: 1.0.1 in the result proves that the plain name was chosen
  // over the .exe and .cmd files beside it.
  write_cli(tools / "nuvra", "1.0.1");
  // The program and the launcher share one name here: a folder gives it once.
  write_cli(tools / "nuvra.exe", "1.0.0");
  write_cli(tools / "nuvra.cmd", "1.0.0");
  write_file(home() / ".cargo" / "bin" / "nuvra", "#!/bin/sh\n");
  const std::string bin = launcher().parent_path().string();
  // The launcher folder on PATH gives the launcher there, and not once more as a fallback.
  env_.set("PATH", tools.string() + ":" + bin + ":" + tools.string());
  Result<CliInstallationStatus> status = cli_installation_status();
  ASSERT_TRUE(status) << status.error().text();
  const std::string exe = (tools / "nuvra").string();
  EXPECT_EQ(status->path_candidates, shipped_locations());
  EXPECT_EQ(status->detected_path, exe);
  EXPECT_EQ(status->detected_version, "1.0.1");
  EXPECT_FALSE(status->detected_managed);
}

// With a package identity, Windows owns the command through an execution alias. The install then
// succeeds without writing anything, and `installed` depends on whether the alias file exists.
TEST_F(CliInstallTest, PackagedCopyDescribesTheAliasAndChangesNothing) {
  write_cli(bundled(), "2.9.30");
  auto identity = platform::StandinPackageIdentity::packaged(u"Nuvra.Desktop_abcdefghjk123");
  platform::ScopedOverride<platform::PackageIdentity> packaged(identity);
  // Must follow the override, or an answer cached for an unpackaged process could still be used.
  storage_plane::reset_package_caches_for_testing();
  // The package's own folder, which Windows creates for an installed package.
  const fs::path package_dir =
      standin_root() / "LocalAppData" / "Packages" / "Nuvra.Desktop_abcdefghjk123";
  fs::create_directories(package_dir);
  fs::permissions(standin_root() / "LocalAppData" / "Packages", fs::perms::owner_all);
  fs::permissions(package_dir, fs::perms::owner_all);
  const fs::path alias =
      standin_root() / "LocalAppData" / "Microsoft" / "WindowsApps" / "nuvra-store.exe";
  Result<CliInstallationStatus> absent = perform_cli_install();
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(absent->installed);
  EXPECT_FALSE(absent->conflict);
  EXPECT_EQ(absent->detected_path, std::nullopt);
  EXPECT_EQ(absent->launcher_path, alias.string());
  EXPECT_EQ(absent->path_candidates, std::vector<std::string>{alias.string()});
  EXPECT_EQ(absent->path_instruction,
            "Windows manages " + alias.string() +
                " through App execution aliases. No launcher or user PATH changes are needed.");
  EXPECT_FALSE(fs::exists(launcher()));
  EXPECT_EQ(user_path(), "<none>");
  // An empty file is enough, since its presence is what counts. The version 2.9.30 reported below
  // therefore cannot come from running the alias.
  write_file(alias, "");
  Result<CliInstallationStatus> present = cli_installation_status();
  // The caches are dropped before the checks that follow, because a failing ASSERT leaves the
  // function at once and would skip a reset placed after it.
  storage_plane::reset_package_caches_for_testing();
  storage_plane::reset_caches_for_testing();
  ASSERT_TRUE(present);
  EXPECT_TRUE(present->installed);
  EXPECT_TRUE(present->path_registered);
  EXPECT_TRUE(present->detected_managed);
  EXPECT_EQ(present->detected_version, "2.9.30");
  EXPECT_FALSE(present->portable);
}

}  // namespace
}  // namespace nuvra::commands::installer
