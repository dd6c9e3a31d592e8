// The Work Pack start that scheduled tasks of a "work_pack_instance" target run, the sync the
// settlement pass settles Work Pack runs with, and the verified artifacts a scheduled run's
// evidence is checked against: installed in every program that runs scheduled tasks, the
// desktop's scheduler and the command-line daemon.
#pragma once

namespace nuvra::wiring {

void install_scheduled_work_pack_starter();

}  // namespace nuvra::wiring
