// The payload check. Most values are sound, so a first walk only asks whether anything is
// wrong (members in any order, no paths built); the exact walk, which visits members in
// ascending key order and names the first fault, runs only when the quick one found one.
#include "domain/live_artifacts/payload.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include <boost/json.hpp>

#include "domain/live_artifacts/text_case.h"
#include "utils/ids.h"
#include "utils/json_writer.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

// Applies the same limits as walk() and must change together with it: a fault known only to walk()
// would be accepted, because walk() runs only when this returns true. The top value has depth 0,
// so depth 16 still passes and 17 does not.
bool has_fault(const bj::value& v, std::size_t depth) {
  if (depth > kMaxPayloadDepth) return true;
  switch (v.kind()) {
    case bj::kind::string:
      // Counts bytes, not characters, so text outside ASCII reaches the limit sooner.
      return v.get_string().size() > kMaxPayloadStringBytes;
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.size() > kMaxPayloadEntries) return true;
      for (const auto& e : a) {
        if (has_fault(e, depth + 1)) return true;
      }
      return false;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.size() > kMaxPayloadEntries) return true;
      for (const auto& kv : o) {
        if (is_forbidden_payload_key(kv.key()) || has_fault(kv.value(), depth + 1)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// path is one buffer shared by the whole recursion. Each level adds its step and cuts it off again
// after success; after a failure the path stays extended, which does no harm because the message
// is already built.
Status walk(const bj::value& v, std::string& path, std::size_t depth) {
  if (depth > kMaxPayloadDepth) return fail("{} exceeds max depth {}", path, kMaxPayloadDepth);
  switch (v.kind()) {
    case bj::kind::string: {
      const std::size_t n = v.get_string().size();
      if (n > kMaxPayloadStringBytes) {
        return fail("{} string is too large: {} bytes exceeds {}", path, n, kMaxPayloadStringBytes);
      }
      return ok();
    }
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.size() > kMaxPayloadEntries) {
        return fail("{} has too many array items: {} exceeds {}", path, a.size(),
                    kMaxPayloadEntries);
      }
      const std::size_t base = path.size();
      for (std::size_t i = 0; i < a.size(); ++i) {
        // For element 3 of "items" in a value named "data", the path reads "data.items[3]".
        path += fmt::format("[{}]", i);
        NUVRA_TRY(walk(a[i], path, depth + 1));
        path.resize(base);
      }
      return ok();
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.size() > kMaxPayloadEntries) {
        return fail("{} has too many object keys: {} exceeds {}", path, o.size(),
                    kMaxPayloadEntries);
      }
      // Boost.JSON keeps members in insertion order, so they are sorted here to make the reported
      // fault the same for equal objects. Sorting pointers avoids copying the members.
      std::vector<const bj::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      const std::size_t base = path.size();
      for (const auto* kv : members) {
        if (is_forbidden_payload_key(kv->key())) {
          // The path stops at the object that holds the key, and the key itself is quoted after
          // it.
          return fail("{} contains forbidden data key '{}'", path, std::string_view(kv->key()));
        }
        path += '.';
        path += kv->key();
        NUVRA_TRY(walk(kv->value(), path, depth + 1));
        path.resize(base);
      }
      return ok();
    }
    // Numbers, booleans and null have no limit besides depth.
    default:
      return ok();
  }
}

}  // namespace

namespace {

// Expects a name already lower-cased and without "-" and "_". The first list must match whole, so
// "body" is refused but "bodytext" is not. The second matches anywhere, so "access_token", here
// "accesstoken", is refused.
bool is_forbidden_normal_key(std::string_view normal) {
  for (std::string_view exact : {"raw", "rawresponse", "payload", "body", "headers"}) {
    if (normal == exact) return true;
  }
  for (std::string_view part :
       {"authorization", "cookie", "credential", "password", "secret", "token"}) {
    if (normal.find(part) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_forbidden_payload_key(std::string_view key) {
  // Short ASCII names, nearly all of them, are judged without an allocation.
  const bool ascii = std::all_of(key.begin(), key.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // At most one character is written per key byte, so a key of up to 128 bytes fits the buffer.
  // The two numbers must stay equal. An empty key ends up here and is allowed.
  if (ascii && key.size() <= 128) {
    char buffer[128];
    std::size_t n = 0;
    for (char c : key) {
      if (c == '-' || c == '_') continue;
      buffer[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return is_forbidden_normal_key(std::string_view(buffer, n));
  }
  // Letters outside ASCII can lower-case into ASCII, as the Kelvin sign does to "k", so these keys
  // need the full Unicode mapping before they are compared.
  std::string lowered = unicode_lowercase(key);
  std::string normal;
  normal.reserve(lowered.size());
  for (char c : lowered) {
    if (c != '-' && c != '_') normal.push_back(c);
  }
  return is_forbidden_normal_key(normal);
}

Status validate_live_artifact_payload(const bj::value& value, std::string_view name) {
  // The size is that of the value written out as JSON, and it is checked before either walk, so an
  // oversized value is reported as such even when it has other faults.
  const std::string text = json::write(value);
  if (text.size() > kMaxPayloadBytes) {
    return fail("{} is too large: {} bytes exceeds {} bytes", name, text.size(), kMaxPayloadBytes);
  }
  if (!has_fault(value, 0)) return ok();
  std::string path(name);
  return walk(value, path, 0);
}

bj::value default_live_artifact_actions() {
  return bj::object{
      {"download", true}, {"preview", true}, {"refresh", true}, {"reuse", true}, {"reveal", true}};
}

std::string new_live_artifact_id() { return "live-" + new_uuid_v4(); }

}  // namespace nuvra::domain::live_artifacts
