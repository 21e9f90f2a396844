// Replacing a file without ever losing the old one. The record u_replace_t carries one
// replacement from u_replace_begin through stream or block writes to u_replace_commit; a record
// that goes without a successful commit removes its temporary file and leaves the target alone.
//
// The one policy of every writer in the library that replaces a file:
// - The new content goes to a temporary file in the target's own folder, made close-on-exec.
//   Every write and the close are checked, the file is fsynced, and only then is it renamed
//   over the target, so the target is replaced in one step or not at all. On any failure the
//   target is left as it was and the temporary file is removed.
// - A symbolic link is followed, and the file it names is replaced (a dangling link creates the
//   file it names); the link itself stays.
// - A target this process may not write is refused, not replaced around its protection. The
//   test is the one opening it for writing makes, access(W_OK) with the effective ids: the
//   mode bits decide for an ordinary user, and root may write any file.
// - A directory is never replaced: the rename refuses it.
// - A device, FIFO or socket is written directly, as opening it for writing does; renaming a
//   file over it would remove it. A FIFO without a reader is an error at once, never a wait.
// - A replaced file keeps its permission bits; a new one gets the writer's mode less the
//   process's umask, as creating it with open would.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "core/errors.h"

// The step of a replacement that failed first.
enum u_replace_step_t : int {
  U_REPLACE_OK = 0,
  // The path could not be taken, the temporary file could not be made, or the device or FIFO
  // could not be opened.
  U_REPLACE_OPEN,
  // A write, the flush of the stream, the fsync or the close failed.
  U_REPLACE_WRITE,
  // The target could not be replaced: write-protected, a directory, or the rename failed.
  U_REPLACE_PLACE,
};

struct u_replace_t {
  std::string target;  // the file replaced or written into, its links followed
  // The temporary file; the name pattern tried when none could be made. Kept after a failure
  // for the writer's message, although the file itself is gone. Empty when the target is
  // written directly.
  std::string temp;
  int fd = -1;             // the temporary file, or the device written directly
  FILE* stream = nullptr;  // the stdio stream over fd, once asked for
  bool direct = false;     // the target is a device, FIFO or socket, written into
  u_replace_step_t failed = U_REPLACE_OK;
  int error = 0;  // errno of the first failure

  // Set by the writer before the commit: a complete temporary file that cannot be put in place
  // stays, for the writer's message to name (a cut log keeps what it cut that way).
  bool keep_unplaced = false;

  // Bookkeeping of the entry points.
  bool temp_made = false;     // the temporary file exists and is ours to remove
  std::size_t unflushed = 0;  // bytes written since the disk was last told to start writing

  u_replace_t() = default;
  u_replace_t(const u_replace_t&) = delete;
  u_replace_t& operator=(const u_replace_t&) = delete;
  ~u_replace_t();  // u_replace_abandon when not committed
};

// Starts replacing `path` (narrow or u_wide_path) on a new record, one replacement per record.
// `prefix` begins the temporary file's name (six random characters follow it); `new_mode` is
// the permission of a file that did not exist yet, before the umask. False with r->failed and
// r->error set when the replacement cannot start.
bool u_replace_begin(u_replace_t* r, const char* path, const char* prefix, mode_t new_mode);

// Gives the new file exactly these permission bits, whatever the file it replaces had (a copy
// takes its source's). Nothing for a target written directly. False after a failure.
bool u_replace_set_mode(u_replace_t* r, mode_t mode);

// The stdio stream to write through (opened on the first call, buffered); null after a
// failure. Its errors show at the latest in u_replace_commit. Do not fclose it.
FILE* u_replace_stream(u_replace_t* r);

// Writes a whole block straight to the file (a stream's buffered text goes first), retrying
// short writes. Blocks of a large buffer go out without a copy. After the first failure
// nothing more is written and the answer is false.
bool u_replace_write(u_replace_t* r, const void* data, std::size_t size);

// Flushes, fsyncs, closes and renames the file over the target (for a device or FIFO: flushes
// and closes). True when the target now holds everything written; otherwise the target is as
// it was, r->failed tells where it failed, and the temporary file is gone (unless it was
// complete, could not be put in place and keep_unplaced is set).
bool u_replace_commit(u_replace_t* r);

// Gives the replacement up: closes the file and removes the temporary one. Safe to repeat.
void u_replace_abandon(u_replace_t* r);

// The writer's error code for the failed step: `create_code` for a replacement that could not
// start or could not be put in place, `write_code` for a failed write; NO_ERROR when nothing
// failed.
err_code_t u_replace_error(const u_replace_t* r, err_code_t create_code, err_code_t write_code);
