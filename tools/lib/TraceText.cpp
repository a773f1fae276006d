#include "tools/lib/TraceText.h"

#include <cstdint>
#include <cstdio>

namespace tovel {
namespace {

// The length of the well-formed UTF-8 sequence at the start of text and its
// code point; 0 when the first byte starts none (overlong forms, surrogates
// and code points past U+10FFFF are not well-formed).
std::size_t DecodeUtf8(std::string_view text, char32_t* codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t first = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (first < 0x80) {
    *codePoint = first;
    return 1;
  }
  if ((first & 0xE0) == 0xC0) {
    length = 2, value = first & 0x1Fu, least = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, value = first & 0x0Fu, least = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, value = first & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *codePoint = value;
  return length;
}

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char escape[8];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static constexpr char kNamed[] = "abtnvfr";  // escapes of 0x07 to 0x0D
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t codePoint = 0;
    const std::size_t length = DecodeUtf8(text, &codePoint);
    if (length == 0) {
      AppendEscape(out, "\\x%02x", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (codePoint >= 0x07 && codePoint <= 0x0D) {
      out += '\\';
      out += kNamed[codePoint - 0x07];
    } else if (codePoint < 0x20 || codePoint == 0x7F) {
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
