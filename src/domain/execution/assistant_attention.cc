// Assistant item attention order.
#include "domain/execution/assistant_attention.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

namespace nuvra::domain::execution {

namespace {

// Ranks assistant items by kind and state, breaks ties on their activity text and sorts a vector
// in place. Members are read through text_member, which gives nullopt for a non-object, an absent
// key or a non-string value, so a malformed item sinks to rank 4 instead of failing.
std::optional<std::string_view> text_member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* m = o != nullptr ? o->if_contains(key) : nullptr;
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->as_string());
}

}  // namespace

std::uint8_t assistant_attention_rank(const boost::json::value& item) {
  // Kind is tested before state, so a running assistant still ranks 0.
  if (text_member(item, "kind") == "assistant") return 0;
  const auto state = text_member(item, "state");
  if (state == "needs_you") return 1;
  if (state == "new_result") return 2;
  if (state == "running") return 3;
  return 4;
}

bool assistant_attention_before(const boost::json::value& a, const boost::json::value& b) {
  const auto ra = assistant_attention_rank(a);
  const auto rb = assistant_attention_rank(b);
  if (ra != rb) return ra < rb;
  const auto ta = text_member(a, "lastActivityAt");
  const auto tb = text_member(b, "lastActivityAt");
  // Compared as text, which matches time order only while the timestamps share one format.
  if (ta && tb) return *ta > *tb;
  // Two items without a time give false both ways, as std::stable_sort requires.
  return ta.has_value() && !tb.has_value();
}

void sort_by_assistant_attention(std::vector<boost::json::value>& items) {
  std::stable_sort(items.begin(), items.end(), assistant_attention_before);
}

}  // namespace nuvra::domain::execution
