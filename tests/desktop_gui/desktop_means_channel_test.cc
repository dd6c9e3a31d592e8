// The desktop's own means under a private X display, with the tests' sinks off: head-less
// nuvra_desktop opens a file with the program the desktop names for its type (xdg-open), puts
// text on the X11 clipboard and stages the files copied there (xclip).
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"
#include "testing/processes.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class DesktopMeansTest : public testing::DesktopChannelTest {
 protected:
  DesktopMeansTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    const char* display = getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "run under scripts/with-xvfb";
    const std::string kept = display;
    DesktopChannelTest::SetUp();
    env_.set("DISPLAY", kept);  // the fixture drops it; here the desktop is to reach it
    env_.unset("NUVRA_STANDIN_DESKTOP_SINKS");
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "BROWSER"}) {
      env_.unset(name);
    }
    // The desktop's applications and defaults: a viewer of text files that notes what it opens.
    const fs::path data_home = temp_path() / "desktop-data";
    const fs::path config_home = temp_path() / "desktop-config";
    const fs::path viewer = temp_path() / "bin" / "note-viewer";
    testing::write_file(viewer, "#!/bin/sh\necho \"$1\" >> '" + opened().string() + "'\n");
    fs::permissions(viewer, fs::perms::owner_all);
    testing::write_file(data_home / "applications" / "note-viewer.desktop",
                        "[Desktop Entry]\nType=Application\nName=Note Viewer\nExec=" +
                            viewer.string() + " %f\nMimeType=text/plain;\n");
    testing::write_file(config_home / "mimeapps.list",
                        "[Default Applications]\ntext/plain=note-viewer.desktop\n");
    env_.set("XDG_DATA_HOME", data_home.string());
    env_.set("XDG_DATA_DIRS", (temp_path() / "no-system-data").string());
    env_.set("XDG_CONFIG_HOME", config_home.string());
    start_desktop();
  }
  fs::path opened() const { return temp_path() / "opened.txt"; }

  // What the program printed, once it ended with 0.
  std::string run(const std::string& program, const std::vector<std::string>& args) {
    const fs::path out = temp_path() / "run.out";
    fs::remove(out);
    const pid_t pid =
        testing::spawn_program_logged_in(program, args, out.string(), temp_path().string());
    EXPECT_EQ(testing::wait_exit_code(pid), 0) << program;
    return testing::read_file_if_present(out).value_or("");
  }
};

TEST_F(DesktopMeansTest, OpensGoToTheDesktopsProgramAndTheClipboardIsTheDisplays) {
  const fs::path notes = temp_path() / "my notes.txt";
  testing::write_file(notes, "plain words\n");
  EXPECT_EQ(ok(0, "open_local_path", bj::object{{"path", notes.string()}}), bj::value(nullptr));
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file_if_present(opened()).value_or("") == notes.string() + "\n";
  })) << testing::read_file_if_present(opened()).value_or("<nothing opened>");
  EXPECT_FALSE(fs::exists(standin_root() / "shell" / "opened.jsonl"));

  // Copied text is on the display's clipboard for every other program.
  EXPECT_EQ(ok(0, "write_desktop_clipboard_text", bj::object{{"text", "copied by Nuvra ✓"}}),
            bj::value(nullptr));
  std::string pasted;
  EXPECT_TRUE(testing::eventually([&] {
    pasted = run("/usr/bin/xclip", {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"});
    return pasted == "copied by Nuvra ✓";
  })) << pasted;

  // Files another program copied are what a paste into a chat stages.
  const fs::path picture = temp_path() / "a picture.png";
  const fs::path sheet = temp_path() / "sheet.csv";
  testing::write_file(picture, "png");
  testing::write_file(sheet, "a,b\n");
  const fs::path list = temp_path() / "uri-list";
  testing::write_file(list, "file://" + temp_path().string() + "/a%20picture.png\r\nfile://" +
                                sheet.string() + "\r\n");
  run("/usr/bin/xclip", {"-selection", "clipboard", "-t", "text/uri-list", "-i", list.string()});
  bj::value staged;
  EXPECT_TRUE(testing::eventually([&] {
    staged = ok(0, "chat_stage_desktop_clipboard_attachments", bj::object{});
    return staged.is_array() && !staged.as_array().empty();
  }));
  EXPECT_EQ(staged, (bj::array{picture.string(), sheet.string()}));
}

}  // namespace
}  // namespace nuvra
