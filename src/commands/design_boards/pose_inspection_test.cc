// The pose inspection answers as the interface receives them: keys in order, the keys that may
// be left out absent when they hold nothing, points as three-element arrays and every
// coordinate that is not finite written as null.
#include "commands/design_boards/pose_inspection.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/json_reader.h"

namespace nuvra::commands::design_boards {
namespace {

// Pins the JSON that the pose records produce. The inspection functions only ever return errors,
// so the tests fill the records by hand and never call an inspection. One test covers the image
// record and the other the video record with its frames and people, and both compare the text form
// with the free-value form. These two constants supply the coordinates that must come out as null.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PoseInspectionRecords, ImageInspectionLeavesOutOnlyItsThreeDimensionalJoints) {
  // An empty joints map is still written as {}; only the 3D map, being an empty optional, loses
  // its key.
  PrevisPoseImageInspection none{"/p.png", 0, {}, 1.5, std::nullopt};
  EXPECT_EQ(to_json_text(none), R"({"source":"/p.png","personCount":0,"joints":{},"aspect":1.5})");

  // The 3D map is created here, though empty, because the insertion below goes through the
  // optional and needs a value inside.
  PrevisPoseImageInspection found{"/p.png", 2, {}, kInf, OrderedMap<PosePoint>{}};
  // The keys must come out in the order of insertion, so nose stays ahead of leftWrist although it
  // sorts after it.
  found.joints.insert_or_assign("nose", PoseJoint{0.5, 0.25, 0.9});
  found.joints.insert_or_assign("leftWrist", PoseJoint{kNan, 1, 0});
  found.joints3d->insert_or_assign("nose", PosePoint{0.1, kNan, -2});
  EXPECT_EQ(to_json_text(found),
            R"({"source":"/p.png","personCount":2,"joints":{"nose":{"x":0.5,"y":0.25,)"
            R"("confidence":0.9},"leftWrist":{"x":null,"y":1.0,"confidence":0.0}},)"
            R"("aspect":null,"joints3d":{"nose":[0.1,null,-2.0]}})");
  // The free-value form agrees with the text.
  EXPECT_EQ(to_json_value(found), *json::parse(to_json_text(found)));
  // An empty 3D map is still a map the inspection found.
  EXPECT_NE(to_json_text(PrevisPoseImageInspection{"s", 0, {}, 1, OrderedMap<PosePoint>{}})
                .find(R"("joints3d":{})"),
            std::string::npos);
}

TEST(PoseInspectionRecords, VideoFramesAndPeopleWriteWhatTheyHoldInOrder) {
  struct Case {
    PoseVideoFrame frame;
    std::string text;
  };
  // Left at its defaults, a person writes just its two maps, joints3d and img, both as {}.
  PoseVideoPerson bare_person;
  PoseVideoPerson person;
  person.joints3d.insert_or_assign("hip", PosePoint{0, 1, 2});
  person.camera_axis = PosePoint{0, 0, 1};
  person.root = PosePoint{kInf, 0, 0};
  person.img.insert_or_assign("hip", std::array<double, 2>{10, 20});
  person.roi = std::array<double, 4>{1, 2, 3, 4};
  person.color = std::array<double, 3>{0.5, 0.5, kNan};
  person.face = std::array<double, 2>{0, 1};
  // The values follow the field order of PoseVideoFrame. Camera axis and root share a type, so
  // swapping them would compile and show up only in the text. The NaN change is a held value and
  // is written as null, while an absent one would drop its key.
  PoseVideoFrame full{0.5,
                      OrderedMap<PosePoint>{},
                      PosePoint{0, 0, 1},
                      PosePoint{1, 2, 3},
                      std::array<double, 2>{0.25, 0.75},
                      std::vector<PoseVideoPerson>{person, bare_person},
                      kNan,
                      PosePoint{0, 0, 0}};
  // This must come before the table is built, because the table takes a copy of the frame.
  full.joints3d->insert_or_assign("head", PosePoint{0, 2, 0});
  const std::vector<Case> cases = {
      {PoseVideoFrame{}, R"({"t":0.0})"},
      {PoseVideoFrame{.t = kNan, .change = 0.25}, R"({"t":null,"change":0.25})"},
      {PoseVideoFrame{.t = 1, .people = std::vector<PoseVideoPerson>{}}, R"({"t":1.0,"people":[]})"},
      {full,
       R"({"t":0.5,"joints3d":{"head":[0.0,2.0,0.0]},"cameraAxis":[0.0,0.0,1.0],)"
       R"("root":[1.0,2.0,3.0],"face":[0.25,0.75],"people":[{"joints3d":{"hip":[0.0,1.0,2.0]},)"
       R"("cameraAxis":[0.0,0.0,1.0],"root":[null,0.0,0.0],"img":{"hip":[10.0,20.0]},)"
       R"("roi":[1.0,2.0,3.0,4.0],"color":[0.5,0.5,null],"face":[0.0,1.0]},)"
       R"({"joints3d":{},"img":{}}],"change":null,"motion":[0.0,0.0,0.0]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_text(c.frame), c.text);
    EXPECT_EQ(to_json_value(c.frame), *json::parse(c.text)) << c.text;
  }
  // A double keeps its shortest exact digits, so 16/9 ends in 7, and the integer fps has no ".0".
  PrevisPoseVideoInspection video{"/v.mp4", kInf, 30, 16.0 / 9.0, {PoseVideoFrame{}}};
  EXPECT_EQ(to_json_text(video), R"({"source":"/v.mp4","duration":null,"fps":30,)"
                                 R"("aspect":1.7777777777777777,"frames":[{"t":0.0}]})");
  // A zero fps is an ordinary number and stays 0; only values that are not finite turn into null.
  EXPECT_EQ(to_json_text(PrevisPoseVideoInspection{"/v.mp4", 2, 0, kNan, {}}),
            R"({"source":"/v.mp4","duration":2.0,"fps":0,"aspect":null,"frames":[]})");
}

}  // namespace
}  // namespace nuvra::commands::design_boards
