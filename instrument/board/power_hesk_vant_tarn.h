// Power-on, power-off and supply checks of the instruments on HESK, VANT and Tarn boards.
#pragma once

#include "core/errors.h"

struct sys_info_t;

err_code_t hesk_inst_on(sys_info_t* si);
err_code_t hesk_inst_off(sys_info_t* si);
err_code_t hesk_ps_test(sys_info_t* si);

err_code_t vant_inst_on(sys_info_t* si);
err_code_t vant_inst_off(sys_info_t* si);
err_code_t vant_ps_test(sys_info_t* si);
err_code_t vant_load_materials(sys_info_t* si);
err_code_t vant_check_kvt_laser(sys_info_t* si);

// tolerant: a failing shutter or zoom is printed and the power-on goes on.
err_code_t tarn_inst_on(sys_info_t* si, bool tolerant);
err_code_t tarn_inst_off(sys_info_t* si);
err_code_t tarn_check_faults(sys_info_t* si, bool recover);
