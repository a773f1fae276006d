/*
 * Walks the text one UTF-8 sequence at a time through DecodeUtf8. It copies printable sequences
 * and writes an escape for each control character and each malformed byte.
 */
#include "tools/lib/TraceText.h"

#include <cstdint>
#include <cstdio>

#include "platform/Unicode.h"

namespace tovel {
namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  // Indexed by the code point minus 0x07: 0x0A gives 'n' and 0x0D gives 'r'.
  static constexpr char kNamed[] = "abtnvfr";  // escapes of 0x07 to 0x0D
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t codePoint = 0;
    bool wellFormed = true;
    const std::size_t length = DecodeUtf8(text, &codePoint, &wellFormed);
    if (!wellFormed) {
      for (char byte : text.substr(0, length))
        AppendEscape(out, "\\x%02x", static_cast<std::uint8_t>(byte));
    } else if (codePoint >= 0x07 && codePoint <= 0x0D) {
      out += '\\';
      out += kNamed[codePoint - 0x07];
    } else if (codePoint < 0x20 || codePoint == 0x7F) {
      // ESC, 0x1B, becomes \x1b.
      AppendEscape(out, "\\x%02x", static_cast<unsigned>(codePoint));
    } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
      AppendEscape(out, "\\u%04x", static_cast<unsigned>(codePoint));
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace tovel
