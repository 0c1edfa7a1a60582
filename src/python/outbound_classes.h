// Outbound connections from blocking Python code: PyOutboundConnector opens
// TCP streams through the configured upstream chain without a service, and
// PyOutboundStream is one such stream, read and written with blocking calls
// that release the interpreter lock.
#pragma once

#include "pyutil.h"

namespace wayvane::python {

TypeCell& outbound_connector_type();
TypeCell& outbound_stream_type();

}  // namespace wayvane::python
