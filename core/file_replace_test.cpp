/*
 * Runs whole replacements against real files, links, folders, FIFOs and devices, then checks three
 * things: the target's content, the failure recorded in u_replace_t, and the exact list of names
 * left in the folder. That list is what reveals a forgotten temporary file. Checks that need a
 * file-size limit, lower privileges or an alarm run in a child process, because those settings
 * would otherwise stay with the test program. There the lambda gathers complaints in a string and
 * returns it.
 */
#include "core/file_replace.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/os_helpers.h"
#include "tests/support/fifo_reader.h"
#include "tests/support/in_child.h"
#include "tests/support/msg_capture.h"

namespace fs = std::filesystem;

namespace {

// Sorted because directory iteration has no defined order. Names beginning with a dot are
// included, so a leftover ".t-" file shows up in the comparison.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces a file with `text`; true when the commit succeeded. The record is the caller's, for
// its failure fields.
bool replace(u_replace_t* r, const std::string& path, std::string_view text,
             mode_t mode = 0666) {
  // The chain stops at the first step that fails, so commit may never run. The temporary file can
  // then last until the record is destroyed, and a test that lists the folder must let the record
  // go out of scope first.
  return u_replace_begin(r, path.c_str(), ".t-", mode) &&
         u_replace_write(r, text.data(), text.size()) && u_replace_commit(r);
}

// Answers 0 when the file cannot be examined, which differs from every mode the tests expect.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// ---- Regular files ---------------------------------------------------------------------------

TEST(FileReplace, ReplacesTheTargetInOneStepAndLeavesNothingBeside) {
  TempDir dir;
  const std::string path = dir.write("f.txt", "old content").string();
  // A reader that has the old file open keeps seeing it whole: the new file is another one.
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The descriptor refers to the old file itself, not to its name, so a rename over the name
  // cannot change what it reads.
  ASSERT_GE(reader, 0);
  u_replace_t r;
  ASSERT_TRUE(replace(&r, path, "new"));
  EXPECT_EQ(u_replace_error(&r, ERR_CANT_CREATE_FILE, ERR_CANT_WRITE_FILE), NO_ERROR);
  EXPECT_EQ(read_file_bytes(path), "new");
  char old[32] = {};
  // 11 is the full length of "old content"; had the target been truncated and rewritten in place,
  // the read would find "new" instead.
  EXPECT_EQ(::pread(reader, old, sizeof old, 0), 11);
  EXPECT_STREQ(old, "old content");
  ::close(reader);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.txt"});
}

TEST(FileReplace, StreamTextAndBlocksKeepTheirOrder) {
  TempDir dir;
  const std::string path = (dir / "new.txt").string();
  u_replace_t r;
  ASSERT_TRUE(u_replace_begin(&r, path.c_str(), ".t-", 0666));
  FILE* f = u_replace_stream(&r);
  ASSERT_NE(f, nullptr);
  // A second stream over the same descriptor would have its own buffer, and the order of the text
  // would be lost.
  EXPECT_EQ(u_replace_stream(&r), f);
  std::fprintf(f, "head %d ", 1);
  // "head 1 " is still in the stream's buffer here. The block write flushes it first; otherwise
  // the block would land ahead of it in the file.
  ASSERT_TRUE(u_replace_write(&r, "block", 5));
  std::fprintf(f, " tail\n");
  // " tail" has only reached the buffer, so it depends on the commit's flush.
  ASSERT_TRUE(u_replace_commit(&r));
  EXPECT_EQ(read_file_bytes(path), "head 1 block tail\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"new.txt"});
}

TEST(FileReplace, GivingUpLeavesTheTargetAndRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string path = dir.write("f.txt", "old").string();
  {
    // Never committed: the record's destructor at the end of this scope has to do the cleaning up.
    u_replace_t r;
    ASSERT_TRUE(u_replace_begin(&r, path.c_str(), ".t-", 0666));
    ASSERT_TRUE(u_replace_write(&r, "new", 3));
    // The target and the temporary file, which lies in the same folder until the commit.
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  }
  u_replace_t r;
  ASSERT_TRUE(u_replace_begin(&r, path.c_str(), ".t-", 0666));
  std::fputs("new", u_replace_stream(&r));
  u_replace_abandon(&r);
  // The first call cleared the stream, the descriptor and temp_made, so the second finds nothing
  // to close or remove.
  u_replace_abandon(&r);
  // With no descriptor left the commit records EBADF and returns before the rename, so the old
  // file survives.
  EXPECT_FALSE(u_replace_commit(&r));
  EXPECT_EQ(read_file_bytes(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.txt"});
}

// A file-size limit makes writes fail part-way, as a full disk does.
TEST(FileReplace, AFailedWriteKeepsTheTargetAndRemovesTheTemporaryFile) {
  TempDir dir;
  const std::string path = dir.write("f.txt", "old").string();
  EXPECT_IN_CHILD([&] {
    // By default this signal would kill the child at the limit; ignored, the write returns EFBIG
    // instead.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    // Lowering the hard limit cannot be undone without privilege, another reason to do it in a
    // child.
    limit.rlim_cur = limit.rlim_max = 10;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed\n");
    std::string why;
    const std::string text(100, 'x');
    {
      u_replace_t r;
      // The first write can take 10 of the 100 bytes; the loop then tries the remaining 90 and
      // gets the error, so a partly written temporary file exists at that point.
      if (replace(&r, path, text)) why += "block: committed\n";
      if (r.failed != U_REPLACE_WRITE || r.error != EFBIG) why += "block: wrong failure\n";
      if (u_replace_error(&r, ERR_CANT_CREATE_FILE, ERR_CANT_WRITE_FILE) != ERR_CANT_WRITE_FILE) {
        why += "block: wrong code\n";
      }
    }
    {
      // Through the stream the failure shows only when the buffer is flushed.
      u_replace_t r;
      if (!u_replace_begin(&r, path.c_str(), ".t-", 0666)) return why + "stream: no begin\n";
      // 100 characters fit in the stream's buffer, so fputs succeeds and the commit is the first
      // to meet the limit.
      std::fputs(text.c_str(), u_replace_stream(&r));
      if (u_replace_commit(&r)) why += "stream: committed\n";
      if (r.failed != U_REPLACE_WRITE) why += "stream: wrong failure\n";
    }
    if (read_file_bytes(path) != "old") why += "target changed\n";
    // Both records are destroyed by now. The block case needs that, since its failed write left
    // the temporary file to the destructor.
    if (names_in(dir.path()) != std::vector<std::string>{"f.txt"}) why += "temporary file left\n";
    return why;
  });
}

TEST(FileReplace, AReplacedFileKeepsItsModeAndANewOneTakesTheUmask) {
  TempDir dir;
  const fs::path kept = dir.write("kept.txt", "old");
  // A mode that differs from the 0600 requested below, which is also what mkostemp gives, so
  // finding it afterwards proves that it came from the old file.
  ASSERT_EQ(::chmod(kept.c_str(), 0604), 0);
  u_replace_t r1;
  ASSERT_TRUE(replace(&r1, kept, "new", 0600));
  EXPECT_EQ(mode_of(kept), 0604u);

  // The mask belongs to the whole process. It is put back before the assertion, which would leave
  // the test early on failure.
  const mode_t saved = ::umask(027);
  u_replace_t r2;
  const bool fresh_ok = replace(&r2, dir / "fresh.txt", "new", 0666);
  ::umask(saved);
  ASSERT_TRUE(fresh_ok);
  // 0666 with the bits of 027 removed is 0640.
  EXPECT_EQ(mode_of(dir / "fresh.txt"), 0640u);

  // An explicit mode wins over the replaced file's.
  u_replace_t r3;
  ASSERT_TRUE(u_replace_begin(&r3, kept.c_str(), ".t-", 0666));
  // Begin has already copied 0604 from the existing file; this later call replaces it, and no
  // umask is applied.
  ASSERT_TRUE(u_replace_set_mode(&r3, 0640));
  ASSERT_TRUE(u_replace_commit(&r3));
  EXPECT_EQ(mode_of(kept), 0640u);
}

TEST(FileReplace, TakesWidePaths) {
  TempDir dir;
  const fs::path path = dir / "w\xc3\xa9.txt";
  // The string holds zero bytes between the units, so it is passed on as a std::string, which
  // keeps its full length.
  const std::string wide = u_wide_path_make(path.string());
  u_replace_t r;
  ASSERT_TRUE(replace(&r, wide, "wide"));
  // Reading through the ordinary UTF-8 path shows that the wide name was converted to the same
  // file.
  EXPECT_EQ(read_file_bytes(path), "wide");
}

// ---- Links, protection, folders --------------------------------------------------------------

TEST(FileReplace, ALinkIsFollowedAndTheFileItNamesReplaced) {
  using Names = std::vector<std::string>;
  // One arrangement of links with the complete contents expected in both folders, so a temporary
  // file left in either of them fails the case.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, what it points to
    const char* named;                                        // the file that gets the text
    Names top, sub;                                           // the folders afterwards
  };
  const Case cases[] = {
      {"link to a file", {{"link", "target.txt"}}, "target.txt",
       {"link", "sub", "target.txt"}, {"inner.txt"}},
      {"link into a folder", {{"link", "sub/inner.txt"}}, "sub/inner.txt",
       {"link", "sub", "target.txt"}, {"inner.txt"}},
      {"chain of links", {{"link", "second"}, {"second", "target.txt"}}, "target.txt",
       {"link", "second", "sub", "target.txt"}, {"inner.txt"}},
      {"dangling link", {{"link", "created.txt"}}, "created.txt",
       {"created.txt", "link", "sub", "target.txt"}, {"inner.txt"}},
      {"dangling link into a folder", {{"link", "sub/created.txt"}}, "sub/created.txt",
       {"link", "sub", "target.txt"}, {"created.txt", "inner.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("target.txt", "old");
    dir.write("sub/inner.txt", "old");
    // The link text is stored as given and counts from the folder holding the link, not from the
    // current folder, so following it has to add that folder.
    for (const auto& [name, to] : c.links) fs::create_symlink(to, dir / name);
    u_replace_t r;
    ASSERT_TRUE(replace(&r, (dir / "link").string(), "new"));
    EXPECT_EQ(read_file_bytes(dir / c.named), "new");
    // Renaming over the link's own path would have turned it into a regular file.
    for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(dir / link.first));
    EXPECT_EQ(names_in(dir.path()), c.top);
    EXPECT_EQ(names_in(dir / "sub"), c.sub);
  }
}

TEST(FileReplace, ALinkThatGoesNowhereOrInCirclesIsRefused) {
  TempDir dir;
  fs::create_symlink("no/such/folder/x.txt", dir / "nowhere");
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  // The two fail at different points. "nowhere" resolves to a missing file, which is allowed, and
  // then making the temporary file fails because its folder is missing. "a" and "b" point at each
  // other until the limit of 40 links is reached.
  const std::pair<const char*, int> cases[] = {{"nowhere", ENOENT}, {"a", ELOOP}};
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    u_replace_t r;
    EXPECT_FALSE(replace(&r, (dir / name).string(), "new"));
    EXPECT_EQ(r.failed, U_REPLACE_OPEN);
    EXPECT_EQ(r.error, error);
    EXPECT_EQ(u_replace_error(&r, ERR_CANT_CREATE_FILE, ERR_CANT_WRITE_FILE),
              ERR_CANT_CREATE_FILE);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "b", "nowhere"}));
}

TEST(FileReplace, AWriteProtectedTargetIsRefusedAndADirectoryIsNotReplaced) {
  TempDir dir;
  // The folder is open to everyone, so only the file's own protection can refuse.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = dir.write("ro.txt", "old").string();
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  fs::create_directory(dir / "folder");
  EXPECT_IN_CHILD([&] {
    // Root passes the write test whatever the mode bits say, so the refusal can be seen only
    // without its rights.
    become_unprivileged();
    std::string why;
    u_replace_t r;
    if (replace(&r, path, "new")) why += "protected file replaced\n";
    // EACCES comes from the check just before the rename; the rename alone would succeed, since it
    // needs write permission on the folder and not on the file.
    if (r.failed != U_REPLACE_PLACE || r.error != EACCES) why += "protected: wrong failure\n";
    if (read_file_bytes(path) != "old") why += "protected file changed\n";
    return why;
  });
  // Root may write any file, as opening it for writing would.
  if (::geteuid() == 0) {
    u_replace_t r;
    EXPECT_TRUE(replace(&r, path, "root"));
    EXPECT_EQ(read_file_bytes(path), "root");
    // The new file took over the read-only bits, although root could write it.
    EXPECT_EQ(mode_of(path), 0444u);
  }
  u_replace_t r;
  EXPECT_FALSE(replace(&r, (dir / "folder").string(), "new"));
  // A folder passes the beginning and the writing like a file; it is the rename that refuses,
  // hence PLACE and not OPEN.
  EXPECT_EQ(r.failed, U_REPLACE_PLACE);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  // A failed placement gives the caller's first code, whichever it chose, just as a failed start
  // does.
  EXPECT_EQ(u_replace_error(&r, ERR_CANT_OPEN_FILE, ERR_CANT_WRITE_FILE), ERR_CANT_OPEN_FILE);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "ro.txt"}));
}

// ---- Devices and FIFOs -----------------------------------------------------------------------

TEST(FileReplace, AFifoWithoutAReaderIsAnErrorAtOnce) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_IN_CHILD([&] {
    // Waiting for a reader would hang the test: the alarm ends the child instead.
    ::alarm(30);
    std::string why;
    u_replace_t r;
    if (u_replace_begin(&r, fifo.c_str(), ".t-", 0666)) why += "opened\n";
    // direct is set before the open is tried, so it is true even though the open failed.
    if (!r.direct || r.failed != U_REPLACE_OPEN || r.error != ENXIO) why += "wrong failure\n";
    return why;
  });
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"fifo"});
}

TEST(FileReplace, AFifoWithAReaderIsWrittenInto) {
  TempDir dir;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader has to exist before the replacement begins, or the open would fail with ENXIO as in
  // the test above.
  FifoReader reader(fifo);
  ASSERT_TRUE(reader.ok());
  u_replace_t r;
  ASSERT_TRUE(u_replace_begin(&r, fifo.c_str(), ".t-", 0666));
  EXPECT_TRUE(r.direct);
  // More than the pipe holds, so the writes wait for the reader.
  const std::string text(256 * 1024, 'p');
  // Only works if O_NONBLOCK was cleared after the open; otherwise a full pipe would answer EAGAIN
  // and fail the write. The result is checked after the reader has finished.
  const bool written = u_replace_write(&r, text.data(), text.size());
  const bool committed = u_replace_commit(&r);
  // Taken after the commit, which closes the writing end and so lets the reader see the end of the
  // data.
  const std::string received = reader.take();
  EXPECT_TRUE(written);
  EXPECT_TRUE(committed);
  EXPECT_EQ(received, text);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"fifo"});
}

TEST(FileReplace, DevNullIsWrittenIntoAndStays) {
  u_replace_t r;
  ASSERT_TRUE(u_replace_begin(&r, "/dev/null", ".t-", 0666));
  EXPECT_TRUE(r.direct);
  // No temporary file is made for a direct target, so there is no name to report.
  EXPECT_TRUE(r.temp.empty());
  std::fputs("text", u_replace_stream(&r));
  EXPECT_TRUE(u_replace_write(&r, "block", 5));
  // The commit skips the fsync and the rename here; a rename would put a regular file in the
  // device's place.
  EXPECT_TRUE(u_replace_commit(&r));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST(FileReplace, AFullDeviceFailsTheWrite) {
  u_replace_t r;
  ASSERT_TRUE(u_replace_begin(&r, "/dev/full", ".t-", 0666));
  // This device refuses each write with ENOSPC, so a full disk can be imitated without filling
  // one.
  EXPECT_FALSE(u_replace_write(&r, "block", 5));
  // The commit still closes the descriptor but keeps the first failure, so the step and errno
  // below are those of the write.
  EXPECT_FALSE(u_replace_commit(&r));
  EXPECT_EQ(r.failed, U_REPLACE_WRITE);
  EXPECT_EQ(r.error, ENOSPC);
}

// ---- Descriptors -----------------------------------------------------------------------------

// True when a child started with the caller's inheritable descriptors has `fd` open.
bool child_inherits(int fd) {
  // The shell looks up the number among its own descriptors; one marked close-on-exec was closed
  // when the shell started, so the test fails and the exit status is not 0.
  const std::string command =
      "/bin/sh -c \"test -e /proc/self/fd/" + std::to_string(fd) + "\"";
  return u_run_command(command.c_str(), 0) == 0;
}

TEST(FileReplace, NoChildInheritsTheFilesBeingWritten) {
  TempDir dir;
  u_replace_t temp;
  ASSERT_TRUE(u_replace_begin(&temp, (dir / "f.txt").c_str(), ".t-", 0666));
  // Opening the stream must not lose the close-on-exec flag, so the descriptor is checked with a
  // stream already on it.
  ASSERT_NE(u_replace_stream(&temp), nullptr);
  u_replace_t device;
  ASSERT_TRUE(u_replace_begin(&device, "/dev/null", ".t-", 0666));
  // Covers both ways a descriptor is obtained: mkostemp for the temporary file and open for the
  // device.
  for (int fd : {temp.fd, device.fd}) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    EXPECT_FALSE(child_inherits(fd)) << fd;
  }
  // The probe itself sees what a child does inherit.
  const int open_one = ::dup(temp.fd);
  // dup does not carry the close-on-exec flag to the copy, so a child must see this one; without
  // that, a probe that always said no would pass the checks above.
  ASSERT_GE(open_one, 0);
  EXPECT_TRUE(child_inherits(open_one));
  ::close(open_one);
}

}  // namespace
