// The value encodings of the Data Provider packet and of remote answers.
#include "library/EncodeDecode.h"

namespace telquin {

// ---- Packet values: reception and transmission ----



// ---- Remote answers and logger-module data ----



}  // namespace telquin
