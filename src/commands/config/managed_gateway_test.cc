// The managed gateway projection on loaded documents, with a signed-in account stood in.
#include "commands/config/managed_gateway.h"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/config/app_config.h"
#include "commands/config/config_paths.h"
#include "platform/override.h"
#include "storage/atomic_file.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

// Drives the load and save of the app config against a projection file on disk and a test account,
// then compares the resulting documents by field or as JSON text. A test writes a config with
// store(), usually a projection with write_projection(), and then calls load(), which is when the
// two meet. The account is a fixture member installed through an override, so a test changes what
// the next load sees by assigning its fields. The identity in the projection file repeats that of
// the account, and a load leaves the projection out when they differ.
class SignedInAccount : public ManagedGatewayAccount {
 public:
  // The third field is the token that a refreshing load puts into the provider as apiKey. Signed
  // out is nullopt, not a credential with empty fields.
  std::optional<Credential> projection_identity() const override {
    if (!signed_in) return std::nullopt;
    return Credential{identity(), "https://gw.velkora.ai/", "tok-1"};
  }
  // Carries the identity and the gateway URL but no token, so a caller can tell whose projection
  // it has without holding a key.
  std::optional<bj::object> metadata_identity() const override {
    if (!signed_in) return std::nullopt;
    bj::object out = identity();
    out["gatewayBaseUrl"] = "https://gw.velkora.ai/";
    return out;
  }
  // These five members must equal the ones write_projection() writes. Only account_id can vary, so
  // changing it is enough to make the file belong to another account.
  bj::object identity() const {
    return {{"credentialRef", "ref-1"},
            {"accountId", account_id},
            {"deviceId", "d"},
            {"cloudBaseUrl", "https://c"},
            {"portalBaseUrl", "https://p"}};
  }
  bool signed_in = true;
  std::string account_id = "acct";
};

class ManagedGatewayTest : public testing::TestEnvironment {
 protected:
  // models must be a whole JSON array. extra_members follows it with no separator, so a non-empty
  // value has to bring its own leading comma. A second call replaces the file.
  void write_projection(std::string_view extra_members, std::string_view models) {
    std::filesystem::create_directories(runtime_state_dir());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a load can read it.
    std::ofstream(cloud_gateway_projection_file()) << fmt::format(
        R"({{"schemaVersion":2,"providerId":"velkora","projection":"nuvra-sidecar",)"
        R"("credentialRef":"ref-1","accountId":"acct","deviceId":"d","cloudBaseUrl":"https://c",)"
        R"("portalBaseUrl":"https://p","gatewayBaseUrl":"https://gw.velkora.ai/",)"
        R"("models":{}{}}})",
        models, extra_members);
  }
  // A failed ASSERT here leaves only this helper; the test that called it goes on.
  void store(std::string_view text) {
    std::filesystem::create_directories(runtime_state_dir());
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    ASSERT_TRUE(save_app_config(*value));
  }
  // With refresh the provider carries the token, without it only a hasCredentials mark. This uses
  // EXPECT because ASSERT cannot return from a function with a result; a failed load gives a null
  // value instead.
  bj::value load(bool refresh) {
    auto loaded = load_app_config(refresh);
    EXPECT_TRUE(loaded) << loaded.error().text();
    return loaded ? *loaded : bj::value();
  }

  SignedInAccount account_;
  // Declared after account_, which it refers to: members are destroyed in reverse order, so the
  // override ends while the account still exists.
  platform::ScopedOverride<const ManagedGatewayAccount> override_{account_};
};

// Three of the six entries are usable: "a", "b" once its spaces are trimmed, and "claude-opus-5".
// The blank id, the bare number and the entry without an id are skipped.
constexpr std::string_view kTwoModels =
    R"([{"id":"a"},{"id":"  b  ","name":"B"},{"id":"  "},5,{"name":"no id"},{"id":"claude-opus-5"}])";

TEST_F(ManagedGatewayTest, ProjectsTheProviderAndAliasesButNeverStoresThem) {
  store(R"({"agents":{"defaults":{"workspace":"/w","models":{"velkora/c":{},"own/m":{}}}}})");
  write_projection(R"(,"primaryModel":" velkora/b ")", kTwoModels);
  bj::value doc = load(true);
  // A model without a name takes its id as name. The expected text has its members in key order,
  // whatever order the input used.
  EXPECT_EQ(json::write(doc.at("models").at("providers").at("velkora")),
            R"({"api":"openai-completions","apiKey":"tok-1","baseUrl":"https://gw.velkora.ai/v1",)"
            R"("managedBy":"nuvra-sidecar","models":[{"id":"a","name":"a"},{"id":"b","name":"B"},)"
            R"({"id":"claude-opus-5","input":["text","image"],"name":"claude-opus-5"}]})");
  EXPECT_EQ(
      json::write(doc.at("agents").at("defaults").at("models")),
      R"({"own/m":{},"velkora/a":{"managedBy":"nuvra-sidecar"},"velkora/b":)"
      R"({"managedBy":"nuvra-sidecar"},"velkora/claude-opus-5":{"managedBy":"nuvra-sidecar"}})");
  // The file has " velkora/b " with spaces around it; the route is trimmed before it becomes the
  // primary.
  EXPECT_EQ(doc.at("agents").at("defaults").at("model").at("primary"), "velkora/b");
  // Without the token: marked as holding credentials instead.
  bj::value free = load(false);
  const bj::object& provider = free.at("models").at("providers").at("velkora").as_object();
  EXPECT_FALSE(provider.contains("apiKey"));
  EXPECT_EQ(provider.at("hasCredentials"), true);
  // A save of the loaded document writes no projected entry.
  ASSERT_TRUE(save_app_config(doc));
  // Reads the stored file directly, because another load would project the entries again and hide
  // what was saved.
  auto stored = json::parse(**storage::read_file_if_exists(nuvra_runtime_config_file()));
  EXPECT_FALSE(stored->at("models").at("providers").as_object().contains("velkora"));
  // The stale alias "velkora/c" went with the projection of the load.
  EXPECT_EQ(json::write(stored->at("agents").at("defaults").at("models")), R"({"own/m":{}})");
  // The primary is kept by the save, unlike the provider and its aliases, although the config
  // first stored had none.
  EXPECT_EQ(stored->at("agents").at("defaults").at("model").at("primary"), "velkora/b");
}

TEST_F(ManagedGatewayTest, BuiltInGatewayMediaModelsAreMarkedWithTheirOutput) {
  store(R"({"agents":{"defaults":{"workspace":"/w"}}})");
  write_projection("", R"([{"id":"gpt-5.6"},{"id":"gpt-image-2"},{"id":"sora-2"}])");
  bj::value doc = load(true);
  const bj::array& models = doc.at("models").at("providers").at("velkora").at("models").as_array();
  ASSERT_EQ(models.size(), 3u);
  // A text model has no output member at all, rather than an empty list.
  EXPECT_FALSE(models[0].as_object().contains("output"));
  EXPECT_EQ(json::write(models[1].at("output")), R"(["image"])");
  EXPECT_EQ(json::write(models[2].at("output")), R"(["video"])");
}

// An ignored projection must leave the document as stored: no models member appears, and the
// primary "velkora/x" stays although no list offers it.
TEST_F(ManagedGatewayTest, StaleOrForeignProjectionsAreIgnored) {
  store(R"({"agents":{"defaults":{"workspace":"/w","model":{"primary":"velkora/x"}}}})");
  // The defaults describe the matching signed-in account, so each row states only what departs
  // from it.
  struct Case {
    const char* name;
    std::string extra;
    bool signed_in = true;
    std::string account = "acct";
  };
  for (const Case& c : std::vector<Case>{{"other account", "", true, "someone-else"},
                                         {"signed out", "", false},
                                         {"token in the file", R"(,"gatewayToken":"t")"}}) {
    SCOPED_TRACE(c.name);
    account_.signed_in = c.signed_in;
    account_.account_id = c.account;
    write_projection(c.extra, kTwoModels);
    bj::value doc = load(true);
    EXPECT_EQ(doc.as_object().count("models"), 0u);
    EXPECT_EQ(doc.at("agents").at("defaults").at("model").at("primary"), "velkora/x");
  }
  // Assigning to the member keeps its address, so the override still refers to it.
  account_ = SignedInAccount();
  // The versions are text spliced in unquoted, so "2.0" reaches the parser as a fractional number
  // and not as the integer 2.
  for (std::string_view version : {"2.0", "3"}) {
    std::ofstream(cloud_gateway_projection_file())
        << R"({"schemaVersion":)" << version
        << R"(,"providerId":"velkora","projection":"nuvra-sidecar","models":[{"id":"a"}]})";
    EXPECT_EQ(load(true).as_object().count("models"), 0u) << version;
  }
}

TEST_F(ManagedGatewayTest, UnusableManagedRoutesAreReplacedOrDropped) {
  store(R"({"agents":{"defaults":{"workspace":"/w","model":{"primary":"velkora/gone",
           "fallbacks":["velkora/gone","velkora/a","own/m",5]}}}})");
  write_projection(R"(,"primaryModel":"velkora/a")", R"([{"id":"a"}])");
  bj::value doc = load(true);
  // "velkora/gone" is not offered, so "velkora/a" takes over as primary. The fallbacks then lose
  // the unknown route, the one that is now primary and the non-string 5, leaving "own/m".
  EXPECT_EQ(json::write(doc.at("agents").at("defaults").at("model")),
            R"({"fallbacks":["own/m"],"primary":"velkora/a"})");
  // With no usable model offered, managed routes go and no provider is projected.
  write_projection("", "[]");
  doc = load(true);
  // The primary is removed rather than set to null. The 5 is back because the earlier load changed
  // only its own document, not the stored file.
  EXPECT_EQ(json::write(doc.at("agents").at("defaults").at("model")),
            R"({"fallbacks":["own/m",5]})");
}

// "cloudx" begins with the legacy id "cloud" but is a provider of its own, so its entry, alias and
// fallback must survive. Matching a bare prefix would delete them.
TEST_F(ManagedGatewayTest, LegacyCopiesUnderOtherIdsAreRemovedAndSaved) {
  store(R"({"agents":{"defaults":{"workspace":"/w","models":{"cloud/m":{},"cloudx/m":{}},
           "model":{"primary":"cloud/m","fallbacks":["cloud/m","cloudx/m"]}}},
           "models":{"providers":{"cloud":{"baseUrl":"https://nuvra.ai/api/cloud/v1"},
                                  "cloudx":{"baseUrl":"https://cloudx.example"}}}})");
  // The clean-up has to work without an account.
  account_.signed_in = false;
  // The result is dropped on purpose: the load itself must write the cleaned config, which is read
  // from disk below.
  load(true);
  auto stored = json::parse(**storage::read_file_if_exists(nuvra_runtime_config_file()));
  EXPECT_EQ(json::write(stored->at("models")),
            R"({"providers":{"cloudx":{"baseUrl":"https://cloudx.example"}}})");
  EXPECT_EQ(json::write(stored->at("agents").at("defaults").at("models")), R"({"cloudx/m":{}})");
  EXPECT_EQ(json::write(stored->at("agents").at("defaults").at("model")),
            R"({"fallbacks":["cloudx/m"]})");
}

}  // namespace
}  // namespace nuvra::commands::config
