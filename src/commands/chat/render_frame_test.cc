// Render frames over raw TCP: the exact answers, the one Host line, one successful fetch and
// the limit of eight frames.
#include "commands/chat/render_frame.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "testing/commands/command_cases.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"

namespace nuvra::commands::chat {
namespace {

// Spelled out again here, so that a changed answer in the server makes the tests fail.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Frame {
  int port = 0;
  std::string token;
};

Frame parse_url(const std::string& url) {
  // http://localhost:<port>/<token>
  const std::string prefix = "http://localhost:";
  EXPECT_TRUE(url.starts_with(prefix)) << url;
  const std::size_t slash = url.find('/', prefix.size());
  Frame f;
  f.port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
  f.token = url.substr(slash + 1);
  return f;
}

Frame open_frame(std::string html) {
  auto url = open_artifact_render_frame(std::move(html));
  EXPECT_TRUE(url) << url.error().text();
  // A failed opening is recorded above and gives port 0 with an empty token, so the test can go
  // on.
  return url ? parse_url(*url) : Frame{};
}

std::string send_request(int port, std::string_view request) {
  const int fd = testing::connect_loopback(port);
  // "<refused>" marks that nobody listened, as opposed to an empty string, where the connection
  // was made but closed without an answer.
  if (fd < 0) return "<refused>";
  testing::send_all(fd, request);
  // Reading to the close works because each answer of the server ends the connection; 20 seconds
  // leaves ample room over its two-second request limit.
  testing::Received got = testing::receive_until_closed(fd, std::chrono::seconds(20));
  ::close(fd);
  return got.bytes;
}

std::string get(const Frame& f, std::string_view path, std::string_view host_lines) {
  // `host_lines` brings its own line ends, so the last CRLF is the blank line that ends the head.
  return send_request(f.port, fmt::format("GET {} HTTP/1.1\r\n{}\r\n", path, host_lines));
}

// Nobody listens once a frame has ended; a connection that slips in before the close is
// answered with nothing.
bool frame_gone(const Frame& f) {
  // Polled because the server closes the connection before it closes its listener, so the client
  // can be back before the port is shut.
  return testing::eventually([&] {
    const std::string got = get(f, "/" + f.token, fmt::format("Host: localhost:{}\r\n", f.port));
    return got == "<refused>" || got.empty();
  });
}

class RenderFrameTest : public testing::CommandTest {};

TEST_F(RenderFrameTest, OnlyTheExactRequestGetsThePageAndOnlyOnce) {
  // The accented letter takes two bytes in UTF-8, so the length sent must count 28 bytes and not
  // 27 characters.
  const std::string html = "<!doctype html><p>héllo</p>";
  const Frame f = open_frame(html);
  ASSERT_EQ(f.token.size(), 32u);
  EXPECT_EQ(f.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string right_host = fmt::format("Host: localhost:{}\r\n", f.port);
  const std::string path = "/" + f.token;
  std::string upper_path = path;
  for (char& c : upper_path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string request;
  };
  // Each request departs from a good one in a single point. All go to the same frame, which also
  // shows that a refusal does not use it up.
  const std::vector<Case> refused = {
      {"root path", fmt::format("GET / HTTP/1.1\r\n{}\r\n", right_host)},
      {"path case", fmt::format("GET {} HTTP/1.1\r\n{}\r\n", upper_path, right_host)},
      {"not GET", fmt::format("POST {} HTTP/1.1\r\n{}\r\n", path, right_host)},
      {"HTTP/1.0", fmt::format("GET {} HTTP/1.0\r\n{}\r\n", path, right_host)},
      {"address host", fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, f.port)},
      {"host value case",
       fmt::format("GET {} HTTP/1.1\r\nHost: LOCALHOST:{}\r\n\r\n", path, f.port)},
      {"two hosts", fmt::format("GET {} HTTP/1.1\r\n{}{}\r\n", path, right_host, right_host)},
      {"no host", fmt::format("GET {} HTTP/1.1\r\nAccept: */*\r\n\r\n", path)},
      {"space before colon",
       fmt::format("GET {} HTTP/1.1\r\nHost : localhost:{}\r\n\r\n", path, f.port)},
      {"not UTF-8", fmt::format("GET {} HTTP/1.1\r\n{}X-A: \xff\r\n\r\n", path, right_host)},
  };
  for (const Case& c : refused) EXPECT_EQ(send_request(f.port, c.request), kNotFound) << c.name;

  // The header name ignores case, the value is trimmed, other headers are allowed.
  const std::string page = send_request(
      f.port,
      fmt::format("GET {} HTTP/1.1\nhOsT:  localhost:{}  \r\nAccept: */*\r\n\r\n", path, f.port));
  // The request line above ended in a bare LF, which is accepted too. The whole answer is
  // compared, so each header, its order and the policy text are fixed here.
  EXPECT_EQ(page,
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                        "Content-Length: {}\r\nContent-Security-Policy: sandbox allow-scripts; "
                        "default-src 'none'; script-src 'unsafe-inline'; style-src "
                        "'unsafe-inline'; img-src data: blob:; media-src data: blob:; font-src "
                        "data:; connect-src 'none'; base-uri 'none'; form-action 'none'\r\n"
                        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{}",
                        html.size(), html));
  EXPECT_TRUE(frame_gone(f)) << "a second fetch finds nobody listening";
}

TEST_F(RenderFrameTest, ASlowRequestGetsTheNotFoundAnswerAndTheFrameListensOn) {
  const Frame f = open_frame("<p>x</p>");
  const int fd = testing::connect_loopback(f.port);
  ASSERT_GE(fd, 0);
  // Stops inside the Host value, so no blank line arrives and the server keeps reading until its
  // timer fires.
  testing::send_all(fd, fmt::format("GET /{} HTTP/1.1\r\nHost: local", f.token));
  // The rest never comes: after two seconds the server answers and closes.
  testing::Received got = testing::receive_until_closed(fd, std::chrono::seconds(20));
  ::close(fd);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, kNotFound);
  // A good request on the same frame succeeds, so the timeout of the first connection does not
  // carry over to the next.
  const std::string page = get(f, "/" + f.token, fmt::format("Host: localhost:{}\r\n", f.port));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
}

TEST_F(RenderFrameTest, EightFramesAtMostAndDocumentSizeBounds) {
  // The count is shared by the process, and frames from earlier tests may still be ending, so this
  // waits for zero before counting to eight.
  ASSERT_TRUE(testing::eventually([] { return active_render_frames() == 0; }));
  EXPECT_EQ(open_artifact_render_frame("").error().text(),
            "Render document exceeds the supported size");
  // One byte over the limit is refused; pop_back then leaves exactly the largest size allowed. The
  // refused call gets a copy, so the string can be used again.
  std::string biggest(kMaxRenderDocumentBytes + 1, 'a');
  EXPECT_EQ(open_artifact_render_frame(biggest).error().text(),
            "Render document exceeds the supported size");
  biggest.pop_back();
  std::vector<Frame> frames;
  frames.push_back(open_frame(std::move(biggest)));
  // Seven more frames join the large one, which makes eight, and the next opening must fail.
  for (int i = 1; i < kMaxActiveRenderFrames; ++i) frames.push_back(open_frame("<p>"));
  EXPECT_EQ(open_artifact_render_frame("<p>").error().text(), "Too many active render frames");
  // Serving the largest frame gives its permit back.
  const Frame big = frames.front();
  const std::string page =
      get(big, "/" + big.token, fmt::format("Host: localhost:{}\r\n", big.port));
  // Taking off the position of the blank line and its four bytes leaves the length of the body.
  EXPECT_EQ(page.size() - page.find("\r\n\r\n") - 4, kMaxRenderDocumentBytes);
  // The permit comes back shortly after the client has seen the end of the page, hence the
  // polling. The new frame takes the place of the served one, so the list again names eight live
  // frames.
  ASSERT_TRUE(testing::eventually([&] {
    auto url = open_artifact_render_frame("<p>");
    if (url) frames.front() = parse_url(*url);
    return url.has_value();
  }));
  // Fetching each page ends its frame now; otherwise the permits would stay taken for up to 30
  // seconds and get in the way of later tests.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    get(frames[i], "/" + frames[i].token, fmt::format("Host: localhost:{}\r\n", frames[i].port));
  }
}

TEST_F(RenderFrameTest, TheCommandAnswersTheUrl) {
  auto answered = call("open_artifact_render_frame", R"({"html":"<b>hi</b>"})");
  ASSERT_TRUE(answered.ok) << answered.error();
  // The answer is a JSON string, and dropping the quotes at both ends is enough because the URL
  // holds nothing that needs escaping.
  const Frame f = parse_url(answered.json.substr(1, answered.json.size() - 2));
  EXPECT_TRUE(get(f, "/" + f.token, fmt::format("Host: localhost:{}\r\n", f.port))
                  .ends_with("\r\n\r\n<b>hi</b>"));
  // The error of the function reaches the caller of the command with its text unchanged.
  EXPECT_EQ(call("open_artifact_render_frame", R"({"html":""})").error(),
            "Render document exceeds the supported size");
}

}  // namespace
}  // namespace nuvra::commands::chat
