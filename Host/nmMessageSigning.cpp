// Method dispatch and handlers.
#include "Host/nmMessageSigning.h"

#include <memory>

#include "Host/JSONUtility.h"
#include "Host/Misc.h"
#include "Host/StatusCodes.h"
#include "Host/TovelKitHost.h"
#include "Host/Tracing.h"
#include "agent/TovelAgent.h"
#include "platform/Bstr.h"
#include "resources/Version.h"

namespace {

// The whole texts must match, ASCII letters compared without case.
bool EqualsIgnoringCase(const char* pszA, const char* pszB) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (; *pszA != '\0' && *pszB != '\0'; ++pszA, ++pszB)
    if (lower(static_cast<unsigned char>(*pszA)) != lower(static_cast<unsigned char>(*pszB)))
      return false;
  return *pszA == *pszB;
}

// The step of a call that returned hResult, logged at the caller's line:
// true when it succeeded.
bool HResultStep(const WideStepOp& stOp, const char16_t* pszStep, HRESULT hResult,
                 int nCallerLine = TOVEL_CALLER_LINE) {
  return LogWideStep(stOp, pszStep, FAILED(hResult), hResult, u"FAILED(hResult)", nCallerLine);
}

// The parameter steps of a handler, each logged at its caller's line: the
// params value is given, the agent is given, and the params value has
// nExpectedCount children (pszReason names the test when it has not).
bool CheckArgsGiven(const WideStepOp& stOp, const cJSON* pJSONArgs,
                    int nCallerLine = TOVEL_CALLER_LINE) {
  return LogWideStep(stOp, u"Check parameter(pArgs)", pJSONArgs == nullptr, E_INVALIDARG,
                     u"NULL == pJSONArgs", nCallerLine);
}
bool CheckAgentGiven(const WideStepOp& stOp, const CTovelAgent* pobjTovelAgent,
                     int nCallerLine = TOVEL_CALLER_LINE) {
  return LogWideStep(stOp, u"Check parameter(pobjTovelAgent)", pobjTovelAgent == nullptr,
                     E_INVALIDARG, u"NULL == pobjTovelAgent", nCallerLine);
}
bool CheckArgsCount(const WideStepOp& stOp, const cJSON* pJSONArgs, int nExpectedCount,
                    const char16_t* pszReason, int nCallerLine = TOVEL_CALLER_LINE) {
  return LogWideStep(stOp, u"Check parameter(Args count)",
                     cJSON_GetArraySize(pJSONArgs) != nExpectedCount, E_INVALIDARG, pszReason,
                     nCallerLine);
}

// The agent's text as UTF-8 into *pspUTF8, logged as the step pszStep at the
// caller's line. Returns the conversion's status.
HRESULT UTF8Step(const WideStepOp& stOp, const char16_t* pszStep, BSTR bstrText,
                 std::unique_ptr<char[]>* pspUTF8, int nCallerLine = TOVEL_CALLER_LINE) {
  char* pszUTF8 = nullptr;
  const HRESULT hResult = UTF16ToUTF8(bstrText, &pszUTF8, nullptr);
  pspUTF8->reset(pszUTF8);
  HResultStep(stOp, pszStep, hResult, nCallerLine);
  return hResult;
}

// The outcome of "GetMacAddress": 0 with the address text in *pspUTF8MacAddress,
// or the status of the step that failed.
int GetMacAddressText(cJSON* pJSONArgs, CTovelAgent* pobjTovelAgent,
                      std::unique_ptr<char[]>* pspUTF8MacAddress) {
  const WideStepOp kOp = WIDE_STEP_OP(u"nmGetMacAddress");
  if (!CheckArgsGiven(kOp, pJSONArgs)) return -1;
  if (!CheckAgentGiven(kOp, pobjTovelAgent)) return -1;
  if (!CheckArgsCount(kOp, pJSONArgs, 1, u"1 != nArgsCount")) return -1;

  char* pszBase64ServerCert = nullptr;
  const int nResult = ConverJSONArrayItemtoNULLEndString(pJSONArgs, 0, &pszBase64ServerCert);
  const std::unique_ptr<char[]> spBase64ServerCert(pszBase64ServerCert);
  if (!LogWideStep(kOp, u"ConverJSONArrayItemtoNULLEndString", nResult != 0,
                   StatusToHResult(nResult), u"PELLUM_OK != nResult"))
    return nResult;
  TRACE_VALUES(TraceMsg::nmMessageSigning::Certificate, pszBase64ServerCert);

  char16_t* pszUTF16ServerCert = nullptr;
  HRESULT hResult = UTF8ToUTF16(pszBase64ServerCert, &pszUTF16ServerCert, nullptr);
  const std::unique_ptr<char16_t[]> spUTF16ServerCert(pszUTF16ServerCert);
  if (!HResultStep(kOp, u"UTF8ToUTF16(pszBase64ServerCert)", hResult)) return hResult;
  TRACE_VALUES(TraceMsg::nmMessageSigning::CertificateUtf16, pszUTF16ServerCert);

  BSTR bstrMacAddress = nullptr;
  hResult = pobjTovelAgent->GetMacAddress(pszUTF16ServerCert, &bstrMacAddress);
  const UniqueBstr spMacAddress(bstrMacAddress);
  if (!HResultStep(kOp, u"GetMacAddress", hResult)) return hResult;
  TRACE_VALUES(TraceMsg::nmMessageSigning::MacResult, bstrMacAddress);

  hResult = UTF8Step(kOp, u"UTF16ToUTF8(bstrMacAddress)", bstrMacAddress, pspUTF8MacAddress);
  if (FAILED(hResult)) return hResult;
  const char* pszUTF8MacAddress = pspUTF8MacAddress->get();
  TRACE_VALUES(TraceMsg::nmMessageSigning::MacResultUtf8, pszUTF8MacAddress);
  return 0;
}

// The outcome of "GetLastErrorDesc": 0 with the description in *pspUTF8Desc,
// or the status of the step that failed.
int GetLastErrorDescText(cJSON* pJSONArgs, CTovelAgent* pobjTovelAgent,
                         std::unique_ptr<char[]>* pspUTF8Desc) {
  const WideStepOp kOp = WIDE_STEP_OP(u"nmGetLastErrorDesc");
  if (!CheckArgsGiven(kOp, pJSONArgs)) return E_INVALIDARG;
  if (!CheckAgentGiven(kOp, pobjTovelAgent)) return E_INVALIDARG;
  if (!CheckArgsCount(kOp, pJSONArgs, 0, u"0 != nArgsCount")) return E_INVALIDARG;

  BSTR bstrDesc = nullptr;
  HRESULT hResult = pobjTovelAgent->GetLastErrorDesc(&bstrDesc);
  const UniqueBstr spDesc(bstrDesc);
  if (!HResultStep(kOp, u"GetLastErrorDesc", hResult)) return hResult;
  TRACE_VALUES(TraceMsg::nmMessageSigning::ErrorDescription, bstrDesc);

  hResult = UTF8Step(kOp, u"UTF16ToUTF8", bstrDesc, pspUTF8Desc);
  return FAILED(hResult) ? hResult : 0;
}

// The response of pszMethod from its text function: the text when the
// function gives 0, else the status of its failed step.
void RespondWithText(cJSON** ppResponseJSON, const char* pszMethod,
                     int (*pfnText)(cJSON*, CTovelAgent*, std::unique_ptr<char[]>*),
                     cJSON* pJSONArgs, CTovelAgent* pobjTovelAgent) {
  std::unique_ptr<char[]> spText;
  const int nStatus = pfnText(pJSONArgs, pobjTovelAgent, &spText);
  ConstructResponseJSON(ppResponseJSON, pszMethod, nStatus, spText.get());
}

}  // namespace

int Invoke(const char* pszFuncName, cJSON* pParams, cJSON** ppResponseJSON) {
  TraceHelper trace(u"Invoke");
  CTovelAgent* pobjTovelAgent = g_pobjTovelAgent;
  TRACE_VALUES(TraceMsg::nmMessageSigning::InvokeFunction, pszFuncName);

  if (EqualsIgnoringCase(pszFuncName, "GetMacAddress"))
    return nmGetMacAddress(ppResponseJSON, pParams, pobjTovelAgent);
  if (EqualsIgnoringCase(pszFuncName, "GetLastErrorDesc"))
    return nmGetLastErrorDesc(ppResponseJSON, pParams, pobjTovelAgent);
  if (EqualsIgnoringCase(pszFuncName, "GetVersion")) return nmGetVersion(ppResponseJSON);

  TRACE_POINT(TraceMsg::nmMessageSigning::NoSuchMethod);
  return -1;
}

int nmGetMacAddress(cJSON** ppResponseJSON, cJSON* pJSONArgs, CTovelAgent* pobjTovelAgent) {
  TraceHelper trace(u"nmGetMacAddress");
  RespondWithText(ppResponseJSON, "GetMacAddress", GetMacAddressText, pJSONArgs, pobjTovelAgent);
  return 0;
}

int nmGetLastErrorDesc(cJSON** ppResponseJSON, cJSON* pJSONArgs, CTovelAgent* pobjTovelAgent) {
  TraceHelper trace(u"nmGetLastErrorDesc");
  RespondWithText(ppResponseJSON, "GetLastErrorDesc", GetLastErrorDescText, pJSONArgs,
                  pobjTovelAgent);
  return 0;
}

int nmGetVersion(cJSON** ppResponseJSON) {
  TraceHelper trace(u"nmGetVersion");
  ConstructResponseJSON(ppResponseJSON, "GetVersion", 0, TOVEL_VERSION_TEXT);
  return 0;
}
