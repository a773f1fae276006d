// The trace message descriptions that the build generates, and the line
// tracewatch prints for a record with them.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/EtwRecord.h"

namespace tovel {

// How one message of a series is shown: the kinds of its values in order
// (INT32, HEX32, INT64, STR, WSTR) and its text, where %N stands for the
// N-th value.
struct TraceDescription {
  std::vector<std::string> kinds;
  std::string text;
};

struct TraceDescriptions {
  std::map<std::string, std::string> seriesNames;                    // by GUID text
  std::map<std::pair<std::string, int>, TraceDescription> messages;  // by GUID text and number
};

// Reads descriptions from in, a file of lines "series GUID NAME" and
// "message GUID NUMBER FLAG KINDS TEXT" (fields separated by tabs, KINDS a
// comma-separated list or "-"; TEXT may be missing and may hold tabs), with
// empty lines and "#" comments. True with *out filled; false at the first
// line that is not one of them or when in cannot be read, with *error as
// "FILE:LINE: what is wrong" (fileName is only used in that text).
bool ParseTraceDescriptions(std::istream& in, const std::string& fileName, TraceDescriptions* out,
                            std::string* error);

// The line tracewatch prints for a record, without its end:
// "HH:MM:SS.micros pid tid Series#number text", the text decoded with the
// record's description, or "raw" and each field in hex when there is none
// or the record does not fit it. Every control character of it is escaped,
// so that the line is always one line.
std::string FormatTraceLine(const TraceDescriptions& descriptions, const TraceRecord& record);
// The line that says how many records of next's process never came, printed
// before next, where they are missing.
std::string FormatLossLine(const TraceRecord& next);

}  // namespace tovel
