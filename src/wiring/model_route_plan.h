// The AI configuration's route plan behind the runtime supervisor's worker launches.
#pragma once

namespace nuvra::wiring {

// Each worker the supervisor starts from now on gets its text-model route from the
// configuration document (or the desktop's own complete NUVRA_RUNTIME_TEXT_MODEL_* override).
// Its prompts get the cloud model step check over the same configuration.
void install_model_route_plan();

// The worker's view of its configuration (readiness, doctor, warm acceptance) reads the AI
// configuration's first route when its own environment names no key; its model client knows
// the local providers' endpoints from the provider policy.
void install_ai_config_model_env();

}  // namespace nuvra::wiring
