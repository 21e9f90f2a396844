/*
 * Formatted messages collect in one global string behind a mutex, which MsgCapture reads or
 * empties. Its constructor clears that string before it installs the callback, so text from an
 * earlier capture does not carry over. TempDir and read_file_bytes handle files as raw bytes,
 * independently of the capture.
 */
#include "tests/support/msg_capture.h"

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace {

std::mutex g_mutex;
std::string g_text;

int capture_callback(const char* format, ...) QS_PRINTF(1, 2);
int capture_callback(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up the list it is given, so the sizing pass works on a copy.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // The length excludes the terminator: "abc" gives n = 3, a buffer of 4 and 3 characters
  // appended. A negative n, a formatting error, appends nothing.
  std::vector<char> buffer(n > 0 ? static_cast<std::size_t>(n) + 1 : 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_text.append(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  return n;
}

}  // namespace

MsgCapture::MsgCapture() : previous_(msg_callback) {
  clear();
  msg_callback = capture_callback;
}

MsgCapture::~MsgCapture() { msg_callback = previous_; }

std::string MsgCapture::text() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_text;
}

std::string MsgCapture::take() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string out;
  // Swapping under the lock means a message from another thread lands either in this result or in
  // the next one.
  out.swap(g_text);
  return out;
}

void MsgCapture::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_text.clear();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qs-test-XXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  path_ = name.data();
}

TempDir::~TempDir() {
  // The error code overload reports a failed removal without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& bytes) const {
  std::filesystem::path p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
