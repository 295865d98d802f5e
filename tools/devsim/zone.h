#pragma once

// Zones of the seven kinds, stored by kind and zone id as the images the
// device received (parsed and written back with the gateway's own record
// descriptions). Get answers every zone of the kind in id order; the status
// query (zone type in Param2) answers the named zones, or every zone of the
// kind when none is named; the alarm and arm commands set or clear the
// zone's status bits; clearing access records needs the zone to exist. A
// command naming a zone that is not stored, or whose payload does not match
// its count, is refused with kCodeInvalidParam and changes nothing.

#include "tools/devsim/handlers.h"

namespace relvane::tools::devsim {

void InstallZones(HandlerTable& table);

}  // namespace relvane::tools::devsim
