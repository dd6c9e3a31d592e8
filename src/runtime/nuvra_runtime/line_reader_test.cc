// The input side of the worker: line splitting, the UTF-8 refusal, the message split, and a
// bounded random run of the same path the fuzz target drives.
#include "runtime/nuvra_runtime/line_reader.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::runtime::nuvra_runtime {

namespace {

namespace bj = boost::json;

// A pipe another process keeps open never reaches its end; the owner's stop ends the read,
// and what had arrived before it is still handed out.
TEST(LineReader, AStoppedReaderEndsWhileThePipeStaysOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::atomic<bool> stopped{false};
  LineReader reader(
      fds[0], [&] { return stopped.load(); }, std::chrono::milliseconds(5));
  ASSERT_EQ(::write(fds[1], "one\ntw", 6), 6);
  EXPECT_EQ(*reader.next_line(), std::optional<std::string>("one\n"));
  ASSERT_EQ(::write(fds[1], "o\n", 2), 2);
  EXPECT_EQ(*reader.next_line(), std::optional<std::string>("two\n"));

  std::atomic<bool> ended{false};
  std::thread reading([&] {
    auto line = reader.next_line();
    EXPECT_TRUE(line && !*line);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended) << "the read ended before its stop";
  stopped = true;
  reading.join();
  EXPECT_TRUE(ended);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LineSplitter, WholeLinesOnlyAndInvalidUtf8IsAReadFailure) {
  LineSplitter splitter;
  splitter.push("{\"a\":1}\n  \n{\"b\"");
  EXPECT_EQ(*splitter.pop_line(), std::optional<std::string>("{\"a\":1}\n"));
  EXPECT_EQ(*splitter.pop_line(), std::optional<std::string>("  \n"));
  EXPECT_EQ(*splitter.pop_line(), std::nullopt);
  EXPECT_TRUE(splitter.has_partial());
  splitter.push(":2}\n\xC3(\n");
  EXPECT_EQ(*splitter.pop_line(), std::optional<std::string>("{\"b\":2}\n"));
  auto bad = splitter.pop_line();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "stream did not contain valid UTF-8");
}

TEST(ParseLine, BlankInvalidAndValues) {
  EXPECT_EQ(parse_line(" \t\r\n").kind, LineKind::kBlank);
  EXPECT_EQ(parse_line("{\"a\":").kind, LineKind::kInvalidJson);
  EXPECT_EQ(parse_line("{} {}").kind, LineKind::kInvalidJson);
  const ParsedLine line = parse_line("  [1]  \r\n");
  EXPECT_EQ(line.kind, LineKind::kValue);
  EXPECT_TRUE(line.value.is_array());
}

TEST(SplitMessage, MethodIdAndParams) {
  const auto m = split_message(*json::parse(R"({"method":"x","id":null,"params":[1]})"));
  EXPECT_EQ(m.method, "x");
  ASSERT_TRUE(m.id.has_value());
  EXPECT_TRUE(m.id->is_null());
  EXPECT_TRUE(m.params.is_array());
  const auto n = split_message(*json::parse(R"({"method":5})"));
  EXPECT_EQ(n.method, "");
  EXPECT_FALSE(n.id.has_value());
  EXPECT_TRUE(n.params.is_null());
  const auto s = split_message(*json::parse(R"("session/new")"));
  EXPECT_EQ(s.method, "");
  EXPECT_FALSE(s.id.has_value());
}

TEST(SplitMessage, AnswersAreToldFromRequests) {
  const struct {
    const char* line;
    bool response;
  } cases[] = {{R"({"id":9201,"result":{"outcome":"allow"}})", true},
               {R"({"id":9201,"error":{"code":-1}})", true},
               {R"({"id":1,"result":null})", true},
               // A `method` member of any type makes it a request, as does the lack of both.
               {R"({"id":1,"method":5,"result":{}})", false},
               {R"({"id":1,"method":"x"})", false},
               {R"({"id":1})", false},
               {R"([{"result":1}])", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(split_message(*json::parse(c.line)).response, c.response) << c.line;
  }
}

// Random byte soup built from request fragments, delivered in random chunk sizes: the reader
// hands back exactly the "\n"-ended lines, and splitting never fails on valid UTF-8.
TEST(LineReaderRandom, ChunkedInputGivesTheSameLines) {
  std::mt19937 rng(20261219);
  const std::vector<std::string> pieces = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
      "\n",
      " ",
      "\t",
      "\r\n",
      "{",
      "}",
      "[",
      "]",
      "\"",
      "\\",
      ":",
      ",",
      "null",
      "1e400",
      "-0",
      "é",
      "😀",
      "\"sessionId\"",
      R"({"method":"session/prompt","params":{"_meta":{"nuvraRunEnvelope":{}}}})"};
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    const int count = static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) input += pieces[rng() % pieces.size()];
    drive_line_reader(input);
    std::vector<std::string> expected;
    std::size_t start = 0;
    for (std::size_t nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1) {
      expected.push_back(input.substr(start, nl + 1 - start));
    }
    LineSplitter splitter;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + rng() % 7);
      splitter.push(std::string_view(input).substr(at, n));
      at += n;
      while (true) {
        auto line = splitter.pop_line();
        ASSERT_TRUE(line) << input;
        if (!*line) break;
        got.push_back(**line);
      }
    }
    EXPECT_EQ(got, expected);
  }
  // Arbitrary bytes, invalid UTF-8 included, must not crash the reader either.
  for (int round = 0; round < 2000; ++round) {
    std::string bytes(rng() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? '\n' : rng());
    drive_line_reader(bytes);
  }
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
