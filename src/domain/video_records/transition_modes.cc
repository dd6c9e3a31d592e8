// The transition table, one entry per kind.
#include "domain/video_records/transition_modes.h"

#include <functional>
#include <map>

namespace nuvra::domain::video_records {

namespace {

// Looks up the xfade mode of a transition kind and lists the kinds, both from this one table, so
// the list follows its entries. The table is built on first use, and its ordering by key gives the
// list its byte order. Two kinds may share a mode, as center-wipe and barn-door both give
// vertopen.
const std::map<std::string, std::string, std::less<>>& modes() {
  static const std::map<std::string, std::string, std::less<>> kModes{
      {"blur-dissolve", "hblur"}, {"smooth-cut", "fadefast"},    {"wipe-left", "wipeleft"},
      {"wipe-up", "wipeup"},      {"center-wipe", "vertopen"},   {"band-wipe", "hlslice"},
      {"clock-wipe", "radial"},   {"venetian-blind", "vuslice"}, {"slide-left", "coverleft"},
      {"slide-up", "coverup"},    {"push-left", "slideleft"},    {"split-open", "horzopen"},
      {"barn-door", "vertopen"},  {"flip-left", "squeezev"},     {"iris-circle", "circleopen"},
      {"eye-iris", "circlecrop"}, {"zoom-blur", "zoomin"},       {"glitch", "hlwind"},
      {"pixel-grid", "pixelize"}, {"light-leak", "fadewhite"},   {"film-slip", "slidedown"}};
  return kModes;
}

}  // namespace

std::optional<std::string> xfade_mode_for_transition_kind(std::string_view kind) {
  // The match is exact and case-sensitive; the table's transparent comparison takes the view
  // without building a string.
  auto it = modes().find(kind);
  if (it == modes().end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string>& xfade_transition_kinds() {
  static const std::vector<std::string> kKinds = [] {
    std::vector<std::string> out;
    for (const auto& [kind, _] : modes()) out.push_back(kind);
    return out;
  }();
  return kKinds;
}

}  // namespace nuvra::domain::video_records
