#pragma once

#include "addressing/ip_map_logic.h"

// The IP Setting dialog's values in the settings store: "RU0" .. "RU15", "HBIP", "CheckStart"
// and "CheckEnd" under the settings key. Reading creates an absent value with the empty text.
IpMapStored ReadIpMapStored();
// In the order RU0 .. RU15, CheckStart, CheckEnd, HBIP, each with its own writer; nothing is
// validated.
void WriteIpMapStored(const IpMapStored& values);
