#include "aux_bins/work_bar/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aux_bins/work_bar/ui_state.h"

namespace nuvra::work_bar {
namespace {
using namespace std::chrono_literals;

std::string reply_to(std::string_view line, std::vector<WindowMessage>* posted = nullptr) {
  return answer_channel_line(line, [&](WindowMessage m) {
    if (posted) posted->push_back(m);
  });
}

TEST(CommandChannel, RepliesToEachLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"show\n", R"({"ok":true,"schemaVersion":1,"status":"show"})"},
      {"  show \r\n", R"({"ok":true,"schemaVersion":1,"status":"show"})"},
      {"hide", R"({"ok":true,"schemaVersion":1,"status":"hide"})"},
      {"probe", R"({"ok":true,"schemaVersion":1,"status":"ready"})"},
      {"Show", R"({"error":"unknown_command","ok":false,"schemaVersion":1})"},
      {"desktop.window.lists", R"({"error":"unknown_command","ok":false,"schemaVersion":1})"},
      {"[\"show\"]", R"({"error":"unknown_command","ok":false,"schemaVersion":1})"},
      {"", R"({"error":"empty_command","ok":false,"schemaVersion":1})"},
      {" \t ", R"({"error":"empty_command","ok":false,"schemaVersion":1})"},
      {"{}", R"({"error":"missing_command","ok":false,"schemaVersion":1})"},
      {R"({"command":"  "})", R"({"error":"missing_command","ok":false,"schemaVersion":1})"},
      {R"({"command":7})", R"({"error":"missing_command","ok":false,"schemaVersion":1})"},
      {R"({"schemaVersion":2,"command":"show"})",
       R"({"error":"unsupported_schema_version:2","ok":false,"schemaVersion":1})"},
      {R"({"schemaVersion":0,"command":"show"})",
       R"({"error":"unsupported_schema_version:0","ok":false,"schemaVersion":1})"},
      {R"({"schemaVersion":"1","command":"probe"})", R"({"ok":true,"schemaVersion":1,"status":"ready"})"},
      {R"({"schemaVersion":1.5,"command":"probe"})", R"({"ok":true,"schemaVersion":1,"status":"ready"})"},
      {R"({"schemaVersion":-3,"command":"probe"})", R"({"ok":true,"schemaVersion":1,"status":"ready"})"},
      {R"({"command":" quit ","payload":{"source":"nuvra-desktop"}})",
       R"({"ok":true,"schemaVersion":1,"status":"quit"})"},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(reply_to(line), std::string(expected) + "\n") << line;
  }
  const std::string invalid = reply_to("{");
  EXPECT_EQ(invalid.rfind(R"({"error":"invalid_json: )", 0), 0u) << invalid;
  EXPECT_EQ(invalid.back(), '\n');
}

TEST(CommandChannel, ShowWithATextReplacesTheInputAndClearsTheCard) {
  SharedUiState& shared = shared_ui_state();
  const auto reset = [&] {
    std::lock_guard lock(shared.mutex);
    shared.state = default_ui_state();
    shared.state.input = "kept";
    shared.state.notice = "old notice";
    shared.state.result = QuickEntryResult{"k", "t", "s", "d", "a", std::nullopt};
  };
  reset();
  std::vector<WindowMessage> posted;
  reply_to(R"({"schemaVersion":1,"command":"show","payload":{"input":"  draft text"}})", &posted);
  {
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(shared.state.input, "  draft text");
    EXPECT_FALSE(shared.state.notice);
    EXPECT_FALSE(shared.state.result);
  }
  EXPECT_EQ(posted, std::vector<WindowMessage>{WindowMessage::kShow});
  for (std::string_view line : {R"({"command":"show","payload":{"input":""}})",
                                R"({"command":"show","payload":{"input":5}})",
                                R"({"command":"show","payload":{"source":"nuvra-desktop"}})"}) {
    reset();
    reply_to(line);
    std::lock_guard lock(shared.mutex);
    EXPECT_EQ(shared.state.input, "kept") << line;
    EXPECT_TRUE(shared.state.notice) << line;
  }
}

TEST(CommandChannel, DriverKindsReachTheDriverWithTheirPayload) {
  EXPECT_EQ(reply_to("desktop.action.abort"),
            R"({"driverHost":"workbar_native","ok":true,"schemaVersion":1,"status":"aborted","substrateId":"windows_uia"})"
            "\n");
  const std::string text = reply_to(R"({"command":"desktop.text.input","payload":{"hwnd":0}})");
  EXPECT_NE(text.find(R"("blockerCode":"target_not_matched")"), std::string::npos) << text;
}

// Serves one connection of a socket pair on a thread and returns what the peer read.
struct Served {
  std::string reply;
  std::chrono::steady_clock::duration took;
};
Served serve(std::string_view sent, bool close_after, ChannelLimits limits) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto start = std::chrono::steady_clock::now();
  std::thread server([&] { serve_command_connection(pair[0], [](WindowMessage) {}, limits); });
  std::size_t off = 0;
  while (off < sent.size()) {
    const ssize_t n = ::write(pair[1], sent.data() + off, sent.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  if (close_after) ::shutdown(pair[1], SHUT_WR);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pair[1], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  server.join();
  ::close(pair[1]);
  return {reply, std::chrono::steady_clock::now() - start};
}

TEST(CommandChannel, OnlyTheFirstLineOfAConnectionIsAnswered) {
  EXPECT_EQ(serve("probe\nquit\n", false, {}).reply,
            "{\"ok\":true,\"schemaVersion\":1,\"status\":\"ready\"}\n");
  EXPECT_EQ(serve("", true, {}).reply,
            "{\"error\":\"empty_command\",\"ok\":false,\"schemaVersion\":1}\n");
  EXPECT_EQ(serve("probe", true, {}).reply,
            "{\"ok\":true,\"schemaVersion\":1,\"status\":\"ready\"}\n");
  EXPECT_EQ(serve("sh\xffow\n", false, {}).reply, "error read_failed\n");
}

TEST(CommandChannel, APeerThatNeverEndsItsLineIsCutOff) {
  // Silent: neither a line feed nor a close.
  const Served silent = serve("sho", false, {.line_time = 300ms, .line_bytes = 1024});
  EXPECT_EQ(silent.reply, "error read_failed\n");
  // Endless: more than the size limit without a line feed.
  EXPECT_EQ(serve(std::string(5000, 'a'), false, {.line_time = 10s, .line_bytes = 1024}).reply,
            "error read_failed\n");
  // A long but well-formed driver request passes under the default limits.
  const std::string big = R"({"command":"desktop.action.abort","payload":{"text":")" +
                          std::string(200000, 'x') + "\"}}\n";
  EXPECT_NE(serve(big, false, {}).reply.find("\"aborted\""), std::string::npos);
}

}  // namespace
}  // namespace nuvra::work_bar
