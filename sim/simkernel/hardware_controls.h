// simkernel's controls for seeing and breaking the simulated hardware:
//
//   trace [asic|rom|port on|off]   journal kinds kept only while switched on:
//                                  ASIC register writes, ROM calls, port writes;
//                                  answers the state of each
//   i2c BUS [ADDRESS] KIND on|off [ARGS]   a fault of an I2C bus (sim/asic/i2c_faults.h)
//   lm75 ENGINE ADDRESS DEGREES            the temperature an LM75 reads
//   max1617 ENGINE ADDRESS local|remote DEGREES   a MAX1617 channel's temperature
//   max1617 ENGINE ADDRESS open-diode 0|1  its remote diode open or connected
//   adt7463 ENGINE ADDRESS stop|run T      an ADT7463 tachometer (0-3) stopped or running
//   adt7463 ENGINE ADDRESS 12v COUNTS      its 12 V input in 10-bit counts (768 is 12 V)
//   adt7463 ENGINE ADDRESS temp N DEGREES  its temperature N (0-2)
//   lorsk ENGINE ADDRESS local|remote1|remote2 DEGREES   a Lorsk channel's temperature
//   lorsk ENGINE ADDRESS open-diode remote1|remote2 0|1  a remote diode open or connected
//   indicator 0|1|2                        the state the CRU answers for the indicator
//                                          (function 1 subfunction 4): off, on, blinking
//   indicator fail on|off                  that query answered with the carry set
//   port61 BYTE                            what I/O port 0x61 (NMI status) reads
//
// A wrong argument is an error and changes nothing.
#pragma once
#include "sim/asic/asic_models.h"
#include "sim/control.h"
#include "sim/machine.h"

namespace sim {

void add_hardware_controls(ControlServer &control, Machine &m, AsicModels *models);

}  // namespace sim
