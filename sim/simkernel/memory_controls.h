// simkernel's controls of the simulated memory subsystem:
//
//   cru-event TYPE SUBTYPE V [W1 W2 W3 W4]   queues an event record for the CRU's
//                                            10/1 call (the generic interrupt's queue)
//   memevent TYPE SUBKIND WORD1 WORD2 [WORD1 WORD2 ...]
//                                            queues one memory event record per word pair
//                                            (EAX TYPE | SUBKIND << 16, EBX WORD1, ECX WORD2),
//                                            then the controller's memory alert (class 36 code 3)
//   cru-fail FUNCTION SUB AH|off             that CRU call answers with the carry and AH
//                                            (0 to 255), or is served again
//   memmap EAX EBX ECX EDX                   the Gen2 event map the next 2/8 calls answer
//   ecc SLOT MODULE [EXTRA [NOCOUNT]]        queues the firmware's next ECC answer and
//                                            pulses the ECC feature's GPI line
//   ecc                                      the number of ECC answers still queued
//   hotadd RESULT                            what dynamic_add_memory answers: 0, 7, 22, 159
//
// Other lines (the memory and generic interrupt lines) by `gpi`. A wrong
// argument is an error and changes nothing.
#pragma once
#include <nlohmann/json.hpp>

#include "sim/asic/asic_models.h"
#include "sim/control.h"
#include "sim/firmware/firmware.h"

namespace sim {

void add_memory_controls(ControlServer &control, Firmware &fw, AsicModels *models, const nlohmann::json &profile);

}  // namespace sim
