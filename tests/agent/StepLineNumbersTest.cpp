// The source line in each step line, seen through a trace session: it is the
// line of the source file that holds that step's call, as read from the file
// itself, also where a helper logs the step for its caller; and no two
// different steps share one.
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Host/IOStream.h"
#include "Host/JSONUtility.h"
#include "Host/nmMessageSigning.h"
#include "agent/CertificateOperations.h"
#include "agent/TovelAgent.h"
#include "platform/Bstr.h"
#include "platform/UniquePtr.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/cert/SharedPki.h"
#include "tests/support/StepLineRecorder.h"

#ifndef TOVEL_SOURCE_ROOT
#error "TOVEL_SOURCE_ROOT names the source tree whose lines the step lines are held against"
#endif

namespace {

using agenttest::FakeNetwork;
using testpki::Pki;

// The white space that a call's text may be wrapped at, left out on both sides
// of the comparison.
bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A file's text with its white space left out, and the line (from 1) of each
// character that is left, so that a call is found however it is wrapped.
struct FoldedSource {
  // The file's characters with all white space dropped, in file order.
  std::string text;
  // Parallel to text: lines[i] is the line of text[i], so both always have the same size.
  std::vector<int> lines;
};

// Reads the file from the source tree given by TOVEL_SOURCE_ROOT. EXPECT_TRUE does not stop the
// test, so a missing file gives an empty FoldedSource; LineOfCall then returns 0, and the
// ASSERT_GT in the test reports the step.
FoldedSource ReadFolded(const std::string& relativePath) {
  std::ifstream in(std::string(TOVEL_SOURCE_ROOT) + "/" + relativePath);
  EXPECT_TRUE(in.good()) << relativePath;
  FoldedSource folded;
  int line = 1;
  // The line count goes up on '\n' before the character is skipped, so the next kept character
  // gets the new number. For "a\n  b", text is "ab" and lines is {1, 2}.
  for (char c; in.get(c);) {
    if (c == '\n') ++line;
    if (IsWhiteSpace(c)) continue;
    folded.text += c;
    folded.lines.push_back(line);
  }
  return folded;
}

// Uses the same white-space rule as ReadFolded, so the call text and the file compare on equal
// terms. For example, "Check(a,\n  b)" folds to "Check(a,b)" on both sides.
std::string Fold(const std::string& text) {
  std::string out;
  for (char c : text)
    if (!IsWhiteSpace(c)) out += c;
  return out;
}

// The line at which call begins: its one place in the file, or, with a
// within text, its first place after that text (the start of the function
// that holds it). 0 when there is no such place.
int LineOfCall(const std::string& relativePath, const std::string& within,
               const std::string& call) {
  const FoldedSource source = ReadFolded(relativePath);
  std::size_t from = 0;
  if (!within.empty()) {
    // The within text is found first, and the call is searched for only from there. This picks out
    // one of several identical calls, such as the same check in two functions.
    from = source.text.find(Fold(within));
    if (from == std::string::npos) return 0;
  }
  const std::size_t at = source.text.find(Fold(call), from);
  if (at == std::string::npos) return 0;
  // With no within text, a second match anywhere after the first, even an overlapping one, makes
  // the call ambiguous, so 0 is returned. With a within text, no such uniqueness check is made.
  if (within.empty() && source.text.find(Fold(call), at + 1) != std::string::npos) return 0;
  // This is the line of the call's first non-white-space character, which is where the call begins
  // however it is wrapped.
  return source.lines[at];
}

// One step line of a road, and the call in the source that logs its step.
struct StepAt {
  // Names the step in SCOPED_TRACE output when it fails.
  const char* road;
  // Runs the code whose logging should produce the step line.
  std::function<void()> run;
  std::string line;    // how the line begins, its number left out
  std::string source;  // the file, from the source tree's root
  std::string call;    // the text of the call
  // Empty means the call must appear exactly once in the file.
  std::string within = {};
};

// The number of the first line that begins with want once its number is
// left out; -1 when none does.
int NumberOfLine(const std::vector<std::string>& lines, const std::string& want) {
  // Group 1 is everything after '[' up to the first '(' or ']'. Group 2 is the digits in
  // parentheses. Group 3 is the rest, newlines included. For "[TovelAgent.cpp:(57)]
  // CTovelAgent::..." the unnumbered form is "[TovelAgent.cpp:] CTovelAgent::...", and 57 is
  // returned if want is a prefix of that.
  static const std::regex kNumbered(R"(^\[([^(\]]*)\((\d+)\)([\s\S]*)$)");
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, kNumbered)) continue;
    const std::string unnumbered = "[" + match[1].str() + match[3].str();
    // The match is a prefix match, so want can stop before the variable part of the line (a
    // reason, an HRESULT). The first matching line wins.
    if (unnumbered.compare(0, want.size(), want) == 0) return std::stoi(match[2].str());
  }
  return -1;
}

// Writes the text into a pipe that takes it whole, or whose reader has gone.
void WriteToPipe(const std::string& text, bool readerGone) {
  // The default action for SIGPIPE would end the whole test process on a write to a pipe with no
  // reader.
  std::signal(SIGPIPE, SIG_IGN);  // as the program does: a gone reader is EPIPE
  int fds[2];
  ASSERT_EQ(0, ::pipe(fds));
  // The read end is closed before writing, so the write finds no reader.
  if (readerGone) ::close(fds[0]);
  WriteToNativeMessaging(text.c_str(), fds[1]);
  ::close(fds[1]);
  // Nothing reads the pipe, so with the reader present the write completes only if what is sent
  // fits in the pipe's buffer.
  if (!readerGone) ::close(fds[0]);
}

class StepLineNumbers : public tracetest::StepLineTest {
 protected:
  CTovelAgent agent_{agenttest::TestCertPolicy()};  // before the fake network, whose class key
                                                    // replaces the system's
};

// Issues a leaf under the shared intermediate for the given subject key, then gives it as Base64
// DER, the text form GetMacAddress takes.
std::string LeafText(const testpki::CertSpec& spec, EVP_PKEY* key) {
  return testpki::Base64(
      testpki::ToDer(testpki::Issue(spec, key, Pki().inter.get(), Pki().interKey.get()).get()));
}

TEST_F(StepLineNumbers, EachStepNamesTheLineOfItsOwnCall) {
  // One unit over MAX_CERT_TEXT_LEN, so the length check is the step that fails.
  const std::u16string tooLong(MAX_CERT_TEXT_LEN + 1, u'A');
  testpki::CertSpec noUsage = Pki().Leaf({{"CN", testpki::kName1}});
  // With key usage removed, the road stops at CheckCertKeyUsage.
  noUsage.keyUsage.clear();
  const std::string accepted = LeafText(Pki().Leaf({{"CN", testpki::kName1}}), Pki().leafKey.get());
  // A 1024-bit key; with eight adapters (the mac(shortKey, 8, 0) row), the MAC list is too long
  // for RSAEncryptByX509.
  const std::string shortKey =
      LeafText(Pki().Leaf({{"CN", testpki::kName1}}), agenttest::Rsa1024Key());
  // A subject name outside the accepted ones, so the road stops at VerifyCertValidity.
  const std::string wrongName =
      LeafText(Pki().Leaf({{"CN", "other.test.invalid"}}), Pki().leafKey.get());
  // Kept as a live X509 so VerifyCertTime can read its validity times.
  const testpki::Cert valid = Pki().IssueByInter(Pki().Leaf({{"CN", testpki::kName1}}));

  // Returns a step runner that captures the text by value, so it outlives the argument. Each run
  // builds its own FakeNetwork with the given number of connected adapters, whose MACs differ only
  // in their last byte.
  auto mac = [this](const std::string& text, int adapters, DWORD failWith) {
    return [this, text, adapters, failWith] {
      FakeNetwork network;
      for (int i = 0; i < adapters; ++i)
        network.AddAdapter({"x" + std::to_string(i),
                            {2, 0, 0, 0, 0, static_cast<std::uint8_t>(i)},
                            "10.0.0.2",
                            "10.0.0.1"},
                           true);
      // A nonzero failWith makes the adapter listing fail, which the "adapter list fails" step
      // relies on.
      network.failWith = failWith;
      network.lastErrorOnFailure = ERROR_ACCESS_DENIED;
      const std::u16string wide = agenttest::Widen(text);
      char16_t* bstrOut = nullptr;
      // The out string is handed to UniqueBstr so each run frees it.
      agent_.GetMacAddress(wide.c_str(), &bstrOut);
      const UniqueBstr out(bstrOut);
    };
  };
  // An empty params string parses to null, which reaches the pArgs check. withAgent false passes a
  // null agent, which reaches the agent check.
  auto handler = [this](int (*handle)(cJSON**, cJSON*, CTovelAgent*), const char* params,
                        bool withAgent) {
    return [this, handle, params, withAgent] {
      const tovel::UniquePtr<cJSON> parsed(cJSON_Parse(params));
      cJSON* response = nullptr;
      handle(&response, parsed.get(), withAgent ? &agent_ : nullptr);
      // The handler may or may not set a response, and both cases end here.
      cJSON_Delete(response);
    };
  };
  // An empty name produces the Failed line, and any other name the OK line.
  auto construct = [](const char* name) {
    return [name] {
      cJSON* response = nullptr;
      ConstructResponseJSON(&response, name, 0, "r");
      cJSON_Delete(response);
    };
  };
  auto parse = [](const char* request) {
    return [request] { ParseRequestMsgToJSON(request, nullptr, nullptr, nullptr); };
  };
  // Runs both validity-time steps (notBefore, then notAfter) on the valid certificate.
  auto checkTime = [&valid] { VerifyCertTime(valid.get()); };

  // The prefix of every GetMacAddress step line; the step name and reason follow it.
  const std::string kAgent = "[TovelAgent.cpp:] CTovelAgent::GetMacAddress - ";
  const std::string kAgentFile = "agent/TovelAgent.cpp";
  const std::string kHandlers = "Host/nmMessageSigning.cpp";
  const std::string kJson = "Host/JSONUtility.cpp";
  const std::string kChannel = "Host/IOStream.cpp";
  const std::string kWrite = "(WriteToNativeMessaging -- ";
  const std::string kOps = "agent/CertificateOperations.cpp";
  const std::string kHandlerLine = "[nmMessageSigning.cpp:] ";
  const std::string kValidity = "[CertificateOperations.cpp]:(";
  // One over MAX_RESPONSE_SIZE, used for the "lone count" steps.
  const std::string tooLarge(MAX_RESPONSE_SIZE + 1, 'a');
  // Rows that share a call text, such as the SendFrame steps, are expected to report the same
  // line.
  const StepAt steps[] = {
      {"no out place", [this] { agent_.GetMacAddress(u"QUJD", nullptr); },
       kAgent + "Check parameter(pbstrMacAddress)", kAgentFile,
       R"c(WIDE_LOG_FAILED(kMacOp, u"Check parameter(pbstrMacAddress)")c"},
      {"empty text", mac("", 1, 0), kAgent + "Check parameter(bstrBase64ServerCert) [Reason:(NULL",
       kAgentFile,
       R"c(WIDE_LOG_FAILED(kMacOp, u"Check parameter(bstrBase64ServerCert)", E_INVALIDARG,
                          u"(NULL == bstrBase64ServerCert)c"},
      {"text too long",
       [this, &tooLong] {
         char16_t* bstrOut = nullptr;
         agent_.GetMacAddress(tooLong.c_str(), &bstrOut);
         const UniqueBstr out(bstrOut);
       },
       kAgent + "Check parameter(bstrBase64ServerCert) [Reason:wcslen", kAgentFile,
       R"c(WIDE_LOG_FAILED(kMacOp, u"Check parameter(bstrBase64ServerCert)", E_INVALIDARG,
                          u"wcslen(bstrBase64ServerCert) > MAX_CERT_TEXT_LEN")c"},
      {"no certificate", mac("QUJD", 1, 0), kAgent + "GetCertificateType [Reason:", kAgentFile,
       R"c(LogWideStep(kMacStep, u"GetCertificateType")c"},
      {"SM2 signature", mac(agenttest::Sm2SignedCertBase64(), 1, 0),
       kAgent + "dwCertType [Reason:", kAgentFile, R"c(LogWideStep(kMacStep, u"dwCertType")c"},
      {"no key usage", mac(LeafText(noUsage, Pki().leafKey.get()), 1, 0),
       kAgent + "CheckCertKeyUsage [Reason:", kAgentFile,
       R"c(LogWideStep(kMacStep, u"CheckCertKeyUsage")c"},
      {"subject name refused", mac(wrongName, 1, 0), kAgent + "VerifyCertValidity [Reason:",
       kAgentFile, R"c(LogWideStep(kMacStep, u"VerifyCertValidity")c"},
      {"adapter list fails", mac(accepted, 1, ERROR_GEN_FAILURE),
       kAgent + "GetNetInfoString [Reason:", kAgentFile,
       R"c(LogWideStep(kMacStep, u"GetNetInfoString")c"},
      {"MAC list too long for the key", mac(shortKey, 8, 0), kAgent + "RSAEncryptByX509 [Reason:",
       kAgentFile, R"c(LogWideStep(kMacStep, u"RSAEncryptByX509")c"},

      {"GetMacAddress without parameters", handler(nmGetMacAddress, "[]", true),
       kHandlerLine + "nmGetMacAddress - Check parameter(Args count)", kHandlers,
       R"c(CheckArgsCount(kOp, pJSONArgs, 1,)c"},
      {"GetLastErrorDesc with a parameter", handler(nmGetLastErrorDesc, "[1]", true),
       kHandlerLine + "nmGetLastErrorDesc - Check parameter(Args count)", kHandlers,
       R"c(CheckArgsCount(kOp, pJSONArgs, 0,)c"},
      {"GetMacAddress without its agent", handler(nmGetMacAddress, "[]", false),
       kHandlerLine + "nmGetMacAddress - Check parameter(pobjTovelAgent)", kHandlers,
       R"c(CheckAgentGiven(kOp, pobjTovelAgent)c", "int GetMacAddressText("},
      {"GetLastErrorDesc without its agent", handler(nmGetLastErrorDesc, "[]", false),
       kHandlerLine + "nmGetLastErrorDesc - Check parameter(pobjTovelAgent)", kHandlers,
       R"c(CheckAgentGiven(kOp, pobjTovelAgent)c", "int GetLastErrorDescText("},
      {"GetMacAddress without params", handler(nmGetMacAddress, "", true),
       kHandlerLine + "nmGetMacAddress - Check parameter(pArgs)", kHandlers,
       R"c(CheckArgsGiven(kOp, pJSONArgs)c", "int GetMacAddressText("},
      {"the agent refuses", handler(nmGetMacAddress, R"(["QUJD"])", true),
       kHandlerLine + "nmGetMacAddress - GetMacAddress [Reason:", kHandlers,
       R"c(HResultStep(kOp, u"GetMacAddress")c"},

      {"empty request", parse(""),
       "[JSONUtility.cpp:](ParseRequestMsgToJSON -- Check Parameters(pszRequestMsg))\t\t--Failed",
       kJson, "CheckTextGiven(kOp, pszRequestMsg,"},
      {"a request", parse(R"({"function":"GetVersion","params":[]})"),
       "[JSONUtility.cpp]:(ParseRequestMsgToJSON -- Check Parameters(pszRequestMsg))\t\t--OK",
       kJson, "CheckTextGiven(kOp, pszRequestMsg,"},
      {"response without a name", construct(""),
       "[JSONUtility.cpp:](ConstructResponseJSON -- Check Parameters(pszFuncName))\t\t--Failed",
       kJson, "CheckTextGiven(kOp, pszFuncName,"},
      {"a response", construct("GetVersion"),
       "[JSONUtility.cpp]:(ConstructResponseJSON -- Check Parameters(pszFuncName))\t\t--OK", kJson,
       "CheckTextGiven(kOp, pszFuncName,"},

      {"a frame's memory", [] { WriteToPipe("{}", false); },
       "[IOStream.cpp]:" + kWrite + "New memory)\t\t--OK", kChannel, "NewFrame(nWriteBufSize)"},
      {"a frame written", [] { WriteToPipe("{}", false); },
       "[IOStream.cpp]:" + kWrite + "write)\t\t--OK", kChannel,
       "SendFrame(fd, spWriteBuf.get(), nWriteBufSize)"},
      {"a frame to a gone reader", [] { WriteToPipe("{}", true); },
       "[IOStream.cpp:]" + kWrite + "write)\t\t--Failed", kChannel,
       "SendFrame(fd, spWriteBuf.get(), nWriteBufSize)"},
      {"the lone count's memory", [&tooLarge] { WriteToPipe(tooLarge, false); },
       "[IOStream.cpp]:" + kWrite + "New memory)\t\t--OK", kChannel, "NewFrame(kCountSize)"},
      {"the lone count written", [&tooLarge] { WriteToPipe(tooLarge, false); },
       "[IOStream.cpp]:" + kWrite + "write)\t\t--OK", kChannel,
       "SendFrame(fd, spEndCount.get(), kCountSize)"},
      {"the lone count to a gone reader", [&tooLarge] { WriteToPipe(tooLarge, true); },
       "[IOStream.cpp:]" + kWrite + "write)\t\t--Failed", kChannel,
       "SendFrame(fd, spEndCount.get(), kCountSize)"},

      {"validity start taken", checkTime, kValidity + "GetX509NotBefore -- X509_get_notBefore)",
       kOps, R"c(ValidityTimeStep(pASN1Time, "GetX509NotBefore")c"},
      {"validity start converted", checkTime,
       kValidity + "GetX509NotBefore -- ASN1_TIME_To_UTCTime)", kOps,
       R"c(ValidityTimeToUTCStep(pASN1Time, "GetX509NotBefore")c"},
      {"validity end taken", checkTime, kValidity + "GetX509NotAfter -- X509_get_notAfter)", kOps,
       R"c(ValidityTimeStep(pASN1Time, "GetX509NotAfter")c"},
      {"validity end converted", checkTime, kValidity + "GetX509NotAfter -- ASN1_TIME_To_UTCTime)",
       kOps, R"c(ValidityTimeToUTCStep(pASN1Time, "GetX509NotAfter")c"},
  };

  // The step (its file and call) that each number of a file was seen for.
  std::map<std::pair<std::string, int>, std::string> stepOfNumber;
  for (const StepAt& step : steps) {
    SCOPED_TRACE(step.road);
    // The call's line is found before the step runs, so a call that is missing or not unique fails
    // early with its own message.
    const int sourceLine = LineOfCall(step.source, step.within, step.call);
    ASSERT_GT(sourceLine, 0) << "the call is not once in " << step.source << ": " << step.call;
    // These are the numbered lines gathered for step.run.
    const std::vector<std::string> lines = NumberedLinesOf(step.run);
    std::string all;
    // All lines are joined with separators only to show them if no line matches.
    for (const std::string& line : lines) all += line + "\n---\n";
    const int number = NumberOfLine(lines, step.line);
    ASSERT_GT(number, 0) << "no line " << step.line << "\nlines:\n" << all;
    EXPECT_EQ(sourceLine, number) << step.line;

    // within plus call identifies a step. Rows with the same key, like the OK and Failed forms of
    // one check, may share a number; rows with different keys may not.
    const std::string stepKey = step.within + step.call;
    // emplace never overwrites, so it holds the first step seen for that file and number, and the
    // check below compares against it.
    const auto [it, inserted] = stepOfNumber.emplace(std::pair(step.source, number), stepKey);
    EXPECT_TRUE(inserted || it->second == stepKey)
        << step.source << "(" << number << ") names two steps: " << it->second << " and "
        << stepKey;
  }
}

}  // namespace
