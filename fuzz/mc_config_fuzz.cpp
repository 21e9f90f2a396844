// Feeds arbitrary bytes to the motion configuration reader, and each line to the encoder-table
// line parser: neither may crash, read out of bounds or leak what it allocated.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "calibration/sys_info.h"
#include "core/errors.h"
#include "motion/mc_config.h"

namespace {

const std::string& input_path() {
  static const std::string path = "/tmp/mc_config_fuzz." + std::to_string(::getpid());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    msg_callback = msg_none;
    // The reader takes the calibration record as read.
    sys_set_text(&sysInfo[0].calFilePath, "fuzz.cal");
    return true;
  }();
  (void)ready;

  const std::string text(reinterpret_cast<const char*>(data), size);
  if (std::FILE* f = std::fopen(input_path().c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    static mc_config_t cfg;
    mc_cfg_set_defaults(&cfg);
    mc_read_config_file(input_path().c_str(), &cfg);
    mc_cfg_release(&cfg);
    std::remove(input_path().c_str());
  }

  const std::string line = text.substr(0, text.find('\n'));
  mc_enc_entry_t entry{};
  entry.enc_num = static_cast<std::int32_t>(size % 16) + 1;
  mc_cfg_parse_enc_table(&entry, line.c_str());
  return 0;
}
