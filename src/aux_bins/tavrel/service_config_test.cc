// Start-up inputs: origins, the owner instance argument, the loopback and bind-token rules.
#include "aux_bins/tavrel/service_config.h"

#include <gtest/gtest.h>

#include "aux_bins/tavrel/router.h"

namespace nuvra::tavrel {
namespace {

TEST(ServiceConfigTest, AllowedOrigins) {
  EXPECT_EQ(parse_allowed_origins(" http://127.0.0.1:3000/ , ,HTTP://LOCALHOST:3000//"),
            (std::vector<std::string>{"http://127.0.0.1:3000", "HTTP://LOCALHOST:3000"}));
  const std::vector<std::string> defaults = {"http://127.0.0.1:1420", "http://localhost:1420",
                                             "http://127.0.0.1:5173", "http://localhost:5173"};
  EXPECT_EQ(parse_allowed_origins(", / ,//"), defaults);
  EXPECT_EQ(parse_allowed_origins(std::nullopt), defaults);
  ServiceConfig config{.allowed_origins = {"HTTP://LOCALHOST:3000"}};
  const std::string origin = "http://localhost:3000";
  EXPECT_EQ(match_allowed_origin(&origin, config), "http://localhost:3000");
}

TEST(ServiceConfigTest, OwnerInstanceForms) {
  const std::string id = "6a0b8a43-5d8e-4a4c-9a38-3f2b1c9d0e11";
  for (std::string form :
       {id, std::string("6A0B8A435D8E4A4C9A383F2B1C9D0E11"), "{" + id + "}", "urn:uuid:" + id}) {
    std::vector<std::string> args = {"tavrel", "--desktop-managed", form};
    auto owner = parse_desktop_managed_arg(args);
    ASSERT_TRUE(owner) << form;
    EXPECT_EQ(owner->value(), form);
  }
  for (std::string bad : {std::string("x"), "{" + id, id + "0", "--desktop-managed=" + id}) {
    std::vector<std::string> args = {"tavrel", "--desktop-managed", bad};
    EXPECT_FALSE(parse_desktop_managed_arg(args)) << bad;
  }
  std::vector<std::string> joined = {"tavrel", "--desktop-managed=" + id};
  EXPECT_EQ(parse_desktop_managed_arg(joined).value(), std::nullopt);
}

TEST(ServiceConfigTest, BindTokenRule) {
  struct Case {
    std::string bind;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8787", true},
      {"127.9.9.9:1", true},
      {"[::1]:8787", true},
      {"localhost:9000", true},
      {"LocalHost:9000", true},
      {"[localhost]:9000", true},
      {"0.0.0.0:8787", false},
      {"[::]:8787", false},
      {"192.168.1.2:80", false},
      {"example.com:80", false},
      {"[::ffff:127.0.0.1]:1", false},
      {"", false},
  };
  ServiceConfig without;
  ServiceConfig with{.api_token = "t"};
  for (const Case& c : cases) {
    Status rule = check_bind_token_rule(c.bind, without);
    EXPECT_EQ(rule.has_value(), c.loopback) << c.bind;
    if (!rule) {
      EXPECT_EQ(rule.error().text(),
                "TAVREL_TOKEN is required when TAVREL_BIND is not loopback: " + c.bind);
    }
    EXPECT_TRUE(check_bind_token_rule(c.bind, with)) << c.bind;
  }
}

TEST(ServiceConfigTest, ALoopbackNameMustAlsoBindALoopbackAddress) {
  ServiceConfig without;
  ServiceConfig with{.api_token = "t"};
  for (const char* ip : {"127.0.0.1", "127.8.9.1", "::1"}) {
    EXPECT_TRUE(check_bound_address_rule("localhost:8787", ip, without)) << ip;
  }
  for (const char* ip : {"192.168.1.20", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    Status rule = check_bound_address_rule("localhost:8787", ip, without);
    ASSERT_FALSE(rule) << ip;
    EXPECT_EQ(rule.error().text(),
              "TAVREL_TOKEN is required when TAVREL_BIND is not loopback: localhost:8787");
    EXPECT_TRUE(check_bound_address_rule("localhost:8787", ip, with)) << ip;
  }
}

TEST(ServiceConfigTest, OriginListText) {
  EXPECT_EQ(origin_list_text({"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(origin_list_text({}), "[]");
}

}  // namespace
}  // namespace nuvra::tavrel
