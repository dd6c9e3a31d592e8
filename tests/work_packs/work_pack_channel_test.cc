// opc_work_pack_instance_create, _list and _archive as the company page calls them on head-less
// nuvra_desktop: defaults, refusals, the list's limit, archive once, and the rows after the
// program is killed and started again.
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class WorkPackChannelTest : public testing::DesktopChannelTest {
 protected:
  WorkPackChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }
  bj::array list(bj::value args = bj::object{}) {
    bj::value v = ok("opc_work_pack_instance_list", std::move(args));
    return v.is_array() ? v.as_array() : bj::array{};
  }
};

TEST_F(WorkPackChannelTest, CreateListArchiveAcrossARestart) {
  start_desktop();
  bj::value first = ok("opc_work_pack_instance_create",
                       input({{"workPack", bj::object{{"id", " pack.weekly "}, {"title", "Weekly"}}},
                              {"selectedCapabilityIds", bj::array{"cap.a"}}}));
  ASSERT_TRUE(first.is_object());
  const std::string id(first.at("id").as_string());
  EXPECT_EQ(id.rfind("work-pack-instance-", 0), 0u);
  EXPECT_EQ(first.at("status"), "draft");
  EXPECT_EQ(first.at("workPackId"), "pack.weekly");
  EXPECT_EQ(first.at("title"), "Weekly");
  EXPECT_TRUE(first.at("companyId").is_string());
  EXPECT_TRUE(first.at("projectId").is_string());
  EXPECT_EQ(first.at("selectedCapabilityIds"), (bj::array{"cap.a"}));
  EXPECT_EQ(first.at("runtimeSnapshot"), bj::object{});
  EXPECT_EQ(first.at("workflowId"), nullptr);

  EXPECT_EQ(refused("opc_work_pack_instance_create", input({{"workPack", bj::object{{"id", " "}}}})),
            "Work Pack missing id");
  EXPECT_EQ(refused("opc_work_pack_instance_create",
                    input({{"workPack", bj::object{{"id", "nuvra.scenario.personal-gmail-followup"}}},
                           {"projectId", first.at("projectId")}})),
            "personal_scope_explicit_project_and_role_required");

  bj::value second =
      ok("opc_work_pack_instance_create", input({{"workPack", bj::object{{"id", "pack.two"}}}}));
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.at("title"), "pack.two");
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(list(bj::object{{"query", bj::object{{"limit", 0}}}}).size(), 1u);
  EXPECT_EQ(list(bj::object{{"query", bj::object{{"status", "archived"}}}}).size(), 0u);

  // Killed and started again: the rows are app.db's.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  bj::array after = list();
  ASSERT_EQ(after.size(), 2u);

  bj::value archived = ok("opc_work_pack_instance_archive", input({{"id", id}}));
  ASSERT_TRUE(archived.is_object());
  EXPECT_EQ(archived.at("status"), "archived");
  EXPECT_TRUE(archived.at("archivedAt").is_string());
  EXPECT_EQ(refused("opc_work_pack_instance_archive", input({{"id", id}})),
            "Work Pack instance not found or already archived.");
  EXPECT_EQ(list().size(), 1u);
  bj::array with_archived = list(bj::object{
      {"query", bj::object{{"includeArchived", true}, {"status", "archived"}}}});
  ASSERT_EQ(with_archived.size(), 1u);
  EXPECT_EQ(with_archived.at(0).at("id").as_string(), id);
}

}  // namespace
}  // namespace nuvra
