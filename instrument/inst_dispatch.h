// Instrument dispatch by board type: the host's entry points that pick the routine of the
// record's instrument board. Holds the identity check that compares the board's EEPROM
// identity with the calibration file, or adopts it.
#pragma once

#include "core/errors.h"

struct sys_info_t;

// Power-on by the record's board type, then the check that the frame grabber, camera, light and
// board software work together (a CUSTOM camera that passes is configured on the board).
// `instrOn` is set only when both succeed: a failed check leaves the instrument powered but
// `instrOn` clear. `tolerant` reaches the Tarn power-on only. NOTNEEDED: nothing but the checks;
// a board type without power routines: ERR_WRONG_INSTR_BOARD.
err_code_t inst_on(sys_info_t* sip, bool tolerant);
// Power-off by board type when `instrOn` is set; `instrOn` cleared whatever it returns.
err_code_t inst_off(sys_info_t* sip);
// The power-supply check of the board type with the flags it takes.
err_code_t inst_check_power(sys_info_t* sip, bool large_ap, bool atten_check, bool recover);
// Re-establishes the board link: the CAN bridge reset and the instrument powered on again, a JW
// link closed and reopened.
err_code_t inst_reset(sys_info_t* sip);

// CAN and NOTNEEDED boards: 0 at once. A Tarn board's board type is read and, with `compare`
// set, checked against the record (nothing is adopted). A JW board's six identity values are read; with
// `compare` clear they replace the record's sysType, instrBdType, cameraType, lightType,
// serialNumber and buildDate; with `compare` set the first value that differs from the record
// prints what differs and gives ERR_SB_INST_CONFIG. A failed read is returned unchanged
// (ERR_WRONG_INSTR_BOARD on a board that is neither JW nor one of those above).
err_code_t inst_check_eeprom(sys_info_t* sip, int compare);
