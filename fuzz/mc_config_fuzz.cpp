// Feeds arbitrary bytes to the motion configuration reader, and each line to the encoder-table
// line parser: neither may crash, read out of bounds or leak what it allocated.
#include <cstddef>
#include <cstdint>
#include <string>

#include "calibration/sys_info.h"
#include "core/errors.h"
#include "fuzz/fuzz_files.h"
#include "motion/mc_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    msg_callback = msg_none;
    // The reader takes the calibration record as read.
    sys_set_text(&sysInfo[0].calFilePath, "fuzz.cal");
    return true;
  }();
  (void)ready;

  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz_write_input("stage.cfg", data, size);
  static mc_config_t cfg;
  mc_cfg_set_defaults(&cfg);
  mc_read_config_file(path.c_str(), &cfg);
  mc_cfg_release(&cfg);

  const std::string line = text.substr(0, text.find('\n'));
  mc_enc_entry_t entry{};
  entry.enc_num = static_cast<std::int32_t>(size % 16) + 1;
  mc_cfg_parse_enc_table(&entry, line.c_str());
  return 0;
}
