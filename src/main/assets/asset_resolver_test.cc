// Tests for the request resolver: path decoding and keys, the fallbacks to the entry page,
// the page policy with nonces and hashes, and content types, over the packed fixture folder.
#include "main/assets/asset_resolver.h"

#include <memory>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "testing/files.h"

namespace nuvra::assets {
// The tests call the path, key, policy and type helpers directly, and drive resolve() end to end
// over two kinds of table. One is the generated fixture table returned by the function declared
// here; the other is a small table built in memory, used for damaged or absent entries. Most
// resolvers draw nonces from a counter instead of the random source, so a whole policy can be
// compared as one string. The counter belongs to its resolver and keeps running between responses,
// so the order of requests within a test decides the numbers it expects.
const AssetTable& testdata_asset_table();
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both directives that get rewritten already hold 'self', so the expected policies below differ
// from this text only by nonces and hashes.
constexpr const char* kPolicy =
    "default-src 'self' nuvra: asset: http://asset.localhost; script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data:";
// The hashes cover exact bytes: editing an inline script or a script file in the fixture folder,
// even its whitespace, changes the value expected here.
constexpr const char* kEntryInline = "'sha256-vcNQvPeSz4R++3T9ysbXE7Ah1T3dJid98jo3zredM1A='";
constexpr const char* kDeckInline = "'sha256-nvBeSAQONvE3L+EK7cJvFEhMiqYILQXKCEC9IHvZfz0='";
// This source appears twice in a row in the expected policies, because repeated entries of the
// script hash list are kept, not merged.
constexpr const char* kAppHash = "'sha256-Rg66rLcnM+kTlBhtelEt1+gqYhVPxBcfsKg03C0pIdk='";
constexpr const char* kWorkerHash = "'sha256-MBxvs329bHat2nVSWZc44p1POOwZwr9d2p7uGj4AZ1o='";

// 11, 22, 33, ... so that expected policies can be written out.
NonceSource counting_nonces() {
  // std::function copies its callable, so the counter sits behind a shared pointer: every copy of
  // the source continues the same sequence instead of restarting it.
  auto next = std::make_shared<std::uint64_t>(0);
  return [next]() -> Result<std::uint64_t> { return *next += 11; };
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

using testing::bytes_of;

// The default argument is evaluated on each call, so every resolver made this way starts again at
// 11.
AssetResolver fixture_resolver(NonceSource nonces = counting_nonces()) {
  return AssetResolver(AssetProvider(testdata_asset_table()), PolicyConfig{kPolicy, {}},
                       std::move(nonces));
}

TEST(RequestPathTest, DecodesAndTrims) {
  struct Case {
    std::string_view request;
    std::string_view path;
  };
  // The order of the steps shows in the slashes. "/" loses its trailing slash first, is then empty
  // and becomes the entry page. "/settings//" loses one slash at each end and keeps "settings/",
  // and "/%2F" decodes to "//" and then loses only the leading one. Malformed escapes such as
  // "%zz" stay as text, while a decoded byte that is not valid UTF-8 becomes the three bytes EF BF
  // BD.
  const Case cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/settings/", "settings"},
      {"/settings//", "settings/"},
      {"//a", "/a"},
      {"a", "a"},
      {"/%61ssets%2Fapp.js", "assets/app.js"},
      {"/caf%C3%A9", "caf\xC3\xA9"},
      {"/my%20file.txt", "my file.txt"},
      {"/100%", "100%"},
      {"/%zz%4", "%zz%4"},
      {"/%FFx", "\xEF\xBF\xBDx"},
      {"/%C3", "\xEF\xBF\xBD"},
      // The trailing "/" is dropped before decoding, so an encoded one stays.
      {"/%2F", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_asset_path(c.request), c.path) << c.request;
  }
}

TEST(AssetKeyTest, JoinsComponentsAndKeepsDotSegments) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // Slashes that request_asset_path leaves over vanish here: "/settings//" gives the path
  // "settings/", and its key is "/settings". An empty path still gives "/", so a key always starts
  // with a slash.
  const Case cases[] = {
      {"index.html", "/index.html"},
      {"assets/app.js", "/assets/app.js"},
      {"assets\\app.js", "/assets/app.js"},
      {"a//b/", "/a/b"},
      {"/a", "/a"},
      {"./settings.html", "/./settings.html"},
      {"assets/../settings.html", "/assets/../settings.html"},
      {"..", "/.."},
      {"", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asset_key(c.path), c.key) << c.path;
  }
}

TEST(ResolverTest, ServesFilesAndFallsBackToTheEntryPage) {
  struct Case {
    std::string_view request;
    std::string_view key;
    std::string_view mime;
  };
  // "/docs" shows the full walk: "/docs" and "/docs.html" are not stored, "/docs/index.html" is. A
  // request that ends at "/index.html" without naming it has missed all three of its own
  // candidates. In "caf%E9" the single byte E9 is not valid UTF-8, so the decoded name holds
  // U+FFFD and cannot equal the stored "café" key.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/office-deck-preview.html", "/office-deck-preview.html", "text/html"},
      // The three fallbacks in turn.
      {"/settings", "/settings.html", "text/html"},
      {"/settings/", "/settings.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/workspace/projects/alpha", "/index.html", "text/html"},
      // Letter case matters.
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"/Assets/app.js", "/index.html", "text/html"},
      // Dot segments never resolve to another stored file.
      {"/assets/../settings.html", "/index.html", "text/html"},
      {"/./settings.html", "/index.html", "text/html"},
      {"/..%2Fsettings.html", "/index.html", "text/html"},
      {"/docs/..", "/index.html", "text/html"},
      // Decoded before the lookup; an encoded space matches nothing.
      {"/%61ssets%2Fapp.js", "/assets/app.js", "text/javascript"},
      {"/assets%20/app.js", "/index.html", "text/html"},
      {"/assets\\app.js", "/assets/app.js", "text/javascript"},
      {"//assets//app.js", "/assets/app.js", "text/javascript"},
      {"/assets/worker.mjs", "/assets/worker.mjs", "text/javascript"},
      {"/assets/app.css", "/assets/app.css", "text/css"},
      {"/.vite/manifest.json", "/.vite/manifest.json", "application/json"},
      // No extension, or one the table of types does not know: the leading bytes decide.
      {"/images/pixel", "/images/pixel", "image/png"},
      {"/notes/README", "/notes/README", "text/plain"},
      {"/notes/caf%C3%A9.txt", "/notes/caf\xC3\xA9.txt", "text/plain"},
      {"/notes/caf%E9.txt", "/index.html", "text/html"},
      {"/vendor/cmap.bcmap", "/vendor/cmap.bcmap", "application/octet-stream"},
  };
  AssetResolver resolver = fixture_resolver();
  for (const Case& c : cases) {
    auto response = resolver.resolve(c.request);
    // The assertion has to stop the test here, since the lines after it read the response, which
    // does not exist on an error.
    ASSERT_TRUE(response.has_value()) << c.request << ": " << response.error().text();
    // The key tells a direct hit from a fallback; the content type alone could not, as every
    // fallback ends at an HTML page.
    EXPECT_EQ(response->key, c.key) << c.request;
    EXPECT_EQ(response->mime_type, c.mime) << c.request;
    // Only pages carry a policy.
    EXPECT_EQ(response->policy.has_value(), c.key.ends_with(".html")) << c.request;
  }
}

TEST(ResolverTest, EntryPagePolicyHasFreshNoncesAndAllHashes) {
  AssetResolver resolver = fixture_resolver();
  auto response = resolver.resolve("/");
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->policy.has_value());
  // Comparing the whole string also fixes the order: nonces first, then the page's own inline
  // hash, then the script hash list. The two script placeholders take 11 and 22 and the style
  // placeholder takes 33.
  EXPECT_EQ(*response->policy,
            std::string("default-src 'self' nuvra: asset: http://asset.localhost; "
                        "script-src 'self' 'nonce-11' 'nonce-22' ") +
                kEntryInline + " " + kAppHash + " " + kAppHash + " " + kWorkerHash +
                "; style-src 'self' 'unsafe-inline' 'nonce-33'; img-src 'self' data:");
  std::string body = text_of(response->body);
  // The body must carry the same numbers as the header, because a browser runs a nonced script
  // only when the two match.
  EXPECT_THAT(body, HasSubstr("src=\"/assets/app.js\" nonce=\"11\""));
  EXPECT_THAT(body, HasSubstr("<script nonce=\"22\">window.fixtureBoot"));
  EXPECT_THAT(body, HasSubstr("href=\"/assets/app.css\" nonce=\"33\""));
  // Both placeholders begin with this prefix, so one check shows that neither kind is left in the
  // page.
  EXPECT_THAT(body, Not(HasSubstr("__NUVRA_")));

  // The next response draws new nonces.
  auto again = resolver.resolve("/index.html");
  ASSERT_TRUE(again.has_value());
  // The first response used up 11 to 33, so this one starts at 44. A page or policy kept from the
  // first response would repeat the old numbers.
  EXPECT_THAT(*again->policy, HasSubstr("'nonce-44' 'nonce-55' "));
  EXPECT_THAT(*again->policy, HasSubstr("'nonce-66'"));
}

TEST(ResolverTest, RoutesGetTheEntryPagePolicy) {
  AssetResolver resolver = fixture_resolver();
  // No file is stored under this path, so the entry page is served. Its inline hash must be found
  // by the served key; a lookup by the requested path would lose it and the browser would block
  // the script.
  auto route = resolver.resolve("/chat/thread-1");
  ASSERT_TRUE(route.has_value());
  EXPECT_THAT(*route->policy, HasSubstr(kEntryInline));
  EXPECT_THAT(*route->policy, HasSubstr("'nonce-11' 'nonce-22'"));
}

TEST(ResolverTest, PagesWithoutPlaceholdersStillGetTheirHashes) {
  AssetResolver resolver = fixture_resolver();
  auto deck = resolver.resolve("/office-deck-preview.html");
  ASSERT_TRUE(deck.has_value());
  // Without placeholders no nonce is drawn, so the hashes follow 'self' directly and the style
  // directive stays as configured.
  EXPECT_EQ(*deck->policy, std::string("default-src 'self' nuvra: asset: http://asset.localhost; "
                                       "script-src 'self' ") +
                               kDeckInline + " " + kAppHash + " " + kAppHash + " " + kWorkerHash +
                               "; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  auto settings = resolver.resolve("/settings");
  ASSERT_TRUE(settings.has_value());
  // Inline hashes belong to one page: the entry page's hash must not leak into another page's
  // policy, while the script hash list goes to both.
  EXPECT_THAT(*settings->policy, Not(HasSubstr(kEntryInline)));
  EXPECT_THAT(*settings->policy, HasSubstr(kWorkerHash));
}

TEST(ResolverTest, RandomNoncesDifferPerResponseAndMatchThePage) {
  // The third argument is left out on purpose, so this resolver uses the default random_nonce.
  AssetResolver resolver(AssetProvider(testdata_asset_table()), PolicyConfig{kPolicy, {}});
  auto nonce_of = [](const AssetResponse& response) {
    std::string body = text_of(response.body);
    // 15 is the length of the searched text up to and including the opening quote. The tag that
    // loads app.js has its src before the nonce, so the search finds the inline script.
    std::size_t at = body.find("<script nonce=\"") + 15;
    return body.substr(at, body.find('"', at) - at);
  };
  auto first = resolver.resolve("/");
  auto second = resolver.resolve("/");
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::string a = nonce_of(*first);
  std::string b = nonce_of(*second);
  // The digit check below is true for an empty string, so emptiness has to be ruled out
  // separately.
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), ::isdigit)) << a;
  EXPECT_NE(a, b);
  EXPECT_THAT(*first->policy, HasSubstr("'nonce-" + a + "'"));
  EXPECT_THAT(*second->policy, HasSubstr("'nonce-" + b + "'"));
}

TEST(ResolverTest, NoPolicyConfiguredLeavesPagesAlone) {
  AssetResolver resolver(AssetProvider(testdata_asset_table()), PolicyConfig{}, counting_nonces());
  auto response = resolver.resolve("/");
  ASSERT_TRUE(response.has_value());
  // An empty policy switches off the nonce replacement along with the header, so the placeholder
  // stays in the body as written.
  EXPECT_FALSE(response->policy.has_value());
  EXPECT_THAT(text_of(response->body), HasSubstr("__NUVRA_SCRIPT_NONCE__"));
}

TEST(ResolverTest, NonceFailureFailsOnlyPagesThatNeedOne) {
  // The source is asked only when a page holds a placeholder. The entry page therefore fails as a
  // whole, with the source's own error, while the settings page and the script never reach it.
  AssetResolver resolver(AssetProvider(testdata_asset_table()), PolicyConfig{kPolicy, {}},
                         []() -> Result<std::uint64_t> { return fail("random source failed"); });
  auto page = resolver.resolve("/");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().text(), "random source failed");
  EXPECT_TRUE(resolver.resolve("/settings").has_value());
  EXPECT_TRUE(resolver.resolve("/assets/app.js").has_value());
}

// Builds tables from a few entries in memory. The table and its entries only point at bytes, so
// the compressed contents are members and live as long as the test.
class SmallTableTest : public ::testing::Test {
 protected:
  static std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // The size is the buffer's capacity going in and the number of bytes written coming out; the
    // resize then cuts the unused tail off the stream.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      out.data()));
    out.resize(size);
    return out;
  }

  // The entries are stored before the table is made, because the table is a view of them. A second
  // call in the same test would replace the storage behind the first resolver. Callers must list
  // the keys in byte order, as the lookup is a binary search.
  AssetResolver resolver(std::vector<AssetEntry> entries) {
    entries_ = std::move(entries);
    table_ = AssetTable{entries_, {}, {}};
    return AssetResolver(AssetProvider(table_), PolicyConfig{kPolicy, {}}, counting_nonces());
  }

  std::vector<std::uint8_t> page_ = compress("<html>entry</html>");
  std::vector<std::uint8_t> script_ = compress("let x = 1;");
  std::vector<std::uint8_t> damaged_ = bytes_of("\x1b\x03not brotli");
  std::vector<AssetEntry> entries_;
  AssetTable table_;
};

TEST_F(SmallTableTest, DamagedStreamFallsBackLikeAMissingFile) {
  // The entry exists but does not decompress, which counts as a miss: the search goes on through
  // "app.js.html" and "app.js/index.html" to the entry page and reports no error.
  AssetResolver r = resolver({{"/app.js", damaged_}, {"/index.html", page_}});
  auto response = r.resolve("/app.js");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->key, "/index.html");
  EXPECT_EQ(text_of(response->body), "<html>entry</html>");
}

TEST_F(SmallTableTest, NoEntryPageIsAnAssetNotFoundError) {
  AssetResolver r = resolver({{"/app.js", script_}, {"/index.html", damaged_}});
  struct Case {
    std::string_view request;
    std::string_view error;
  };
  // The message names the path as decoded from the request, without its leading slash, and not the
  // last fallback tried. "/" has already become "index.html" by then.
  const Case cases[] = {
      {"/nowhere", "asset not found: nowhere"},
      {"/", "asset not found: index.html"},
      {"/index.html", "asset not found: index.html"},
  };
  for (const Case& c : cases) {
    auto response = r.resolve(c.request);
    ASSERT_FALSE(response.has_value()) << c.request;
    EXPECT_EQ(response.error().text(), c.error);
  }
  EXPECT_TRUE(r.resolve("/app.js").has_value());
}

TEST_F(SmallTableTest, WithoutHashesOrNoncesThePolicyIsUnchanged) {
  AssetResolver r = resolver({{"/index.html", page_}});
  auto response = r.resolve("/");
  ASSERT_TRUE(response.has_value());
  // An absent policy would compare unequal, so this also checks that the header is set. The
  // configured text already uses single spaces and "; ", so splitting and joining it again gives
  // the same bytes.
  EXPECT_EQ(response->policy, kPolicy);
}

TEST(ResolverLogTest, EveryMissIsDebugLogged) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  // The default logger is global to the process, so it is put back right after the call, before an
  // assertion can leave the test early.
  auto previous = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>("assets-test", sink);
  // A new logger starts at info level and would drop the debug lines.
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  auto response = fixture_resolver().resolve("/workspace");
  spdlog::set_default_logger(previous);

  ASSERT_TRUE(response.has_value());
  std::vector<std::string> lines = sink->last_formatted();
  // There is one line per failed candidate; the entry page is found, so it adds none. The
  // backticks in the checks keep "workspace" from matching the longer names.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("`workspace`"));
  EXPECT_THAT(lines[1], HasSubstr("`workspace.html`"));
  EXPECT_THAT(lines[2], HasSubstr("`workspace/index.html`"));
}

TEST(RewritePolicyTest, AddsSourcesToTheScriptAndStyleDirectives) {
  const HashSource script_hash[] = {{HashKind::kScript, "'sha256-g'"}};
  const HashSource page_hash[] = {{HashKind::kScript, "'sha256-p'"}};
  const HashSource style_hash[] = {{HashKind::kStyle, "'sha256-s'"}};
  const std::uint64_t one[] = {1};
  // Despite the name this holds one element, the number 0. It shows that a nonce of zero is
  // written out, whereas an empty span adds nothing.
  const std::uint64_t none[1] = {};
  struct Case {
    const char* name;
    std::string policy;
    std::vector<std::string> frozen;
    std::span<const std::uint64_t> script_nonces;
    std::span<const std::uint64_t> style_nonces;
    PageHashes hashes;
    std::string expected;
  };
  // Sources are added to the first directive of a name only, since browsers ignore later
  // duplicates. 'self' comes before the added sources unless it is already there in any letter
  // case. Frozen names also match in any case, and what would have been added to them is dropped.
  // With nothing to add, the text is still split and joined again, which removes double spaces and
  // empty directives.
  const Case cases[] = {
      {"self added when missing",
       "script-src https://cdn.example",
       {},
       one,
       {},
       {page_hash, script_hash},
       "script-src https://cdn.example 'self' 'nonce-1' 'sha256-p' "
       "'sha256-g'"},
      {"self in any case counts",
       "script-src 'SELF'",
       {},
       one,
       {},
       {},
       "script-src 'SELF' 'nonce-1'"},
      {"missing directive appended",
       "default-src 'self'",
       {},
       {},
       {},
       {{}, script_hash},
       "default-src 'self'; script-src 'self' 'sha256-g'"},
      {"frozen directive untouched",
       "script-src 'self'; style-src 'self'",
       {"Script-Src"},
       one,
       one,
       {{}, script_hash},
       "script-src 'self'; style-src 'self' 'nonce-1'"},
      {"nothing to add",
       "script-src  'self' ;; style-src 'self'  ",
       {},
       {},
       {},
       {},
       "script-src 'self'; style-src 'self'"},
      {"style hashes go to the style directive",
       "script-src 'self'; style-src 'unsafe-inline'",
       {},
       {},
       {},
       {{}, style_hash},
       "script-src 'self'; style-src 'unsafe-inline' 'self' 'sha256-s'"},
      {"only the first directive of a name",
       "script-src a; script-src b",
       {},
       one,
       {},
       {},
       "script-src a 'self' 'nonce-1'; script-src b"},
      {"zero is a nonce too", "script-src 'self'", {}, none, {}, {}, "script-src 'self' 'nonce-0'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        rewrite_policy(PolicyConfig{c.policy, c.frozen}, c.script_nonces, c.style_nonces, c.hashes),
        c.expected)
        << c.name;
  }
}

TEST(MimeTypeTest, ExtensionFirstThenLeadingBytes) {
  // The two-byte "é" fills bytes 511 and 512, counted from zero, so a check of the first 512 bytes
  // ends in the middle of it. Such a cut must still count as text.
  std::string cut_text(511, 'a');
  cut_text += "\xC3\xA9 and more text";
  struct Case {
    std::string_view path;
    std::string content;
    std::string_view mime;
  };
  // Contents with zero bytes are given an explicit length, because a plain literal would end at
  // the first one. A known extension wins even over contradicting bytes, as in "page.html". RIFF
  // is shared by several formats, so the four bytes at offset 8 decide: WEBP is an image, WAVE
  // stays unknown.
  const Case cases[] = {
      {"logo.PNG", "", "image/png"},
      {"a/b.woff2", "", "font/woff2"},
      {"x.svg", "", "image/svg+xml"},
      {"clip.mp4", "", "video/mp4"},
      {"page.html", "\x89PNG\r\n\x1a\n", "text/html"},
      {"blob", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"blob.bin", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"blob", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"blob", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "application/octet-stream"},
      {"decoder.wasm.bin", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
      {"font.pfb", std::string("\x80\x01\x10\x00\x00\x00", 6), "application/octet-stream"},
      {"font", std::string("wOF2\0\1", 6), "font/woff2"},
      {"drawing", "  <svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"doc", "<!DOCTYPE html><html></html>", "text/html"},
      {"README", "plain words\n", "text/plain"},
      {"LICENSE", cut_text, "text/plain"},
      {"empty", "", "text/plain"},
      {".hidden", "x", "text/plain"},
      {"profile.icc", std::string("\0\0\x0c\x48lcms", 8), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mime_type_for(c.path, bytes_of(c.content)), c.mime) << c.path;
  }
}

}  // namespace
}  // namespace nuvra::assets
