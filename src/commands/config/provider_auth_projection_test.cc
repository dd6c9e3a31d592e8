// The gateway projection of the OpenAI sign-in: profile ids, the auth profile store's edits,
// models.json pruning, the configuration document's connected and disconnected edits, and the
// rule that a file is written only when it changed and never replaced when it is broken.
#include "commands/config/provider_auth_projection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/config/config_paths.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

bj::value json_of(std::string_view text) { return *json::parse(text); }

TEST(RuntimeAuthProfileId, SlugRules) {
  struct Case {
    std::optional<std::string> email;
    std::optional<std::string> account;
    std::string id;
  };
  const Case cases[] = {
      {"  Ann.Lee+Work@Example.COM ", std::nullopt, "openai-codex:ann.lee-work@example.com"},
      {"   ", "acct-9", "openai-codex:nuvra"},
      {std::nullopt, "Acct_9", "openai-codex:acct_9"},
      {std::nullopt, std::nullopt, "openai-codex:nuvra"},
      {"\xc3\xa9mile@example.com", std::nullopt, "openai-codex:mile@example.com"},
      {"\xc3\xa9\xc3\xa8", std::nullopt, "openai-codex:nuvra"},
      {"._x_.", std::nullopt, "openai-codex:x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_auth_profile_id(c.email, c.account), c.id) << c.email.value_or("-");
  }
}

TEST(CodexCatalog, EntriesOfTheCatalog) {
  ASSERT_EQ(codex_oauth_models().size(), 4u);
  EXPECT_EQ(codex_model_entry(codex_oauth_models()[1]),
            json_of(R"({"id":"gpt-5.6-sol","name":"GPT-5.6 Sol","api":"openai-codex-responses",
                      "input":["text","image"],"reasoning":true,"contextWindow":1050000,
                      "maxTokens":128000})"));
  const auto media = codex_oauth_unsupported_media_models();
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].input, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(codex_oauth_model_refs().back(), "openai-codex/gpt-5.5.image2");
}

class ProjectionFilesTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
  }
  CodexAuthProfile profile(std::string access = "at", std::int64_t expires = 1000) {
    return CodexAuthProfile{access, "rt", expires, std::string("a@example.com"),
                            std::string("acct")};
  }
  bj::value profiles() { return json_of(testing::read_file(runtime_auth_profiles_path())); }
};

TEST_F(ProjectionFilesTest, ConnectWithNoFilesCreatesOnlyTheProfileStore) {
  auto changed = project_openai_codex_auth_profile("openai-codex:a@example.com", profile());
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(profiles(), json_of(R"({"version":1,"profiles":{"openai-codex:a@example.com":{
      "type":"oauth","provider":"openai-codex","access":"at","refresh":"rt","expires":1000,
      "managedBy":"nuvra-provider-auth","nuvraProviderId":"openai","email":"a@example.com",
      "accountId":"acct"}},"order":{"openai-codex":["openai-codex:a@example.com"]},
      "lastGood":{"openai-codex":"openai-codex:a@example.com"}})"));
  // Sorted keys, two spaces, no final newline.
  const std::string text = testing::read_file(runtime_auth_profiles_path());
  EXPECT_TRUE(text.starts_with("{\n  \"lastGood\": {")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_FALSE(fs::exists(runtime_models_path()));
  EXPECT_FALSE(*prune_codex_models_file());
  // The same inputs again write nothing.
  EXPECT_FALSE(*project_openai_codex_auth_profile("openai-codex:a@example.com", profile()));
}

TEST_F(ProjectionFilesTest, EditsKeepWhatIsNotManaged) {
  testing::write_file(runtime_auth_profiles_path(), R"({"version":3,"extra":"kept",
      "profiles":{"mine":{"type":"api_key"},
        "other-managed":{"managedBy":"nuvra-provider-auth","nuvraProviderId":"deepseek"},
        "old-id":{"managedBy":"nuvra-provider-auth","nuvraProviderId":"openai"}},
      "order":{"openai-codex":["mine","old-id",7],"anthropic":["x"]},
      "lastGood":{"openai-codex":"old-id"}})");
  ASSERT_TRUE(*project_openai_codex_auth_profile("openai-codex:new", profile()));
  bj::value p = profiles();
  EXPECT_EQ(p.at("version"), 1);
  EXPECT_EQ(p.at("extra"), "kept");
  const bj::object& list = p.at("profiles").as_object();
  EXPECT_TRUE(list.contains("mine"));
  EXPECT_TRUE(list.contains("other-managed"));
  EXPECT_FALSE(list.contains("old-id"));
  EXPECT_EQ(p.at("order").at("openai-codex"), json_of(R"(["openai-codex:new","mine","old-id",7])"));
  EXPECT_EQ(p.at("order").at("anthropic"), json_of(R"(["x"])"));
  EXPECT_EQ(p.at("lastGood").at("openai-codex"), "openai-codex:new");

  // Disconnect: the managed profile goes, "order" keeps only names of remaining profiles.
  auto removed = remove_openai_codex_runtime_projection();
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(*removed);
  p = profiles();
  EXPECT_EQ(p.at("profiles").as_object().size(), 2u);
  EXPECT_EQ(p.at("order").at("openai-codex"), json_of(R"(["mine"])"));
  EXPECT_FALSE(p.at("lastGood").as_object().contains("openai-codex"));
  EXPECT_EQ(p.at("extra"), "kept");
}

TEST_F(ProjectionFilesTest, BrokenOrOddStoreFiles) {
  // A store that does not parse is never replaced.
  testing::write_file(runtime_auth_profiles_path(), "{broken");
  auto refused = project_openai_codex_auth_profile("openai-codex:x", profile());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("解析 runtime auth profile 失败("))
      << refused.error().text();
  EXPECT_EQ(testing::read_file(runtime_auth_profiles_path()), "{broken");
  // "null" and an array become an object with the projected content.
  for (const char* odd : {"null", "[1,2]"}) {
    testing::write_file(runtime_auth_profiles_path(), odd);
    ASSERT_TRUE(*project_openai_codex_auth_profile("openai-codex:x", profile()));
    EXPECT_TRUE(profiles().at("profiles").as_object().contains("openai-codex:x")) << odd;
  }
  // Disconnect without a store creates none.
  fs::remove(runtime_auth_profiles_path());
  ASSERT_TRUE(remove_openai_codex_runtime_projection());
  EXPECT_FALSE(fs::exists(runtime_auth_profiles_path()));
}

TEST_F(ProjectionFilesTest, ModelsFilePruning) {
  testing::write_file(runtime_models_path(), R"({"providers":{"openai-codex":{"models":[
      {"id":"gpt-5.4"},{"id":"gpt-5.6-sol"},{"id":"gpt-5.5.image2"},"odd"]},
      "other":{"models":[{"id":"gpt-5.4"}]}}})");
  EXPECT_TRUE(*prune_codex_models_file());
  EXPECT_EQ(json_of(testing::read_file(runtime_models_path())),
            json_of(R"({"providers":{"openai-codex":{"models":[{"id":"gpt-5.6-sol"},"odd"]},
                      "other":{"models":[{"id":"gpt-5.4"}]}}})"));
  EXPECT_FALSE(*prune_codex_models_file());
}

// A file is missing when its metadata cannot be read: then the default, and no models.json
// pruning; a file that is there but cannot be read is an error.
TEST_F(ProjectionFilesTest, FilesThatCannotBeLookedAtReadAsMissing) {
  const bj::value fallback = json_of(R"({"fallback":true})");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool missing;
  };
  const std::vector<Case> cases = {
      {"absent", [](const fs::path&) {}, true},
      {"folder is a file",
       [](const fs::path& file) {
         fs::remove_all(file.parent_path());
         testing::write_file(file.parent_path(), "x");
       },
       true},
      {"a folder in its place", [](const fs::path& file) { fs::create_directories(file); }, false},
  };
  for (const Case& c : cases) {
    for (const fs::path& file : {runtime_auth_profiles_path(), runtime_models_path()}) {
      fs::remove_all(temp_path() / "openclaw");
      fs::create_directories(file.parent_path());
      c.arrange(file);
      auto read = read_runtime_json(file, fallback);
      ASSERT_EQ(read.has_value(), c.missing) << c.name << " " << file;
      if (c.missing) {
        EXPECT_EQ(*read, fallback) << c.name;
      } else {
        EXPECT_TRUE(read.error().text().starts_with("读取 runtime auth profile 失败("))
            << read.error().text();
      }
    }
    auto pruned = prune_codex_models_file();
    ASSERT_EQ(pruned.has_value(), c.missing) << c.name;
    if (c.missing) {
      EXPECT_FALSE(*pruned) << c.name;
    }
  }
}

// The configuration document's edits on their own, connected then disconnected.
struct ConfigCase {
  const char* name;
  const char* before;
  // Checks on the document after the connected edit, then after the disconnected one.
  std::function<void(const bj::value&)> connected;
  std::function<void(const bj::value&)> disconnected;
};

TEST(CodexProviderConfig, ConnectedAndDisconnectedEdits) {
  const ConfigCase cases[] = {
      {"empty document", "{}",
       [](const bj::value& d) {
         const bj::value& entry = d.at("models").at("providers").at("openai-codex");
         EXPECT_EQ(entry.at("baseUrl"), bj::value(kChatGptBackendBaseUrl));
         EXPECT_EQ(entry.at("auth"), "oauth");
         EXPECT_EQ(entry.at("models").as_array().size(), 4u);
         EXPECT_EQ(d.at("agents").at("defaults").at("models").at("openai-codex/gpt-5.6-luna"),
                   bj::object());
         EXPECT_EQ(d.at("agents").at("defaults").at("model"), bj::object());
         EXPECT_EQ(d.at("auth").at("profiles").at("openai-codex:p"),
                   json_of(R"({"provider":"openai-codex","mode":"oauth","email":"a@b.c"})"));
         EXPECT_EQ(d.at("auth").at("order").at("openai-codex"), json_of(R"(["openai-codex:p"])"));
       },
       [](const bj::value& d) {
         EXPECT_FALSE(d.at("models").at("providers").as_object().contains("openai-codex"));
         EXPECT_TRUE(d.at("agents").at("defaults").at("models").as_object().empty());
         EXPECT_TRUE(d.at("auth").at("profiles").as_object().empty());
         EXPECT_EQ(d.at("auth").at("order").at("openai-codex"), bj::array());
       }},
      {"a user's own entry is completed and stays",
       R"({"models":{"providers":{"openai-codex":{"baseUrl":"https://mine","models":[
           {"id":"custom"},{"id":"gpt-5.6-sol","name":"Mine"},{"id":"gpt-5.4"},{"id":"gpt-5.5.image2"}]}}}})",
       [](const bj::value& d) {
         const bj::value& entry = d.at("models").at("providers").at("openai-codex");
         EXPECT_EQ(entry.at("baseUrl"), "https://mine");
         EXPECT_EQ(entry.at("api"), "openai-codex-responses");
         const bj::array& models = entry.at("models").as_array();
         // custom, the user's gpt-5.6-sol, then the three other chat models.
         ASSERT_EQ(models.size(), 5u);
         EXPECT_EQ(models[0].at("id"), "custom");
         EXPECT_EQ(models[1].at("name"), "Mine");
         EXPECT_EQ(models[2].at("id"), "gpt-6-astra");
       },
       [](const bj::value& d) {
         const bj::value& entry = d.at("models").at("providers").at("openai-codex");
         EXPECT_EQ(entry.at("models").as_array().size(), 5u);
       }},
      {"retired references",
       R"({"agents":{"defaults":{"model":{"primary":"openai-codex/gpt-5.5",
           "fallbacks":["openai-codex/gpt-5.4","other/m","openai-codex/gpt-5.6"]},
           "models":{"openai-codex/gpt-5.6-sol":{"temperature":1}}}}})",
       [](const bj::value& d) {
         const bj::value& model = d.at("agents").at("defaults").at("model");
         EXPECT_EQ(model.at("primary"), "openai-codex/gpt-5.6-sol");
         EXPECT_EQ(model.at("fallbacks"),
                   json_of(R"(["openai-codex/gpt-5.6-sol","other/m","openai-codex/gpt-5.6-sol"])"));
         EXPECT_EQ(d.at("agents").at("defaults").at("models").at("openai-codex/gpt-5.6-sol"),
                   bj::object());
       },
       [](const bj::value& d) {
         // The primary named an owned reference (reset to {} on connect): removed.
         const bj::value& model = d.at("agents").at("defaults").at("model");
         EXPECT_FALSE(model.as_object().contains("primary"));
         EXPECT_EQ(model.at("fallbacks"), json_of(R"(["other/m"])"));
       }},
      {"a legacy primary on disconnect",
       R"({"agents":{"defaults":{"model":{"primary":"openai-codex/gpt-5.5"}}}})", nullptr,
       [](const bj::value& d) {
         EXPECT_TRUE(d.at("agents").at("defaults").at("model").at("primary").is_null());
       }},
      {"an owned entry the user added a model to is replaced whole",
       R"({"models":{"providers":{"openai-codex":{"managedBy":"nuvra-provider-auth",
           "models":[{"id":"added"}]}}}})",
       [](const bj::value& d) {
         const bj::value& entry = d.at("models").at("providers").at("openai-codex");
         EXPECT_EQ(entry.at("models").as_array().size(), 4u);
         EXPECT_FALSE(entry.as_object().contains("managedBy"));
       },
       nullptr},
      {"a managed image capability goes on disconnect",
       R"({"capabilities":{"media":{"image":{"managedBy":"nuvra-provider-auth","nuvraProviderId":"openai"},
           "video":{"x":1}}}})",
       nullptr,
       [](const bj::value& d) {
         EXPECT_FALSE(d.at("capabilities").at("media").as_object().contains("image"));
         EXPECT_TRUE(d.at("capabilities").at("media").as_object().contains("video"));
       }},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    bj::value connected = json_of(c.before);
    if (c.connected) {
      apply_codex_provider_config(connected, "openai-codex:p", std::string(" a@b.c "));
      c.connected(connected);
      // A second connect changes nothing.
      bj::value again = connected;
      apply_codex_provider_config(again, "openai-codex:p", std::string(" a@b.c "));
      EXPECT_EQ(again, connected);
    }
    if (c.disconnected) {
      bj::value removed = c.connected ? connected : json_of(c.before);
      remove_codex_provider_config(removed);
      c.disconnected(removed);
    }
  }
}

TEST(CodexProviderConfig, UserSettingsAddedAfterTheConnectStayOnDisconnect) {
  bj::value d = bj::object();
  apply_codex_provider_config(d, "openai-codex:p", std::nullopt);
  d.at("agents").at("defaults").at("models").as_object()["openai-codex/gpt-5.6-sol"] =
      bj::object{{"temperature", 0.2}};
  remove_codex_provider_config(d);
  EXPECT_TRUE(
      d.at("agents").at("defaults").at("models").as_object().contains("openai-codex/gpt-5.6-sol"));
  EXPECT_FALSE(d.at("agents")
                   .at("defaults")
                   .at("models")
                   .as_object()
                   .contains("openai-codex/gpt-5.6-terra"));
}

TEST_F(ProjectionFilesTest, TheConfigurationDocumentIsSavedOnlyWhenItChanged) {
  auto first = project_codex_provider_config("openai-codex:p", std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);
  auto second = project_codex_provider_config("openai-codex:p", std::nullopt);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  auto loaded = load_app_config(false);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->at("models").at("providers").as_object().contains("openai-codex"));
}

// After a projection, an edit of any part the projection owns is put right (and saved); an
// edit elsewhere is the user's and leaves the document as it is.
TEST_F(ProjectionFilesTest, AnEditOfAProjectedPartIsPutRightAndNoOtherIs) {
  struct Case {
    std::string name;
    std::function<void(bj::object&)> edit;
    bool saved;
    // What putting it right leaves that the first projection did not have.
    std::function<void(bj::object&)> put_right = [](bj::object&) {};
  };
  const auto default_model = [](std::string_view key, bj::value v) {
    return [key, v](bj::object& d) {
      d["agents"].as_object()["defaults"].as_object()["model"].as_object()[key] = v;
    };
  };
  const std::vector<Case> cases = {
      {"provider entry dropped",
       [](bj::object& d) { d["models"].as_object()["providers"].as_object().clear(); }, true},
      {"model reference dropped",
       [](bj::object& d) {
         d["agents"].as_object()["defaults"].as_object()["models"].as_object().erase(
             "openai-codex/gpt-5.6-luna");
       },
       true},
      {"profile order emptied",
       [](bj::object& d) {
         d["auth"].as_object()["order"].as_object()["openai-codex"] = bj::array();
       },
       true},
      {"profile dropped",
       [](bj::object& d) {
         d["auth"].as_object()["profiles"].as_object().erase("openai-codex:p");
       },
       true},
      {"legacy model as a fallback",
       [](bj::object& d) {
         d["agents"].as_object()["defaults"].as_object()["model"].as_object()["fallbacks"] =
             bj::array{"openai-codex/gpt-5.5"};
       },
       true, default_model("fallbacks", bj::array{"openai-codex/gpt-5.6-sol"})},
      {"media model as the primary",
       [](bj::object& d) {
         d["agents"].as_object()["defaults"].as_object()["model"].as_object()["primary"] =
             "openai-codex/gpt-5.5.image2";
       },
       true, default_model("primary", "openai-codex/gpt-5.6-sol")},
      {"media model in the provider's list",
       [](bj::object& d) {
         d["models"].as_object()["providers"].as_object()["openai-codex"].as_object()["models"]
             .as_array()
             .push_back(bj::object{{"id", "gpt-5.5.image2"}});
       },
       true},
      {"unrelated setting", [](bj::object& d) { d["ui"] = bj::object{{"theme", "dark"}}; },
       false},
      {"another provider",
       [](bj::object& d) {
         d["ui"] = bj::object{{"theme", "dark"}};
         d["models"].as_object()["providers"].as_object()["local"] =
             bj::object{{"baseUrl", "http://127.0.0.1:1"}, {"models", bj::array()}};
       },
       false},
      {"another profile and its order",
       [](bj::object& d) {
         d["ui"] = bj::object{{"theme", "dark"}};
         bj::object& auth = d["auth"].as_object();
         auth["profiles"].as_object()["local:me"] = bj::object{{"provider", "local"}};
         auth["order"].as_object()["local"] = bj::array{"local:me"};
       },
       false},
      {"another default of the agents",
       [](bj::object& d) {
         d["ui"] = bj::object{{"theme", "dark"}};
         d["agents"].as_object()["defaults"].as_object()["thinking"] = "high";
       },
       false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(project_codex_provider_config("openai-codex:p", std::nullopt)) << c.name;
    auto loaded = load_app_config(false);
    ASSERT_TRUE(loaded) << c.name;
    bj::value projected = *loaded;
    c.put_right(projected.as_object());
    c.edit(loaded->as_object());
    ASSERT_TRUE(save_app_config(*loaded)) << c.name;
    const std::string edited = testing::read_file(nuvra_runtime_config_file());
    auto again = project_codex_provider_config("openai-codex:p", std::nullopt);
    ASSERT_TRUE(again) << c.name << ": " << again.error().text();
    EXPECT_EQ(*again, c.saved) << c.name;
    auto after = load_app_config(false);
    ASSERT_TRUE(after) << c.name;
    if (c.saved) {
      EXPECT_EQ(*after, projected) << c.name;
    } else {
      EXPECT_EQ(testing::read_file(nuvra_runtime_config_file()), edited) << c.name;
      EXPECT_EQ(after->at("ui").at("theme"), "dark") << c.name;
    }
  }
}

// Without any sign-in a sync must not rewrite the user's document (or its sidecars) just to
// add the empty containers the edits work in.
TEST_F(ProjectionFilesTest, ADisconnectedSyncLeavesAnUnrelatedDocumentAlone) {
  ASSERT_TRUE(save_app_config(json_of(R"({"gateway":{"port":1}})")));
  const std::string before = testing::read_file(nuvra_runtime_config_file());
  auto removed = remove_openai_codex_runtime_projection();
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(testing::read_file(nuvra_runtime_config_file()), before);
}

}  // namespace
}  // namespace nuvra::commands::config
