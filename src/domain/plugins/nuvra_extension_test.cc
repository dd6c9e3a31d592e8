// The native extension manifest: each rule's text when it is the first one broken, what passes,
// and the guarded read of ".nuvra-plugin/nuvra.json" (absent, links, size, parse errors).
#include "domain/plugins/nuvra_extension.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Baseline manifest that passes as it stands. Its tool keys name the server "web", its two
// contributed paths are the files SetUp writes, and just one connection has a deliverAs, so a case
// that changes one key has nothing else to trip over.
constexpr std::string_view kValid = R"({
  "schemaVersion": 1, "id": "acme.notes", "displayName": "Acme Notes", "version": "1.2.0-beta.1",
  "publisher": {"id": "acme", "displayName": "Acme"},
  "tools": {"web/search": {"effect": "read"},
            "web/post": {"effect": "write", "approval": "required", "idempotency": "required"}},
  "connections": [
    {"connectorId": "github", "capabilities": ["repo.read", "issues"], "deliverAs": "env:GH_TOKEN"},
    {"connectorId": "slack", "capabilities": ["chat.write"]}],
  "contributes": {"workflows": ["flows/triage.nuvra-workflow.json"], "roles": ["roles/a.json"]}
})";

// Gives each test its own unpacked package folder below temp_path(). The folder starts without a
// ".nuvra-plugin" directory, so tests of the guarded read must write the manifest themselves,
// while tests going through verdict() never need it on disk.
class NuvraExtensionTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    root_ = temp_path() / "package";
    // These two paths must match kValid's "contributes" lists. Without them the unchanged manifest
    // would fail with "is not in the package", and so would the cases that expect "ok" and leave
    // those lists alone.
    testing::write_file(root_ / "flows" / "triage.nuvra-workflow.json", "{}");
    testing::write_file(root_ / "roles" / "a.json", "{}");
  }
  // The valid manifest with `changes` laid over its top-level keys.
  std::string verdict(std::string_view changes) const {
    auto base = json::parse(kValid);
    auto over = json::parse(changes);
    // A case with broken JSON, or one that is not an object, yields a text no case expects. The
    // typo then shows up as an ordinary mismatch next to the printed input.
    if (!base || !over || !over->is_object()) return "bad test input";
    bj::object m = base->as_object();
    // The overlay is shallow: a key's value is replaced whole, not merged. For example {"tools":
    // {"search": ...}} drops both "web/search" and "web/post", and {"contributes": {"roles":
    // [...]}} drops the workflows, which then default to an empty list. A null stays in the
    // document as a null; it does not remove the key.
    for (const auto& entry : over->get_object()) m[entry.key()] = entry.value();
    // Reads from a value tree, where the record tests below read from text, so both ways into the
    // records are exercised.
    auto parsed = from_json_value<NuvraExtension>(m);
    // The prefix keeps a failed read apart from a broken rule: expected rule errors start with the
    // manifest code, so a case that fails too early cannot pass by accident.
    if (!parsed) return "parse: " + parsed.error().text();
    // "web" backs the tool keys of kValid, and a server name outside this set, such as "mail",
    // must be refused. No tool key names "files", which shows that a server without declared tools
    // is no error.
    Status checked = validate_nuvra_extension_manifest(*parsed, root_, {"web", "files"});
    return checked ? "ok" : checked.error().text();
  }
  fs::path root_;
};

// Each case breaks one rule, apart from the one with schemaVersion 2 and id "BAD". That one breaks
// two and expects just the schemaVersion text, which pins the order of the checks as well as their
// wording.
TEST_F(NuvraExtensionTest, TheFirstBrokenRuleIsTheError) {
  const std::string code = "plugin_nuvra_manifest_invalid: ";
  // Pairs of overlay and expected verdict, the latter without the manifest code. Where two entries
  // clash, the later one is blamed: connections g and h both deliver to API_KEY, and the error
  // names h. "approval": false on a read tool passes because false reads as not asked for, while
  // true is refused just like "required". "C:/roles/a.json" is refused for its form, although
  // roles/a.json exists in the package.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "ok"},
      {R"({"displayName": null, "version": null, "publisher": null, "tools": {},
           "connections": [], "contributes": {}})",
       "ok"},
      {R"({"schemaVersion": 2})", "schemaVersion: only 1 is supported"},
      {R"({"schemaVersion": 2, "id": "BAD"})", "schemaVersion: only 1 is supported"},
      {R"({"id": "Acme"})", "id: use lowercase letters, digits and . _ -"},
      {R"({"id": "acme..notes"})", "id: use lowercase letters, digits and . _ -"},
      {R"({"id": ""})", "id: use lowercase letters, digits and . _ -"},
      {R"({"displayName": "   "})", "displayName: one line, up to 80 characters"},
      {R"({"displayName": "a\nb"})", "displayName: one line, up to 80 characters"},
      {R"({"version": "1.2"})", "version: use a version like 1.2.0"},
      {R"({"publisher": {"id": "Acme Inc", "displayName": "Acme"}})",
       "publisher.id: use lowercase letters, digits and . _ -"},
      {R"({"publisher": {"id": "acme", "displayName": "x\n"}})",
       "publisher.displayName: one line, up to 80 characters"},
      {R"({"tools": {"search": {"effect": "read"}}})", "tools.search: use <MCP server>/<tool>"},
      {R"({"tools": {"mail/send": {"effect": "write"}}})",
       "tools.mail/send: this package has no MCP server named mail"},
      {R"({"tools": {"web/bad tool": {"effect": "write"}}})",
       "tools.web/bad tool: tool name is not valid"},
      {R"({"tools": {"web/search": {"effect": "read", "approval": "required"}}})",
       "tools.web/search: approval and idempotency are only for tools that change data"},
      {R"({"tools": {"web/search": {"effect": "read", "idempotency": "required"}}})",
       "tools.web/search: approval and idempotency are only for tools that change data"},
      {R"({"tools": {"web/search": {"effect": "read", "approval": true}}})",
       "tools.web/search: approval and idempotency are only for tools that change data"},
      {R"({"tools": {"web/search": {"effect": "read", "idempotency": true}}})",
       "tools.web/search: approval and idempotency are only for tools that change data"},
      {R"({"tools": {"web/search": {"effect": "read", "approval": false, "idempotency": false}}})",
       "ok"},
      {R"({"tools": {"web/post": {"effect": "write", "approval": true, "idempotency": false}}})",
       "ok"},
      {R"({"connections": [{"connectorId": "Git Hub", "capabilities": ["a"]}]})",
       "connections.connectorId: not a valid connector id"},
      {R"({"connections": [{"connectorId": "g", "capabilities": ["a"]},
                           {"connectorId": "g", "capabilities": ["b"]}]})",
       "connections.g: listed twice"},
      {R"({"connections": [{"connectorId": "g", "capabilities": []}]})",
       "connections.g.capabilities: list what the plugin needs"},
      {R"({"connections": [{"connectorId": "g", "capabilities": ["a", "a"]}]})",
       "connections.g.capabilities: a is not valid or listed twice"},
      {R"({"connections": [{"connectorId": "g", "capabilities": ["A.b"]}]})",
       "connections.g.capabilities: A.b is not valid or listed twice"},
      {R"({"connections": [{"connectorId": "g", "capabilities": ["a"], "deliverAs": "env:api_key"}]})",
       "connections.g.deliverAs: use env:NAME in capitals"},
      {R"({"connections": [{"connectorId": "g", "capabilities": ["a"], "deliverAs": "API_KEY"}]})",
       "connections.g.deliverAs: use env:NAME in capitals"},
      {R"({"connections": [
           {"connectorId": "g", "capabilities": ["a"], "deliverAs": "env:API_KEY"},
           {"connectorId": "h", "capabilities": ["a"], "deliverAs": "env:API_KEY"}]})",
       "connections.h.deliverAs: API_KEY is used twice"},
      {R"({"contributes": {"workflows": ["../triage.nuvra-workflow.json"]}})",
       "contributes.workflows: ../triage.nuvra-workflow.json must be a .nuvra-workflow.json file "
       "inside the package, listed once"},
      {R"({"contributes": {"workflows": ["/abs.nuvra-workflow.json"]}})",
       "contributes.workflows: /abs.nuvra-workflow.json must be a .nuvra-workflow.json file "
       "inside the package, listed once"},
      {R"({"contributes": {"workflows": ["flows/triage.json"]}})",
       "contributes.workflows: flows/triage.json must be a .nuvra-workflow.json file inside the "
       "package, listed once"},
      {R"({"contributes": {"workflows": ["flows/triage.nuvra-workflow.json",
                                         "flows/triage.nuvra-workflow.json"]}})",
       "contributes.workflows: flows/triage.nuvra-workflow.json must be a .nuvra-workflow.json "
       "file inside the package, listed once"},
      {R"({"contributes": {"workflows": ["flows/other.nuvra-workflow.json"]}})",
       "contributes.workflows: flows/other.nuvra-workflow.json is not in the package"},
      {R"({"contributes": {"roles": ["roles/b.json"]}})",
       "contributes.roles: roles/b.json is not in the package"},
      {R"({"contributes": {"roles": ["C:/roles/a.json"]}})",
       "contributes.roles: C:/roles/a.json must be a .json file inside the package, listed once"},
  };
  for (const auto& [changes, expected] : cases) {
    // "ok" is compared bare and any other text gets the code put in front, so the table stays free
    // of the repeated prefix. The overlay is streamed to identify the failing row.
    EXPECT_EQ(verdict(changes), expected == "ok" ? expected : code + expected) << changes;
  }
  // Eighty characters are one line; eighty-one are not. Characters, not bytes.
  std::string eighty;
  // In UTF-8 this letter takes two bytes, so the string is 160 bytes long for 80 characters. A
  // limit that counted bytes would refuse it.
  for (int i = 0; i < 80; ++i) eighty += "é";
  // With two spaces on each side the value has 84 characters and still passes, so blanks at the
  // ends do not count towards the 80.
  EXPECT_EQ(verdict(json::write(bj::object{{"displayName", "  " + eighty + "  "}})), "ok");
  EXPECT_EQ(verdict(json::write(bj::object{{"displayName", eighty + "é"}})),
            code + "displayName: one line, up to 80 characters");
}

// The nested records read strictly and write back in their own form: absent requirements left
// out, empty lists kept.
TEST(NuvraExtensionRecordsTest, NestedRecordsReadStrictlyAndWriteTheirForm) {
  // `record` picks the type to read, `in` is the JSON text, and `out` is either the text written
  // back or the complete error, whichever the read should lead to.
  struct Case {
    std::string record, in, out;
  };
  // Rows that read successfully also pin the written key order, which is the record's own:
  // "idempotency" given first still comes out last. Error columns count from 1 and mark where the
  // reader stopped. In {"effect": "delete"} the bad value spans columns 12 to 19 and the error
  // says 19, its closing quote; a missing field is reported at the closing brace. A read tool with
  // approval is accepted here, since that rule belongs to validation and not to the record.
  const std::vector<Case> cases = {
      {"tool", R"({"effect": "write"})", R"({"effect":"write"})"},
      {"tool", R"({"effect": "write", "approval": null})", R"({"effect":"write"})"},
      {"tool", R"({"idempotency": "required", "effect": "destructive", "approval": "required"})",
       R"({"effect":"destructive","approval":"required","idempotency":"required"})"},
      {"tool", R"({"effect": "read", "approval": "required"})",
       R"({"effect":"read","approval":"required"})"},
      {"tool", R"({"effect": "write", "approval": true, "idempotency": true})",
       R"({"effect":"write","approval":"required","idempotency":"required"})"},
      {"tool", R"({"effect": "write", "approval": false, "idempotency": false})",
       R"({"effect":"write"})"},
      {"tool", R"(["destructive", true, false])",
       R"({"effect":"destructive","approval":"required"})"},
      {"tool", R"({"effect": "write", "approval": 1})", "expected value at line 1 column 33"},
      {"tool", R"({"effect": "delete"})",
       "unknown variant `delete`, expected one of `read`, `write`, `destructive` at line 1 "
       "column 19"},
      {"tool", R"({"effect": "write", "approval": "always"})",
       "unknown variant `always`, expected `required` at line 1 column 40"},
      {"tool", R"({"approval": "required"})", "missing field `effect` at line 1 column 24"},
      {"tool", R"({"effect": "write", "effect": "read"})",
       "duplicate field `effect` at line 1 column 28"},
      {"tool", R"({"effect": "write", "risk": "low"})",
       "unknown field `risk`, expected one of `effect`, `approval`, `idempotency` at line 1 "
       "column 26"},
      {"publisher", R"({"displayName": "Acme", "id": "acme"})",
       R"({"id":"acme","displayName":"Acme"})"},
      {"publisher", R"({"id": "acme"})", "missing field `displayName` at line 1 column 14"},
      {"publisher", R"({"id": "acme", "displayName": "Acme", "url": "https://acme"})",
       "unknown field `url`, expected `id` or `displayName` at line 1 column 43"},
      {"contributes", "{}", R"({"workflows":[],"roles":[]})"},
      {"contributes", R"({"roles": ["roles/a.json"]})",
       R"({"workflows":[],"roles":["roles/a.json"]})"},
      {"contributes", R"({"workflows": "flows/a.nuvra-workflow.json"})",
       "invalid type: string \"flows/a.nuvra-workflow.json\", expected a sequence at line 1 "
       "column 43"},
      {"contributes", R"({"commands": []})",
       "unknown field `commands`, expected `workflows` or `roles` at line 1 column 11"},
      {"connection", R"({"connectorId": "g", "capabilities": ["a"]})",
       R"({"connectorId":"g","capabilities":["a"]})"},
      {"connection", R"({"connectorId": "g"})", "missing field `capabilities` at line 1 column 20"},
      {"connection", R"(["g", ["a"]])", R"({"connectorId":"g","capabilities":["a"]})"},
      {"connection", R"({"connectorId": "g", "capabilities": [], "scope": 1})",
       "unknown field `scope`, expected one of `connectorId`, `capabilities`, `deliverAs` at line "
       "1 "
       "column 48"},
  };
  for (const Case& c : cases) {
    std::string got;
    // A template lambda, because the records are unrelated types that share just the Result
    // wrapper. It turns either outcome into text in `got`, so one comparison serves both kinds of
    // row.
    const auto render = [&got]<class R>(const Result<R>& r) {
      got = r ? to_json_text(*r) : r.error().text();
    };
    // One of the four branches runs per row. A misspelled `record` would run none and leave `got`
    // empty, which fails the comparison since no row expects an empty text.
    if (c.record == "tool") render(from_json_text<NuvraToolDeclaration>(c.in));
    if (c.record == "publisher") render(from_json_text<NuvraPublisher>(c.in));
    if (c.record == "contributes") render(from_json_text<NuvraContributes>(c.in));
    if (c.record == "connection") render(from_json_text<NuvraConnectionDeclaration>(c.in));
    EXPECT_EQ(got, c.out) << c.record << " " << c.in;
  }
}

// The document leaves out what it does not have and refuses keys it does not define; a failed
// nested read is the manifest code's detail.
TEST_F(NuvraExtensionTest, TheDocumentWritesWhatItHasAndRefusesStrangers) {
  auto bare = from_json_text<NuvraExtension>(R"({"schemaVersion": 1, "id": "acme.notes"})");
  ASSERT_TRUE(bare) << bare.error().text();
  // displayName, version and publisher vanish when unset, but tools, connections and contributes
  // are written even when empty, because their fields are defaulted on reading without being
  // omitted on writing.
  EXPECT_EQ(to_json_text(*bare),
            R"({"schemaVersion":1,"id":"acme.notes","tools":{},"connections":[],)"
            R"("contributes":{"workflows":[],"roles":[]}})");
  // The input also lacks "id", yet the unknown key is what gets reported: it is met while reading,
  // before the end of the object where missing fields are noticed. The first 24 characters are
  // exactly "unknown field `homepage`"; the cut drops the list of keys and the position.
  EXPECT_EQ(from_json_text<NuvraExtension>(R"({"schemaVersion": 1, "homepage": "x"})")
                .error()
                .text()
                .substr(0, 24),
            "unknown field `homepage`");
  testing::write_file(root_ / ".nuvra-plugin" / "nuvra.json",
                      R"({"schemaVersion": 1, "id": "acme.notes", "publisher": {"id": "acme"}})");
  // An empty server set does no harm here, as the document declares no tools and already fails
  // while being read, before any rule is checked.
  auto read = read_nuvra_native_manifest(root_, {});
  ASSERT_FALSE(read);
  // Column 68 is the closing brace of the nested publisher object, not of the document, so the
  // nested position reaches the caller unchanged behind the manifest code.
  EXPECT_EQ(read.error().text(),
            "plugin_nuvra_manifest_invalid: missing field `displayName` at line 1 column 68");
}

// The version and the id are required in both forms; what follows them may be left out, and a
// misspelled key is refused with the list of the eight keys.
TEST(NuvraExtensionRecordsTest, TheManifestReadsByItsOwnRules) {
  // Reads and writes alone, with no rule checks. When both required keys are missing, as in {},
  // the one declared first is named. The array form goes by position: [1, "a", "A", null, null,
  // {}, ...] needs its nulls to hold the places of version and publisher, while "contributes" can
  // simply be left off the end. [1] stops before the required id, so it is refused by its length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id": "a"})", "missing field `schemaVersion` at line 1 column 11"},
      {R"({"schemaVersion": 1})", "missing field `id` at line 1 column 20"},
      {R"({})", "missing field `schemaVersion` at line 1 column 2"},
      {R"([1, "a"])",
       R"({"schemaVersion":1,"id":"a","tools":{},"connections":[],)"
       R"("contributes":{"workflows":[],"roles":[]}})"},
      {R"([1, "a", "A", null, null, {}, [["g", ["x"], "env:G"]]])",
       R"({"schemaVersion":1,"id":"a","displayName":"A","tools":{},)"
       R"("connections":[{"connectorId":"g","capabilities":["x"],"deliverAs":"env:G"}],)"
       R"("contributes":{"workflows":[],"roles":[]}})"},
      {R"([1])", "invalid length 1, expected struct NuvraExtension with 8 elements at line 1 column 3"},
      {R"({"schemaVersion": 1, "id": "a", "tool": {}})",
       "unknown field `tool`, expected one of `schemaVersion`, `id`, `displayName`, `version`, "
       "`publisher`, `tools`, `connections`, `contributes` at line 1 column 38"},
  };
  for (const auto& [in, out] : cases) {
    auto read = from_json_text<NuvraExtension>(in);
    EXPECT_EQ(read ? to_json_text(*read) : read.error().text(), out) << in;
  }
}

// Each loop below runs with <= and so builds one entry more than the number it names. The entries
// have distinct names, so that neither a map nor a "listed twice" rule gets in before the count.
TEST_F(NuvraExtensionTest, ListsAreBounded) {
  bj::object tools;
  // Keys web/t0 to web/t512 make 513 tools, each valid by itself on the known server "web".
  for (int i = 0; i <= 512; ++i) tools[fmt::format("web/t{}", i)] = bj::object{{"effect", "write"}};
  EXPECT_EQ(verdict(json::write(bj::object{{"tools", tools}})),
            "plugin_nuvra_manifest_invalid: tools: too many entries");
  bj::array connections;
  // Connectors c0 to c32 make 33 entries, each with one valid capability.
  for (int i = 0; i <= 32; ++i) {
    connections.push_back(
        bj::object{{"connectorId", fmt::format("c{}", i)}, {"capabilities", bj::array{"a"}}});
  }
  EXPECT_EQ(verdict(json::write(bj::object{{"connections", connections}})),
            "plugin_nuvra_manifest_invalid: connections: too many entries");
  bj::array capabilities;
  // Capabilities c0 to c64 make 65. A list that is too long shares its message with an empty one,
  // so this text alone does not tell the two apart.
  for (int i = 0; i <= 64; ++i) capabilities.push_back(bj::string(fmt::format("c{}", i)));
  EXPECT_EQ(verdict(json::write(bj::object{
                {"connections",
                 bj::array{bj::object{{"connectorId", "g"}, {"capabilities", capabilities}}}}})),
            "plugin_nuvra_manifest_invalid: connections.g.capabilities: list what the plugin needs");
  bj::array roles;
  // None of the 65 files r0.json to r64.json exists in the package. Getting "too many entries"
  // instead of "is not in the package" shows that the count is checked before the files are looked
  // up.
  for (int i = 0; i <= 64; ++i) roles.push_back(bj::string(fmt::format("r{}.json", i)));
  EXPECT_EQ(verdict(json::write(bj::object{{"contributes", bj::object{{"roles", roles}}}})),
            "plugin_nuvra_manifest_invalid: contributes.roles: too many entries");
}

// The steps share one path and build on each other: each rewrites or replaces what the step before
// left there, so their order matters when adding or moving one.
TEST_F(NuvraExtensionTest, TheManifestIsReadFromItsPlaceOnly) {
  const fs::path file = root_ / ".nuvra-plugin" / "nuvra.json";
  const std::set<std::string> servers{"web"};
  // SetUp makes no ".nuvra-plugin" folder, so even the parent directory is missing. That is a
  // success holding an empty optional, which callers must tell apart from an error.
  auto absent = read_nuvra_native_manifest(root_, servers);
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_FALSE(absent->has_value());

  testing::write_file(file, kValid);
  auto read = read_nuvra_native_manifest(root_, servers);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->id, "acme.notes");
  EXPECT_EQ((*read)->connections.at(0).deliver_as, "env:GH_TOKEN");

  // Reads the manifest afresh on each call, so it reflects whatever was last put at `file`.
  // "<read>" stands for success and cannot be confused with an error, which starts with the
  // manifest code.
  const auto error = [&] {
    auto r = read_nuvra_native_manifest(root_, servers);
    return r ? std::string("<read>") : r.error().text();
  };
  // Well-formed and readable, but "mail" is not in `servers`: the read also runs the rules and
  // passes their error on without adding a second code.
  testing::write_file(file, R"({"schemaVersion":1,"id":"a","tools":{"mail/x":{"effect":"read"}}})");
  EXPECT_EQ(error(), "plugin_nuvra_manifest_invalid: tools.mail/x: this package has no MCP server "
                     "named mail");
  // Here the record read itself fails, on an unknown effect, and the result still carries the
  // manifest code. The prefix check leaves the rest of the message open.
  testing::write_file(file, R"({"schemaVersion":1,"id":"a","tools":{"web/x":{"effect":"maybe"}}})");
  EXPECT_TRUE(error().starts_with("plugin_nuvra_manifest_invalid: unknown variant `maybe`"))
      << error();
  testing::write_file(file, "{");
  EXPECT_TRUE(error().starts_with("plugin_nuvra_manifest_invalid: ")) << error();

  std::string big = R"({"schemaVersion":1,"id":"a"})";
  // The JSON takes 28 bytes, so 65508 spaces bring the file to exactly 65536. Blanks after the
  // document are legal JSON, which leaves the size as the one thing under test, and the limit
  // itself is still accepted.
  big.append(kNuvraManifestLimit - big.size(), ' ');
  testing::write_file(file, big);
  EXPECT_EQ(error(), "<read>");
  // One more space makes 65537 bytes. The content would still parse, so the refusal comes from the
  // size alone.
  testing::write_file(file, big + " ");
  EXPECT_EQ(error(), "plugin_nuvra_manifest_invalid: too_large");

  // A link as the file or as the folder holding it.
  testing::write_file(temp_path() / "outside.json", R"({"schemaVersion":1,"id":"a"})");
  // The regular file has to go first, because create_symlink fails when the name is taken. The
  // link's target is a valid manifest, so what is refused is the link and not its content.
  fs::remove(file);
  fs::create_symlink(temp_path() / "outside.json", file);
  EXPECT_EQ(error(), "plugin_nuvra_manifest_invalid: not a regular file inside the package");
  fs::remove_all(root_ / ".nuvra-plugin");
  testing::write_file(temp_path() / "elsewhere" / "nuvra.json", R"({"schemaVersion":1,"id":"a"})");
  // Now nuvra.json is a regular file and the folder above it is the link. A check of the last path
  // component alone would let this through, so the folder has to be checked as well.
  fs::create_directory_symlink(temp_path() / "elsewhere", root_ / ".nuvra-plugin");
  EXPECT_EQ(error(), "plugin_nuvra_manifest_invalid: not a regular file inside the package");
  // Removes the link and leaves its target folder in place, which frees the name for a real
  // directory.
  fs::remove(root_ / ".nuvra-plugin");
  // Creates nuvra.json itself as a directory. Something that exists but is not a regular file must
  // be an error and not count as an absent manifest.
  fs::create_directories(file);
  EXPECT_EQ(error(), "plugin_nuvra_manifest_invalid: not a regular file inside the package");
}

// The manifest borrows this record from media_records, so a change to its form there also changes
// which manifests can be read. In the array form deliverAs may be left off the end, but
// capabilities may not: ["github",["a"]] reads, ["github"] is too short.
TEST(ConnectionDeclarationTest, StrictRecordAndItsWrittenForm) {
  ::nuvra::testing::expect_record_cases<NuvraConnectionDeclaration>({
      {R"({"connectorId":"github","capabilities":[]})", ""},
      {R"({"connectorId":"github","capabilities":["repo.read"],"deliverAs":""})", ""},
      {R"({"connectorId":"github","capabilities":null})",
       "invalid type: null, expected a sequence"},
      {R"({"connectorId":"github"})", "missing field `capabilities`"},
      {R"({"connectorId":"github","capabilities":[],"scope":"x"})",
       "unknown field `scope`, expected one of `connectorId`, `capabilities`, `deliverAs`"},
      {R"(["github",["a"]])", ""},
      {R"(["github"])",
       "invalid length 1, expected struct NuvraConnectionDeclaration with 3 elements"},
      {R"(["github",[],null,1])", "invalid length 4, expected fewer elements in array",
       "trailing characters"},
  });
  // A null deliverAs reads as not given and is left out on writing, and the keys come back in the
  // record's order whatever the input order was.
  EXPECT_EQ(to_json_text(from_json_text<NuvraConnectionDeclaration>(
                             R"({"deliverAs":null,"capabilities":["a"],"connectorId":"c"})")
                             .value()),
            R"({"connectorId":"c","capabilities":["a"]})");
  // An empty capabilities list is kept as [] by the record, although validating a manifest refuses
  // it; the record fixes the shape and the rules judge the content.
  EXPECT_EQ(to_json_text(NuvraConnectionDeclaration{"c", {}, "env:TOKEN"}),
            R"({"connectorId":"c","capabilities":[],"deliverAs":"env:TOKEN"})");
  auto twice = from_json_text<NuvraConnectionDeclaration>(
      R"({"connectorId":"a","connectorId":"b","capabilities":[]})");
  ASSERT_FALSE(twice);
  // A repeated key is an error, so neither "a" nor "b" silently wins. The first 29 characters
  // cover the message up to the field name and leave out what follows it.
  EXPECT_EQ(twice.error().text().substr(0, 29), "duplicate field `connectorId`");
}

}  // namespace
}  // namespace nuvra::domain::plugins
