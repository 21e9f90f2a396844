/*
 * Both directions work one code point at a time: decode it from the input, put U+FFFD in its place
 * if it is rejected, encode it, then advance by the units it used. A rejected unit advances by
 * one, so what follows it is examined afresh.
 */
#include "platform/plat_text.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::size_t plat_utf16_to_utf8(const char16_t* text, std::size_t max_units, std::string* out) {
  out->clear();
  std::size_t i = 0;
  while (i < max_units && text[i] != 0) {
    char32_t unit = text[i];
    // The bound is tested before the second unit is read, so a pair cut by max_units counts as a
    // lone surrogate. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < max_units && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      char32_t low = text[i + 1];
      append_utf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
      i += 2;
      continue;
    }
    append_utf8(unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit, out);
    ++i;
  }
  return i < max_units ? i : max_units + 1;
}

std::u16string plat_utf8_to_utf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<std::uint8_t>(text[i]);
    char32_t cp = kReplacement;
    std::size_t len = 1;
    if (b0 < 0x80) {
      cp = b0;
    } else {
      std::size_t need = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
      if (need != 0 && need <= 3 + (b0 >= 0xF0) && i + need <= text.size()) {
        // Keeps the payload bits of the lead byte: E2 82 AC starts as 2, becomes 0x82, then
        // 0x20AC.
        char32_t v = b0 & (0x7F >> need);
        bool ok = true;
        for (std::size_t k = 1; k < need; ++k) {
          auto b = static_cast<std::uint8_t>(text[i + k]);
          if ((b & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (b & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // The minimum for each length refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
        // On refusal len stays 1.
        if (ok && v >= kMin[need] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}
