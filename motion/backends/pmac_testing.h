// Test fixture of the PMAC binding: a PMAC motion record in a system record, the simulated
// library reset, the process priority class faked, and at the end every board closed, the
// library released and no violation left in the simulation.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calibration/sys_info.h"
#include "motion/backends/pmac.h"
#include "motion/backends/pmac_binding.h"
#include "motion/mc_dispatch.h"
#include "motion/mc_records.h"
#include "platform/plat_identity.h"
#include "sim/libs/pmac/sim_pmac.h"

struct PmacFixture : ::testing::Test {
  sys_info_t sys{};
  mc_info_t mc{};

  void SetUp() override {
    sim_pmac::reset();
    plat_priority_class_use_fake(true, PLAT_PRIORITY_NORMAL);
    init_record(&mc);
    sys.motionCtrlInfo = &mc;
  }
  void TearDown() override {
    EXPECT_EQ(sim_pmac::violations(), std::vector<std::string>{});
    // Whatever a test left open goes, so the next one starts with no library.
    for (mc_pmac_device_t& d : mc_pmac_devices) {
      while (d.device != -1 && mc_pmac_close_device(static_cast<pmac_device_t>(d.device)) ==
                                   ERR_PMAC_DEVICE_STILL_OPEN) {
      }
    }
    EXPECT_EQ(mc_pmac_entry_points.module, nullptr);
    plat_priority_class_use_fake(false, PLAT_PRIORITY_NORMAL);
    plat_os_version_clear_override();
    sim_pmac::reset();
  }

  static void init_record(mc_info_t* m) {
    *m = mc_info_t{};
    m->handle = -1;
    m->controller_type = MC_CONTROLLER_PMAC;
  }
};
