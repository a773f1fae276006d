// The message channel on standard input and output.
#include "Host/IOStream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "Host/Tracing.h"
#include "platform/Crt.h"
#include "platform/WinError.h"

namespace {

// A frame count with every bit set; on reading it ends the conversation like a count of 0, and on
// writing it is sent alone in place of a response that is too large.
constexpr std::uint32_t kEndOfConversation = 0xFFFFFFFFu;
// The length prefix of each frame: four bytes holding the message length, least significant byte
// first.
constexpr int kCountSize = 4;

static_assert(sizeof(std::uint32_t) == kCountSize, "the frame count is 32 bits");

// Reads exactly nSize bytes. Returns the number read before input ended (less
// than nSize only at end of input), or -1 with errno set.
long ReadFully(int fd, unsigned char* pbyBuffer, std::uint32_t nSize) {
  std::uint32_t nReceived = 0;
  while (nReceived < nSize) {
    // Each call asks only for the bytes still missing, so a short read continues where it stopped;
    // a return of 0 means input ended.
    const int nRead = _read(fd, pbyBuffer + nReceived, nSize - nReceived);
    if (nRead < 0) return -1;
    // The partial count goes back to the caller, which can then tell input that ended between
    // frames (0) from a cut-off frame.
    if (nRead == 0) break;
    nReceived += static_cast<std::uint32_t>(nRead);
  }
  return static_cast<long>(nReceived);
}

// Writes all nSize bytes, continuing after partial writes.
bool WriteFully(int fd, const unsigned char* pbyBuffer, std::uint32_t nSize) {
  std::uint32_t nSent = 0;
  while (nSent < nSize) {
    const int nWritten = _write(fd, pbyBuffer + nSent, nSize - nSent);
    // A write of zero bytes counts as failure as well, so the loop cannot spin without progress.
    if (nWritten <= 0) return false;
    nSent += static_cast<std::uint32_t>(nWritten);
  }
  return true;
}

// Shared by both step helpers, so their lines name this operation and this file.
const StepOp kWriteOp = STEP_OP("WriteToNativeMessaging");

// A frame buffer of nSize bytes, its "New memory" step logged at the caller's
// line; null when memory runs out.
std::unique_ptr<unsigned char[]> NewFrame(std::uint32_t nSize,
                                          int nCallerLine = TOVEL_CALLER_LINE) {
  // The nothrow form yields null instead of throwing; LogStep then logs the failed step.
  std::unique_ptr<unsigned char[]> spFrame(new (std::nothrow) unsigned char[nSize]);
  LogStep(kWriteOp, "New memory", spFrame == nullptr, -1, "!pbyWriteBuf", FailedLine::Plain,
          nCallerLine);
  return spFrame;
}

// Writes the whole frame, its "write" step logged at the caller's line.
bool SendFrame(int fd, const unsigned char* pbyFrame, std::uint32_t nSize,
               int nCallerLine = TOVEL_CALLER_LINE) {
  // LogStep returns true only when the step passed, so the result is whether every byte was
  // written.
  return LogStep(kWriteOp, "write", !WriteFully(fd, pbyFrame, nSize), -1,
                 "nWriteSize != nWriteBufSize", FailedLine::Plain, nCallerLine);
}

}  // namespace

int SetTranslationMode() {
  TraceHelper trace(u"SetTranslationMode");
  // Binary mode keeps the C runtime's text-mode translation (such as newline to CR LF on output)
  // from altering the framed bytes in either direction.
  const int nMode = _O_BINARY;
  TRACE_VALUES(TraceMsg::IOStream::TranslationMode, nMode);
  LOG_OK("SetTranslationMode", "Check Parameters(nMode)");

  // _setmode returns the previous mode, traced below, or -1 on failure; a failure here returns
  // before stdout is changed.
  int nResult = _setmode(_fileno(stdin), nMode);
  if (nResult == -1) {
    LOG_FAILED("SetTranslationMode", "_setmode(stdin)", -1, "-1 == nResult");
    return -1;
  }
  LOG_OK("SetTranslationMode", "_setmode(stdin)");
  TRACE_VALUES(TraceMsg::IOStream::PreviousStdinMode, nResult);

  nResult = _setmode(_fileno(stdout), nMode);
  if (nResult == -1) {
    LOG_FAILED("SetTranslationMode", "_setmode(stdout)", -1, "-1 == nResult");
    return -1;
  }
  LOG_OK("SetTranslationMode", "_setmode(stdout)");
  TRACE_VALUES(TraceMsg::IOStream::PreviousStdoutMode, nResult);
  return 0;
}

int ReadFromNativeMessaging(char** ppszInputMsg, int fd, std::uint32_t* pnLength) {
  TraceHelper trace(u"ReadFromNativeMessaging");

  unsigned char byCount[kCountSize] = {};
  // When input ends before any byte arrives, byCount stays all zero, nCount becomes 0 and the call
  // ends as a finished conversation.
  const long nCountRead = ReadFully(fd, byCount, kCountSize);
  if (nCountRead < 0) {
    const int nError = errno;
    TRACE_VALUES(TraceMsg::IOStream::ReadFailed, nError);
    LOG_FAILED("ReadFromNativeMessaging", "_read(count)", nError, "-1 == nReadSize");
    return nError != 0 ? nError : -1;
  }
  // One to three count bytes means the input ended inside the prefix.
  if (nCountRead > 0 && nCountRead < kCountSize) {
    LOG_FAILED("ReadFromNativeMessaging", "_read(count)", ERROR_HANDLE_EOF,
               "nReadSize != sizeof(nCount)");
    return ERROR_HANDLE_EOF;
  }

  // Little-endian assembly: bytes 05 00 00 00 give 5, and FF FF FF FF gives kEndOfConversation.
  const std::uint32_t nCount =
      static_cast<std::uint32_t>(byCount[0]) | static_cast<std::uint32_t>(byCount[1]) << 8 |
      static_cast<std::uint32_t>(byCount[2]) << 16 | static_cast<std::uint32_t>(byCount[3]) << 24;
  // Returns 0 with a null message and length 0, so callers must check the message pointer to tell
  // this case from a message.
  if (nCount == 0 || nCount == kEndOfConversation) {
    TRACE_POINT(TraceMsg::IOStream::ConversationOver);
    if (ppszInputMsg != nullptr) *ppszInputMsg = nullptr;
    if (pnLength != nullptr) *pnLength = 0;
    return 0;
  }
  // The limit is checked before the buffer is allocated from the untrusted count.
  if (nCount > MAX_REQUEST_SIZE) {
    LOG_FAILED("ReadFromNativeMessaging", "Check count", -1, "nCount > MAX_REQUEST_SIZE");
    return -1;
  }

  // One extra byte for the terminator, which the memset below supplies, so the message can be used
  // as text.
  std::unique_ptr<char[]> spInputMsg(new (std::nothrow) char[static_cast<std::size_t>(nCount) + 1]);
  if (spInputMsg == nullptr) {
    LOG_FAILED("ReadFromNativeMessaging", "New memory", -1, "!pszInputMsg");
    return -1;
  }
  LOG_OK("ReadFromNativeMessaging", "New memory");
  std::memset(spInputMsg.get(), 0, static_cast<std::size_t>(nCount) + 1);

  const long nReceived = ReadFully(fd, reinterpret_cast<unsigned char*>(spInputMsg.get()), nCount);
  if (nReceived < 0) {
    const int nError = errno;
    TRACE_VALUES(TraceMsg::IOStream::ReadFailed, nError);
    // An error that leaves errno at 0 still returns nonzero, as -1.
    return nError != 0 ? nError : -1;
  }
  if (static_cast<std::uint32_t>(nReceived) != nCount) {
    LOG_FAILED("ReadFromNativeMessaging", "_read", ERROR_HANDLE_EOF, "nReceived != nCount");
    return ERROR_HANDLE_EOF;
  }

  // The caller takes ownership of a buffer made with new[]; on every earlier return it is freed
  // here.
  if (ppszInputMsg != nullptr) *ppszInputMsg = spInputMsg.release();
  if (pnLength != nullptr) *pnLength = nCount;
  return 0;
}

int WriteToNativeMessaging(const char* pszText, int fd) {
  TraceHelper trace(u"WriteToNativeMessaging");
  // pszText must not be null; it is read as terminated text.
  const std::size_t nLen = std::strlen(pszText);

  // Too large to send: the lone count 0xFFFFFFFF tells the browser so, and the
  // write fails even when those four bytes went out.
  if (nLen > MAX_RESPONSE_SIZE) {
    const std::unique_ptr<unsigned char[]> spEndCount = NewFrame(kCountSize);
    if (spEndCount != nullptr) {
      std::memset(spEndCount.get(), 0xFF, kCountSize);
      SendFrame(fd, spEndCount.get(), kCountSize);
    }
    return -1;
  }

  // "hi" gives nLen 2 and a six-byte frame: 02 00 00 00 'h' 'i'.
  const std::uint32_t nWriteBufSize = static_cast<std::uint32_t>(nLen) + kCountSize;
  const std::unique_ptr<unsigned char[]> spWriteBuf = NewFrame(nWriteBufSize);
  if (spWriteBuf == nullptr) return -1;
  // The count goes first, least significant byte first, in the same write.
  for (int i = 0; i < kCountSize; ++i) spWriteBuf[i] = static_cast<unsigned char>(nLen >> (8 * i));
  std::memcpy(spWriteBuf.get() + kCountSize, pszText, nLen);
  return SendFrame(fd, spWriteBuf.get(), nWriteBufSize) ? 0 : -1;
}
