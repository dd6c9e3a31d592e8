// project_terminal_open, _write, _resize, _status and _close as the page calls them on
// head-less nuvra_desktop: output events in order, reattachment with the scrollback, the size
// bounds, refusals, and the shell's exit after a close.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

bj::value payload_of(const bj::object& line) {
  const bj::value* raw = line.if_contains("payload");
  if (!raw) return nullptr;
  if (!raw->is_string()) return *raw;
  boost::system::error_code ec;
  bj::value parsed = bj::parse(raw->as_string(), ec);
  return ec ? bj::value(nullptr) : parsed;
}

class ProjectTerminalChannelTest : public testing::DesktopChannelTest {
 protected:
  ProjectTerminalChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }

  // The output of the terminal seen so far, waiting until it holds `mark`.
  std::string output_until(const std::string& terminal_id, const std::string& mark) {
    return output_matching(
        terminal_id, [&](const std::string& out) { return out.find(mark) != std::string::npos; });
  }
  template <class Done>
  std::string output_matching(const std::string& terminal_id, Done done) {
    std::string out;
    std::size_t cursor = 0;
    std::int64_t last_seq = 0;
    while (!done(out)) {
      auto line = channel().next_from(cursor, [&](const bj::object& o) {
        const bj::value* event = o.if_contains("event");
        if (!event || *event != "project-terminal:output") return false;
        bj::value p = payload_of(o);
        return p.is_object() && p.at("terminalId") == bj::string_view(terminal_id);
      });
      if (!line) break;
      bj::value p = payload_of(line->as_object());
      const std::int64_t seq = p.at("seq").to_number<std::int64_t>();
      EXPECT_EQ(seq, last_seq + 1) << "output events out of order";
      last_seq = seq;
      out += std::string(p.at("data").as_string());
    }
    return out;
  }
};

TEST_F(ProjectTerminalChannelTest, OpenWriteReattachResizeAndClose) {
  start_desktop();
  const std::string company_id(
      ok("opc_company_create", input({{"name", "Term"}})).at("id").as_string());
  const fs::path own = temp_path() / "term-project";
  fs::create_directories(own / "sub");
  ASSERT_TRUE(ok("opc_project_create", input({{"companyId", company_id},
                                              {"name", "Term"},
                                              {"workspaceMode", "external"},
                                              {"workspaceRoot", own.string()}}))
                  .is_object());
  const std::string root = fs::canonical(own).string();

  // No chat has this session key, so every project's root counts.
  bj::value opened = ok("project_terminal_open",
                        input({{"sessionId", " chat-1 "}, {"projectRoot", own.string()}}));
  ASSERT_TRUE(opened.is_object());
  const bj::object& o = opened.as_object();
  ASSERT_EQ(o.size(), 7u);
  const char* keys[] = {"terminalId", "sessionId",  "projectRoot", "shell",
                        "reattached", "scrollback", "outputSeq"};
  std::size_t k = 0;
  for (const auto& item : o) EXPECT_EQ(item.key(), keys[k++]);
  EXPECT_EQ(o.at("sessionId"), "chat-1");
  EXPECT_EQ(o.at("projectRoot"), bj::string_view(root));
  EXPECT_EQ(o.at("shell"), "sh");
  EXPECT_EQ(o.at("reattached"), false);
  const std::string id(o.at("terminalId").as_string());
  EXPECT_EQ(id.size(), 36u);

  EXPECT_EQ(ok("project_terminal_write",
               input({{"sessionId", "chat-1"}, {"terminalId", id}, {"data", "echo T-$((6*7))\n"}})),
            nullptr);
  EXPECT_NE(output_until(id, "T-42").find("T-42"), std::string::npos);

  bj::value again = ok(
      "project_terminal_open",
      input({{"sessionId", "chat-1"}, {"projectRoot", own.string()}, {"cols", 5000}, {"rows", 0}}));
  EXPECT_EQ(again.at("terminalId"), bj::string_view(id));
  EXPECT_EQ(again.at("reattached"), true);
  EXPECT_NE(again.at("scrollback").as_string().find("T-42"), bj::string::npos);
  EXPECT_GE(again.at("outputSeq").to_number<std::int64_t>(), 1);
  ok("project_terminal_write",
     input({{"sessionId", "chat-1"}, {"terminalId", id}, {"data", "stty size\n"}}));
  EXPECT_NE(output_until(id, "1 1000").find("1 1000"), std::string::npos);
  EXPECT_EQ(ok("project_terminal_resize",
               input({{"sessionId", "chat-1"}, {"terminalId", id}, {"cols", 120}, {"rows", 40}})),
            nullptr);
  ok("project_terminal_write",
     input({{"sessionId", "chat-1"}, {"terminalId", id}, {"data", "stty size; echo $$:PID\n"}}));
  const std::string sized = output_until(id, "40 120");
  EXPECT_NE(sized.find("40 120"), std::string::npos);
  // The echoed command line shows "$$:PID"; the shell's answer shows its digits.
  std::smatch pid_match;
  const std::regex pid_pattern("([0-9]+):PID");
  std::string with_pid = output_matching(
      id, [&](const std::string& out) { return std::regex_search(out, pid_pattern); });
  ASSERT_TRUE(std::regex_search(with_pid, pid_match, pid_pattern));
  const std::string digits = pid_match[1].str();

  EXPECT_EQ(ok("project_terminal_status", input({{"sessionId", "chat-1"}})),
            (bj::object{{"terminalId", id}, {"projectRoot", root}, {"shell", "sh"}}));
  EXPECT_EQ(
      refused(
          "project_terminal_write",
          input({{"sessionId", "chat-1"}, {"terminalId", id}, {"data", std::string(65537, 'x')}})),
      "terminal_write_too_large");
  EXPECT_EQ(refused("project_terminal_write",
                    input({{"sessionId", "chat-1"}, {"terminalId", "old"}, {"data", "x"}})),
            "terminal_not_running");
  EXPECT_EQ(refused("project_terminal_open",
                    input({{"sessionId", "chat-1"}, {"projectRoot", temp_path().string()}})),
            "terminal_cwd_not_bound");
  EXPECT_EQ(refused("project_terminal_open",
                    input({{"sessionId", std::string(257, 'a')}, {"projectRoot", root}})),
            "terminal_session_invalid");
  EXPECT_EQ(refused("project_terminal_close", input({{"sessionId", "chat-1"}, {"reason", "bye"}})),
            "terminal_close_reason_invalid");
  EXPECT_EQ(ok("project_terminal_close", input({{"sessionId", "chat-1"}, {"terminalId", "old"}})),
            false);
  EXPECT_EQ(ok("project_terminal_close", input({{"sessionId", "chat-1"}, {"terminalId", id}})),
            true);

  std::size_t cursor = 0;
  auto exit = channel().next_from(cursor, [&](const bj::object& line) {
    const bj::value* event = line.if_contains("event");
    return event && *event == "project-terminal:exit" &&
           payload_of(line).at("terminalId") == bj::string_view(id);
  });
  ASSERT_TRUE(exit);
  EXPECT_EQ(payload_of(exit->as_object()).at("reason"), "user");
  ASSERT_FALSE(digits.empty());
  EXPECT_NE(::kill(static_cast<pid_t>(std::stol(digits)), 0), 0);
  EXPECT_EQ(ok("project_terminal_status", input({{"sessionId", "chat-1"}})), nullptr);
}

}  // namespace
}  // namespace nuvra
