// The personal brief pin check over a Gmail and a model route: each kind of drift refused.
#include "commands/workflow/personal_brief_pin.h"

#include <functional>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace rec = domain::connectors::records;
namespace svc = domain::connectors::service;

// A route that passes for "role-1" as it stands, so each test changes just what it is about. The
// instance also offers `message.send`: further capabilities do no harm as long as the requested
// one is listed.
rec::ResolvedConnectionRoute gmail_route() {
  rec::ResolvedConnectionRoute r;
  r.capability_id = "message.read";
  r.connector_id = "gmail";
  r.instance.id = "app:gmail";
  r.instance.status = "configured";
  r.instance.capability_ids = {"message.read", "message.send"};
  rec::ResourceHandle res;
  res.id = "app:gmail:mailbox:me";
  res.instance_id = "app:gmail";
  res.kind = "mailbox";
  res.status = "configured";
  res.capability_ids = {"message.read"};
  // The keys stand in another order than in the checker's marker, which must make no difference.
  res.metadata_json = bj::object{{"privateBrief", bj::object{{"scopeKind", "role"},
                                                             {"capabilityId", "message.read"},
                                                             {"genericExecutionAllowed", false}}}};
  r.resource = res;
  r.grant.id = "g1";
  r.grant.instance_id = "app:gmail";
  r.grant.resource_id = "app:gmail:mailbox:me";
  r.grant.capability_id = "message.read";
  r.grant.scope_kind = "role";
  r.grant.scope_id = "role-1";
  r.grant.status = "active";
  r.grant.updated_at = "2026-01-01T00:00:00Z";
  return r;
}

// Copies the ids and the grant's time out of the route, so later edits to the route don't reach
// the pin. The route must have a resource, as it is read without a check.
svc::PrivateBriefConnectionPin pin_of(const rec::ResolvedConnectionRoute& r) {
  return {r.instance.id, r.resource->id, r.grant.id, r.grant.updated_at, std::nullopt};
}

// Pins the untouched route, applies one edit and checks the edited route against the old pin.
TEST(PersonalBriefPinTest, DriftIsRefused) {
  using Edit = std::function<void(rec::ResolvedConnectionRoute&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string capability, role, error;  // empty error: passes
  };
  const std::string changed = "personal_brief_connection_changed";
  // A case usually differs from the pinned route in one respect. The project grant does cover
  // "p1", yet a mailbox needs a role grant. The generic execution case flips one value inside the
  // marker, which the pin doesn't hold, so only the marker comparison can catch it. The last case
  // also has an empty role and still expects the resource error, which shows that the resource is
  // checked first.
  const std::vector<Case> cases = {
      {"pinned", [](auto&) {}, "message.read", "role-1", ""},
      {"project grant",
       [](auto& r) {
         r.grant.scope_kind = "project";
         r.grant.scope_id = "p1";
       },
       "message.read", "role-1", changed},
      {"grant updated", [](auto& r) { r.grant.updated_at = "2026-02-01T00:00:00Z"; },
       "message.read", "role-1", changed},
      {"generic execution",
       [](auto& r) {
         r.resource->metadata_json.as_object()["privateBrief"]
             .as_object()["genericExecutionAllowed"] = true;
       },
       "message.read", "role-1", changed},
      {"no marker", [](auto& r) { r.resource->metadata_json = bj::object(); }, "message.read",
       "role-1", changed},
      {"grant without resource", [](auto& r) { r.grant.resource_id.reset(); }, "message.read",
       "role-1", changed},
      {"grant without capability", [](auto& r) { r.grant.capability_id.reset(); }, "message.read",
       "role-1", changed},
      {"revoked", [](auto& r) { r.grant.status = "revoked"; }, "message.read", "role-1", changed},
      {"disabled resource", [](auto& r) { r.resource->status = "disabled"; }, "message.read",
       "role-1", changed},
      {"capability removed", [](auto& r) { r.instance.capability_ids = {"message.send"}; },
       "message.read", "role-1", changed},
      {"empty role", [](auto&) {}, "message.read", "", changed},
      {"other connector", [](auto& r) { r.connector_id = "slack"; }, "message.read", "role-1",
       changed},
      {"no resource", [](auto& r) { r.resource.reset(); }, "message.read", "",
       "personal_brief_resource_required"},
  };
  for (const Case& c : cases) {
    // A fresh route for each case, so no edit leaks into the next one.
    rec::ResolvedConnectionRoute r = gmail_route();
    // Must be taken before the edit: a pin of the edited route would agree with the new ids and
    // times and hide the drift.
    const auto pin = pin_of(r);
    c.edit(r);
    Status s = validate_private_brief_request(r, pin, c.capability, "p1", c.role);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text(), c.error) << c.name;
    }
  }
}

// Turns the Gmail route into a model route. The ids of instance and resource are repeated in the
// resource and the grant, and all copies have to agree for the check to pass. The mailbox marker
// left in the metadata plays no part for this connector.
TEST(PersonalBriefPinTest, ModelRoutes) {
  rec::ResolvedConnectionRoute r = gmail_route();
  r.connector_id = "ai-providers";
  r.capability_id = "chat.generate";
  r.instance.id = "ai-provider:openai";
  r.instance.capability_ids = {"chat.generate"};
  r.resource->id = "ai-provider:openai:model:gpt";
  r.resource->instance_id = r.instance.id;
  r.resource->kind = "model";
  r.resource->capability_ids = {"chat.generate"};
  r.grant.instance_id = r.instance.id;
  r.grant.resource_id = r.resource->id;
  r.grant.capability_id = "chat.generate";
  // The project grant that a mailbox is refused for is enough for a model.
  r.grant.scope_kind = "project";
  r.grant.scope_id = "p1";
  const auto pin = pin_of(r);
  EXPECT_TRUE(validate_private_brief_request(r, pin, "chat.generate", "p1", "role-1"));
  // Route and pin are unchanged; asking for another capability is enough to be refused.
  EXPECT_FALSE(validate_private_brief_request(r, pin, "message.read", "p1", "role-1"));
  // The pin holds no kind, so this is caught by the destination rule alone.
  r.resource->kind = "embedding";
  EXPECT_FALSE(validate_private_brief_request(r, pin, "chat.generate", "p1", "role-1"));
}

}  // namespace
}  // namespace nuvra::commands::workflow
