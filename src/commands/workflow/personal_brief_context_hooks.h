// The private brief context hooks of this program: app.db, the personal agents' role scope, the
// connection projection, the pinned route resolved and validated again, and the model
// destination of the projection configuration's one chat.generate route.
#pragma once

#include <memory>

#include "commands/workflow/personal_brief_freeze.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/private_brief.h"

namespace nuvra::commands::workflow {

// `agents` must outlive the hooks. `runner` gives the route resolution of whole requests.
domain::connectors::service::PrivateBriefContextHooks program_private_brief_context_hooks(
    const PersonalAgentServices& agents,
    domain::connectors::service::ConnectionActionServices runner);

// The chat.generate routes of a model connection route over the projection configuration.
domain::connectors::service::BriefModelResolverLoader program_brief_model_resolver_loader();

}  // namespace nuvra::commands::workflow
