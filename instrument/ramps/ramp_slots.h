// Ramp slots in the instrument: the numbered slots in which a board, the CAN bridge, the CAN PZT
// ramp node or a PI digital scanner keeps ramps ready to play. Maps the system's ramp data sets
// onto those slots: the slot count, loading into a free or the least recently started slot,
// starting, deleting and waiting for ramps, the gain of the current ramp, a ramp's slope, ramp
// IDs and the standard ramp file name.
//
// Waits follow the host-hook protocol: each poll asks the host's abort check first and ends
// with ERR_TALLSHIP_ABORTED when it answers non-zero; each pause between polls calls yield.
#pragma once

#include "core/errors.h"

struct sys_info_t;
struct rr_ramp_info_t;
struct rr_ramp_hdr_t;

// Slots of the system's instrument: BRANT and VANT boards 12; LORR, Tarn and HESK boards 4;
// CAN instruments 4, or with a PI digital scanner (PIFOC scanner type 1 or 2) its 15 or 100
// ramps. 0 for no record, and (with a message) for any other board.
int rr_get_max_num_instr_ramps(const sys_info_t* si);

// Makes sure data set `index` is in a slot: a set already in one is only checked against a PI
// digital scanner (before its first start); else it goes to the first free slot or to the slot
// of the loaded set started longest ago (never started counts as earliest; ties to table
// order), which is unloaded. Written by board: CAN bridge samples (16384), trigger and rate
// (nothing with a PI scanner), CAN PZT node samples, trigger and rate (header rampMux 0 or 1,
// copied to the system), nothing on CAN wave-monitor systems, the Tarn slot, the JW upload.
// Errors: ERR_SYS_INFO_NOT_AVAIL, ERR_NO_RAMP_INFO (no table), ERR_INVALID_RAMP_INDEX,
// ERR_INVALID_PARAM (no slots, no samples, a bad rampMux), ERR_RAMP_LOAD (every slot held, by
// no data set), ERR_INTERNAL_QS (a CAN system without ramp players), the board's errors. Each
// failure is reported as "rr_load_ramp failed: <name>".
err_code_t rr_load_ramp(sys_info_t* si, int index);

// Start the ramp of a slot, or of data set `index` in its slot, on JW, Tarn and CAN boards
// (CAN starts the set by index: can_start_ramp). Another board is reported and gives
// ERR_WRONG_INSTR_BOARD. A slot outside the board's slots, a CAN slot no data set holds or a
// set in no slot is ERR_INVALID_PARAM, an index outside the table ERR_INVALID_RAMP_INDEX
// (ERR_NO_RAMP_INFO without one); nothing is sent then.
err_code_t rr_ramp_start_slot(sys_info_t* si, int slot);
err_code_t rr_ramp_start_index(sys_info_t* si, int index);

// Deletes the ramp in a slot (0 to 255) of a JW board; other boards keep nothing to delete
// and answer 0. ERR_SYS_INFO_NOT_AVAIL for no record, ERR_PARAM_OUT_OF_RANGE for a slot
// outside 0 to 255 on a JW board, else the board's result.
err_code_t rr_ramp_delete(sys_info_t* si, int slot);

// Polls the running ramp every 50 ms, max(1, 20 x seconds) times, until it is idle: the CAN
// bridge or PZT node status (idle at 0), the Tarn idle flag, the JW RAMP_IDLE byte. A read
// error is returned at once; the host's abort gives ERR_TALLSHIP_ABORTED. On time-out a JW
// board is written 255 at I/O address 4240; ERR_RAMP_WAIT_TIMEOUT. ERR_INTERNAL_QS on a CAN
// system without ramp players, ERR_WRONG_INSTR_BOARD (reported) on another board.
err_code_t rr_wait_ramp_idle(sys_info_t* si, int seconds);

// Sets the gain of the current data set (`curRamp`): Tarn reloads its slot after an idle wait
// of 4 s; CAN writes PZT gains gain x rampTriple x 4 (at most 16383) of a PMI type-1 set; JW
// boards write PMI gains gain x rampTriple (at most 4095) or {gain, 0, 0} to the PZT or, with
// rampMux not 0, to the large-aperture PZT (zeros to the other one); wave-monitor systems (CAN
// 30, 32, 33, JW 19, 27) send the wave monitor a ramp range. Every gain is checked before
// anything is sent; the data set's gain changes only on success. ERR_NO_RAMP_INFO,
// ERR_WRONG_INSTR_BOARD, ERR_INVALID_PARAM (not loaded, no large aperture),
// ERR_PARAM_OUT_OF_RANGE, the board's and the wave monitor's errors.
err_code_t rr_setRampGain(sys_info_t* si, int gain);

// Scales a SWLI or BTW data set's speed by factor (finite, above 0): rampSlope, sampleClkFreq,
// updateRate and nBuckets follow. The loaded copy: CAN frees the slot, BRANT and VANT boards
// change its update rate (board software 12 on) or delete it, other boards keep it.
// ERR_NO_RAMP_INFO for no table or an index outside it, ERR_INVALID_PARAM for another type or a
// bad factor or header, ERR_PARAM_OUT_OF_RANGE for an update rate outside 0..65535 (the data
// set unchanged), the board's errors.
err_code_t rr_adjust_ramp_slope(sys_info_t* si, int index, double factor);

// Gives data set `index` the lowest ramp ID 0..254 no other data set holds.
// ERR_NO_RAMP_INFO, ERR_INVALID_RAMP_INDEX, ERR_PARAM_OUT_OF_RANGE (reported) when all are held.
err_code_t rr_assign_ramp_id(sys_info_t* si, int index);

// The standard file name of a ramp header into *name_out, in a buffer of the calling thread
// that the next call replaces: SWLI "d<len>s<slope>c<rate>.<polar><pzt>", BTW the same with
// "m<mag>" before the '.', PMI "p<buckets>c<rate>.<q|p><pzt>". Another type (reported), a
// grabSkip below 0 or a number that is no int gives no name (*name_out null) and
// ERR_INVALID_PARAM.
err_code_t rr_get_std_ramp_filename(const rr_ramp_hdr_t* hdr, const char** name_out);

// Compares the PI digital scanner's ramp `rampID` with the data set: its amplitude with the
// scan length (um) and its velocity with rampSlope x cameraRate / 1000 (nm/s, negative for a
// falling scan), each within 1. A mismatch is reported and gives
// ERR_MISMATCHED_PI_DIG_RAMP_PARAMS; the scanner's errors are returned as they are.
err_code_t rr_check_pi_ramp(sys_info_t* si, const rr_ramp_info_t* ds);
