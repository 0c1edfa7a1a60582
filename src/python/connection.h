// PyConnection: a local proxy service started from tessal command-line
// words, stopped when the object is closed, leaves a `with` block or is
// collected while open. Process-wide counters of live and created objects.
#pragma once

#include "pyutil.h"

namespace wayvane::python {

TypeCell& connection_type();

}  // namespace wayvane::python
