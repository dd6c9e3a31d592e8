// The window and argument checks of local_dictation that come before any session.
#include "commands/system_dictation/local_dictation.h"

#include <gtest/gtest.h>

#include "invoke/app_handle.h"
#include "testing/test_environment.h"
#include "utils/ids.h"

namespace nuvra::commands::system_dictation {
namespace {

class LocalDictationTest : public nuvra::testing::TestEnvironment {};

TEST_F(LocalDictationTest, WindowsLanguagesAndIds) {
  invoke::RecordingAppHandle app;
  const std::string id = new_uuid_v4();
  struct Case {
    const char* window;
    const char* action;
    std::string session;
    std::optional<std::string> language;
    const char* expected;
  };
  const Case cases[] = {
      {"settings", "cancel", id, std::nullopt, "unavailable"},
      {"main", "cancel", id, std::string(36, 'a'), "unsupportedLanguage"},
      {"main", "cancel", id, std::string(35, 'a'), "ok:"},
      {"main", "cancel", id, "pt-BR", "ok:"},
      {"main", "cancel", id, "zh_CN", "unsupportedLanguage"},
      {"main", "cancel", "not-a-uuid", std::nullopt, "unavailable"},
      {"nuvra-chat-window", "cancel", id, std::nullopt, "ok:"},
      // configureGlobal is for the main window only; elsewhere it is an unknown action.
      {"nuvra-chat-window", "configureGlobal", "F5", std::nullopt, "unavailable"},
      {"main", "configureGlobal", "Ctrl+Space!", std::nullopt, "unavailable"},
      {"main", "configureGlobal", std::string(33, 'F'), std::nullopt, "unavailable"},
      // No shell here: a key cannot be registered.
      {"main", "configureGlobal", "F5", std::nullopt, "ok:unavailable"},
      {"main", "finish", id, std::nullopt, "unavailable"},
      {"main", "start", id, std::nullopt, "unavailable"},  // no window in front
      {"main", "Start", id, std::nullopt, "unavailable"},
  };
  for (const Case& c : cases) {
    auto r = local_dictation(app, c.window, c.action, c.session, c.language);
    EXPECT_EQ(r ? "ok:" + *r : r.error().text(), c.expected) << c.window << " " << c.action;
  }
}

}  // namespace
}  // namespace nuvra::commands::system_dictation
