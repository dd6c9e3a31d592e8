// The installer doctor: eight user-facing checks over the environment check, the install
// settings, the registry ping and the embedded Node runtime.
#pragma once

#include <vector>

#include "domain/diagnostics/doctor.h"
#include "domain/install_settings/install_settings.h"
#include "domain/toolchain/environment_check.h"
#include "domain/toolchain/install_network.h"
#include "domain/toolchain/node_runtime.h"

namespace nuvra::domain::toolchain {

std::vector<diagnostics::DoctorCheck> installer_doctor_checks(
    const EnvironmentStatus& environment, const install_settings::InstallSettings& settings,
    const InstallNetworkCheck& network, const EmbeddedNodeRuntimeStatus& runtime);

// Runs the three checks one after the other (blocking) and builds the list.
std::vector<diagnostics::DoctorCheck> collect_installer_doctor_checks();

}  // namespace nuvra::domain::toolchain
