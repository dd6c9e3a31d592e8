// Reduced copies of JSON structures handed to other consumers: each item becomes an object of
// exactly a fixed list of keys (null where the item has none), and the joint table that pose
// references and pose checks share.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::design_boards {

boost::json::array project_fixed_keys(const boost::json::array& items,
                                      std::initializer_list<std::string_view> keys);
// "position", "target", "fov" of each camera of a previs capture.
boost::json::array project_capture_cameras(const boost::json::array& cameras);
// "id", "kind", "trackId", "fromClipId", "toClipId", "cutFrame", "durationFrames", "params".
boost::json::array project_timeline_transitions(const boost::json::array& transitions);

struct PrevisJointAxis {
  std::string_view name;
  double low;
  double high;
  std::string_view meaning;
};
struct PrevisJoint {
  std::string_view name;
  std::span<const PrevisJointAxis> axes;
};
// The 16 joints, waist to ankle_r; the two joints of a pair share their axes.
std::span<const PrevisJoint> previs_joint_table();
// {"<joint>": {"<axis>": {"range": [low, high], "meaning": "..."}}}, in table order.
boost::json::object render_joint_reference();

}  // namespace nuvra::domain::design_boards
