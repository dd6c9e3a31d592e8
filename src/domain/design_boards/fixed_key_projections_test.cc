// Fixed-key projections keep exactly their keys; the joint reference renders the whole table.
#include "domain/design_boards/fixed_key_projections.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::design_boards {
namespace {

namespace bj = boost::json;

// Compares serialized text more than single members, so key order and the spelling of numbers
// count along with the values. The projection test feeds incomplete and malformed items; the joint
// test checks size, ends and a few entries of the rendered table.
TEST(FixedKeyProjections, CamerasAndTransitions) {
  const bj::array cameras = bj::parse(
      R"([{"position":[0,1,2],"target":[0,0,0],"id":"c","lens":"50mm"},"x",3])").as_array();
  // Three items in, three out: the first lacks fov and gets null while id and lens vanish, and the
  // string and the number become objects of nulls.
  EXPECT_EQ(bj::serialize(project_capture_cameras(cameras)),
            R"([{"position":[0,1,2],"target":[0,0,0],"fov":null},)"
            R"({"position":null,"target":null,"fov":null},{"position":null,"target":null,"fov":null}])");
  EXPECT_TRUE(project_capture_cameras({}).empty());
  const bj::array transitions =
      bj::parse(R"([{"id":"t","kind":"fade","params":{"curve":[1,2]},"extra":1}])").as_array();
  // The nested curve inside params survives because values are copied whole.
  EXPECT_EQ(bj::serialize(project_timeline_transitions(transitions)),
            R"([{"id":"t","kind":"fade","trackId":null,"fromClipId":null,"toClipId":null,)"
            R"("cutFrame":null,"durationFrames":null,"params":{"curve":[1,2]}}])");
  EXPECT_TRUE(project_timeline_transitions({}).empty());
}

TEST(FixedKeyProjections, JointReference) {
  const bj::object joints = render_joint_reference();
  ASSERT_EQ(joints.size(), 16u);
  EXPECT_EQ(joints.begin()->key(), "waist");
  EXPECT_EQ((joints.end() - 1)->key(), "ankle_r");
  EXPECT_EQ(joints.at("shoulder_r"), joints.at("shoulder_l"));
  // Boost.JSON writes doubles with an exponent: -40 as -4E1 and 135 as 1.35E2.
  EXPECT_EQ(bj::serialize(joints.at("shoulder_r").at("forward")),
            R"({"range":[-4E1,1.35E2],"meaning":"direction of the raise: 0 out to the side, 90 )"
            R"(straight ahead, negative behind"})");
  // The project's own writer gives another text for the same kind of entry: meaning comes before
  // range, and zero is 0.0.
  EXPECT_EQ(json::write(joints.at("knee_l")), R"({"bend":{"meaning":"bend the knee","range":[0.0,150.0]}})");
}

}  // namespace
}  // namespace nuvra::domain::design_boards
