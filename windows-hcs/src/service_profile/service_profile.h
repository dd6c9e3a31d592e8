// The storage profile of a setup request: where its signed image lies, spelt through the
// volume path of the store root's volume, and whether the store is the desktop program's.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "session_transport/transport.h"

namespace nuvra::sandbox_vm {

// {"store", "identity", "volumeImage"} and whether the store is the desktop program's.
struct VolumeProfile {
  boost::json::object profile;
  bool desktop_store = false;
};
// "missing <member>" without the store root or digest as text; else InvalidInput "invalid
// sandbox image location" unless the digest has 64 lower-case hex digits, the store root ends
// in runtime/sandbox-vm, is an absolute path on a removable or fixed NTFS or ReFS drive and has
// only acceptable names below its root. Reads only; the store need not exist.
IoResult<VolumeProfile> build_storage_profile(const boost::json::value& request);

}  // namespace nuvra::sandbox_vm
