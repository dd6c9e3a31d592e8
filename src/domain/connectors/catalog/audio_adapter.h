// The speech providers in the connector catalog: one connector, one application card and one
// default target for each of the seven, built from the providers' own answers and the local
// runtime's state, and the status of one audio connection.
#pragma once

#include <memory>
#include <optional>

#include <boost/json/value.hpp>

#include "audio_runtime/state.h"
#include "domain/connectors/adapters/audio/audio_provider_adapter.h"
#include "domain/connectors/catalog/connector_adapter.h"

namespace nuvra::domain::connectors::catalog {

std::vector<ConnectorActionDescriptor> audio_connector_actions(
    const adapters::audio::AudioProviderAdapter& adapter);
ConnectorCatalogContribution build_audio_connector_catalog(const boost::json::value& config);
// None when the instance's connector is no speech provider.
std::optional<records::ConnectionTestResult> audio_connection_status(
    const boost::json::value& config, const records::ConnectionInstance& instance);
boost::json::value audio_runtime_status_json(const audio_runtime::AudioRuntimeStatus& status);

std::unique_ptr<ConnectorAdapter> make_audio_adapter();

}  // namespace nuvra::domain::connectors::catalog
