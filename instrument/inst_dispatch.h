// Instrument dispatch by board type: the host's entry points that pick the routine of the
// record's instrument board. Holds the identity check that compares the board's EEPROM
// identity with the calibration file, or adopts it.
#pragma once

#include "core/errors.h"

struct sys_info_t;

// CAN and NOTNEEDED boards: 0 at once. A Tarn board's board type is read and, with `compare`
// set, checked against the record (nothing is adopted). A JW board's six identity values are read; with
// `compare` clear they replace the record's sysType, instrBdType, cameraType, lightType,
// serialNumber and buildDate; with `compare` set the first value that differs from the record
// prints what differs and gives ERR_SB_INST_CONFIG. A failed read is returned unchanged
// (ERR_WRONG_INSTR_BOARD on a board that is neither JW nor one of those above).
err_code_t inst_check_eeprom(sys_info_t* sip, int compare);
