// Camera bad pixels.
//
//   1. Block file reader: one block per header line, pixel lines below it
//   2. Sort order and de-duplication
//   3. Blocks of the record: from the file or from the calibration list, and their release
#include "calibration/bad_pixels.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "calibration/sys_info.h"
#include "core/hooks.h"
#include "core/paths.h"
#include "core/tokens.h"

namespace {

// Carriage return counts as a delimiter, so lines ending in CR LF parse like those ending in LF,
// and an empty line yields no token.
constexpr const char* kDelims = " \t\r\n";

// Appends to a NUL-terminated text of CAM_BAD_ERR_TEXT_SIZE characters, cutting what does not
// fit (these are messages only).
void append(char* text, const char* format, ...) QS_PRINTF(2, 3);
void append(char* text, const char* format, ...) {
  const std::size_t used = std::strlen(text);
  // The text must already be terminated, since its length gives the place to write. With no room
  // for even one more character the call does nothing.
  if (used + 1 >= CAM_BAD_ERR_TEXT_SIZE) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(text + used, CAM_BAD_ERR_TEXT_SIZE - used, format, args);
  va_end(args);
}

// The first token of a line, empty when there is none.
std::string_view first_token(const char* line) {
  const char* start = line + std::strspn(line, kDelims);
  // The view points into the line itself, so its end is also where the parsing of the remaining
  // fields can start.
  return {start, std::strcspn(start, kDelims)};
}

void strip_line_end(char* line) { line[std::strcspn(line, "\r\n")] = '\0'; }

// Reads one line of at most CAM_BAD_MAX_LINE characters (line feed included) into `line`
// (CAM_BAD_MAX_LINE + 1 bytes). 1 a line, 0 end of file, -1 a longer line (then consumed up to
// its line feed, so that nothing of it is read as another line).
int read_line(std::FILE* stream, char* line) {
  // The size passed includes the terminator, so at most CAM_BAD_MAX_LINE characters are stored. A
  // read error gives 0 as well, like the end of the file.
  if (std::fgets(line, CAM_BAD_MAX_LINE + 1, stream) == nullptr) return 0;
  if (std::strchr(line, '\n') != nullptr) return 1;
  // Without a line feed the buffer is either full or holds the file's last line; one more
  // character tells which. A line whose line feed is the first character that does not fit counts
  // as too long.
  const int next = std::getc(stream);
  if (next == EOF) return 1;  // last line without a line feed
  int c = next;
  while (c != EOF && c != '\n') c = std::getc(stream);
  return -1;
}

// Moves the collected pixels into the block's vector.
err_code_t store_pixels(cam_bad_block_t* block, const std::vector<cam_bad_pixel_t>& pixels) {
  // A block without pixels is valid and keeps its empty vector, which cam_ped_sort_unique skips.
  if (pixels.empty()) return 0;
  const err_code_t err =
      buf_vec12_resize(&block->pixels, static_cast<std::int32_t>(pixels.size()), false);
  if (err != 0) return err;
  std::memcpy(block->pixels.data, pixels.data(), pixels.size() * sizeof(cam_bad_pixel_t));
  return 0;
}

// Frees the pixel vectors only; the array that holds the blocks stays with its owner.
void free_blocks(cam_bad_block_t* blocks, int count) {
  for (int i = 0; i < count; ++i) buf_vec12_free(&blocks[i].pixels);
}

// The bad-pixel file name below the configuration directory: backslashes read as separators,
// a leading separator dropped, "." parts skipped. A ".." part could leave the directory and
// is refused (false).
bool relative_name(std::string_view name, std::string* out) {
  out->clear();
  std::size_t pos = 0;
  // The test includes the end position, so a trailing separator gives one last empty part and the
  // loop then stops. For example "\cams\.\a.dat" splits into "", "cams", "." and "a.dat" and
  // becomes "cams/a.dat".
  while (pos <= name.size()) {
    std::size_t end = name.find_first_of("/\\", pos);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(pos, end - pos);
    if (part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!out->empty()) out->push_back('/');
      out->append(part);
    }
    pos = end + 1;
  }
  // Names such as "" or "/." leave nothing and are refused, so the directory itself is never taken
  // for the file.
  return !out->empty();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 1. Block file reader
// ---------------------------------------------------------------------------------------------

err_code_t cam_bad_file_read_block(std::FILE* stream, cam_bad_block_t* block, int* lineNo,
                                   bool* atEnd, char* errText) {
  // Outputs are reset before the parameters are checked, so a failed call leaves them defined too.
  // atEnd stays true until a line that is neither blank nor a comment turns up, so trailing
  // comments do not make another block. The block is overwritten without freeing its vector, so it
  // must not own one on entry.
  if (errText != nullptr) errText[0] = '\0';
  if (atEnd != nullptr) *atEnd = true;
  if (block != nullptr) *block = cam_bad_block_t{};
  if (stream == nullptr || block == nullptr || lineNo == nullptr || atEnd == nullptr ||
      errText == nullptr) {
    if (errText != nullptr) append(errText, "Invalid camera bad file handle. \n");
    return ERR_INVALID_PARAM;
  }

  std::vector<cam_bad_pixel_t> pixels;
  char line[CAM_BAD_MAX_LINE + 1];
  char parse_err[U_PARSE_ERROR_SIZE];
  bool have_header = false;
  bool show_line = true;
  for (;;) {
    // Kept for the case that this line turns out to be the next block's header and has to be
    // handed back to the stream.
    const long line_start = std::ftell(stream);
    const int got = read_line(stream, line);
    if (got == 0) break;
    if (got < 0) {
      // Counted here, so that the message names the line that is too long.
      ++*lineNo;
      append(errText, "Line longer than %d characters\r\n", CAM_BAD_MAX_LINE);
      show_line = false;
      goto failed;
    }
    const std::string_view first = first_token(line);
    if (first.empty() || first.front() == '#') {
      ++*lineNo;
      continue;
    }
    *atEnd = false;
    if (first.front() == '[') {
      if (have_header) {
        // The next block's header: read again (and counted) by the next call.
        if (line_start < 0 || std::fseek(stream, line_start, SEEK_SET) != 0) {
          // The line will not be read again after this failure, so it is counted here for the
          // message to name it.
          ++*lineNo;
          append(errText, "Cannot set back the file position.\r\n");
          goto failed;
        }
        break;
      }
      ++*lineNo;
      have_header = true;
      // The fields start after the first token, which ends at the first blank. The bracketed tag
      // is not checked further and cannot contain blanks: a word after one would be read as the
      // grab mode.
      const char* rest = first.data() + first.size();
      std::int32_t mode = 0, under = 0, sx = 0, sy = 0;
      double rate = 0;
      // Only the first call gets the text; the null in the others continues in the same line, so
      // the order of the calls is the order of the fields. The first failure stops the chain and
      // leaves its message in parse_err. The upper limit of 32767 lets the sizes fit the 16-bit
      // members.
      if (!u_parse_int(rest, kDelims, "grab mode", 0, 10, nullptr, parse_err, &mode) ||
          !u_parse_int(nullptr, kDelims, "grab under", 0, 10, nullptr, parse_err, &under) ||
          !u_parse_int(nullptr, kDelims, "size x", 0, 32767, nullptr, parse_err, &sx) ||
          !u_parse_int(nullptr, kDelims, "size y", 0, 32767, nullptr, parse_err, &sy) ||
          !u_parse_double(nullptr, kDelims, "grab rate", 0, 500, nullptr, parse_err, &rate)) {
        append(errText, "%s", parse_err);
        goto failed;
      }
      block->grabMode = mode;
      block->grabUnder = under;
      block->sizeX = static_cast<std::int16_t>(sx);
      block->sizeY = static_cast<std::int16_t>(sy);
      block->grabRate = static_cast<float>(rate);
      continue;
    }
    ++*lineNo;
    if (!have_header) {
      append(errText, "Missing camera information.\r\n");
      goto failed;
    }
    std::int32_t x = 0, y = 0;
    // Coordinates count from 0 and are checked against the sizes of this block's header, so a
    // width of 640 allows x from 0 to 639. This is why a pixel line cannot come before a header.
    if (!u_parse_int(line, kDelims, "coord x", 0, block->sizeX - 1, nullptr, parse_err, &x) ||
        !u_parse_int(nullptr, kDelims, "coord y", 0, block->sizeY - 1, nullptr, parse_err, &y)) {
      append(errText, "%s", parse_err);
      goto failed;
    }
    // Tested before the push, so a block of exactly CAM_BAD_MAX_PIXELS entries is accepted.
    // Duplicates count, since they are removed only later.
    if (pixels.size() >= static_cast<std::size_t>(CAM_BAD_MAX_PIXELS)) {
      append(errText, "More than %d pixels in one block\r\n", CAM_BAD_MAX_PIXELS);
      goto failed;
    }
    pixels.push_back({x, y, 0.0f});
  }
  {
    // Reached at the end of the file and at the next header alike. The braces around this step end
    // the scope of err before the label, because a goto may not jump past an initialised variable
    // into its scope.
    const err_code_t err = store_pixels(block, pixels);
    if (err != 0) {
      append(errText, "Out of memory\r\n");
      buf_vec12_free(&block->pixels);
      return err;
    }
  }
  return 0;

failed:
  // Header values already stored in the block stay there; only the pixels are released.
  buf_vec12_free(&block->pixels);
  // After an overlong line the buffer holds just its first part, so the message gives the number
  // alone.
  if (show_line) {
    strip_line_end(line);
    append(errText, "Error in line %d:\r\n  %s\n", *lineNo, line);
  } else {
    append(errText, "Error in line %d\r\n", *lineNo);
  }
  return ERR_CB_FILE_INVALID;
}

// The array must have room for CAM_BAD_MAX_BLOCKS entries. On success the caller owns the pixel
// vectors of the first *count blocks; on failure they are all freed and the count is 0.
err_code_t cam_bad_file_read(const char* path, cam_bad_block_t* blocks, int* count, char* errText) {
  if (errText != nullptr) errText[0] = '\0';
  if (count != nullptr) *count = 0;
  if (path == nullptr || path[0] == '\0' || blocks == nullptr || count == nullptr ||
      errText == nullptr) {
    return ERR_INVALID_PARAM;
  }
  // The "e" flag closes the descriptor on exec, so child programs do not inherit the file.
  std::FILE* stream = std::fopen(path, "re");
  if (stream == nullptr) {
    append(errText, "Cannot open camera bad file \"%s\"\r\n", path);
    return ERR_CANT_OPEN_FILE;
  }
  err_code_t err = 0;
  // Runs on over all blocks, so an error names the line within the file, not within its block.
  int line_no = 0;
  // The block reader clears its text at every call, so it gets a buffer of its own; the line with
  // the file name is then put in front of it.
  char block_text[CAM_BAD_ERR_TEXT_SIZE];
  for (;;) {
    cam_bad_block_t block{};
    bool at_end = true;
    err = cam_bad_file_read_block(stream, &block, &line_no, &at_end, block_text);
    // Nothing needs freeing here: a failed read has released its pixels, and at the end of the
    // file the block never got any.
    if (err != 0 || at_end) break;
    // Tested after the read, so a file with exactly the maximum number of blocks passes, even with
    // comments after the last one.
    if (*count >= CAM_BAD_MAX_BLOCKS) {
      buf_vec12_free(&block.pixels);
      std::snprintf(block_text, sizeof block_text, "More than %d blocks in the file\r\n",
                    CAM_BAD_MAX_BLOCKS);
      err = ERR_CB_FILE_INVALID;
      break;
    }
    // Copying the struct hands the pixel vector over to the array, so the local block must not be
    // freed.
    blocks[(*count)++] = block;
  }
  std::fclose(stream);
  if (err != 0) {
    append(errText, "Error reading bad pixel file \"%s\"\r\n", path);
    append(errText, "%s", block_text);
    free_blocks(blocks, *count);
    *count = 0;
  }
  return err;
}

// ---------------------------------------------------------------------------------------------
// 2. Sort order and de-duplication
// ---------------------------------------------------------------------------------------------

int cam_ped_compare(const void* a, const void* b) {
  const auto* p = static_cast<const cam_bad_pixel_t*>(a);
  const auto* q = static_cast<const cam_bad_pixel_t*>(b);
  // Orders by x, then by y, so (3, 9) comes before (4, 1). The third member is left out, which
  // makes pixels at the same position equal whatever their value.
  if (p->x != q->x) return p->x < q->x ? -1 : 1;
  if (p->y != q->y) return p->y < q->y ? -1 : 1;
  return 0;
}

// Works on each block by itself: (5, 2), (3, 9), (5, 2) becomes (3, 9), (5, 2). When a resize
// fails, the remaining blocks are left as they were and the caller still owns all vectors.
err_code_t cam_ped_sort_unique(cam_bad_block_t* blocks, int count) {
  if (blocks == nullptr) return count > 0 ? ERR_INVALID_PARAM : 0;
  for (int i = 0; i < count; ++i) {
    buf_vector_t* v = &blocks[i].pixels;
    if (v->data == nullptr || v->size <= 0) continue;
    auto* first = static_cast<cam_bad_pixel_t*>(v->data);
    auto* last = first + v->size;
    // Stable, so that the first of equal entries is the one kept, with its value.
    std::stable_sort(first, last, [](const cam_bad_pixel_t& a, const cam_bad_pixel_t& b) {
      return cam_ped_compare(&a, &b) < 0;
    });
    auto* kept_end =
        std::unique(first, last, [](const cam_bad_pixel_t& a, const cam_bad_pixel_t& b) {
          return cam_ped_compare(&a, &b) == 0;
        });
    const auto kept = static_cast<std::int32_t>(kept_end - first);
    if (kept != v->size) {
      // The kept entries are at the front; cutting the size drops the leftovers that std::unique
      // leaves behind them.
      const err_code_t err = buf_vec12_resize(v, kept, true);
      if (err != 0) return err;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// 3. Blocks of the record
// ---------------------------------------------------------------------------------------------

void cam_ped_free(sys_info_t* sip) {
  if (sip == nullptr) return;
  if (sip->camBadBlocks != nullptr) {
    // The array never holds more than its capacity, whatever the count says.
    int n = std::clamp(sip->nCamBadBlocks, 0, CAM_BAD_MAX_BLOCKS);
    free_blocks(sip->camBadBlocks, n);
    u_free_fn(sip->camBadBlocks);
    sip->camBadBlocks = nullptr;
  }
  // A count beside no array would send later readers into memory that is not there.
  sip->nCamBadBlocks = 0;
}

// The block must be initialised, because a vector it already holds is freed. An empty list, marked
// by a negative x in its first entry, returns 0 and leaves the block untouched.
err_code_t cam_ped_from_cal(sys_info_t* sip, cam_bad_block_t* block) {
  if (sip == nullptr || block == nullptr) return ERR_INVALID_PARAM;
  if (sip->cameraBadPixels[0].x < 0) return 0;
  // The subsampling divides the frame size below, so 0 has to be refused first.
  if (sip->measSubsample == 0) {
    msg_callback("cam_ped_from_cal: measurement subsampling is 0.\n");
    return ERR_INVALID_PARAM;
  }
  std::vector<cam_bad_pixel_t> pixels;
  for (const sys_point16_t& p : sip->cameraBadPixels) {
    // A negative x ends the list; a list that fills the whole array needs no such mark.
    if (p.x < 0) break;
    pixels.push_back({p.x, p.y, 0.0f});
  }
  buf_vec12_free(&block->pixels);
  *block = cam_bad_block_t{};
  block->grabMode = sip->measModeIndex;
  block->grabUnder = sip->measSubsample;
  // The size is that of the subsampled frame: 1280 with a subsampling of 2 gives 640, and a
  // remainder is dropped.
  block->sizeX = static_cast<std::int16_t>(sip->measSize[0] / sip->measSubsample);
  block->sizeY = static_cast<std::int16_t>(sip->measSize[1] / sip->measSubsample);
  block->grabRate = static_cast<float>(sip->frameRate);
  err_code_t err = store_pixels(block, pixels);
  if (err == 0) err = cam_ped_sort_unique(block, 1);
  if (err != 0) buf_vec12_free(&block->pixels);
  return err;
}

// Rebuilds the record's blocks from one of two sources: the file when cameraBpix is set, otherwise
// the calibration list when it has entries. The old blocks go first, so after a failure the record
// has none. With neither source it returns 0 and the record stays without an array.
err_code_t gen_cam_ped_filename(sys_info_t* sip) {
  if (sip == nullptr) return ERR_INVALID_PARAM;
  cam_ped_free(sip);
  auto* blocks =
      static_cast<cam_bad_block_t*>(u_calloc_fn(CAM_BAD_MAX_BLOCKS, sizeof(cam_bad_block_t)));
  if (blocks == nullptr) return ERR_NO_MEM;

  err_code_t err = 0;
  int count = 0;
  if (sip->cameraBpix != 0) {
    // Serial number 42 gives "bpix_42.dat". The longest 32-bit number takes 11 characters, which
    // makes 21 bytes with the terminator.
    char default_name[32];
    std::snprintf(default_name, sizeof default_name, "bpix_%d.dat",
                  static_cast<int>(sip->serialNumber));
    const char* name =
        sip->camBadFile != nullptr && sip->camBadFile[0] != '\0' ? sip->camBadFile : default_name;
    const char* dir = u_config_dir();
    std::string relative;
    if (dir == nullptr) {
      msg_callback("gen_cam_ped_filename: invalid config directory.\n");
      err = ERR_INVALID_PARAM;
    } else if (!relative_name(name, &relative)) {
      msg_callback("gen_cam_ped_filename: invalid bad pixel file name \"%s\".\n", name);
      err = ERR_INVALID_PARAM;
    } else {
      const std::string path = std::string(dir) + "/" + relative;
      char text[CAM_BAD_ERR_TEXT_SIZE];
      // A failed read has freed its vectors and set count to 0, whereas a failed sort leaves count
      // as it is, so the cleanup below releases the right blocks in both cases.
      err = cam_bad_file_read(path.c_str(), blocks, &count, text);
      if (err != 0) {
        msg_callback("%s", text);
      } else {
        err = cam_ped_sort_unique(blocks, count);
      }
    }
  } else if (sip->cameraBadPixels[0].x >= 0) {
    // The block comes from zeroed memory, as cam_ped_from_cal requires. It frees its own pixels on
    // failure, so count becomes 1 only on success.
    err = cam_ped_from_cal(sip, &blocks[0]);
    if (err == 0) count = 1;
  }

  // A file holding nothing but comments also ends here, with result 0: the record gets a null
  // array rather than one without blocks.
  if (err != 0 || count == 0) {
    free_blocks(blocks, count);
    u_free_fn(blocks);
    return err;
  }
  // The record owns the array and its vectors from here on, until cam_ped_free releases them.
  sip->camBadBlocks = blocks;
  sip->nCamBadBlocks = count;
  return 0;
}
