/*
 * Exercises the predicates, selectors, formatters and record readers with small literal inputs and
 * pins their edge cases: blank text, wrong JSON types, letter case, length limits and missing
 * files. Several tests loop over a local table of cases and stream the input into the expectation,
 * so a failure names its row. The tests that need real files build them through one small helper
 * under a temporary directory of their own. No state passes between tests, but a few calls within
 * a test build on earlier ones, namely those sharing a set of seen keys, a growing list or a
 * running counter.
 */
#include "commands/capability_runtime/media_provider_adapter/neighbour_operations.h"

#include <fstream>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "testing/test_environment.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {
namespace {
namespace fs = std::filesystem;

// Creates the parent folders first, because opening an output stream does not create them. The
// stream is a temporary that closes at the end of its statement, so the text is on disk before the
// caller's next check.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(NeighbourOperations, CancelStatusIsConfirmedOnlyForTheThreeWords) {
  // The first two rows show that surrounding spaces and letter case are ignored. "canceling" is
  // still in progress, so it counts as requested, as do an absent and an empty status.
  struct Case {
    std::optional<std::string> status;
    MediaCancelOutcome want;
  } cases[] = {
      {" Cancelled ", MediaCancelOutcome::kConfirmed},
      {"DELETED", MediaCancelOutcome::kConfirmed},
      {"canceled", MediaCancelOutcome::kConfirmed},
      {"canceling", MediaCancelOutcome::kRequested},
      {std::nullopt, MediaCancelOutcome::kRequested},
      {"", MediaCancelOutcome::kRequested},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_media_cancel_status(c.status), c.want) << c.status.value_or("<none>");
}

TEST(NeighbourOperations, ComfyuiExecutionErrorIsTheWholeMessage) {
  auto message = boost::json::parse(R"(["execution_error",{"node_id":"3"}])");
  EXPECT_EQ(comfyui_execution_error_message(message), message);
  // The rejected shapes are an empty array, which has no first element to read, another message
  // kind, an object whose key merely looks like an index, and an array whose first element is
  // itself an array.
  for (const char* text : {R"([])", R"(["execution_start",{}])", R"({"0":"execution_error"})",
                           R"([["execution_error"]])"})
    EXPECT_FALSE(comfyui_execution_error_message(boost::json::parse(text))) << text;
}

TEST(NeighbourOperations, ManagedGatewayRefsAndRoutedProviders) {
  EXPECT_TRUE(is_managed_gateway_model_ref("velkora/gpt-image"));
  // The reference needs the slash straight after the prefix: the bare word has none, and in
  // "velkoraX/m" another letter comes first. Matching is case-sensitive.
  EXPECT_FALSE(is_managed_gateway_model_ref("velkora"));
  EXPECT_FALSE(is_managed_gateway_model_ref("velkoraX/m"));
  EXPECT_FALSE(is_managed_gateway_model_ref("Velkora/m"));

  auto entry = boost::json::parse(R"({"baseUrl":"https://gateway.velkora.ai/v1"})");
  EXPECT_EQ(providers_routed_to_managed_gateway("my-proxy", entry), "my-proxy");
  // The gateway itself, other hosts and a non-string base URL do not qualify.
  EXPECT_FALSE(providers_routed_to_managed_gateway("velkora", entry));
  EXPECT_FALSE(providers_routed_to_managed_gateway(
      "p", boost::json::parse(R"({"baseUrl":"https://api.openai.com/v1"})")));
  EXPECT_FALSE(providers_routed_to_managed_gateway("p", boost::json::parse(R"({"baseUrl":7})")));
  // An entry that is not an object gives no result instead of throwing.
  EXPECT_FALSE(providers_routed_to_managed_gateway("p", boost::json::parse(R"([1])")));

  // With nothing excluded, an id counts as different; otherwise the two strings are compared.
  EXPECT_TRUE(string_differs_from_option(std::nullopt, "a"));
  EXPECT_TRUE(string_differs_from_option("b", "a"));
  EXPECT_FALSE(string_differs_from_option("a", "a"));
}

TEST(NeighbourOperations, FaceTags) {
  // Tags match whole and case-sensitively, so "Two-Shot" and the shortened "single-speaker" both
  // fail. The number in the second row is skipped without hiding the valid tag after it. The last
  // two rows need "tags" to be an array inside an object.
  struct Case {
    const char* json;
    bool multi, single;
  } cases[] = {
      {R"({"tags":["two-shot"]})", true, false},
      {R"({"tags":[1,"multi-face-shot"]})", true, false},
      {R"({"tags":["single-speaker-face"]})", false, true},
      {R"({"tags":["Two-Shot","single-speaker"]})", false, false},
      {R"({"tags":"two-shot"})", false, false},
      {R"(["two-shot"])", false, false},
  };
  for (const Case& c : cases) {
    auto v = boost::json::parse(c.json);
    EXPECT_EQ(has_multi_face_tag(v), c.multi) << c.json;
    EXPECT_EQ(has_single_speaker_tag(v), c.single) << c.json;
  }
}

TEST(NeighbourOperations, FileChecks) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "a.json", "{}");
  write_file(root / "b.JSON", "{}");
  // A directory with a .json name, so that the checks below must look at the file type and not
  // just at the name or at existence.
  fs::create_directories(root / "c.json");
  EXPECT_EQ(existing_path_or_none(root / "a.json"), root / "a.json");
  EXPECT_FALSE(existing_path_or_none(root / "c.json"));
  EXPECT_FALSE(existing_path_or_none(root / "missing"));
  EXPECT_TRUE(is_json_file(root / "a.json"));
  EXPECT_FALSE(is_json_file(root / "b.JSON"));
  EXPECT_FALSE(is_json_file(root / "c.json"));

  // One folder name has the accepted form, 64 hex digits. The others each break one condition: 63
  // digits is too short, and 63 digits plus "g" has the right length but a character that is not
  // hex.
  const std::string hex64(64, 'a');
  fs::create_directories(root / hex64);
  fs::create_directories(root / std::string(63, 'F'));
  fs::create_directories(root / (std::string(63, '0') + "g"));
  write_file(root / "files" / std::string(64, 'b'), "x");
  fs::create_directories(root / "links");
  // The link points at a folder that would qualify itself, and its own name is 64 hex digits, so
  // it can be refused only for being a symlink.
  fs::create_directory_symlink(root / hex64, root / "links" / std::string(64, 'c'));
  EXPECT_TRUE(is_content_hash_folder(fs::directory_entry(root / hex64)));
  EXPECT_FALSE(is_content_hash_folder(fs::directory_entry(root / std::string(63, 'F'))));
  EXPECT_FALSE(is_content_hash_folder(fs::directory_entry(root / (std::string(63, '0') + "g"))));
  EXPECT_FALSE(is_content_hash_folder(fs::directory_entry(root / "files" / std::string(64, 'b'))));
  EXPECT_FALSE(is_content_hash_folder(fs::directory_entry(root / "links" / std::string(64, 'c'))));

  EXPECT_TRUE(is_macos_metadata_file(".DS_Store"));
  EXPECT_TRUE(is_macos_metadata_file("._photo.jpg"));
  EXPECT_FALSE(is_macos_metadata_file("_photo.jpg"));

  // This fixes the folder layout the check looks in, including the capital A of "Artifacts", which
  // matters on case-sensitive file systems.
  write_file(root / "proj" / "Artifacts" / "code-components" / "chart" / "manifest.json", "{}");
  EXPECT_FALSE(code_component_manifest_missing(root / "proj", "chart"));
  EXPECT_TRUE(code_component_manifest_missing(root / "proj", "table"));

  EXPECT_TRUE(file_name_starts_with("final-", "/x/final-cut.mp4"));
  // Only the last path component is compared; a matching parent folder does not count.
  EXPECT_FALSE(file_name_starts_with("final-", "/final-x/cut.mp4"));
  // An empty prefix would match any readable name, so the refusal comes from the byte 0xff, which
  // is never valid in UTF-8.
  EXPECT_FALSE(file_name_starts_with("", std::string("/x/\xff.mp4")));

  EXPECT_EQ(normal_component_text("report.docx"), "report.docx");
  // A parent reference and a root are not ordinary names, and the lone lead byte below is not
  // complete UTF-8; each gives no text.
  EXPECT_FALSE(normal_component_text(".."));
  EXPECT_FALSE(normal_component_text("/"));
  EXPECT_FALSE(normal_component_text(std::string("\xc3")));
}

TEST(NeighbourOperations, BridgeDescriptorNumbers) {
  // Sixteen nines are accepted and seventeen ones are not, although both fit in 64 bits, so the
  // limit is the digit count and not overflow. The remaining rows refuse an empty number, a sign,
  // another prefix, a further suffix and a stray letter.
  struct Case {
    std::string name;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"http-9222.json", 9222},
      {"http-0.json", 0},
      {"http-" + std::string(16, '9') + ".json", 9999999999999999ull},
      {"http-" + std::string(17, '1') + ".json", std::nullopt},
      {"http-.json", std::nullopt},
      {"http-+5.json", std::nullopt},
      {"https-1.json", std::nullopt},
      {"http-12.json.tmp", std::nullopt},
      {"http-1a.json", std::nullopt},
  };
  // The entries are built from bare paths without creating files, so the result has to come from
  // the name alone.
  for (const Case& c : cases)
    EXPECT_EQ(bridge_descriptor_number(fs::directory_entry(fs::path("/tmp") / c.name)), c.want)
        << c.name;
}

TEST(NeighbourOperations, ClaimPendingRecordByMode) {
  testing::TempDir dir;
  // Mode 7 has no enumerator. With the flag absent it takes nothing, as kFlagTrue would, whereas
  // kAll or kFlagFalse would have taken the record. The last two rows hold an array and cut-off
  // JSON, which are refused even in mode 0.
  struct Case {
    const char* record;
    int mode;
    bool taken;
  } cases[] = {
      {R"({"id":"a","urgent":true})", 0, true},
      {R"({"id":"a","urgent":false})", 0, true},
      {R"({"id":"a","urgent":true})", 1, true},
      {R"({"id":"a","urgent":false})", 1, false},
      {R"({"id":"a"})", 7, false},
      {R"({"id":"a","urgent":false})", 2, true},
      {R"({"id":"a"})", 2, true},
      {R"({"id":"a","urgent":true})", 2, false},
      {R"([1,2])", 0, false},
      {R"({"id":)", 0, false},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left; write_file then recreates the directory itself.
    fs::remove_all(dir.path());
    write_file(dir.path() / "welcome.pending.json", c.record);
    // An older shown file is already in place, so a claim has to replace it. Returning its content
    // instead of the pending record would fail the comparison below.
    write_file(dir.path() / "welcome.shown.json", R"({"old":true})");
    auto got = claim_pending_record(dir.path(), "welcome", "urgent", c.mode);
    EXPECT_EQ(got.has_value(), c.taken) << c.record << " mode " << c.mode;
    // A taken record must leave its pending name, while a refused one, malformed JSON included,
    // must stay where it was.
    EXPECT_EQ(fs::exists(dir.path() / "welcome.pending.json"), !c.taken);
    if (got) {
      EXPECT_EQ(boost::json::value(*got), boost::json::parse(c.record));
    }
  }
  // A folder that does not exist gives no record and does not throw.
  EXPECT_FALSE(claim_pending_record(dir.path() / "none", "welcome", "urgent", 0));
}

TEST(NeighbourOperations, TextPredicates) {
  EXPECT_TRUE(eq_ignore_ascii_case("LocalHost", "localhost"));
  // Case folding covers ASCII letters only; these two letters are multi-byte in UTF-8 and compare
  // as different.
  EXPECT_FALSE(eq_ignore_ascii_case("É", "é"));
  EXPECT_TRUE(contains_cjk_ideograph("team 团队"));
  EXPECT_FALSE(contains_cjk_ideograph("カタカナ"));  // kana lies outside the ideograph block
  // The text comes back untrimmed; trimming only decides whether it is blank.
  EXPECT_EQ(is_non_blank("  x "), "  x ");
  EXPECT_FALSE(is_non_blank(" \t\n"));
  EXPECT_TRUE(has_whitespace_word("scale=1 ,  fps", "fps"));
  // Words are split at whitespace, not at commas, so "scale=1,fps" is a single word.
  EXPECT_FALSE(has_whitespace_word("scale=1,fps", "fps"));
}

TEST(NeighbourOperations, LeadingVersionNumbers) {
  // The number is the text before the first "-", so "12-beta" gives 12 and "-3" leaves nothing to
  // parse. 4294967295 is the largest 32-bit value, and one more gives no result instead of
  // wrapping to 0. A dot or a leading space is not tolerated.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"12-beta", 12},
      {"+7", 7},
      {"-3", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"4294967295-x", 4294967295u},
      {"4294967296", std::nullopt},
      {"1.2", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(leading_version_number(c.text), c.want) << c.text;
}

TEST(NeighbourOperations, JsonKeysAndUnseenItems) {
  EXPECT_TRUE(keys_missing_from_object(boost::json::parse(R"({"a":1})"), "b"));
  // A member holding null still counts as present. In the next check the array contains "a" as an
  // element, but it has no keys, so the key is missing.
  EXPECT_FALSE(keys_missing_from_object(boost::json::parse(R"({"a":null})"), "a"));
  EXPECT_TRUE(keys_missing_from_object(boost::json::parse(R"(["a"])"), "a"));

  std::set<std::string> seen;
  const std::vector<std::string> keys{"url", "href"};
  EXPECT_TRUE(first_unseen_key(keys, seen, boost::json::parse(R"({"url":"Https://A/"})")));
  EXPECT_FALSE(first_unseen_key(keys, seen, boost::json::parse(R"({"href":"https://a"})")));
  // Nothing is left of this value once spaces and the slash are dropped, so the item is refused
  // although no earlier one resembles it.
  EXPECT_FALSE(first_unseen_key(keys, seen, boost::json::parse(R"({"url":"  /"})")));
  // Without a candidate key the item's compact text is its key.
  EXPECT_TRUE(first_unseen_key(keys, seen, boost::json::parse(R"({"x":1})")));
  EXPECT_FALSE(first_unseen_key(keys, seen, boost::json::parse(R"({ "x" : 1 })")));
}

TEST(NeighbourOperations, NamedRecordsAndFileTransferFields) {
  std::vector<NamedRecord> list;
  push_unique_by_name(list, {"a", 1});
  push_unique_by_name(list, {"b", 2});
  // The first record of a name wins: the later "a" is dropped and the value stays 1.
  push_unique_by_name(list, {"a", 3});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].value, 1);
  // The counter must start at 0 and see the records in order. It advances on a miss and stays on a
  // match: "a" moves it to 1, then "b" matches and leaves it there, equal to the loop index.
  std::size_t counter = 0;
  std::size_t found = list.size();
  for (std::size_t i = 0; i < list.size(); ++i)
    if (index_of_named("b", counter, list[i])) {
      found = i;
      break;
    }
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(counter, 1u);

  auto v = boost::json::parse(R"({"name":"top","fileTransfer":{"name":"inner","size":3}})");
  EXPECT_EQ(file_transfer_field(v, "name"), "top");
  // The slash form reads the member inside the nested object, while plain "name" reads the outer
  // one. A number, a missing member or a "fileTransfer" that is not an object gives no result.
  EXPECT_EQ(file_transfer_field(v, "fileTransfer/name"), "inner");
  EXPECT_FALSE(file_transfer_field(v, "fileTransfer/size"));
  EXPECT_FALSE(file_transfer_field(v, "fileTransfer/missing"));
  EXPECT_FALSE(
      file_transfer_field(boost::json::parse(R"({"fileTransfer":"x"})"), "fileTransfer/name"));
}

TEST(NeighbourOperations, RegistryEntriesAndVariables) {
  domain::mcp::McpRegistryServer entry;
  entry.id = "io.github/fetch";
  entry.display_name = "Fetch";
  entry.description = "Reads web pages";
  entry.topics = {"Browser"};
  // A blank query matches. The others are trimmed and compared without case as substrings: "web"
  // occurs only in the description and "browser" only in the topics.
  for (const char* q : {"", "  ", " FETCH ", "web", "browser"})
    EXPECT_TRUE(registry_entry_matches_query(q, entry)) << q;
  EXPECT_FALSE(registry_entry_matches_query("mail", entry));

  // One flag is spelled in snake case and the other in camel case, and both must be read. Name and
  // description are trimmed; a name that is blank after trimming yields no variable.
  auto var = registry_environment_variable(
      boost::json::parse(
          R"({"name":" TOKEN ","description":" key ","is_secret":true,"isRequired":true})")
          .as_object());
  ASSERT_TRUE(var);
  EXPECT_EQ(var->name, "TOKEN");
  EXPECT_EQ(var->description, "key");
  EXPECT_TRUE(var->is_secret);
  EXPECT_TRUE(var->is_required);
  EXPECT_FALSE(registry_environment_variable(boost::json::parse(R"({"name":"  "})").as_object()));
  auto plain = registry_environment_variable(boost::json::parse(R"({"name":"A"})").as_object());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_secret || plain->is_required || plain->description);
}

TEST(NeighbourOperations, RegistryRemoteServers) {
  // The transport may stand under "type" or "transport_type", and a missing or unknown one refuses
  // the entry, as does a URL scheme other than http or https. A header is required when it is
  // marked so or its value has a placeholder such as "{token}"; a fixed value asks nothing of the
  // user.
  struct Case {
    const char* json;
    bool ok;
    bool requires_header;
  } cases[] = {
      {R"({"url":"https://m.example/mcp","type":"streamable-http"})", true, false},
      {R"({"url":"http://m.example/sse","transport_type":"sse","headers":[{"value":"Bearer {token}"}]})",
       true, true},
      {R"({"url":"https://m","type":"sse","headers":[{"name":"a","is_required":true}]})", true,
       true},
      {R"({"url":"https://m","type":"sse","headers":[{"value":"fixed"}]})", true, false},
      {R"({"url":"ftp://m","type":"sse"})", false, false},
      {R"({"url":"https://m"})", false, false},
      {R"({"url":"https://m","type":"carrier-pigeon"})", false, false},
  };
  for (const Case& c : cases) {
    auto got = registry_remote_server(boost::json::parse(c.json).as_object());
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (!got) continue;
    EXPECT_EQ(got->kind, "remote");
    EXPECT_EQ(got->requires_header, c.requires_header) << c.json;
    EXPECT_TRUE(got->url && got->url->find("://m") != std::string::npos);
  }
}

TEST(NeighbourOperations, NoticeLocalisation) {
  auto copy = [](const char* title) {
    boost::json::object o;
    o["title"] = title;
    return o;
  };
  // The rows follow the order of preference: a copy in the same language beats English, an exact
  // tag beats a sibling that sorts earlier, and English beats other languages. Without any of
  // these the first key in map order is taken, "de" before "ja", whatever the order written here.
  struct Case {
    const char* locale;
    std::map<std::string, boost::json::object> copies;
    const char* want;
  } cases[] = {
      {"zh_CN", {{"zh-tw", copy("tw")}, {"en", copy("en")}}, "zh-tw"},
      {" ZH-TW ", {{"zh-cn", copy("cn")}, {"zh-tw", copy("tw")}}, "zh-tw"},
      {"fr", {{"de", copy("de")}, {"en", copy("en")}}, "en"},
      {"fr", {{"ja", copy("ja")}, {"de", copy("de")}}, "de"},
  };
  for (const Case& c : cases) {
    auto got = localize_notice(c.locale, c.copies);
    ASSERT_TRUE(got) << c.locale;
    EXPECT_EQ(got->locale, c.want) << c.locale;
  }
  EXPECT_FALSE(localize_notice("en", {}));
}

TEST(NeighbourOperations, NoticeCopyIsClipped) {
  auto copy = boost::json::parse(R"({"title":"  A   very long title that keeps going and going on",
    "summary":"short","actionLabel":"Open the settings now","items":[1,2,3,4,5,6],"extra":1})")
                  .as_object();
  auto clipped = clip_notice_copy(copy);
  // Runs of spaces collapse before clipping. The title keeps 39 characters plus the ellipsis, 40
  // in all, and the space before the ellipsis stays. The action label keeps 11 plus the ellipsis,
  // 12 in all. Lengths count characters, since the ellipsis alone takes three bytes in UTF-8.
  EXPECT_EQ(std::string(clipped["title"].as_string()), "A very long title that keeps going and …");
  EXPECT_EQ(clipped["summary"].as_string(), "short");
  EXPECT_EQ(std::string(clipped["actionLabel"].as_string()), "Open the se…");
  // Items beyond the fourth are dropped, while a member without a limit, such as "extra", passes
  // through unchanged.
  EXPECT_EQ(clipped["items"].as_array().size(), 4u);
  EXPECT_EQ(clipped["extra"], 1);
}

TEST(NeighbourOperations, RuntimeCheckLines) {
  EXPECT_TRUE(format_runtime_check_lines({}).empty());
  auto lines = format_runtime_check_lines({{"GPU", RuntimeCheckStatus::kNeedsSetup, ""},
                                           {" Disk ", RuntimeCheckStatus::kReady, "ok "},
                                           {"Net", RuntimeCheckStatus::kFailed, "down"},
                                           {"X", RuntimeCheckStatus::kUnknown, "?"}});
  // Labels and summaries are copied untrimmed, and the " - " separator stays even when the summary
  // is empty, so the first line ends in a space.
  EXPECT_EQ(lines, (std::vector<std::string>{"GPU: needs_setup - ", " Disk : ready - ok ",
                                             "Net: failed - down", "X: unknown - ?"}));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
