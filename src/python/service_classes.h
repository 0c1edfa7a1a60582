// The embedding lifecycle classes: PyWayvaneConfig (a validated
// configuration), PyWayvaneService (a configuration ready to start) and
// PyWayvaneHandle (a running service).
#pragma once

#include "pyutil.h"
#include "wayvane/embed/config.h"

namespace wayvane::python {

TypeCell& config_type();
TypeCell& service_type();
TypeCell& handle_type();

// A new PyWayvaneConfig holding `config`; null with the exception set.
Ref make_config_object(embed::WayvaneConfig config);

}  // namespace wayvane::python
