// Private brief pins: the context is re-derived and compared with the pin at every call, the
// model destination is fingerprinted without its key, and only public codes leave.
#include "domain/connectors/service/private_brief_context.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/connectors/service/runner_test_support.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Checks the pin's record forms, the destination fingerprint, the error code filter and the route
// functions against hooks that are plain lambdas, so no database, network or model is involved.
// This sample destination is shared by the fingerprint tests and by the fake resolvers, which
// makes their results comparable. Two fixtures hold the hooks: one feeds
// resolve_private_brief_context from an editable projection and pin, the other records the order
// in which prepare_personal_brief_route calls its hooks. Tests break one input at a time and
// compare the exact error code, since callers see only that text.
BriefModelRoute model() { return {"openai", "gpt-x", "https://api.example/v1", "openai", "sk-1"}; }

TEST(ModelDestinationFingerprint, KeyTakesNoPartEveryOtherFieldDoes) {
  const std::string base = model_destination_fingerprint(model());
  EXPECT_TRUE(base.starts_with("sha256:"));
  // 7 characters of "sha256:" plus 64 hex digits make 71.
  EXPECT_EQ(base.size(), 71u);
  BriefModelRoute other_key = model();
  other_key.api_key = "sk-2";
  EXPECT_EQ(model_destination_fingerprint(other_key), base);
  // Pointers to members let one loop change each of the four hashed strings in turn. The key is an
  // optional, a different type, and is covered separately above.
  for (auto change : {&BriefModelRoute::provider_id, &BriefModelRoute::model,
                      &BriefModelRoute::base_url, &BriefModelRoute::protocol}) {
    BriefModelRoute changed = model();
    changed.*change += "x";
    EXPECT_NE(model_destination_fingerprint(changed), base);
  }
  PrivateBriefConnectionPin pin{"i", "r", "g", "t", base};
  EXPECT_TRUE(check_model_destination_fingerprint(model(), pin));
  // Without a fingerprint the check fails even though the destination itself is unchanged, and the
  // pin written below leaves the key out instead of writing null.
  pin.model_destination_fingerprint.reset();
  EXPECT_EQ(check_model_destination_fingerprint(model(), pin).error().text(),
            "personal_brief_model_destination_changed");
  // The expected keys stand in alphabetical order, not in the order the record declares them.
  EXPECT_EQ(nuvra::json::write(private_brief_pin_json(pin)),
            R"({"grantId":"g","grantUpdatedAt":"t","instanceId":"i","resourceId":"r"})");
}

TEST(PrivateBriefConnectionRecords, PinAndDelegationConnectionForms) {
  struct Case {
    std::string text;
    std::string error;    // empty: reads
    std::string written;  // the pin written back, when it reads
  };
  // Covers both readable forms. A null fingerprint reads as absent, and the array form is
  // positional: four elements leave the fingerprint off, five include it, and three are too short
  // because only the last field has a default.
  const std::vector<Case> pins = {
      {R"({"instanceId":"i","resourceId":"r","grantId":"g","grantUpdatedAt":"t",)"
       R"("modelDestinationFingerprint":null})",
       "", R"({"grantId":"g","grantUpdatedAt":"t","instanceId":"i","resourceId":"r"})"},
      {R"(["i","r","g","t"])", "",
       R"({"grantId":"g","grantUpdatedAt":"t","instanceId":"i","resourceId":"r"})"},
      {R"(["i","r","g","t","sha256:f"])", "",
       R"({"grantId":"g","grantUpdatedAt":"t","instanceId":"i",)"
       R"("modelDestinationFingerprint":"sha256:f","resourceId":"r"})"},
      {R"(["i","r","g"])", "invalid length 3", ""},
      {R"({"instanceId":"i","resourceId":"r","grantId":"g","grantUpdatedAt":5})", "invalid type",
       ""},
      {R"({"instanceId":"i","resourceId":"r","grantId":"g","grantUpdatedAt":"t","label":"x"})",
       "unknown field `label`", ""},
  };
  // For refused texts only a part of the message is compared, so wording around it may differ. The
  // ASSERT lines stop the test before the value or error of the wrong kind is read.
  for (const Case& c : pins) {
    auto got = from_json_text<PrivateBriefConnectionPin>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(json::write(private_brief_pin_json(*got)), c.written) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    }
  }
  // This record needs three fields, so ["i","r","g"], too short for a pin, reads here and the
  // limit shows at two elements. Unknown, missing and repeated keys are each refused with the
  // field's name.
  const std::vector<std::pair<std::string, std::string>> picks = {
      {R"({"instanceId":"i","resourceId":"r","grantId":"g"})", ""},
      {R"(["i","r","g"])", ""},
      {R"(["i","r"])", "invalid length 2"},
      {R"({"instanceId":"i","resourceId":"r","grantId":"g","label":"x"})", "unknown field `label`"},
      {R"({"instanceId":"i","resourceId":"r"})", "missing field `grantId`"},
      {R"({"instanceId":"i","resourceId":"r","grantId":"g","grantId":"h"})",
       "duplicate field `grantId`"},
  };
  for (const auto& [text, error] : picks) {
    auto got = from_json_text<PersonalDelegationConnection>(text);
    if (error.empty()) {
      ASSERT_TRUE(got) << text << ": " << got.error().text();
      EXPECT_EQ(*got, (PersonalDelegationConnection{"i", "r", "g"}));
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_NE(got.error().text().find(error), std::string::npos) << got.error().text();
    }
  }
}

TEST(PublicPrivateBriefErrorCode, OnlyListedCodesWholeAndExact) {
  EXPECT_EQ(public_private_brief_error_code("gmail_snapshot_http_429"), "gmail_snapshot_http_429");
  EXPECT_EQ(public_private_brief_error_code("personal_brief_connection_changed"),
            "personal_brief_connection_changed");
  // Near misses: a status that is not listed, a listed code with a trailing space, a code the
  // context resolution itself returns but the table leaves out, and a raw inner error. A prefix
  // match or trimming would let the second one through.
  for (std::string_view other : {"gmail_snapshot_http_418", "gmail_snapshot_http_429 ",
                                 "personal_brief_scope_unavailable", "database is locked"}) {
    EXPECT_EQ(public_private_brief_error_code(other), "personal_brief_execution_unavailable")
        << other;
  }
}

TEST(BriefModelRoute, ExactlyOneRouteWithoutFallback) {
  bj::value seen;
  // Captured by reference, so raising it to 2 later makes the same resolver return two routes.
  std::size_t count = 1;
  ChatGenerateRouteResolver resolve =
      [&](const records::ResolvedConnectionRoute&,
          const bj::value& options) -> Result<std::vector<BriefModelRoute>> {
    seen = options;
    return std::vector<BriefModelRoute>(count, model());
  };
  // The caller asks for fall-back with true; the options seen by the resolver must say false and
  // still hold the unrelated key.
  auto one = resolve_brief_model_route(resolve, test_route("chat.generate"),
                                       bj::object{{"allowProviderFallback", true}, {"k", 1}});
  ASSERT_TRUE(one);
  EXPECT_EQ(nuvra::json::write(seen), R"({"allowProviderFallback":false,"k":1})");
  count = 2;
  // nullptr becomes a JSON null, which is accepted as empty options; the refusal comes from the
  // two routes.
  EXPECT_EQ(resolve_brief_model_route(resolve, test_route(), nullptr).error().text(),
            "personal_brief_model_unavailable");
}

// Hooks that succeed by default, over a projection holding one instance and one mailbox. Each test
// then changes a member or swaps a hook, and the next resolve() call sees the change.
class BriefContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto route = test_route("message.read", "gmail");
    route.instance.id = "app:gmail";
    records::ConnectionInstance current = route.instance;
    // Differs from the name in the route, so a test can tell that the projection's instance has
    // replaced the route's own.
    current.display_name = "current";
    records::ResourceHandle mailbox;
    mailbox.id = "app:gmail:mailbox:me";
    // Has to equal the route's connector, because the lookup compares the connector as well as the
    // resource id.
    mailbox.connector_id = "gmail";
    projection_ = BriefProjection{{current}, {mailbox}};
    hooks_.open_app_database = [] { return ok(); };
    hooks_.check_role_scope = [](std::string_view, std::string_view) { return ok(); };
    // Copies projection_ at the time of the call, so a test can edit it between two resolutions
    // without replacing the hook.
    hooks_.load_projection = [this]() -> Result<BriefProjection> { return projection_; };
    // The route is local to SetUp and must be captured by value; this is captured for
    // route_error_, which is read at each call.
    hooks_.resolve_route =
        [route, this](
            std::string_view capability, std::string_view, std::string_view,
            const PrivateBriefConnectionPin&) -> Result<records::ResolvedConnectionRoute> {
      // The text begins with a listed public code on purpose: the test expects it to be replaced
      // as a whole, not passed on or cut down to that code.
      if (route_error_) return fail("personal_brief_connection_changed: inner detail");
      auto r = route;
      r.capability_id = std::string(capability);
      return r;
    };
    hooks_.validate_request = [](const records::ResolvedConnectionRoute&,
                                 const PrivateBriefConnectionPin&, std::string_view,
                                 std::string_view, std::string_view) { return ok(); };
    hooks_.model_fingerprint = [](const records::ResolvedConnectionRoute&) -> Result<std::string> {
      return model_destination_fingerprint(model());
    };
  }
  // The request holds the pin by reference, so it is built anew around pin_ and picks up edits
  // made to it between calls. An empty revalidate stands for a brief without that check.
  Result<records::ResolvedConnectionRoute> resolve(std::string capability,
                                                   std::function<Status()> revalidate = {}) {
    return resolve_private_brief_context(
        hooks_, PrivateBriefContextRequest{pin_, "p", "r", std::move(capability), revalidate});
  }

  PrivateBriefContextHooks hooks_;
  BriefProjection projection_;
  bool route_error_ = false;
  PrivateBriefConnectionPin pin_{"app:gmail", "app:gmail:mailbox:me", "grant-1", "t", std::nullopt};
};

// First the good paths, then one failure after another. message.read passes without a fingerprint,
// whereas chat.generate is refused until the pin holds the one the hook computes.
TEST_F(BriefContextTest, PinsChecksAndReplacedTexts) {
  auto read = resolve("message.read");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->instance.display_name, "current");
  ASSERT_TRUE(read->resource);
  EXPECT_EQ(read->resource->id, "app:gmail:mailbox:me");
  EXPECT_EQ(resolve("chat.generate").error().text(), "personal_brief_model_destination_changed");
  pin_.model_destination_fingerprint = model_destination_fingerprint(model());
  EXPECT_TRUE(resolve("chat.generate"));

  route_error_ = true;
  EXPECT_EQ(resolve("message.read").error().text(), "personal_brief_route_unavailable");
  route_error_ = false;
  hooks_.load_projection = []() -> Result<BriefProjection> { return fail("disk: /home/x"); };
  EXPECT_EQ(resolve("message.read").error().text(), "personal_brief_projection_unavailable");
  hooks_.load_projection = [this]() -> Result<BriefProjection> { return projection_; };
  // The pinned resource id is now found nowhere, although the instance still matches.
  projection_.resources.clear();
  EXPECT_EQ(resolve("message.read").error().text(), "personal_brief_connection_changed");
  // The resources are still empty here, so getting the scope code shows that the database is
  // opened before the projection is searched.
  hooks_.open_app_database = [] { return Status(fail("SQLITE_CANTOPEN")); };
  EXPECT_EQ(resolve("message.read").error().text(), "personal_brief_scope_unavailable");
}

TEST_F(BriefContextTest, RevalidationRunsFirstAndLast) {
  int runs = 0;
  // Succeeds on the first run and fails on the second, so the error can only come from the check
  // after the hooks. It must arrive unchanged, and a count of 2 shows both runs took place.
  auto second_fails = [&]() -> Status {
    if (++runs == 2) return fail("personal_brief_preference_changed");
    return ok();
  };
  EXPECT_EQ(resolve("message.read", second_fails).error().text(),
            "personal_brief_preference_changed");
  EXPECT_EQ(runs, 2);
}

using Edit = std::function<void(ExecuteConnectionCapabilityInput&)>;

// The three hooks write their names into calls_, which lets a test check both the order and where
// the sequence stopped. The validation hook also keeps the pin and arguments it was given, and
// answers whatever validation_ holds.
class PersonalBriefRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_.check_role_scope = [this](std::string_view project, std::string_view role) -> Status {
      calls_.push_back("scope");
      if (role != "role-1") return fail("personal_agent_role_scope_required");
      EXPECT_EQ(project, "p1");
      return ok();
    };
    hooks_.resolve_request_route = [this](const ExecuteConnectionCapabilityInput& request)
        -> Result<records::ResolvedConnectionRoute> {
      calls_.push_back("route");
      auto r = test_route(request.capability_id, "gmail");
      // Set only on the route, so finding this time in the pin proves that it was taken from
      // there.
      r.grant.updated_at = "2026-12-01T00:00:00+00:00";
      return r;
    };
    hooks_.validate_request = [this](const records::ResolvedConnectionRoute&,
                                     const PrivateBriefConnectionPin& pin,
                                     std::string_view capability, std::string_view project,
                                     std::string_view role) -> Status {
      calls_.push_back("validate");
      // Copied because the pin is a local of prepare_personal_brief_route and is gone once that
      // returns.
      seen_pin_ = pin;
      seen_ = fmt::format("{}|{}|{}", capability, project, role);
      return validation_;
    };
  }
  // A request of the one accepted shape. Tests start from it and alter a single field, so a
  // refusal can be traced to that field.
  static ExecuteConnectionCapabilityInput request() {
    ExecuteConnectionCapabilityInput in;
    in.capability_id = "message.read";
    in.role_id = "role-1";
    in.project_id = "p1";
    in.target_instance_id = "app:gmail";
    in.resource_refs = std::vector<std::string>{"app:gmail:mailbox:me"};
    return in;
  }

  PrivateBriefContextHooks hooks_;
  std::vector<std::string> calls_;
  PrivateBriefConnectionPin seen_pin_;
  std::string seen_;
  Status validation_ = ok();
};

TEST_F(PersonalBriefRouteTest, AnyOtherShapeIsRefusedBeforeAnythingIsRead) {
  // One case for each part of the shape test that concerns the request: four fields missing, one
  // resource too many, three fields that must stay unset, and a capability outside the two
  // allowed.
  const std::pair<const char*, Edit> cases[] = {
      {"no role", [](auto& r) { r.role_id.reset(); }},
      {"no project", [](auto& r) { r.project_id.reset(); }},
      {"no target", [](auto& r) { r.target_instance_id.reset(); }},
      {"no refs", [](auto& r) { r.resource_refs.reset(); }},
      {"two refs", [](auto& r) { r.resource_refs->push_back("other"); }},
      {"scope kind", [](auto& r) { r.scope_kind = "project"; }},
      {"scope id", [](auto& r) { r.scope_id = "p1"; }},
      {"connection name", [](auto& r) { r.target_connection_name = "gmail"; }},
      {"capability", [](auto& r) { r.capability_id = "message.send"; }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    // A fresh request for each case keeps an earlier edit from causing a later refusal.
    auto in = request();
    edit(in);
    EXPECT_EQ(prepare_personal_brief_route(hooks_, in, "grant-1").error().text(),
              "personal_brief_connection_changed");
  }
  // The request itself is valid here; only the empty consumer reference is refused.
  EXPECT_EQ(prepare_personal_brief_route(hooks_, request(), "").error().text(),
            "personal_brief_connection_changed");
  // Checked once after all the refusals: not one of them reached a hook, not even the role scope.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PersonalBriefRouteTest, ScopeRouteAndValidationInOrder) {
  auto in = request();
  in.capability_id = "chat.generate";
  auto route = prepare_personal_brief_route(hooks_, in, "grant-1");
  ASSERT_TRUE(route) << route.error().text();
  EXPECT_EQ(route->capability_id, "chat.generate");
  EXPECT_EQ(calls_, (std::vector<std::string>{"scope", "route", "validate"}));
  EXPECT_EQ(seen_, "chat.generate|p1|role-1");
  // Instance and resource come from the request, the grant id from the consumer reference, and the
  // grant time from the resolved route.
  EXPECT_EQ(seen_pin_.instance_id, "app:gmail");
  EXPECT_EQ(seen_pin_.resource_id, "app:gmail:mailbox:me");
  EXPECT_EQ(seen_pin_.grant_id, "grant-1");
  EXPECT_EQ(seen_pin_.grant_updated_at, "2026-12-01T00:00:00+00:00");

  // The role scope's own error, not the shape refusal.
  calls_.clear();
  // The shape is still valid, so the refusal comes from the scope hook. Its own text is returned,
  // and the log ends at "scope" because neither the route nor the validation is tried.
  in.role_id = "someone";
  EXPECT_EQ(prepare_personal_brief_route(hooks_, in, "grant-1").error().text(),
            "personal_agent_role_scope_required");
  EXPECT_EQ(calls_, std::vector<std::string>{"scope"});

  // An error from the validation passes through unchanged, while an unset validation hook, tried
  // next, gives the fixed code.
  validation_ = fail("personal_brief_resource_required");
  EXPECT_EQ(prepare_personal_brief_route(hooks_, request(), "grant-1").error().text(),
            "personal_brief_resource_required");
  hooks_.validate_request = nullptr;
  EXPECT_EQ(prepare_personal_brief_route(hooks_, request(), "grant-1").error().text(),
            "personal_brief_connection_changed");
}

TEST(PersonalBriefModel, ConfigurationThenTheOneRoute) {
  // The loader's detailed text must not appear in the result; only the fixed code does.
  EXPECT_EQ(
      personal_brief_model(
          []() -> Result<ChatGenerateRouteResolver> { return fail("读取连接投影配置失败: x"); },
          test_route("chat.generate"))
          .error()
          .text(),
      "personal_brief_model_unavailable");
  bj::value seen;
  // The loader yields a resolver that notes its options in seen, which must therefore outlive
  // both.
  auto loader = [&]() -> Result<ChatGenerateRouteResolver> {
    return ChatGenerateRouteResolver(
        [&](const records::ResolvedConnectionRoute&,
            const bj::value& options) -> Result<std::vector<BriefModelRoute>> {
          seen = options;
          return std::vector<BriefModelRoute>{model()};
        });
  };
  auto destination = personal_brief_model(loader, test_route("chat.generate"));
  ASSERT_TRUE(destination) << destination.error().text();
  EXPECT_EQ(destination->model, "gpt-x");
  // The options start out empty, so the fall-back switch is the only key the resolver receives.
  EXPECT_EQ(nuvra::json::write(seen), R"({"allowProviderFallback":false})");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
