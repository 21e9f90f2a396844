// Capability predicates: what a system has (light-level control, align/view and ring/spot
// optics, PIFOC, PZT, sleep mode, ramp nodes...) answered from its board type, system type and
// a few record flags; the three that ask the powered instrument; and the serial-number ranges
// that select motion behaviour. Every record predicate answers false for a null record.
#pragma once

#include <cstdint>

struct sys_info_t;

// ---------------------------------------------------------------------------------------------
// Record predicates
// ---------------------------------------------------------------------------------------------

bool sys_has_auto_llc(const sys_info_t* sip);
bool sys_is_tarn_or_led_can(const sys_info_t* sip);
bool sys_has_led_config_bit2(const sys_info_t* sip);
bool sys_has_av_mode(const sys_info_t* sip);
bool sys_has_av_mode_sw13(const sys_info_t* sip);
bool sys_has_ring_spot(const sys_info_t* sip);
bool sys_has_ring_spot_control(const sys_info_t* sip);
bool sys_cam_is_tm6705_xc7500s_tm6710(const sys_info_t* sip);
bool sys_cam_in_15_19to31_not29(const sys_info_t* sip);
bool sys_is_lr_nt_delta_or_hx_type(const sys_info_t* sip);
bool sys_has_pifoc(const sys_info_t* sip);
bool sys_has_pi751_scanner(const sys_info_t* sip);
bool sys_has_pi_scanner_type2(const sys_info_t* sip);
bool sys_has_pi_scanner(const sys_info_t* sip);
bool sys_has_pzt(const sys_info_t* sip);
bool sys_has_pifoc_and_pzt(const sys_info_t* sip);
bool sys_has_can_enc_zoom(const sys_info_t* sip);
bool sys_has_enc_zoom(const sys_info_t* sip);
bool sys_has_sleep_mode(const sys_info_t* sip);
bool sys_has_llc_target(const sys_info_t* sip);
bool sys_has_wand(const sys_info_t* sip);
bool sys_is_can_ndw_family(const sys_info_t* sip);
bool sys_has_focus_ndw(const sys_info_t* sip);
bool sys_has_light_control(const sys_info_t* sip);
bool sys_has_bridge_ramp(const sys_info_t* sip);
bool sys_has_pzt_ramp(const sys_info_t* sip);
bool sys_has_wave_monitor(const sys_info_t* sip);
bool sys_is_pzt_wm_or_hesk_type(const sys_info_t* sip);
bool sys_is_br_or_hx_non_p_type(const sys_info_t* sip);
bool sys_is_olvex_hx_tarn_hesk_wendrik_zeb410_type(const sys_info_t* sip);
std::uint8_t sys_is_enc_zoom_enabled(const sys_info_t* sip);
bool sys_has_brush_motor(const sys_info_t* sip);
bool sys_is_can_board(const sys_info_t* sip);
bool sys_has_can_agc(const sys_info_t* sip);

// ---------------------------------------------------------------------------------------------
// Predicates that ask the board (the instrument must be on)
// ---------------------------------------------------------------------------------------------

// The align/view mode byte, 255 when it was not read. A failed read leaves its code in *err
// and is logged; a board other than LORR or CAN sets ERR_BAD_PARAM.
std::uint8_t inst_get_av_mode(sys_info_t* sip, int* err);
// *err = 0; true when the system has an align/view mode and the board reports mode 1.
bool inst_is_av_mode_on(sys_info_t* sip, int* err);
// True when the system has ring/spot optics and the board reports position 0.
bool inst_is_ring_spot_pos0(sys_info_t* sip);

// ---------------------------------------------------------------------------------------------
// Serial-number ranges (bounds inclusive)
// ---------------------------------------------------------------------------------------------

bool sys_serial_in_50k(std::uint32_t serial);
bool sys_serial_in_59k(std::uint32_t serial);
bool sys_serial_in_73k(std::uint32_t serial);
bool sys_serial_in_71k(std::uint32_t serial);
bool sys_serial_in_50k_59k_71k_73k(std::uint32_t serial);
bool sys_serial_in_65k(std::uint32_t serial);
bool sys_serial_in_680k(std::uint32_t serial);
