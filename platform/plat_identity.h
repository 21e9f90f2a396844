// Identity of the running program and machine: program path, computer name, user name. Each
// is resolved once per process and can be overridden by tests.
#pragma once

#include <string>

// The absolute path of the running program (from /proc/self/exe), or empty when unknown.
std::string plat_program_path();

// The host name (gethostname), cut to max_chars characters; false when it cannot be read.
bool plat_computer_name(std::string* name, std::size_t max_chars);
// The login name of the real user, from the password database; false when there is none.
bool plat_user_name(std::string* name);

// Test control. An override replaces what the platform reports; a null value makes the fetch
// fail. plat_identity_clear_overrides returns to the real values.
enum plat_identity_item_t { PLAT_ID_PROGRAM_PATH, PLAT_ID_COMPUTER_NAME, PLAT_ID_USER_NAME };
void plat_identity_override(plat_identity_item_t item, const char* value);
void plat_identity_clear_overrides();

// The operating system's version as the library's callers know it: a Windows NT platform of
// a major and minor version. This platform answers NT 10.0. False when it cannot be read.
struct plat_os_version_t {
  bool nt;  // an NT platform
  int major;
  int minor;
};
bool plat_os_version(plat_os_version_t* version);
// Test control: the version to answer (null: the version cannot be read) until cleared.
void plat_os_version_override(const plat_os_version_t* version);
void plat_os_version_clear_override();

// The process's priority class, Windows' classes over the nice value of the process: each
// class stands for one nice value, and a nice value reads as the class whose value is nearest
// at or above it. Setting answers false when the system refuses (an unprivileged process may
// lower its priority but never raise it back).
enum plat_priority_class_t : int {
  PLAT_PRIORITY_IDLE = 0x40,            // nice 19
  PLAT_PRIORITY_BELOW_NORMAL = 0x4000,  // nice 10
  PLAT_PRIORITY_NORMAL = 0x20,          // nice 0
  PLAT_PRIORITY_ABOVE_NORMAL = 0x8000,  // nice -5
  PLAT_PRIORITY_HIGH = 0x80,            // nice -10
  PLAT_PRIORITY_REALTIME = 0x100,       // nice -20
};
int plat_priority_class_get();
bool plat_priority_class_set(int priority_class);
// Test control: with the fake on, get and set read and write a value of the process, starting
// at `initial`, and never the system's; off returns to the system.
void plat_priority_class_use_fake(bool on, int initial);

// Entries for simulations loaded at run time (a vendor library that changes the priority
// class of the process that calls it); test programs export them.
extern "C" {
int plat_sim_priority_class_get(void);
int plat_sim_priority_class_set(int priority_class);
}
