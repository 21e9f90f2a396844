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
