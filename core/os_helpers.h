// Wide text and OS helpers: UTF-8/UTF-16 conversion, message formatting that keeps wide
// (u_wide_path) arguments, the program, computer and user names, registry and version reads,
// drives and paths, child processes, the loaded-module report, and directory listings.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/errors.h"

// ---- Records -------------------------------------------------------------------------------

// One loaded library in the report of ntGetLoadedModules.
struct u_module_info_t {
  char path[261];
  char name[261];
  char folder[261];
  std::int64_t size;
  std::int64_t mtime;       // seconds since 1970
  std::int32_t version[4];  // most significant first; -1 when unknown
};

struct u_dir_node_t {
  char* name;
  u_dir_node_t* next;
};

// An open directory listing: entries in list order, a cursor and the running index.
struct u_dir_t {
  std::int32_t index;
  u_dir_node_t* head;
  u_dir_node_t* cursor;
};

// The entry u_readdir answers; one record, overwritten by every call.
struct u_dirent_t {
  std::uint16_t d_ino;     // index of the entry + 1
  std::uint32_t d_reclen;  // name length
  std::uint32_t d_namlen;  // name length
  char* d_name;            // held by the listing
};

// Registry roots for u_reg_read_string.
enum u_reg_root_t {
  U_HKEY_CLASSES_ROOT,
  U_HKEY_CURRENT_USER,
  U_HKEY_LOCAL_MACHINE,
  U_HKEY_USERS,
};

// ---- Wide text -----------------------------------------------------------------------------
// Narrow text is UTF-8 (the process code page), wide text UTF-16.

// Whole-string conversions, terminator included: the number of units written, 0 when the
// result does not fit. A size (count) of 0 asks for the number needed, writing nothing.
int u_wide_to_narrow(const char16_t* wide, char* narrow, int size);
int u_narrow_to_wide(const char* narrow, char16_t* wide, int count);

// Wide formatted print into a buffer of `capacity` units. The conversions are those of
// printf, except that %s and %S take a wide (char16_t) text, %hs a narrow one, and %c a UTF-16
// unit; %n and conversions not known end the formatting there. Answers the length written, or
// -1 when the result does not fit (the buffer then holds what fitted, terminated).
int u_swprintf(char16_t* buffer, std::size_t capacity, const char16_t* format, ...);
int u_vswprintf(char16_t* buffer, std::size_t capacity, const char16_t* format, va_list arguments);

// Moves a wide text one unit up and stores `unit` in front; false (nothing changed) when the
// buffer of `capacity` units has no room for one more.
bool u_wstr_prepend(char16_t* text, std::size_t capacity, char16_t unit);
// Drops the first unit of a wide text; answers the new length.
std::size_t u_wstr_drop_first(char16_t* text);

// Counts the conversions of a printf format (each '%' followed neither by a blank nor by
// another '%') and sets *found when an argument of a conversion written "%s" is a non-empty
// u_wide_path. The argument list is only read through a copy, so the caller can still use it.
int u_fmt_has_wide_arg(va_list arguments, const char* format, int* count, bool* found);
// Formats `count` conversions of a message into *out so that wide path arguments keep their
// UTF-16 text; the result begins with 0xFFFE (inserted: answer 0) or already began with a
// byte-order mark (answer 1).
int u_format_wide(va_list arguments, int count, const char* format, std::u16string* out);

// ---- Program, computer and user ------------------------------------------------------------
// Each is fetched on the first call; a failed fetch stays failed.

// The full path of the running program, or "" when it cannot be known.
const char* u_module_path();
// Copies the computer name (at most 15 characters) into buffer when it is not null, at most
// size - 1 characters and a terminator. 0 when the name was fetched, 1 when it could not be.
int u_get_computer_name(char* buffer, std::size_t size);
// The user name (at most 15 characters): null when it could not be fetched; else copied into
// buffer (at most size - 1 characters and a terminator) and buffer answered, or the cached
// text answered when buffer is null.
const char* u_get_user_name(char* buffer, std::size_t size);

// ---- Registry and version resources --------------------------------------------------------

// Reads a string value (terminator included, at most size bytes) of root\subkey. 0 when it
// exists, is a string and fits; 1 otherwise.
int u_reg_read_string(u_reg_root_t key, const char* subkey, const char* value, char* buffer,
                      std::size_t size);
// The "InternalName" of a library file's version record (at most size bytes with the
// terminator): 0, or 1 when there is none or it does not fit. The record is read from the
// file; nothing of the library runs.
int u_file_internal_name(const char* file, char* buffer, std::size_t size);
// The four version numbers of a library file into record->version (-1 each when unknown):
// those of its version record, read as for u_file_internal_name; without one, those its
// DllGetVersion answers, for which a library that exports it is loaded and run.
void u_module_version(const char* module, u_module_info_t* record);

// ---- Paths and drives ----------------------------------------------------------------------

// The drive roots, each with its terminator, then one more terminator: the length without
// that last terminator, or 0 when it does not fit in size.
int u_logical_drives(int size, char* buffer);
// The root of a path ("c:\", "\\server\share\" or "/"): 1 with the root in root, 0 when there
// is none or it does not fit in size - 1 characters.
int u_path_root(const char* path, char* root, std::size_t size);
// 0 when the path's volume answers; else 2 (no root, path not found, other), 23 (too many
// open files), 13 (access denied), 19 (invalid drive) or 1112 (device not ready).
int u_drive_status(const char* path);
// The path as short as it can be said from the current directory: 1, or 0 when the path has
// no file name.
int u_relative_path(const char* path, std::string* out);
// Creates one directory: 0, 17 when it already exists, -1 on any other failure.
int u_mkdir(const char* path);

// ---- Processes -----------------------------------------------------------------------------
// Command lines are split into arguments (blanks separate, double quotes group) and started
// without a shell; `show` (0 minimized, 2 hidden, other normal) has no meaning here.

// Runs a command line with the caller's inheritable descriptors and waits for it: its exit
// code (128 + signal when a signal ended it, 0 when it cannot be read), or the platform's
// error number when it could not be started.
int u_run_command(const char* command, int show);
// Runs a command through "/bin/sh -c"; for callers whose job is to run a shell command.
int u_run_shell_command(const char* command, int show);
// Starts a command line without inherited descriptors; with wait, waits and answers its exit
// code, else answers 0 at once; the platform's error number when it could not be started.
int u_spawn(const char* command, int show, int wait);

// ---- Loaded modules ------------------------------------------------------------------------

// Prints the table of libraries loaded in the process through msg_callback. Always 0.
int ntGetLoadedModules();

// ---- Directory listing ---------------------------------------------------------------------

u_dir_t* u_opendir(const char* path);
u_dirent_t* u_readdir(u_dir_t* dir);
void u_seekdir(u_dir_t* dir, std::int32_t index);
std::int32_t u_telldir(u_dir_t* dir);
void u_closedir(u_dir_t* dir);
// With a pattern ("folder/*.txt") starts a search and answers the first name found; with
// null, the next name; null at the end (the search is then closed).
const char* u_find_next(const char* pattern);
void u_dir_free_nodes(u_dir_node_t* node);
