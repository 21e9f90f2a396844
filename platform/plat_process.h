// Child processes: a command line split into an argument vector the way Windows programs
// split theirs, started with posix_spawn (never through a shell), and waited for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Splits a command line: blanks and tabs separate arguments, double quotes group, 2n
// backslashes before a quote give n backslashes and a quote that groups, 2n+1 give n and a
// literal quote; other backslashes are kept as they are (Windows paths).
std::vector<std::string> plat_split_command_line(const std::string& line);

// Starts argv[0] (looked up in $PATH when it has no '/') with the given arguments. With
// inherit false the child gets only standard input, output and error; with true it also gets
// every descriptor the caller did not mark close-on-exec. Answers 0 and the child's id, or a
// Windows error number (ERROR_FILE_NOT_FOUND for a program that does not exist).
std::uint32_t plat_process_spawn(const std::vector<std::string>& argv, bool inherit, pid_t* pid);
// Waits without limit for a child to end. Answers true with its exit status, or with 128 plus
// the signal number when a signal ended it; false when it cannot be waited for.
bool plat_process_wait(pid_t pid, int* exit_code);
