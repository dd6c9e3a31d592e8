// The build's test time factor, given by the configure preset.
#include "testing/time_scale.h"

#ifndef NUVRA_TEST_TIME_SCALE
#define NUVRA_TEST_TIME_SCALE 1
#endif

namespace nuvra::testing {

int time_scale() {
  static_assert(NUVRA_TEST_TIME_SCALE >= 1, "NUVRA_TEST_TIME_SCALE is a factor of at least 1");
  return NUVRA_TEST_TIME_SCALE;
}

}  // namespace nuvra::testing
