#include "domain/shared_helpers/open_with_handlers.h"

#include <gtest/gtest.h>

namespace nuvra::domain::shared_helpers {
namespace {

using platform::allocate_shell_text;
using platform::ShellText;

// A handler whose two calls answer as set up; it counts its releases.
class ScriptedHandler final : public platform::AssocHandler {
 public:
  enum class Answer { kFail, kNoText, kText };
  ScriptedHandler(Answer name, std::u16string name_text, Answer ui, std::u16string ui_text,
                  int& releases)
      : name_(name),
        name_text_(std::move(name_text)),
        ui_(ui),
        ui_text_(std::move(ui_text)),
        releases_(releases) {}
  std::optional<ShellText> get_name() override { return answer(name_, name_text_); }
  std::optional<ShellText> get_ui_name() override {
    ++ui_calls;
    return answer(ui_, ui_text_);
  }
  void release() override { ++releases_; }
  int ui_calls = 0;

 private:
  static std::optional<ShellText> answer(Answer a, const std::u16string& text) {
    if (a == Answer::kFail) return std::nullopt;
    if (a == Answer::kNoText) return ShellText{};
    return allocate_shell_text(text);
  }
  Answer name_;
  std::u16string name_text_;
  Answer ui_;
  std::u16string ui_text_;
  int& releases_;
};

using A = ScriptedHandler::Answer;

TEST(OpenWithHandlers, DescribesAndReleasesInEveryCase) {
  struct Case {
    const char* label;
    A name;
    std::u16string name_text;
    A ui;
    std::u16string ui_text;
    std::optional<OpenWithHandler> expected;
  };
  const std::u16string exe = u"C:\\Program Files\\Viewer\\viewer.exe";
  const std::u16string unpaired{u'a', static_cast<char16_t>(0xD800)};
  const Case cases[] = {
      {"both texts", A::kText, exe, A::kText, u" Photo Viewer ",
       OpenWithHandler{"C:\\Program Files\\Viewer\\viewer.exe", "Photo Viewer"}},
      {"name call fails", A::kFail, exe, A::kText, u"Viewer", std::nullopt},
      {"no name text", A::kNoText, exe, A::kText, u"Viewer", std::nullopt},
      {"blank name", A::kText, u"  ", A::kText, u"Viewer", std::nullopt},
      {"name not UTF-16", A::kText, unpaired, A::kText, u"Viewer", std::nullopt},
      {"display call fails", A::kText, exe, A::kFail, u"", std::nullopt},
      {"blank display", A::kText, exe, A::kText, u"\t",
       OpenWithHandler{"C:\\Program Files\\Viewer\\viewer.exe", "viewer"}},
      {"no display text", A::kText, u"/usr/bin/gimp-2.10", A::kNoText, u"",
       OpenWithHandler{"/usr/bin/gimp-2.10", "gimp-2"}},
      {"display not UTF-16", A::kText, u"/opt/.hidden", A::kText, unpaired,
       OpenWithHandler{"/opt/.hidden", ".hidden"}},
      {"UTF-16 beyond the BMP", A::kText, u"/bin/x", A::kText, u"\U0001F600 Emoji",
       OpenWithHandler{"/bin/x", "\xF0\x9F\x98\x80 Emoji"}},
  };
  for (const Case& c : cases) {
    int releases = 0;
    std::size_t before = platform::shell_texts_outstanding();
    auto* handler = new ScriptedHandler(c.name, c.name_text, c.ui, c.ui_text, releases);
    std::optional<OpenWithHandler> got = describe_assoc_handler(platform::AssocHandlerRef(handler));
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_EQ(releases, 1) << c.label;
    EXPECT_EQ(platform::shell_texts_outstanding(), before) << c.label << ": a shell text leaked";
    delete handler;
  }
}

TEST(OpenWithHandlers, DisplayCallIsNotAskedWithoutAName) {
  int releases = 0;
  ScriptedHandler handler(A::kFail, u"", A::kText, u"Viewer", releases);
  EXPECT_FALSE(describe_assoc_handler(platform::AssocHandlerRef(&handler)));
  EXPECT_EQ(handler.ui_calls, 0);
  EXPECT_EQ(releases, 1);
}

TEST(OpenWithHandlers, ExecutableFileStems) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Apps\\tool.exe", "tool"},
      {"/usr/bin/archive.tar.gz", "archive.tar"},
      {"/opt/.profile", ".profile"},
      {"/opt/app/..", ".."},
      {"/opt/plain", "plain"},
      {"C:\\Apps\\", "Apps"},
      {"/", ""},
      {"", ""},
      {"C:", ""},
      {"name.", "name"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(executable_file_stem(path), stem) << path;
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
