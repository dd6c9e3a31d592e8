// The callback request: reading with its limit and UTF-8 rule, parsing the request line and the
// query, the pages and the answer bytes; and mutated requests read in random pieces.
#include "commands/connectors/oauth_callback_request.h"

#include <gtest/gtest.h>

#include <random>

#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

// Checks the callback request code without sockets: read_from feeds bytes from memory to the
// reader in pieces of a chosen size, and the results go on to the parser with the Google path
// below. Fixed cases pin the error texts, the decoded queries, the pages and the answer bytes. A
// last test mutates good requests and compares a read in one piece with a read in small pieces,
// which must agree on what the parser sees.
constexpr std::string_view kPath = "/connections/google/oauth/callback";

// `bytes` is this function's own copy of the view. The lambda shortens it with each read, so once
// it is empty the count is 0 and the reader sees the end of the stream. `piece` must be at least
// 1, or the first read would already look like the end.
Result<std::string> read_from(std::string_view bytes, std::size_t piece) {
  return read_oauth_callback_request([&](char* buffer, std::size_t size) -> Result<std::size_t> {
    const std::size_t n = std::min({bytes.size(), size, piece});
    std::copy_n(bytes.data(), n, buffer);
    bytes.remove_prefix(n);
    return n;
  });
}

TEST(OAuthCallbackRequest, ReadingStopsAtTheBlankLineOrTheLimit) {
  auto one = read_from("GET / HTTP/1.1\r\n\r\nafter", 1000);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "GET / HTTP/1.1\r\n\r\nafter");  // everything read is kept
  // Byte by byte, reading ends on the second line feed, so "after" is never fetched. The single
  // large read above had it in hand before the blank line was looked for.
  auto bytewise = read_from("GET / HTTP/1.1\r\n\r\nafter", 1);
  ASSERT_TRUE(bytewise);
  EXPECT_EQ(*bytewise, "GET / HTTP/1.1\r\n\r\n");
  // 20,005 bytes in pieces of 4,096: the fourth read fills the buffer at 16,384, and the rest is
  // left without an error.
  const std::string huge = "GET /" + std::string(20000, 'a');
  auto cut = read_from(huge, 4096);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), kOAuthCallbackRequestLimit);
  // Invalid UTF-8 anywhere in what was read fails, after the blank line too.
  auto bad = read_from("GET / HTTP/1.1\r\n\r\n\xff", 1000);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("OAuth callback 请求不是有效 UTF-8: "));
  // A properly encoded U+FFFD is accepted, although the decoder returns the same value for broken
  // bytes.
  EXPECT_TRUE(read_from("GET /\xef\xbf\xbd HTTP/1.1\r\n\r\n", 1000));
  auto failed = read_oauth_callback_request(
      [](char*, std::size_t) -> Result<std::size_t> { return fail("Connection reset by peer"); });
  EXPECT_EQ(failed.error().text(), "读取 OAuth callback 请求失败: Connection reset by peer");
}

TEST(OAuthCallbackRequest, ParsingTheRequestLine) {
  struct Case {
    std::string request;
    std::string expected;  // error text, or "ok:" + key=value pairs joined with ";"
  };
  // The accepted cases also cover a repeated key, a plus sign and an escape in one value, an empty
  // value, a name without an equals sign, a tab as separator with a bare line feed, dot segments
  // in the path, and a percent sign without hex digits.
  const Case cases[] = {
      {"", "OAuth callback 请求为空"},
      {"GET\r\n\r\n", "OAuth callback 请求缺少路径"},
      {"GET /favicon.ico HTTP/1.1\r\n", "OAuth callback 路径错误: /favicon.ico"},
      {"GET /connections/google/oauth/callback/x HTTP/1.1\r\n",
       "OAuth callback 路径错误: /connections/google/oauth/callback/x"},
      {"GET /connections/google/oauth/callback HTTP/1.1\r\n", "ok:"},
      {"GET /connections/google/oauth/callback?code=a&code=b&state=s HTTP/1.1\r\n",
       "ok:code=b;state=s"},
      {"GET /connections/google/oauth/callback?error=x+y%20z&error_description= HTTP/1.1\r\n",
       "ok:error=x y z;error_description="},
      {"GET\t/connections/google/oauth/callback?flag HTTP/1.1\n", "ok:flag="},
      {"GET /a/../connections/google/oauth/callback?x=%E4%BD%A0 HTTP/1.1\r\n", "ok:x=\xe4\xbd\xa0"},
      {"GET /connections/google/oauth/callback?x=%zz HTTP/1.1\r\n", "ok:x=%zz"},
  };
  for (const Case& c : cases) {
    auto query = parse_oauth_callback_request(c.request, kPath);
    if (!c.expected.starts_with("ok:")) {
      ASSERT_FALSE(query) << c.request;
      EXPECT_EQ(query.error().text(), c.expected) << c.request;
      continue;
    }
    ASSERT_TRUE(query) << c.request << ": " << query.error().text();
    std::string pairs;
    // The map iterates in key order, not in the order of the request, so an expected text must
    // list its names sorted.
    for (const auto& [k, v] : *query) pairs += (pairs.empty() ? "" : ";") + k + "=" + v;
    EXPECT_EQ("ok:" + pairs, c.expected) << c.request;
  }
}

TEST(OAuthCallbackRequest, PagesAndTheAnswerBytes) {
  // Text that already holds a reference is escaped again: "&amp;" comes out as "&amp;amp;", so the
  // browser shows exactly what was passed in.
  EXPECT_EQ(escape_oauth_page_text("a<b & 'c' \"d\">&amp;"),
            "a&lt;b &amp; &#39;c&#39; &quot;d&quot;&gt;&amp;amp;");
  const std::string ok_page = render_oauth_success_page("done");
  EXPECT_TRUE(
      ok_page.starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><title>Nuvra "
                          "Connection OAuth</title>"));
  EXPECT_NE(ok_page.find("<h1>Connected</h1><p>done</p>"), std::string::npos);
  EXPECT_NE(ok_page.find("background:#f7faf7"), std::string::npos);
  // The message mixes Chinese text and markup, so the same page serves the escaping check here and
  // the byte length check below.
  const std::string failed = render_oauth_failure_page("出错 <x>");
  EXPECT_NE(failed.find("<h1>Connection failed</h1><p>出错 &lt;x&gt;</p>"), std::string::npos);
  EXPECT_NE(failed.find("color:#b91c1c"), std::string::npos);
  const std::string answer = oauth_callback_response(kStatusBadRequest, failed);
  EXPECT_TRUE(
      answer.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; "
                         "charset=utf-8\r\nContent-Length: " +
                         std::to_string(failed.size()) + "\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(answer.ends_with(failed));
  // The length counts bytes, not characters.
  EXPECT_GT(failed.size(), char_count(failed));
  EXPECT_EQ(managed_oauth_claim_message("connection OAuth pending session 已过期"),
            "Authorization session expired. Start connecting again.");
  EXPECT_EQ(managed_oauth_claim_message("未找到匹配的 connection OAuth pending session"),
            "Authorization session was already used or is no longer available.");
}

// Mutated requests read in random pieces: a split read stops no later than a whole one and,
// with the blank line in both, parses the same.
TEST(OAuthCallbackRequest, BoundedRandomSplitsAndMutations) {
  // A success, a denial and a wrong path, so that mutations start from both outcomes of the
  // parser.
  const std::vector<std::string> seeds = {
      "GET /connections/google/oauth/callback?code=abc&state=s1 HTTP/1.1\r\nHost: "
      "localhost\r\n\r\n",
      "GET /connections/google/oauth/callback?error=access_denied&error_description=no HTTP/1.1\r\n"
      "Host: localhost:1457\r\nAccept: */*\r\n\r\n",
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
  };
  // The fixed seed makes each run produce the same rounds, so a failure can be repeated.
  std::mt19937 rng(20261107);
  // Line ends, separators and escape characters, which steer the reader and the parser, plus bytes
  // that are broken UTF-8 on their own.
  const std::string alphabet = "\r\n ?&=%+/0123456789aZ\xff\xc3\x80\t";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = seeds[rng() % seeds.size()];
    const int edits = static_cast<int>(rng() % 6);
    // Zero to five edits, so some seeds go through unchanged. The check for empty also protects
    // the modulo by the size below.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = rng() % bytes.size();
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
    // A piece larger than the input delivers it all in one read; the split read below takes 1 to 7
    // bytes at a time.
    auto whole = read_from(bytes, bytes.size() + 1);
    auto split = read_from(bytes, 1 + rng() % 7);
    // The two may differ here: the whole read can hold invalid bytes behind the blank line that
    // the split read never reached. Such rounds are skipped.
    if (!whole || !split) continue;
    ASSERT_TRUE(std::string_view(*whole).starts_with(*split)) << bytes;
    // Without a blank line there is no early stop to compare. With one, both reads contain the
    // complete request line, which is all the parser looks at.
    if (whole->find("\r\n\r\n") == std::string::npos) continue;
    auto a = parse_oauth_callback_request(*whole, kPath);
    auto b = parse_oauth_callback_request(*split, kPath);
    ASSERT_EQ(a.has_value(), b.has_value()) << bytes;
    if (a) {
      // The comparison is that of the underlying maps; `pairs` takes no part in it.
      ASSERT_EQ(*a, *b) << bytes;
    } else {
      ASSERT_EQ(a.error(), b.error()) << bytes;
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
