/*
 * Checks the open-with code at two levels. The first tests feed scripted handlers straight into
 * describe_assoc_handler and count releases and outstanding shell texts, so a leak shows up as a
 * wrong number. The later ones go through list_open_with_apps and open_file_with_app, with the
 * platform layer driven by files in the shell sink folder: associations.json supplies handlers and
 * defaults, opened.jsonl records launches and fail-next makes one fail. The associations must
 * therefore be written before anything is listed.
 */
#include "domain/shared_helpers/open_with_handlers.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "platform/shell_open.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/record.h"

namespace nuvra::domain::shared_helpers {
namespace {

using platform::allocate_shell_text;
using platform::ShellText;

// A handler whose two calls answer as set up; it counts its releases.
class ScriptedHandler final : public platform::AssocHandler {
 public:
  // kFail makes the call itself fail, while kNoText lets it succeed with an empty ShellText; the
  // two must differ because a display name without text falls back to the stem and a failed call
  // drops the handler.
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
  Status invoke(const std::filesystem::path&) override { return fail("not used"); }
  // Releasing counts and does not destroy, so a test can still read the handler afterwards and
  // must free a heap one itself.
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
  // A high surrogate without its low half is not valid UTF-16, so this text cannot become UTF-8.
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
    // The later check compares with this count and not with zero, so texts still held elsewhere do
    // not disturb the case.
    std::size_t before = platform::shell_texts_outstanding();
    auto* handler = new ScriptedHandler(c.name, c.name_text, c.ui, c.ui_text, releases);
    // The reference is handed over by value, so exactly one release is due, on the early returns
    // as well as on success.
    std::optional<OpenWithHandler> got = describe_assoc_handler(platform::AssocHandlerRef(handler));
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_EQ(releases, 1) << c.label;
    EXPECT_EQ(platform::shell_texts_outstanding(), before) << c.label << ": a shell text leaked";
    delete handler;
  }
}

TEST(OpenWithHandlers, DisplayCallIsNotAskedWithoutAName) {
  int releases = 0;
  // On the stack, which works because release() does not delete.
  ScriptedHandler handler(A::kFail, u"", A::kText, u"Viewer", releases);
  EXPECT_FALSE(describe_assoc_handler(platform::AssocHandlerRef(&handler)));
  EXPECT_EQ(handler.ui_calls, 0);
  EXPECT_EQ(releases, 1);
}

TEST(OpenWithHandlers, ExecutableFileStems) {
  // Among the edges, "C:\Apps\" first loses its trailing separator and gives "Apps", "/" is left
  // with nothing, and "name." is cut at its last dot.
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

class OpenWithApps : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    file_ = temp_path() / "clip.mp4";
    testing::write_file(file_, "v");
  }
  void associations(std::string_view json) {
    testing::write_file(platform::shell_sink_dir() / "associations.json", json);
  }
  // Renders each entry as its name, a star for the default, then "=" and the path, so one vector
  // comparison checks order, default flag and path together.
  std::vector<std::string> listed(const std::filesystem::path& file) {
    std::vector<std::string> out;
    for (const OpenWithApp& a : list_open_with_apps(file))
      out.push_back(a.name + (a.is_default ? "*" : "") + "=" + a.app_path);
    return out;
  }
  std::filesystem::path file_;
};

// Nine handlers shrink to five: the one under ".local" is hidden, "/USR/BIN/VLC" repeats a path, "
// VLC " repeats a display name after trimming, and the last has no name. zed leads as the default,
// matched without case; the rest sort by lower-cased name, so "Mp" comes before "mpv".
TEST_F(OpenWithApps, DefaultFirstThenByNameWithHiddenAndRepeatsDropped) {
  associations(R"({"handlers":{".mp4":[
      {"name":"/usr/bin/zed-player","uiName":"zed"},
      {"name":"/usr/bin/vlc","uiName":"VLC"},
      {"name":"/home/u/.local/bin/hidden","uiName":"Hidden"},
      {"name":"/USR/BIN/VLC","uiName":"VLC again"},
      {"name":"/opt/other-vlc","uiName":" VLC "},
      {"name":"/usr/bin/blank","uiName":"   "},
      {"name":"/usr/bin/Mpv","uiName":"mpv"},
      {"name":"/usr/bin/mp","uiName":"Mp"},
      {"name":"","uiName":"No name"}]},
    "defaults":{".mp4":"/usr/bin/ZED-PLAYER"}})");
  // The blank display name falls back to the file stem "blank".
  EXPECT_EQ(listed(file_),
            (std::vector<std::string>{"zed*=/usr/bin/zed-player", "blank=/usr/bin/blank",
                                      "Mp=/usr/bin/mp", "mpv=/usr/bin/Mpv", "VLC=/usr/bin/vlc"}));
  EXPECT_EQ(to_json_text(list_open_with_apps(file_)[0]),
            R"({"appPath":"/usr/bin/zed-player","name":"zed","isDefault":true})");
  // Extensions are matched without case; a file without one lists nothing.
  EXPECT_EQ(listed(temp_path() / "CLIP.MP4").size(), 5u);
  EXPECT_TRUE(listed(temp_path() / "README").empty());
}

TEST_F(OpenWithApps, AtMostTwelveAndOnlyThoseOpen) {
  std::string list;
  // Fourteen handlers, two above the limit; the two-digit numbers make text order equal numeric
  // order, so a12 and a13 are the ones cut.
  for (int i = 0; i < 14; ++i)
    list += fmt::format(R"({}{{"name":"/apps/a{:02}","uiName":"App {:02}"}})", i ? "," : "", i, i);
  associations(R"({"handlers":{".mp4":[)" + list + "]}}");
  const std::vector<std::string> apps = listed(file_);
  ASSERT_EQ(apps.size(), 12u);
  EXPECT_EQ(apps.back(), "App 11=/apps/a11");
  EXPECT_EQ(open_file_with_app(file_, "/apps/a12").error().text(), "这个应用不能打开这个文件");

  ASSERT_TRUE(open_file_with_app(file_, "  /apps/a03 "));
  const std::string opened = testing::read_file(platform::shell_sink_dir() / "opened.jsonl");
  EXPECT_NE(opened.find(R"("verb":"openwith")"), std::string::npos) << opened;
  EXPECT_NE(opened.find(R"("app":"/apps/a03")"), std::string::npos) << opened;
  // The listing match is exact, although the handler match after it ignores case.
  EXPECT_EQ(open_file_with_app(file_, "/APPS/A03").error().text(), "这个应用不能打开这个文件");
  EXPECT_EQ(open_file_with_app(temp_path() / "README", "/apps/a03").error().text(),
            "这个应用不能打开这个文件");

  // The program is listed and found, so the failure comes from the launch itself, and its text
  // must appear after the file path.
  testing::write_file(platform::shell_sink_dir() / "fail-next", "access denied");
  EXPECT_EQ(open_file_with_app(file_, "/apps/a03").error().text(),
            "打开文件失败(" + file_.string() + "): access denied");
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
