/*
 * Reads the tab-separated description file into two maps and formats trace records with them.
 * ParseTraceDescriptions passes each line, without a trailing CR, to ParseLine and stops at the
 * first bad line. ParseLine fills seriesNames by GUID text, and messages by GUID text and number.
 * FormatTraceLine finds a record's series name and description by that same GUID text. Render then
 * decodes the fields through TakeValue, with hex as the fallback, and the whole line goes through
 * EscapeControls.
 */
#include "tools/lib/TraceDescriptions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <sstream>

#include "platform/Unicode.h"
#include "tools/lib/TraceText.h"

namespace tovel {
namespace {

const char* const kKinds[] = {"INT32", "HEX32", "INT64", "STR", "WSTR"};

// The line's fields: split at tabs, the last of at most maxFields keeping
// the rest of the line.
std::vector<std::string> SplitFields(const std::string& line, std::size_t maxFields) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() + 1 < maxFields) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string::npos) break;
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// A GUID as FormatGuid writes it, the form records are looked up by.
bool IsGuidText(const std::string& text) {
  GUID guid{};
  // The round trip refuses any spelling that FormatGuid would not produce, so keys match the text
  // that FormatTraceLine looks records up by.
  return ParseGuid(text, &guid) && FormatGuid(guid) == text;
}

// A message number, 0 to 65535 in decimal digits.
std::optional<int> ParseNumber(const std::string& text) {
  // Allowing at most five digits keeps value from overflowing. "99999" still fails the range check
  // below, while leading zeros pass: "00042" is 42.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return value;
}

bool IsKnownKind(const std::string& kind) {
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// What is wrong with one line of descriptions ("" for nothing); fills *out.
std::string ParseLine(const std::string& line, TraceDescriptions* out) {
  if (line.empty() || line[0] == '#') return {};
  const std::vector<std::string> fields = SplitFields(line, 6);
  const std::string& kind = fields[0];
  if (kind == "series") {
    // A name that holds a tab makes more than three fields and is refused.
    if (fields.size() != 3 || fields[2].empty())
      return "a series line has three fields: series, GUID, name";
    if (!IsGuidText(fields[1])) return "\"" + fields[1] + "\" is not a GUID";
    out->seriesNames[fields[1]] = fields[2];
    return {};
  }
  if (kind != "message") return "a line starts with \"series\", \"message\" or \"#\"";
  if (fields.size() < 5)
    return "a message line has the fields message, GUID, number, flag, kinds and text";
  if (!IsGuidText(fields[1])) return "\"" + fields[1] + "\" is not a GUID";
  const std::optional<int> number = ParseNumber(fields[2]);
  if (!number) return "\"" + fields[2] + "\" is not a message number (0 to 65535)";
  TraceDescription description;
  // Empty kinds give no values, and "INT32," ends with a comma; both are refused. ",INT32" fails
  // on its empty first value.
  if (fields[4] != "-") {
    std::stringstream kinds(fields[4]);
    for (std::string value; std::getline(kinds, value, ',');) {
      if (!IsKnownKind(value))
        return "\"" + value + "\" is not a kind of value (INT32, HEX32, INT64, STR, WSTR)";
      description.kinds.push_back(value);
    }
    if (description.kinds.empty() || fields[4].back() == ',')
      return "the kinds are a comma-separated list, or \"-\" for none";
  }
  // The flag field, fields[3], is not read, and a missing text becomes empty.
  description.text = fields.size() > 5 ? fields[5] : "";
  // A later line with the same GUID and number replaces the earlier description.
  out->messages[{fields[1], *number}] = description;
  return {};
}

std::string WideToUtf8(const std::vector<std::uint8_t>& bytes) {
  // An odd last byte is dropped, and the text ends at the first zero unit.
  std::u16string wide(bytes.size() / 2, u'\0');
  std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
  return Utf16ToUtf8(std::u16string_view(wide).substr(0, wide.find(u'\0')));
}

// Takes one value of a kind from the front of data; false when it is not there.
bool TakeValue(const std::string& kind, std::vector<std::uint8_t>* data, std::string* shown) {
  std::size_t used = 0;
  char buffer[32];
  if (kind == "INT32" || kind == "HEX32") {
    if (data->size() < 4) return false;
    std::int32_t value;
    std::memcpy(&value, data->data(), 4);
    // INT32 prints signed decimal and HEX32 prints eight lowercase hex digits, both from four
    // bytes in host byte order.
    std::snprintf(buffer, sizeof buffer, kind == "INT32" ? "%d" : "%08x", value);
    *shown = buffer;
    used = 4;
  } else if (kind == "INT64") {
    if (data->size() < 8) return false;
    long long value;
    std::memcpy(&value, data->data(), 8);
    *shown = std::to_string(value);
    used = 8;
  } else if (kind == "STR") {
    auto zero = std::find(data->begin(), data->end(), 0);
    *shown = std::string(data->begin(), zero);
    // Without a zero byte the string takes the rest of the data; with one, the zero is consumed
    // too.
    used = zero == data->end() ? data->size() : static_cast<std::size_t>(zero - data->begin()) + 1;
  } else if (kind == "WSTR") {
    while (used + 1 < data->size() && ((*data)[used] != 0 || (*data)[used + 1] != 0)) used += 2;
    *shown = WideToUtf8(std::vector<std::uint8_t>(data->begin(), data->begin() + used));
    // Example: the bytes 68 00 69 00 00 00 05 stop the scan at used 4 and show "hi". The step then
    // consumes 6 bytes, leaving 05.
    used = std::min(used + 2, data->size());
  } else {
    return false;
  }
  // Only the bytes used are removed, so joined values follow one another in data.
  data->erase(data->begin(), data->begin() + used);
  return true;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// The message text with its values, or nothing when the record does not fit
// the description. Values travel as one field each, or joined in one field.
std::optional<std::string> Render(const TraceDescription& description, const TraceRecord& record) {
  std::vector<std::string> values;
  // Joined means one field carries every value back to back. Otherwise each value has its own
  // field and the counts must match. Bytes left after a value are ignored, as are bytes after the
  // last joined value.
  bool joined = record.fields.size() == 1 && description.kinds.size() > 1;
  if (!joined && record.fields.size() != description.kinds.size()) return std::nullopt;
  std::vector<std::uint8_t> data = joined ? record.fields[0] : std::vector<std::uint8_t>{};
  for (std::size_t i = 0; i < description.kinds.size(); ++i) {
    if (!joined) data = record.fields[i];
    std::string shown;
    if (!TakeValue(description.kinds[i], &data, &shown)) return std::nullopt;
    values.push_back(shown);
  }
  // Trailing CR and LF characters are then removed, so a text ending in a newline makes no empty
  // line.
  std::string out;
  const std::string& text = description.text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t end = i + 1;
    std::size_t index = 0;  // stops growing past any value's number
    while (text[i] == '%' && end < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[end]))) {
      // Capping at values.size() + 1 keeps long digit runs from overflowing while still marking
      // them as unknown. With 3 values, "%12" reaches 4 and stays literal, as "%0" does, while
      // "%2" becomes the second value.
      index = std::min<std::size_t>(index * 10 + static_cast<std::size_t>(text[end] - '0'),
                                    values.size() + 1);
      ++end;
    }
    if (end > i + 1) {
      out += index >= 1 && index <= values.size() ? values[index - 1] : text.substr(i, end - i);
      i = end - 1;
    } else {
      // A % that no digit follows is copied as it is.
      out += text[i];
    }
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

bool ParseTraceDescriptions(std::istream& in, const std::string& fileName, TraceDescriptions* out,
                            std::string* error) {
  int lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    // Drops the CR before the LF, so a file with CRLF endings parses the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string problem = ParseLine(line, out);
    if (!problem.empty()) {
      *error = fileName + ":" + std::to_string(lineNumber) + ": " + EscapeControls(problem);
      return false;
    }
  }
  // getline also stops at a normal end of file; only bad() marks a failed read.
  if (in.bad()) {
    *error = fileName + ": cannot be read";
    return false;
  }
  return true;
}

std::string FormatTraceLine(const TraceDescriptions& descriptions, const TraceRecord& record) {
  // Example: a timestampNs of 5123456789 gives second 5, shown in local time, and 123456 micros.
  std::time_t seconds = static_cast<std::time_t>(record.timestampNs / 1000000000ull);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06llu", local.tm_hour, local.tm_min,
                local.tm_sec,
                static_cast<unsigned long long>(record.timestampNs % 1000000000ull / 1000));
  const std::string guid = FormatGuid(record.series);
  auto name = descriptions.seriesNames.find(guid);
  const std::string series =
      name != descriptions.seriesNames.end() ? name->second : "{" + guid + "}";
  std::string line = std::string(stamp) + " " + std::to_string(record.processId) + " " +
                     std::to_string(record.threadId) + " " + series + "#" +
                     std::to_string(record.number) + " ";
  auto description = descriptions.messages.find({guid, record.number});
  std::optional<std::string> text;
  if (description != descriptions.messages.end()) text = Render(description->second, record);
  if (text) {
    line += *text;
  } else {
    line += "raw";
    for (const auto& field : record.fields) line += " " + Hex(field);
  }
  return EscapeControls(line);
}

std::string FormatLossLine(const TraceRecord& next) {
  // A lostBefore of 1 reads "record ... was", and any other count takes the plural. tracewatch
  // calls this only when the count is not zero.
  const bool one = next.lostBefore == 1;
  return "tracewatch: " + std::to_string(next.lostBefore) + (one ? " record" : " records") +
         " of process " + std::to_string(next.processId) + (one ? " was" : " were") + " lost here";
}

}  // namespace tovel
