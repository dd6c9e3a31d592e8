// The work bar's question: the prompt the model is given, and what each model outcome becomes.
#include "commands/quick_entry/quick_entry_ask.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/foreground_window.h"
#include "platform/override.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace bj = boost::json;

constexpr std::string_view kHead =
    "You are Nuvra Work Bar, a compact AI work entry for Nuvra Desktop.\n"
    "Answer directly and briefly. Do not claim you performed writes, browsing, or tool actions "
    "unless Nuvra explicitly supplied that result.\n"
    "If the answer should become durable work, mention that it can be saved to a Nuvra Project "
    "artifact.\n";

QuickEntryDesktopContext desktop(std::optional<std::string> app, int files) {
  QuickEntryDesktopContext d;
  d.foreground_app = std::move(app);
  d.foreground_window_title = "Inbox";
  d.active_surface = "mail";
  d.evidence_policy = "metadata_only";
  for (int i = 1; i <= files; ++i) {
    d.selected_files.push_back({.display_name = "f" + std::to_string(i) + ".txt", .kind = "file"});
  }
  return d;
}

TEST(QuickEntryAsk, PromptLines) {
  struct Case {
    std::optional<QuickEntryDesktopContext> context;
    std::optional<bj::value> metadata;
    std::string middle;
  } cases[] = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, bj::value(nullptr), ""},
      {std::nullopt, bj::value(bj::object{}), "Additional context metadata: {}\n"},
      {std::nullopt, bj::value(bj::object{{"z", 1}, {"a", "b"}}),
       "Additional context metadata: {\"a\":\"b\",\"z\":1}\n"},
      {desktop("   ", 0), std::nullopt,
       "Safe desktop context:\n- Window: Inbox\n- Surface: mail\n- Evidence policy: "
       "metadata_only\n"},
      {desktop(" Mail ", 5), std::nullopt,
       "Safe desktop context:\n- App:  Mail \n- Window: Inbox\n- Surface: mail\n"
       "- Selected files: f1.txt, f2.txt, f3.txt\n- Evidence policy: metadata_only\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_quick_entry_ask_prompt("why?", c.context, c.metadata),
              std::string(kHead) + c.middle + "User asks:\nwhy?");
  }
}

TEST(QuickEntryAsk, LongMetadataIsCutByCharactersNotBytes) {
  const auto metadata_line = [](const std::string& prompt) {
    const std::string prefix = "Additional context metadata: ";
    const auto from = prompt.find(prefix) + prefix.size();
    return prompt.substr(from, prompt.find('\n', from) - from);
  };
  EXPECT_EQ(metadata_line(
                build_quick_entry_ask_prompt("q", std::nullopt, bj::value(std::string(5000, 'x')))),
            "\"" + std::string(1199, 'x'));
  std::string accents, expected = "\"";
  for (int i = 0; i < 1300; ++i) accents += "é";
  for (int i = 0; i < 1199; ++i) expected += "é";
  EXPECT_EQ(metadata_line(build_quick_entry_ask_prompt("q", std::nullopt, bj::value(accents))),
            expected);
}

class QuickEntryAskTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

int g_calls = 0;
Result<QuickEntryModelAnswer> answering(std::string_view) {
  ++g_calls;
  return QuickEntryModelAnswer{.text = "  Forty-two. \n", .provider = "openai"};
}
Result<QuickEntryModelAnswer> unconfigured(std::string_view) {
  ++g_calls;
  return fail("Nuvra Runtime text model is not configured");
}
Result<QuickEntryModelAnswer> broken(std::string_view) {
  ++g_calls;
  return fail("Nuvra Runtime text model failover worker panicked");
}

TEST_F(QuickEntryAskTest, EachModelOutcome) {
  g_calls = 0;
  auto blank = quick_entry_ask({.prompt = "   "}, answering);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "prompt is required");
  EXPECT_EQ(g_calls, 0) << "no model call for a blank question";

  auto handed = quick_entry_ask({.prompt = "  why? "}, unconfigured);
  ASSERT_TRUE(handed) << handed.error().text();
  EXPECT_EQ(to_json_text(*handed),
            R"({"status":"requiresDesktopReview","message":"ask_requires_desktop_review",)"
            R"("artifact":null,"mediaArtifact":null,"inlineResult":null,"approval":null,)"
            R"("wakeIntent":{"focus":true,"source":"quick-entry","target":"chat","text":"why?"}})");

  auto failed = quick_entry_ask({.prompt = "why?"}, broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Nuvra Runtime text model failover worker panicked");

  auto answered = quick_entry_ask({.prompt = "why?", .project_id = "p-9"}, answering);
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->status, "accepted");
  EXPECT_EQ(answered->message, "answered");
  ASSERT_TRUE(answered->inline_result);
  const QuickEntryInlineResult& r = *answered->inline_result;
  EXPECT_EQ(r.kind, "chat_answer");
  EXPECT_EQ(r.content, std::optional<std::string>("Forty-two."));
  EXPECT_EQ(r.title, std::optional<std::string>("Nuvra answer"));
  EXPECT_EQ(r.project_id, std::optional<std::string>("p-9"));
  EXPECT_EQ(r.provider_id, std::optional<std::string>("openai"));
  bj::object provenance = r.provenance->as_object();
  provenance.erase("createdAt");
  EXPECT_EQ(provenance, (bj::object{{"source", "quick_entry"},
                                    {"provider", "openai"},
                                    {"providerId", "openai"},
                                    {"projectId", "p-9"},
                                    {"capabilityId", "quick_entry.ask"}}));
  EXPECT_TRUE(answered->wake_intent == std::nullopt);
}

std::string g_prompt;
Result<QuickEntryModelAnswer> remembering(std::string_view prompt) {
  g_prompt = std::string(prompt);
  return QuickEntryModelAnswer{.text = "ok", .provider = "openai"};
}

class FocusedWindow : public platform::ForegroundWindows {
 public:
  std::optional<platform::ForegroundWindow> window;
  std::optional<platform::ForegroundWindow> foreground() const override { return window; }
};

TEST_F(QuickEntryAskTest, TheFocusedWindowIsTheDesktopSectionOfThePrompt) {
  FocusedWindow focused;
  platform::ScopedOverride<const platform::ForegroundWindows> installed(focused);
  ASSERT_TRUE(quick_entry_ask({.prompt = "why?"}, remembering));
  EXPECT_EQ(g_prompt.find("Safe desktop context:"), std::string::npos) << g_prompt;

  focused.window = platform::ForegroundWindow{"~/src - make", 9, "/usr/bin/xterm", std::nullopt};
  ASSERT_TRUE(quick_entry_ask({.prompt = "why?"}, remembering));
  EXPECT_NE(g_prompt.find("\nSafe desktop context:\n- App: xterm\n- Window: ~/src - make\n"
                          "- Surface: terminal\n- Evidence policy: metadata_only\nUser asks:\n"
                          "why?"),
            std::string::npos)
      << g_prompt;
}

}  // namespace
}  // namespace nuvra::commands::quick_entry
