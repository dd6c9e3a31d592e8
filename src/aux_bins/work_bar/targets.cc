#include "aux_bins/work_bar/targets.h"

#include <cstdio>
#include <filesystem>
#include <limits>

#include "utils/text.h"

namespace nuvra::work_bar {
namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxCandidates = 24;

const std::string_view kSensitiveKeywords[] = {
    "consent.exe", "credentialui", "logonui.exe", "lsass.exe", "winlogon.exe", "secure desktop",
    "uac",         "credential",   "password",    "\xE5\xAF\x86\xE7\xA0\x81",
    "\xE5\x87\xAD\xE6\x8D\xAE"};
const std::string_view kTitleRedactionKeywords[] = {"password", "passcode", "secret", "token",
                                                    "bank",     "pay",      "checkout"};

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// A decimal text with an optional sign, within signed 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view t, bool allow_minus) {
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    if (t[0] == '-' && !allow_minus) return std::nullopt;
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  }
  const unsigned long long limit =
      negative ? 9223372036854775808ULL : static_cast<unsigned long long>(INT64_MAX);
  if (magnitude > limit) return std::nullopt;
  if (negative) return magnitude == 9223372036854775808ULL ? INT64_MIN
                                                           : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::string> non_blank_text(const bj::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view t = trim(std::string_view(v->as_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::int64_t> read_handle_value(const bj::value& value) {
  if (value.is_int64()) return value.as_int64();
  if (value.is_uint64()) {
    if (value.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.as_uint64());
  }
  if (value.is_string()) return signed_decimal(trim(std::string_view(value.as_string())), true);
  return std::nullopt;
}

std::optional<std::uint32_t> read_pid_value(const bj::value& value) {
  if (value.is_int64()) {
    const auto v = value.as_int64();
    if (v < 0 || v > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_uint64()) {
    if (value.as_uint64() > 0xFFFFFFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(value.as_uint64());
  }
  return std::nullopt;
}

std::string integrity_level_word(std::uint32_t rid) {
  if (rid == 0) return "untrusted";
  if (rid < 0x2000) return "low";
  if (rid < 0x3000) return "medium";
  if (rid < 0x4000) return "high";
  if (rid < 0x5000) return "system";
  return "protected";
}

TargetWindow classify_window_facts(std::int64_t hwnd, const WindowFacts& facts) {
  TargetWindow w;
  w.hwnd = hwnd;
  w.process_id = facts.process_id;
  TargetSafetyReport& s = w.safety;
  if (w.process_id != 0 && facts.process.opened) {
    s.process_query_limited_available = true;
    if (facts.process.image_path) {
      const std::string& path = *facts.process.image_path;
      const std::size_t slash = path.find_last_of("\\/");
      w.process_name =
          std::string(trim(slash == std::string::npos ? path : path.substr(slash + 1)));
    }
    if (facts.process.integrity_rid) {
      s.integrity_level = integrity_level_word(*facts.process.integrity_rid);
      s.integrity_level_available = true;
    }
  }
  w.title = facts.title;
  w.class_name = facts.class_name;
  w.rect = facts.rect;
  s.window_rect_available = w.rect.has_value();
  s.process_name_available = !trim(w.process_name).empty();
  s.elevated_integrity_target =
      s.integrity_level &&
      (*s.integrity_level == "high" || *s.integrity_level == "system" ||
       *s.integrity_level == "protected");
  const std::string name = ascii_lowercase(w.process_name);
  const std::string cls = ascii_lowercase(w.class_name);
  const std::string title = ascii_lowercase(w.title);
  for (std::string_view k : kSensitiveKeywords) {
    if (contains(name, k) || contains(cls, k) || contains(title, k)) {
      s.sensitive_target = true;
      break;
    }
  }
  if (w.process_id == 0) s.risk_reasons.emplace_back("missing_process_id");
  if (!s.process_query_limited_available)
    s.risk_reasons.emplace_back("process_query_limited_unavailable");
  if (w.process_name.empty()) s.risk_reasons.emplace_back("process_name_unavailable");
  if (!s.integrity_level_available) s.risk_reasons.emplace_back("integrity_level_unavailable");
  if (!s.window_rect_available) s.risk_reasons.emplace_back("window_rect_unavailable");
  if (s.elevated_integrity_target) s.risk_reasons.emplace_back("elevated_integrity_target");
  if (s.sensitive_target) s.risk_reasons.emplace_back("sensitive_system_target");
  if (s.sensitive_target) s.risk = "sensitive_system_target";
  else if (s.elevated_integrity_target) s.risk = "elevated_integrity_target";
  else if (!s.process_query_limited_available) s.risk = "process_access_limited";
  else if (w.process_name.empty()) s.risk = "unknown_process";
  else if (!s.window_rect_available) s.risk = "geometry_unknown";
  else s.risk = "normal";
  return w;
}

TargetWindow classify_window(std::int64_t hwnd) {
  WindowFacts facts;
  facts.process_id = platform::window_process_id(hwnd);
  if (facts.process_id != 0) facts.process = platform::query_process(facts.process_id);
  facts.title = platform::window_title(hwnd);
  facts.class_name = platform::window_class_name(hwnd);
  facts.rect = platform::window_rect(hwnd);
  return classify_window_facts(hwnd, facts);
}

std::string window_title_token(std::string_view title) {
  std::string out;
  std::string_view t = trim(title);
  for (char c : t) {
    if (out.size() >= 40) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == ' ' || c == '-' || c == '_';
    if (keep) out.push_back(c == ' ' ? '_' : c);
  }
  return out;
}

std::string window_signature(const TargetWindow& window) {
  return "windows:" + std::to_string(window.process_id) + ":" + std::to_string(window.hwnd) + ":" +
         window_title_token(window.title);
}

std::string displayed_window_title(std::string_view raw_title) {
  const std::string_view t = trim(raw_title);
  if (t.empty()) return "(untitled)";
  const std::string lower = ascii_lowercase(t);
  for (std::string_view k : kTitleRedactionKeywords) {
    if (contains(lower, k)) return "(redacted sensitive window title)";
  }
  return std::string(truncate_chars(t, 160));
}

bj::object target_window_summary(const TargetWindow& window) {
  const TargetSafetyReport& s = window.safety;
  bj::array reasons;
  for (const auto& r : s.risk_reasons) reasons.emplace_back(r);
  bj::object safety{
      {"processQueryLimitedAvailable", s.process_query_limited_available},
      {"processNameAvailable", s.process_name_available},
      {"integrityLevelAvailable", s.integrity_level_available},
      {"integrityLevel", s.integrity_level ? bj::value(*s.integrity_level) : bj::value(nullptr)},
      {"elevatedIntegrityTarget", s.elevated_integrity_target},
      {"windowRectAvailable", s.window_rect_available},
      {"sensitiveTarget", s.sensitive_target},
      {"risk", s.risk},
      {"riskReasons", std::move(reasons)},
  };
  bj::value rect = nullptr;
  if (window.rect) {
    rect = bj::object{{"x", window.rect->x},
                      {"y", window.rect->y},
                      {"width", window.rect->width},
                      {"height", window.rect->height}};
  }
  return bj::object{{"className", window.class_name},
                    {"driverSafety", std::move(safety)},
                    {"hwnd", std::to_string(window.hwnd)},
                    {"processId", window.process_id},
                    {"processName", window.process_name},
                    {"rect", std::move(rect)},
                    {"title", displayed_window_title(window.title)},
                    {"windowSignature", window_signature(window)}};
}

bool is_plausible_target_window(const TargetWindow& window) {
  if (!window.rect || window.rect->width < 17 || window.rect->height < 17) return false;
  return !trim(window.title).empty() || !trim(window.class_name).empty() ||
         !window.process_name.empty();
}

std::vector<TargetWindow> list_candidate_windows() {
  std::vector<TargetWindow> out;
  for (std::int64_t hwnd : platform::top_level_windows()) {
    if (out.size() >= kMaxCandidates) break;
    if (!platform::is_window_visible(hwnd)) continue;
    TargetWindow w = classify_window(hwnd);
    if (is_plausible_target_window(w)) out.push_back(std::move(w));
  }
  if (out.empty()) {
    if (auto fg = platform::foreground_window()) out.push_back(classify_window(*fg));
  }
  return out;
}

std::optional<TargetWindow> foreground_target_window() {
  auto fg = platform::foreground_window();
  if (!fg) return std::nullopt;
  return classify_window(*fg);
}

std::optional<TargetWindow> resolve_target_window(const bj::value& arguments) {
  if (const bj::value* h = request_key(arguments, "hwnd")) {
    auto handle = read_handle_value(*h);
    if (!handle || *handle <= 0 || !platform::is_window(*handle)) return std::nullopt;
    return classify_window(*handle);
  }
  if (const bj::value* p = request_key(arguments, "targetPid", "target_pid")) {
    auto pid = read_pid_value(*p);
    if (!pid) return std::nullopt;
    for (auto& w : list_candidate_windows()) {
      if (w.process_id == *pid) return std::move(w);
    }
    return std::nullopt;
  }
  if (const bj::value* t = request_key(arguments, "windowTitleHint", "window_title_hint")) {
    auto hint = non_blank_text(t);
    if (!hint) return std::nullopt;
    const std::string needle = ascii_lowercase(*hint);
    for (auto& w : list_candidate_windows()) {
      if (contains(ascii_lowercase(w.title), needle) ||
          contains(ascii_lowercase(w.class_name), needle) ||
          contains(ascii_lowercase(w.process_name), needle))
        return std::move(w);
    }
    return std::nullopt;
  }
  return foreground_target_window();
}

std::optional<TargetWindow> resolve_screenshot_target_window(const bj::value& arguments) {
  const bj::value* pid_value = request_key(arguments, "targetPid", "target_pid");
  const bj::value* hint_value = request_key(arguments, "windowTitleHint", "window_title_hint");
  if (request_key(arguments, "hwnd") != nullptr || pid_value == nullptr || hint_value == nullptr)
    return resolve_target_window(arguments);
  auto pid = read_pid_value(*pid_value);
  auto hint = non_blank_text(hint_value);
  if (!pid || !hint) return std::nullopt;
  const std::string wanted = ascii_lowercase(*hint);
  std::optional<TargetWindow> found;
  for (std::int64_t hwnd : platform::top_level_windows()) {
    if (platform::window_process_id(hwnd) != *pid || !platform::is_window_visible(hwnd)) continue;
    const std::string title(trim(platform::window_title(hwnd)));
    if (title.size() != wanted.size() || ascii_lowercase(title) != wanted) continue;
    TargetWindow w = classify_window(hwnd);
    if (!is_plausible_target_window(w)) continue;
    if (found) return std::nullopt;  // two matches: ambiguous
    found = std::move(w);
  }
  return found;
}

std::variant<ElementTarget, DriverFailure> resolve_element_action_target(
    const bj::value& arguments, std::string_view kind) {
  const std::string k(kind);
  auto element_id = non_blank_text(request_key(arguments, "elementId", "element_id"));
  if (!element_id)
    return DriverFailure{"element_action_target_invalid", k + " requires a non-empty elementId."};
  std::optional<std::string> given;
  if (const bj::value* s = request_key(arguments, "expectedWindowSignature",
                                       "expected_window_signature")) {
    given = non_blank_text(s);
  }
  std::optional<TargetWindow> window;
  bool from_signature = false;
  if (given && request_key(arguments, "hwnd") == nullptr) {
    // windows:<pid>:<hwnd>:<token>
    std::vector<std::string_view> fields;
    std::string_view rest = *given;
    for (int i = 0; i < 3; ++i) {
      const std::size_t colon = rest.find(':');
      if (colon == std::string_view::npos) break;
      fields.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    if (fields.size() == 3) {
      fields.push_back(rest);
      auto sig_pid = signed_decimal(fields[1], false);
      auto sig_hwnd = signed_decimal(fields[2], true);
      if (fields[0] == "windows" && sig_pid && *sig_pid > 0 && *sig_pid <= 0xFFFFFFFFLL &&
          sig_hwnd && *sig_hwnd != 0) {
        from_signature = true;
        const std::int64_t h = *sig_hwnd;
        if (h > 0 && platform::is_window(h) && platform::is_window_visible(h) &&
            platform::root_window_of(h) == h) {
          TargetWindow w = classify_window(h);
          bool ok = w.process_id == static_cast<std::uint32_t>(*sig_pid) &&
                    is_plausible_target_window(w);
          if (const bj::value* p = request_key(arguments, "targetPid", "target_pid")) {
            auto pid = read_pid_value(*p);
            ok = ok && pid && *pid == static_cast<std::uint32_t>(*sig_pid);
          }
          if (ok) window = std::move(w);
        }
      }
    }
  }
  if (!from_signature) window = resolve_target_window(arguments);
  if (!window)
    return DriverFailure{"target_not_matched", k + " could not resolve a valid target window."};
  const std::string actual = window_signature(*window);
  if (given && *given != actual) {
    std::fprintf(stderr, "[NuvraWorkBarNative] %s target mismatch expected=%s actual=%s\n",
                 k.c_str(), given->c_str(), actual.c_str());
    return DriverFailure{"stale_observation", k +
                                                  " refused a stale Windows observation. "
                                                  "expectedWindowSignature=" +
                                                  *given + " actualWindowSignature=" + actual};
  }
  return ElementTarget{std::move(*window), *element_id, actual};
}

}  // namespace nuvra::work_bar
