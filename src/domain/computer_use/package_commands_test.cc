// Package script selection, tool checks and the argument vectors of the package, Go and Cargo
// policies, against real project folders.
#include "domain/computer_use/package_commands.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::domain::computer_use {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Gives each test its own project folder, created empty before the test body runs. Files build up
// within a test, so the order of the writes matters: later expectations see everything written
// earlier.
class PackageCommandsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    cwd_ = temp_path() / "app";
    fs::create_directories(cwd_);
  }
  // Creates parent folders first, so a nested name such as node_modules/.bin/vite works in one
  // call. An existing file is replaced, and the empty default text is enough wherever only the
  // presence of a file counts.
  void write(const std::string& name, const std::string& text = "") {
    fs::create_directories((cwd_ / name).parent_path());
    std::ofstream(cwd_ / name) << text;
  }
  // The argument is pasted in as raw JSON, so it must be a complete value such as {} with its own
  // quoting. Each call replaces the whole earlier package.json.
  void manifest(const std::string& scripts) {
    write("package.json", R"({"name":"app","scripts":)" + scripts + "}");
  }
  fs::path cwd_;
};

// Lockfiles are added from lowest to highest priority and none is removed, so each step shows that
// the new one wins over those already there.
TEST_F(PackageCommandsTest, PackageManagerFollowsTheFirstLockfile) {
  EXPECT_EQ(detect_package_manager(cwd_), "npm");
  write("bun.lockb");
  EXPECT_EQ(detect_package_manager(cwd_), "bun");
  write("yarn.lock");
  EXPECT_EQ(detect_package_manager(cwd_), "yarn");
  write("pnpm-lock.yaml");
  EXPECT_EQ(detect_package_manager(cwd_), "pnpm");
  EXPECT_EQ(require_package_manifest(cwd_).error(), "package_manifest_missing");
  manifest("{}");
  EXPECT_TRUE(require_package_manifest(cwd_));
}

TEST_F(PackageCommandsTest, ScriptSelection) {
  const V allowed{"test", "test:unit"};
  EXPECT_EQ(select_package_script(cwd_, bj::object{}, allowed).error(), "package_manifest_missing");
  write("package.json", "{not json");
  EXPECT_EQ(select_package_script(cwd_, bj::object{}, allowed).error(), "package_manifest_invalid");
  // Valid JSON whose "scripts" is an array, to tell a wrongly shaped manifest from one that
  // doesn't parse.
  write("package.json", R"({"scripts":["test"]})");
  EXPECT_EQ(select_package_script(cwd_, bj::object{}, allowed).error(), "package_scripts_missing");
  // "test" is allowed but not defined here, so the fallback has to go on to the second allowed
  // name; "lint" is defined but not allowed.
  manifest(R"({"test:unit":"vitest","lint":"eslint ."})");
  struct Case {
    std::string args;
    std::string code;
    // Compared only when a script is returned; the refusal cases leave it empty.
    std::string script = {};
  };
  // The first three cases reach "test:unit" in different ways: no request, a blank request that
  // counts as none, and a request trimmed of its spaces. The other three each stop at a different
  // check.
  for (const Case& c : std::vector<Case>{
           {"{}", "", "test:unit"},
           {R"({"script":"  "})", "", "test:unit"},
           {R"({"script":" test:unit "})", "", "test:unit"},
           {R"({"script":"test"})", "script_missing_in_manifest"},
           {R"({"script":"lint"})", "script_not_allowed_for_policy"},
           {R"({"script":"a/b"})", "script_name_invalid"},
       }) {
    auto result = select_package_script(cwd_, bj::parse(c.args), allowed);
    EXPECT_EQ(result ? std::string() : result.error(), c.code) << c.args;
    if (result) {
      EXPECT_EQ(*result, c.script) << c.args;
    }
  }
  EXPECT_EQ(select_package_script(cwd_, bj::object{}, V{"test"}).error(),
            "script_missing_in_manifest");
}

// The accepted forms are exactly "next build" and that text followed by a space. The number 7
// shows that a script that is not a string is refused with the same code as a wrong command.
TEST_F(PackageCommandsTest, BuildScriptMustBeNextBuild) {
  for (auto [build, code] : std::vector<std::pair<std::string, std::string>>{
           {R"("next build")", ""},
           {R"("next build --no-lint")", ""},
           {R"("next builder")", "project_build_mode_not_allowed"},
           {R"("vite build")", "project_build_mode_not_allowed"},
           {R"(7)", "project_build_mode_not_allowed"},
       }) {
    manifest(R"({"build":)" + build + "}");
    auto result = check_project_build_script(cwd_, "build");
    EXPECT_EQ(result ? std::string() : result.error(), code) << build;
  }
  manifest("{}");
  EXPECT_EQ(check_project_build_script(cwd_, "build").error(), "project_build_mode_not_allowed");
  // The manifest has no "dev" script either, yet the answer is the mismatch code, because the name
  // is compared before the manifest is read.
  EXPECT_EQ(check_project_build_script(cwd_, "dev").error(), "project_build_mode_script_mismatch");
}

TEST_F(PackageCommandsTest, ScriptToolsMustBeInstalled) {
  // In this raw string the escapes reach the JSON parser untouched, so "quoted" starts with real
  // quote characters and "wide" holds an ideographic space between the assignment and jest.
  manifest(R"({
    "env": "NODE_ENV=production _X1=2 vite build",
    "quoted": "\"tsc\" -p .",
    "node": "node scripts/build.js",
    "relative": "./run.sh",
    "absolute": "/usr/bin/make",
    "empty": "   ",
    "wide": "A=1\u3000jest",
    "badassign": "1A=2 vite"
  })");
  // Only vite is installed at first, so "env" passes only if both assignments before it are
  // skipped.
  write("node_modules/.bin/vite");
  struct Case {
    std::string script;
    std::string code;
  };
  // "badassign" fails although vite is installed: a name can't start with a digit, so "1A=2" is
  // itself taken as the program. "node", the two paths and the blank script pass with no entry in
  // .bin.
  for (const Case& c : std::vector<Case>{
           {"env", ""},
           {"quoted", "dependencies_missing"},
           {"node", ""},
           {"relative", ""},
           {"absolute", ""},
           {"empty", ""},
           {"wide", "dependencies_missing"},
           {"badassign", "dependencies_missing"},
           {"absent", "script_missing_in_manifest"},
       }) {
    auto result = check_script_dependencies(cwd_, c.script);
    EXPECT_EQ(result ? std::string() : result.error(), c.code) << c.script;
  }
  write("node_modules/.bin/tsc");
  write("node_modules/.bin/jest");
  // A file with this odd name makes "badassign" pass, which proves that the word itself was looked
  // up and not the vite after it.
  write("node_modules/.bin/1A=2");
  EXPECT_TRUE(check_script_dependencies(cwd_, "quoted"));
  EXPECT_TRUE(check_script_dependencies(cwd_, "wide"));
  EXPECT_TRUE(check_script_dependencies(cwd_, "badassign"));
}

TEST_F(PackageCommandsTest, ScriptAndDependencyCommands) {
  struct Case {
    std::string manager;
    std::optional<std::string> selector, extra;
    V argv;
  };
  // The yarn case with an extra word has no "--", unlike the pnpm and npm ones. The "deno" case
  // shows an unknown manager falling back to npm and leaving out the selector.
  for (const Case& c : std::vector<Case>{
           {"pnpm", {}, {}, {"pnpm", "run", "test"}},
           {"pnpm",
            "web",
            "a.test.ts",
            {"pnpm", "--filter", "web", "run", "test", "--", "a.test.ts"}},
           {"yarn", {}, "a.test.ts", {"yarn", "run", "test", "a.test.ts"}},
           {"yarn", "web", {}, {"yarn", "workspace", "web", "run", "test"}},
           {"npm", "web", {}, {"npm", "--workspace", "web", "run", "test"}},
           {"npm", {}, "--watch", {"npm", "run", "test", "--", "--watch"}},
           {"bun", "web", {}, {"bun", "run", "--filter", "web", "test"}},
           {"deno", "web", {}, {"npm", "run", "test"}},
       }) {
    EXPECT_EQ(run_script_command(c.manager, "test", c.selector, c.extra), c.argv) << c.manager;
  }
  EXPECT_EQ(add_dependency_command("pnpm", "zod"), (V{"pnpm", "add", "zod"}));
  EXPECT_EQ(add_dependency_command("bun", "zod"), (V{"bun", "add", "zod"}));
  EXPECT_EQ(add_dependency_command("yarn", "zod"), (V{"yarn", "add", "zod"}));
  EXPECT_EQ(add_dependency_command("npm", "zod"), (V{"npm", "install", "zod"}));
  // Must come before package-lock.json is written, since that file alone switches npm from install
  // to ci.
  EXPECT_EQ(install_dependencies_command("npm", cwd_), (V{"npm", "install"}));
  write("package-lock.json", "{}");
  EXPECT_EQ(install_dependencies_command("npm", cwd_),
            (V{"npm", "ci", "--prefer-offline", "--no-audit", "--no-fund"}));
  // The npm lockfile is still in place here, showing that it has no effect on the other managers.
  EXPECT_EQ(install_dependencies_command("yarn", cwd_), (V{"yarn", "install"}));
  EXPECT_EQ(install_dependencies_command("pnpm", cwd_), (V{"pnpm", "install"}));
  EXPECT_EQ(install_dependencies_command("bun", cwd_), (V{"bun", "install", "--frozen-lockfile"}));
}

TEST_F(PackageCommandsTest, GoAndCargoCommands) {
  // Both refusals are checked before go.mod and Cargo.toml are written; afterwards the missing
  // manifest codes could no longer occur in this test.
  EXPECT_EQ(go_command(HostPlatform::kLinux, cwd_, bj::object{}, "test").error(),
            "go_manifest_missing");
  EXPECT_EQ(cargo_command(HostPlatform::kLinux, cwd_, bj::object{}, "test", {}).error(),
            "cargo_manifest_missing");
  write("go.mod", "module x\n");
  write("Cargo.toml", "[package]\n");
  // On Linux the tool is started through /usr/bin/env, so "go" becomes the first argument; on
  // Windows it is the program itself and the arguments begin with the subcommand.
  EXPECT_EQ(go_command(HostPlatform::kLinux, cwd_, bj::object{}, "vet").value(),
            (PlatformCommand{"/usr/bin/env", {"go", "vet", "./..."}}));
  EXPECT_EQ(
      go_command(HostPlatform::kWindows, cwd_, bj::parse(R"({"package":" ./cmd/x "})"), "build")
          .value(),
      (PlatformCommand{"go", {"build", "./cmd/x"}}));
  // Each pattern breaks a rule: no "./" prefix, a leading dash, a parent component, a space, an
  // absolute path and a backslash.
  for (const std::string pattern : {"cmd/x", "-x", "./a/../b", "./a b", "/abs", "./a\\b"}) {
    EXPECT_EQ(
        go_command(HostPlatform::kLinux, cwd_, bj::object{{"package", pattern}}, "test").error(),
        "go_package_pattern_invalid")
        << pattern;
  }
  EXPECT_EQ(go_command(HostPlatform::kLinux, cwd_, bj::object{{"package", "."}}, "test")
                .value()
                .arguments,
            (V{"go", "test", "."}));

  // Covers trimming of the package name and the order of the result: the selector comes right
  // after the subcommand, and the extra flags follow it.
  EXPECT_EQ(cargo_command(HostPlatform::kLinux, cwd_, bj::parse(R"({"package":" my_crate-2 "})"),
                          "test", {"--locked", "--quiet"})
                .value(),
            (PlatformCommand{"/usr/bin/env",
                             {"cargo", "test", "--package", "my_crate-2", "--locked", "--quiet"}}));
  EXPECT_EQ(cargo_command(HostPlatform::kLinux, cwd_, bj::object{}, "check", {}).value().arguments,
            (V{"cargo", "check"}));
  // "a..b" is made only of permitted characters and fails on the double dot alone; "-p" fails on
  // its leading dash, and the others contain a slash, a space or an at sign.
  for (const std::string package : {"a/b", "-p", "a..b", "a b", "crate@1"}) {
    EXPECT_EQ(
        cargo_command(HostPlatform::kLinux, cwd_, bj::object{{"package", package}}, "test", {})
            .error(),
        "package_selector_invalid")
        << package;
  }
}

TEST(ShellQuoteTest, QuotesAllButPlainWords) {
  // A quote can't appear inside single quotes, so "it's here" closes the quoting, adds an escaped
  // quote and opens it again. The last case is a two-byte UTF-8 letter: it is not a plain
  // character, so it is quoted with its bytes unchanged.
  for (auto [text, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"--out=dist/a.js:1", "--out=dist/a.js:1"},
           {"it's here", "'it'\\''s here'"},
           {"$(rm)", "'$(rm)'"},
           {"\xc3\xa9", "'\xc3\xa9'"},
       }) {
    EXPECT_EQ(shell_quote_argument(text), quoted) << text;
  }
}

}  // namespace
}  // namespace nuvra::domain::computer_use
