#pragma once
// The value encodings of the Data Provider packet and of remote answers,
// defined once for reception, transmission and the remote commands.
#include <cstdint>
#include <string>

#include "library/Telquin.h"

namespace telquin {

// ---- Packet values: reception and transmission ----



// ---- Remote answers and logger-module data ----



}  // namespace telquin
