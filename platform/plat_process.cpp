/*
 * Splits a command line into arguments, starts a program from such a list and waits for it to end.
 * The functions share no state: the caller passes the vector to the spawn and keeps the child's id
 * for the wait.
 */
#include "platform/plat_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/plat_error.h"

extern char** environ;

std::vector<std::string> plat_split_command_line(const std::string& line) {
  std::vector<std::string> args;
  std::string current;
  // Tracked apart from the text, so that a bare pair of quotes still yields an empty argument.
  bool in_arg = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) args.push_back(current);
      current.clear();
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') {
        ++n;
        ++i;
      }
      // For two backslashes and a quote, one backslash is added and the quote is left for the next
      // round to toggle grouping. For one backslash, the quote itself is added and skipped.
      if (i < line.size() && line[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    } else {
      current.push_back(c);
    }
    ++i;
  }
  if (in_arg) args.push_back(current);
  return args;
}

std::uint32_t plat_process_spawn(const std::vector<std::string>& argv, bool inherit, pid_t* pid) {
  if (argv.empty() || argv[0].empty()) return PLAT_ERROR_FILE_NOT_FOUND;
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which must stay unchanged until the spawn returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) return plat_error_from_errno(rc);
  // Close everything past the standard three in the child, whether or not its owner set
  // close-on-exec on it.
  if (!inherit) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A failed setup skips the spawn but still reaches the destroy call.
  if (rc == 0) {
    rc = ::posix_spawnp(pid, args[0], &actions, nullptr, args.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? PLAT_ERROR_SUCCESS : plat_error_from_errno(rc);
}

bool plat_process_wait(pid_t pid, int* exit_code) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // On failure exit_code is left untouched.
  if (r != pid) return false;
  if (WIFEXITED(status)) {
    *exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    *exit_code = 128 + WTERMSIG(status);
  } else {
    return false;
  }
  return true;
}
