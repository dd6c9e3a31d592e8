// Tests of the display check and of loading the windowed shell's module: a head-less shell
// maps no GTK, WebKit or GLib library, and a module or display that fails leaves a head-less
// shell built from the same options (or an error when a window was demanded).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "main/shell/shell.h"
#include "main/shell/shell_base.h"
#include "testing/test_environment.h"

namespace nuvra::shell {
namespace {

using ::testing::HasSubstr;

constexpr const char* kToolkitLibraries[] = {
    "libgtk-3",       "libgdk-3",   "libwebkit2gtk",  "libjavascriptcoregtk", "libglib-2.0",
    "libgobject-2.0", "libgio-2.0", "libgmodule-2.0", "libsoup-3.0"};

// The toolkit libraries mapped into this process, one line each; with `except`, only those whose
// name is not already among the lines of `except`.
std::string mapped_toolkit_libraries(const std::string& except = {}) {
  std::ifstream maps("/proc/self/maps");
  std::string found;
  for (std::string line; std::getline(maps, line);) {
    for (const char* name : kToolkitLibraries) {
      if (line.find(name) != std::string::npos) {
        if (except.find(name) == std::string::npos) found += line + "\n";
        break;
      }
    }
  }
  return found;
}

struct Marker {
  int value = 0;
};

WindowConfig plain_main_window() {
  WindowConfig config;
  config.label = "main";
  config.title = "Nuvra";
  return config;
}

// A builder with a state, a window and a setup hook, so a fallback shows whether the options
// survived a failed load.
ShellBuilder full_builder(ShellKind kind, bool* setup_ran) {
  ShellBuilder builder;
  builder.manage(std::make_shared<Marker>(Marker{7}))
      .config(ShellConfig{"nuvra", {plain_main_window()}})
      .setup([setup_ran](Shell&) -> Status {
        *setup_ran = true;
        return ok();
      })
      .kind(kind);
  return builder;
}

class ShellModuleTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"}) env_.unset(name);
  }

  // A path that is there but is no module.
  std::string not_a_module() {
    std::string path = (temp_path() / "libnuvra_gtk_shell.so").string();
    std::ofstream(path) << "not a shared object\n";
    return path;
  }
};

TEST_F(ShellModuleTest, HasDisplayReadsOnlyTheVariables) {
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    bool expected;
  };
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, false},
           Case{"", "", false},
           Case{":0", std::nullopt, true},
           Case{std::nullopt, "wayland-0", true},
           Case{"", "wayland-0", true},
           // No server answers here; the variable alone decides, GTK is asked later.
           Case{":nuvra-no-such-display", std::nullopt, true},
       }) {
    nuvra::testing::ScopedEnv env;
    if (c.display) env.set("DISPLAY", *c.display);
    if (c.wayland) env.set("WAYLAND_DISPLAY", *c.wayland);
    EXPECT_EQ(has_display(), c.expected) << "DISPLAY=" << c.display.value_or("<unset>")
                                         << " WAYLAND_DISPLAY=" << c.wayland.value_or("<unset>");
  }
}

TEST_F(ShellModuleTest, ModulePathComesFromTheVariableElseBesideTheExecutable) {
  env_.set(std::string(kGtkModuleVariable), "/opt/elsewhere/libnuvra_gtk_shell.so");
  EXPECT_EQ(gtk_module_path(), "/opt/elsewhere/libnuvra_gtk_shell.so");

  env_.set(std::string(kGtkModuleVariable), "");
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(gtk_module_path(), (exe.parent_path() / kGtkModuleFile).string());
}

// Each case runs in a fresh process (the death-test child re-runs this program), so what an
// earlier test loaded cannot hide or fake a mapping.
TEST_F(ShellModuleTest, HeadlessShellsMapNoToolkitLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    ShellKind kind;
    std::optional<std::string> display;
    // The module path; nothing keeps the one beside the executable.
    std::optional<std::string> module;
  };
  const std::string missing = (temp_path() / "missing" / "libnuvra_gtk_shell.so").string();
  for (const Case& c : {
           Case{"auto without a display", ShellKind::kAuto, std::nullopt, std::nullopt},
#ifdef NUVRA_TEST_GTK_SHELL_MODULE
           Case{"head-less with a display", ShellKind::kHeadless, ":0",
                NUVRA_TEST_GTK_SHELL_MODULE},
           Case{"auto without a display, module present", ShellKind::kAuto, std::nullopt,
                NUVRA_TEST_GTK_SHELL_MODULE},
#endif
           Case{"auto with a display but no module", ShellKind::kAuto, ":0", missing},
       }) {
    EXPECT_EXIT(
        {
          if (c.display) setenv("DISPLAY", c.display->c_str(), 1);
          if (c.module) setenv(std::string(kGtkModuleVariable).c_str(), c.module->c_str(), 1);
          // A build that links the project's libraries as shared objects maps GLib before the
          // shell exists (the accessibility stand-in needs it); what counts is what the shell
          // itself loads.
          const std::string before = mapped_toolkit_libraries();
          bool setup_ran = false;
          auto built = full_builder(c.kind, &setup_ran).build();
          if (!built || !(*built)->headless()) {
            std::fprintf(stderr, "not a head-less shell\n");
            std::exit(2);
          }
          (*built)->quit(0);
          (*built)->run();
          std::string mapped = mapped_toolkit_libraries(before);
          std::fprintf(stderr, "%s", mapped.c_str());
          std::exit(mapped.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

TEST_F(ShellModuleTest, AFailedLoadFallsBackToHeadlessOrFailsAWindowedBuild) {
  struct Case {
    std::string name;
    std::string module;
    std::string display;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"missing module", (temp_path() / "none" / "libnuvra_gtk_shell.so").string(), ":0",
       "cannot load the window module"},
      {"not a module", not_a_module(), ":0", "cannot load the window module"},
#ifdef NUVRA_TEST_GTK_SHELL_MODULE
      // The real module loads (every symbol it needs bound) and GTK then refuses the display.
      {"display GTK cannot open", NUVRA_TEST_GTK_SHELL_MODULE, ":nuvra-no-such-display",
       "GTK cannot open the display"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nuvra::testing::ScopedEnv env;
    env.set(std::string(kGtkModuleVariable), c.module);
    env.set("DISPLAY", c.display);

    bool setup_ran = false;
    auto fallback = full_builder(ShellKind::kAuto, &setup_ran).build();
    ASSERT_TRUE(fallback.has_value()) << fallback.error().text();
    EXPECT_TRUE((*fallback)->headless());
    EXPECT_TRUE(setup_ran);
    EXPECT_TRUE((*fallback)->window("main").has_value());
    ASSERT_NE((*fallback)->state<Marker>(), nullptr);
    EXPECT_EQ((*fallback)->state<Marker>()->value, 7);

    setup_ran = false;
    auto windowed = full_builder(ShellKind::kWindowed, &setup_ran).build();
    ASSERT_FALSE(windowed.has_value());
    EXPECT_THAT(windowed.error().text(),
                HasSubstr("cannot open a display for the windowed shell: "));
    EXPECT_THAT(windowed.error().text(), HasSubstr(c.reason));
    EXPECT_FALSE(setup_ran);
  }
}

TEST_F(ShellModuleTest, WindowedBuildsCheckTheSchemeBeforeLoadingAnything) {
  struct Case {
    std::string scheme;
    std::string error;
  };
  env_.set("DISPLAY", ":0");
  env_.set(std::string(kGtkModuleVariable), not_a_module());
  for (const Case& c : {
           Case{"https", "the application scheme cannot be `https`"},
           Case{"JavaScript", "invalid application scheme `JavaScript`"},
           Case{"", "invalid application scheme ``"},
           Case{"nu vra", "invalid application scheme `nu vra`"},
       }) {
    for (ShellKind kind : {ShellKind::kAuto, ShellKind::kWindowed}) {
      auto built = ShellBuilder().config(ShellConfig{c.scheme, {}}).kind(kind).build();
      ASSERT_FALSE(built.has_value()) << c.scheme;
      EXPECT_EQ(built.error().text(), c.error);
    }
  }
  EXPECT_TRUE(check_scheme("nuvra").has_value());
  EXPECT_TRUE(check_scheme("nuvra-app").has_value());
}

TEST_F(ShellModuleTest, WithoutADisplayAWindowedBuildFailsAndAutoIsHeadless) {
  auto windowed = ShellBuilder().kind(ShellKind::kWindowed).build();
  ASSERT_FALSE(windowed.has_value());
  EXPECT_EQ(windowed.error().text(), "cannot open a display for the windowed shell");

  auto automatic = ShellBuilder().kind(ShellKind::kAuto).build();
  ASSERT_TRUE(automatic.has_value());
  EXPECT_TRUE((*automatic)->headless());
}

}  // namespace
}  // namespace nuvra::shell
