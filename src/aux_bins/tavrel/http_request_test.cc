// The request reader: what a request parses into, the failures with their texts, limits, and
// a bounded random test that the outcome never depends on how the bytes were split into reads.
#include "aux_bins/tavrel/http_request.h"

#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "aux_bins/tavrel/extension_origins.h"

namespace nuvra::tavrel {
namespace {

struct Outcome {
  RequestReader::State state;
  std::string error;
  HttpRequest request;
};

// Feeds `bytes` in reads of the sizes `chunk` picks (never more than the reader asks for),
// then the end of the stream when the reader still wants more.
Outcome read_all(std::string_view bytes, const std::function<std::size_t(std::size_t)>& chunk) {
  RequestReader reader;
  while (reader.state() == RequestReader::State::kNeedMore) {
    if (bytes.empty()) {
      reader.feed({});
      break;
    }
    std::size_t n = std::min(
        {bytes.size(), reader.next_read_size(), std::max<std::size_t>(1, chunk(bytes.size()))});
    reader.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return {reader.state(), reader.error(),
          reader.state() == RequestReader::State::kDone ? reader.request() : HttpRequest{}};
}

Outcome read_whole(std::string_view bytes) {
  return read_all(bytes, [](std::size_t left) { return left; });
}

TEST(RequestReaderTest, ParsesMethodTargetHeadersAndBody) {
  Outcome o = read_whole(
      "POST /__api/x?a=1?b HTTP/1.1\r\nHost: localhost\r\n  X-Name  :  v1 \r\nx-name: v2\r\n"
      "no colon line\r\nContent-Length: 4\r\n\r\nbodyEXTRA");
  ASSERT_EQ(o.state, RequestReader::State::kDone) << o.error;
  EXPECT_EQ(o.request.method, "POST");
  EXPECT_EQ(o.request.path, "/__api/x");
  EXPECT_EQ(o.request.query, "a=1?b");
  EXPECT_EQ(o.request.headers.at("x-name"), "v2");
  EXPECT_EQ(o.request.headers.at("host"), "localhost");
  EXPECT_EQ(o.request.headers.size(), 3u);
  EXPECT_EQ(o.request.body, "body");
}

TEST(RequestReaderTest, QueryForms) {
  EXPECT_EQ(read_whole("GET /p? HTTP/1.1\r\n\r\n").request.query, "");
  EXPECT_EQ(read_whole("GET /p HTTP/1.1\r\n\r\n").request.query, std::nullopt);
  // The version word is ignored; a POST without a length has an empty body.
  Outcome o = read_whole("POST /p\r\n\r\nignored");
  EXPECT_EQ(o.state, RequestReader::State::kDone);
  EXPECT_EQ(o.request.body, "");
}

TEST(RequestReaderTest, FailuresAndTheirTexts) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid http request"},
      {"GET / HTTP/1.1\nHost: x\n\n", "invalid http request"},
      {"GET / HTTP/1.1\r\n", "invalid http request"},
      {"\r\n\r\n", "missing method"},
      {" \t \r\n\r\n", "missing method"},
      {"GET\r\n\r\n", "missing path"},
      {"GET\u3000\r\n\r\n", "missing path"},
      {"GET /\xc3\x28 HTTP/1.1\r\n\r\n", "invalid request header utf8"},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "invalid content-length"},
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", "invalid content-length"},
      {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", "invalid content-length"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "invalid content-length"},
      {"POST / HTTP/1.1\r\nContent-Length: 5242881\r\n\r\n", "request body too large"},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n{}", "truncated request body"},
  };
  for (const Case& c : cases) {
    Outcome o = read_whole(c.bytes);
    EXPECT_EQ(o.state, RequestReader::State::kFailed) << c.bytes;
    EXPECT_EQ(o.error, c.error) << c.bytes;
  }
}

TEST(RequestReaderTest, ContentLengthRules) {
  EXPECT_EQ(read_whole("POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n12345").request.body, "12345");
  EXPECT_EQ(read_whole("POST / HTTP/1.1\r\nContent-Length: 9\r\ncontent-length: 2\r\n\r\n12345")
                .request.body,
            "12");
  EXPECT_EQ(read_whole("POST / HTTP/1.1\r\nContent-Length: 5242880\r\n\r\n").error,
            "truncated request body");
}

TEST(RequestReaderTest, CaptureUploadsFromAKnownExtensionMayBeLarger) {
  const std::string known = "chrome-extension://" + std::string(kKnownExtensionIds[0]);
  EXPECT_EQ(request_body_limit("POST", "/extension/capture/uploads", &known), 20971520u);
  const std::string other = "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  EXPECT_EQ(request_body_limit("POST", "/extension/capture/uploads", &other), 5242880u);
  EXPECT_EQ(request_body_limit("PUT", "/extension/capture/uploads", &known), 5242880u);
  EXPECT_EQ(request_body_limit("POST", "/extension/capture/uploads", nullptr), 5242880u);
  Outcome o = read_whole("POST /extension/capture/uploads HTTP/1.1\r\nOrigin: " + known +
                         "\r\nContent-Length: 20971520\r\n\r\n");
  EXPECT_EQ(o.error, "truncated request body");
}

TEST(RequestReaderTest, HeadLimit) {
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a');
  EXPECT_EQ(read_whole(head).error, "request too large");
  // Exactly at the limit the reader still waits for more.
  RequestReader reader;
  EXPECT_EQ(reader.feed(std::string(kMaxHeadBytes, 'a')), RequestReader::State::kNeedMore);
  EXPECT_EQ(reader.feed("a"), RequestReader::State::kFailed);
  EXPECT_EQ(reader.error(), "request too large");
}

TEST(RequestReaderTest, ReadErrorsNameTheirPhase) {
  RequestReader head;
  head.feed("GET / HT");
  head.read_error("Connection reset by peer");
  EXPECT_EQ(head.error(), "read failed: Connection reset by peer");
  RequestReader body;
  body.feed("POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n12");
  EXPECT_EQ(body.next_read_size(), 7u);
  body.read_error("Connection reset by peer");
  EXPECT_EQ(body.error(), "read body failed: Connection reset by peer");
}

// Mutated requests read in random pieces give the same outcome as read whole.
TEST(RequestReaderTest, BoundedRandomSplitsAndMutations) {
  const std::vector<std::string> seeds = {
      "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n",
      "POST /__api/durable_execution_ledger_run_get HTTP/1.1\r\nContent-Length: 13\r\n\r\n"
      "{\"runId\":\"x\"}",
      "OPTIONS /extension/pair?x HTTP/1.1\r\nOrigin: chrome-extension://abc\r\n\r\n",
  };
  std::mt19937 rng(20261219);
  const std::string alphabet = "\r\n: +-0123456789?/aZ\xff\xc3\x80\t";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seeds[rng() % seeds.size()];
    const int edits = static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      std::size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0:
          bytes[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          bytes.erase(at, 1 + rng() % 4);
          break;
        default:
          bytes.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    Outcome whole = read_whole(bytes);
    Outcome split = read_all(bytes, [&](std::size_t) { return 1 + rng() % 7; });
    ASSERT_EQ(whole.state, split.state) << bytes;
    ASSERT_EQ(whole.error, split.error) << bytes;
    ASSERT_EQ(whole.request.method, split.request.method);
    ASSERT_EQ(whole.request.path, split.request.path);
    ASSERT_EQ(whole.request.query, split.request.query);
    ASSERT_EQ(whole.request.headers, split.request.headers);
    ASSERT_EQ(whole.request.body, split.request.body);
    ASSERT_NE(whole.state, RequestReader::State::kNeedMore);
  }
}

}  // namespace
}  // namespace nuvra::tavrel
