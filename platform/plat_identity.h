// Identity of the running program and machine: program path, computer name, user name. Each
// is resolved once per process and can be overridden by tests.
#pragma once

#include <string>

// The absolute path of the running program (from /proc/self/exe), or empty when unknown.
std::string plat_program_path();
