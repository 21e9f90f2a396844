// Test-only view of the poll thread's state: the type and slot of the device that fired last
// (0 and -1 when none), which dev_data_read copies out and dev_remove_device must forget.
#pragma once

void dev_fired_for_test(int* type, int* slot);
