// Server certificate validation of the agent: the certificate type, the policy
// (subject name, validity period, chain) and the trust store and CRL checks.
#define TOVEL_SOURCE_FILE "TovelAgent.cpp"
#include "agent/TovelAgentTrust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "Host/Misc.h"
#include "Host/Tracing.h"
#include "agent/CertificateChecks.h"
#include "agent/CertificateOperations.h"
#include "agent/TovelAgent.h"
#include "platform/CryptoApi.h"
#include "platform/Threads.h"
#include "platform/UniquePtr.h"

namespace {

// Status VerifyCertValidity returns when the subject common name matches neither accepted name of
// the policy.
constexpr HRESULT HRESULT_INVALID_DATA = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
// The Win32 parameter error as a ResultCode, returned by the ResultCode functions below when an
// argument check fails.
constexpr ResultCode kInvalidParameter = static_cast<ResultCode>(ERROR_INVALID_PARAMETER);

// What ReadPemOrDer found: the object (null when the bytes are neither form)
// and whether the DER reader ran, for the caller's step line.
template <typename T>
struct PemOrDer {
  // Owns what was read. It is null only when both readers failed, because a PEM result is returned
  // at once.
  tovel::UniquePtr<T> spObject;
  // True when the PEM reader failed and the DER reader ran. Callers log the DER step and test
  // spObject for null only in that case.
  bool bReadDer = false;
};

// Reads one object from the stream as PEM text, else from its start as DER.
template <typename T>
PemOrDer<T> ReadPemOrDer(BIO* pBio, T* (*pfnReadPem)(BIO*, T**, pem_password_cb*, void*),
                         T* (*pfnReadDer)(BIO*, T**)) {
  // The PEM reader consumes what it reads, so after a failure the stream no longer starts at the
  // first byte.
  tovel::UniquePtr<T> spPem(pfnReadPem(pBio, nullptr, nullptr, nullptr));
  if (spPem != nullptr) return {std::move(spPem), false};
  // Rewinds the stream so the DER reader sees the data from its first byte. On a memory stream
  // made from a buffer, this returns the read position to the start.
  BIO_ctrl(pBio, BIO_CTRL_RESET, 0, nullptr);
  return {tovel::UniquePtr<T>(pfnReadDer(pBio, nullptr)), true};
}

// The name matches over its whole length: a common name with a zero byte
// inside never equals an accepted name.
bool IsAcceptedName(const char* pszSubjectCN, int nSubjectCNLen, const char* pszAcceptedName) {
  // A null accepted name never matches, so a policy with both names null refuses every
  // certificate. Example: a 9-byte common name matches only a name whose strlen is 9 and whose 9
  // bytes are all equal.
  return pszAcceptedName != nullptr &&
         std::strlen(pszAcceptedName) == static_cast<std::size_t>(nSubjectCNLen) &&
         std::memcmp(pszSubjectCN, pszAcceptedName, nSubjectCNLen) == 0;
}

// The certificates of a "|"-separated list of Base64 texts, decoded in order
// into vtrOwned (which owns them) and its views vtrData / vtrLength. The
// first failing decode's status is returned as an HRESULT.
HRESULT DecodeTrustList(const char16_t* pszOperation, const char* pszTrustCertData,
                        std::vector<std::unique_ptr<BYTE[]>>& vtrOwned, std::vector<BYTE*>& vtrData,
                        std::vector<int>& vtrLength) {
  std::vector<char*> vtrTrustEntries;
  // On a split failure the partly filled entry list is still freed before the status is turned
  // into an HRESULT.
  const int nResult = SplitString(pszTrustCertData, "|", vtrTrustEntries);
  if (0 != nResult) {
    FreeStringList(vtrTrustEntries);
    const HRESULT hResult = StatusToHResult(nResult);
    WIDE_LOG_FAILED(pszOperation, u"SplitString", hResult, u"0 != nResult");
    return hResult;
  }
  // If the split yields no entries, the loop never runs and S_OK is returned with empty views.
  HRESULT hResult = S_OK;
  for (const char* pszEntry : vtrTrustEntries) {
    BYTE* pbyTrustCert = nullptr;
    int nTrustCertLen = 0;
    hResult = Base64DecodeEx(pszEntry, static_cast<int>(std::strlen(pszEntry)), &pbyTrustCert,
                             &nTrustCertLen);
    // The buffer goes into vtrOwned before the status is checked, so a buffer handed back by a
    // failing decode is still released with the vector.
    vtrOwned.emplace_back(pbyTrustCert);
    if (S_OK != hResult) {
      hResult = StatusToHResult(hResult);
      WIDE_LOG_FAILED(pszOperation, u"Base64DecodeEx", hResult, u"S_OK != hResult");
      // Stops at the first bad entry. The views then hold only the entries decoded before it, and
      // the caller returns the status without using them.
      break;
    }
    WIDE_LOG_OK(pszOperation, u"Base64DecodeEx");
    // These raw pointers stay valid only while vtrOwned holds its buffers, so the caller must keep
    // vtrOwned alive for as long as it reads vtrData.
    vtrData.push_back(pbyTrustCert);
    vtrLength.push_back(nTrustCertLen);
  }
  // The split entries are freed on both the success path and the decode-failure path. Only the
  // decoded buffers outlive this call.
  FreeStringList(vtrTrustEntries);
  return hResult;
}

}  // namespace

HRESULT GetCertificateType(const char* pszBase64CertData, DWORD* pdwCertType) {
  static const char16_t* const kOp = u"GetCertificateType";
  TraceHelper trace(kOp);
  // The out pointer is checked first so *pdwCertType can be set to 0 before the text is examined.
  // Every later failure then leaves the type at 0.
  if (pdwCertType == nullptr) {
    WIDE_LOG_FAILED(kOp, u"Check parameter(pdwCertType)", E_INVALIDARG, u"NULL == pdwCertType");
    return E_INVALIDARG;
  }
  *pdwCertType = 0;
  if (pszBase64CertData == nullptr || 0 == std::strlen(pszBase64CertData)) {
    WIDE_LOG_FAILED(kOp, u"Check parameter(lpwBase64Cert&dwBase64CertLen)", E_INVALIDARG,
                    u"(NULL == pszBase64CertData || 0 == strlen(pszBase64CertData))");
    return E_INVALIDARG;
  }
  WIDE_LOG_OK(kOp, u"Check parameter(lpwBase64Cert&dwBase64CertLen)");

  BYTE* pbyDecoded = nullptr;
  int nCertDataLen = 0;
  // The text is decoded and parsed here because the type is judged from the parsed certificate's
  // signature algorithm, not from the text.
  HRESULT hResult =
      Base64DecodeEx(pszBase64CertData, static_cast<int>(std::strlen(pszBase64CertData)),
                     &pbyDecoded, &nCertDataLen);
  // Taking ownership at once releases the decoded bytes on every return, including the decode
  // failure path.
  const std::unique_ptr<BYTE[]> spCertData(pbyDecoded);
  if (FAILED(hResult)) {
    WIDE_LOG_FAILED(kOp, u"Base64DecodeEx", hResult, u"FAILED(hResult)");
    return hResult;
  }
  WIDE_LOG_OK(kOp, u"Base64DecodeEx");
  // Parsing fails on bytes that are not a certificate, and the status then comes from the thread's
  // last error.
  const UniqueCertContext spCertificate(CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, spCertData.get(), static_cast<DWORD>(nCertDataLen)));
  if (spCertificate == nullptr) {
    hResult = LastErrorToFailure();
    WIDE_LOG_FAILED(kOp, u"CertCreateCertificateContext", hResult, u"pstNewCertificate == NULL");
    return hResult;
  }
  WIDE_LOG_OK(kOp, u"CertCreateCertificateContext");
  // The first prefix is tried first: a certificate that passes CheckCertSignatureAlg with it is
  // typed SM2_CERTIFICATE, and the second prefix is never checked.
  if (S_OK == CheckCertSignatureAlg(spCertificate.get(), "1.2.156.10197")) {
    *pdwCertType = SM2_CERTIFICATE;
    return S_OK;
  }
  if (S_OK == CheckCertSignatureAlg(spCertificate.get(), "1.2.840.113549")) {
    *pdwCertType = RSA_CERTIFICATE;
    return S_OK;
  }
  // Neither prefix passed, so *pdwCertType stays 0.
  WIDE_LOG_FAILED(kOp, u"Check certificate signature algorithm", E_INVALID_KEY_ALGORITHM, u"TRUE");
  return E_INVALID_KEY_ALGORITHM;
}

// Checks in order that the bytes parse as an X509 certificate, that its subject common name equals
// one of the policy's two accepted names, and that it passes VerifyX509WithData. The first failure
// is returned as an HRESULT. With a null trust list, only the time check runs.
HRESULT VerifyCertValidity(const BYTE* pbyCertData, int nCertDataLen, const char* pszTrustCertData,
                           const CertPolicy& stPolicy) {
  static const char16_t* const kOp = u"VerifyCertValidity";
  TraceHelper trace(kOp);
  if (pbyCertData == nullptr) {
    WIDE_LOG_FAILED(kOp, u"Check pbyCertData", E_INVALIDARG, u"NULL == pbyCertData");
    return E_INVALIDARG;
  }
  WIDE_LOG_OK(kOp, u"Check pbyCertData");

  X509* pX509Out = nullptr;
  // spCert takes whatever pointer comes back, so an object returned alongside a failure is still
  // freed.
  ResultCode nResult = ConvertCertDataToX509(pbyCertData, nCertDataLen, &pX509Out);
  const tovel::UniquePtr<X509> spCert(pX509Out);
  if (PELLUM_OK != nResult) {
    const HRESULT hResult = StatusToHResult(nResult);
    WIDE_LOG_FAILED(kOp, u"ConvertCertDataToX509", hResult, u"PELLUM_OK != nResult");
    return hResult;
  }
  WIDE_LOG_OK(kOp, u"ConvertCertDataToX509");

  char* pszSubjectCNOut = nullptr;
  int nSubjectCNLen = 0;
  nResult = GetX509SubjectCN(spCert.get(), &pszSubjectCNOut, &nSubjectCNLen);
  const std::unique_ptr<char[]> spSubjectCN(pszSubjectCNOut);
  if (PELLUM_OK != nResult) {
    const HRESULT hResult = StatusToHResult(nResult);
    WIDE_LOG_FAILED(kOp, u"GetX509SubjectCN", hResult, u"PELLUM_OK != nResult");
    return hResult;
  }
  WIDE_LOG_OK(kOp, u"GetX509SubjectCN");
  TRACE_VALUES(TraceMsg::TovelAgent::TrustSubjectCommonName, spSubjectCN.get());

  // Either accepted name is enough. When both fail, HRESULT_INVALID_DATA is returned before any
  // time or chain check.
  if (!IsAcceptedName(spSubjectCN.get(), nSubjectCNLen, stPolicy.pszAcceptedName1) &&
      !IsAcceptedName(spSubjectCN.get(), nSubjectCNLen, stPolicy.pszAcceptedName2)) {
    WIDE_LOG_FAILED(kOp, u"pszSubjectCN", HRESULT_INVALID_DATA, u"TRUE");
    return HRESULT_INVALID_DATA;
  }

  // Time is always checked. The chain check is added only when a trust list is given, and the CRL
  // check is never requested here.
  BYTE byVerifyFlags = VERIFY_FLAG_TIME;
  // vtrTrustCerts owns the decoded trust certificates for the rest of this function, so the
  // pointers in vtrCertDataSet stay valid through VerifyX509WithData below.
  std::vector<std::unique_ptr<BYTE[]>> vtrTrustCerts;
  std::vector<BYTE*> vtrCertDataSet;
  std::vector<int> vtrCertLenSet;
  if (pszTrustCertData != nullptr) {
    TRACE_VALUES(TraceMsg::TovelAgent::TrustList, pszTrustCertData);
    byVerifyFlags = VERIFY_FLAG_TIME | VERIFY_FLAG_CHAIN;
    const HRESULT hResult =
        DecodeTrustList(kOp, pszTrustCertData, vtrTrustCerts, vtrCertDataSet, vtrCertLenSet);
    if (S_OK != hResult) return hResult;
  }

  // No CRL data is passed (null, 0), which fits flags that never include VERIFY_FLAG_CRL. Example:
  // with a trust list the flags are TIME|CHAIN, so VerifyCertTime runs and then
  // VerifyCertChainWithData.
  nResult =
      VerifyX509WithData(spCert.get(), byVerifyFlags, nullptr, 0, vtrCertDataSet, vtrCertLenSet);
  if (PELLUM_OK != nResult) {
    const HRESULT hResult = StatusToHResult(nResult);
    WIDE_LOG_FAILED(kOp, u"VerifyX509WithData", hResult, u"PELLUM_OK != nResult");
    return hResult;
  }
  WIDE_LOG_OK(kOp, u"VerifyX509WithData");
  return S_OK;
}

// Runs the checks chosen by byVerifyFlags in the fixed order time, CRL, chain, stopping at the
// first that fails. With no flag set, it returns PELLUM_OK without looking at the certificate.
ResultCode VerifyX509WithData(X509* pX509Cert, BYTE byVerifyFlags, const BYTE* pbyCRLData,
                              int nCRLData, std::vector<BYTE*> vtrCertDataSet,
                              std::vector<int> vtrCertLenSet) {
  static const char* const kOp = "VerifyX509WithData";
  ResultCode nResult = PELLUM_OK;
  if (byVerifyFlags & VERIFY_FLAG_TIME) {
    nResult = VerifyCertTime(pX509Cert);
    if (PELLUM_OK != nResult) {
      LOG_FAILED(kOp, "VerifyCertTime", nResult, "PELLUM_OK != nResult");
      return nResult;
    }
    LOG_OK(kOp, "VerifyCertTime");
  }
  // The CRL check needs pbyCRLData and nCRLData. VerifyCertCRLWithData refuses null data or a
  // length below 1 with kInvalidParameter.
  if (byVerifyFlags & VERIFY_FLAG_CRL) {
    nResult = VerifyCertCRLWithData(pbyCRLData, pX509Cert, nCRLData);
    if (PELLUM_OK != nResult) {
      LOG_FAILED(kOp, "VerifyCertCRLWithData", nResult, "PELLUM_OK != nResult");
      return nResult;
    }
    LOG_OK(kOp, "VerifyCertCRLWithData");
  }
  if (byVerifyFlags & VERIFY_FLAG_CHAIN) {
    nResult = VerifyCertChainWithData(pX509Cert, vtrCertDataSet, vtrCertLenSet);
    if (PELLUM_OK != nResult) {
      LOG_FAILED(kOp, "VerifyCertChain", nResult, "PELLUM_OK != nResult");
      return nResult;
    }
    LOG_OK(kOp, "VerifyCertChain");
  }
  return PELLUM_OK;
}

// Builds a new store from the two parallel lists. On success the caller owns it through
// *ppX509Store; on any failure the store is freed and *ppX509Store is left as it was. Empty lists
// give an empty store and PELLUM_OK.
ResultCode LoadCertsDataToStore(X509_STORE** ppX509Store, std::vector<BYTE*> vtrCertDataSet,
                                std::vector<int> vtrCertLenSet) {
  static const char* const kOp = "LoadCertsDataToStore";
  if (ppX509Store == nullptr) {
    LOG_FAILED(kOp, "Check ppX509Store", kInvalidParameter, "NULL == ppX509Store");
    return kInvalidParameter;
  }
  LOG_OK(kOp, "Check ppX509Store");
  tovel::UniquePtr<X509_STORE> spStore(X509_STORE_new());
  if (spStore == nullptr) {
    LOG_FAILED_OPENSSL(kOp, "X509_STORE_new", -1, "NULL == pX509_Store");
    return -1;
  }
  LOG_OK(kOp, "X509_STORE_new");
  // Both lists are read by the same index, so their sizes must agree before the loop starts.
  if (vtrCertLenSet.size() != vtrCertDataSet.size()) {
    LOG_FAILED(kOp, "Check vtrCertLenSet", kInvalidParameter,
               "vtrCertLenSet.size() != vtrCertDataSet.size()");
    return kInvalidParameter;
  }
  LOG_OK(kOp, "Check vtrCertLenSet");

  for (std::size_t i = 0; i < vtrCertDataSet.size(); ++i) {
    // A length of 0 or less never reaches the memory stream: -1 would make it
    // read the bytes as a zero-terminated text.
    if (vtrCertDataSet[i] == nullptr || vtrCertLenSet[i] <= 0) {
      LOG_FAILED(kOp, "Check vtrCertDataSet", -1,
                 "NULL == vtrCertDataSet[i] || vtrCertLenSet[i] <= 0");
      return -1;
    }
    const tovel::UniquePtr<BIO> spCertBio(BIO_new_mem_buf(vtrCertDataSet[i], vtrCertLenSet[i]));
    if (spCertBio == nullptr) {
      LOG_FAILED_OPENSSL(kOp, "BIO_new_mem_buf", -1, "NULL == pBIO_Cert");
      return -1;
    }
    LOG_OK(kOp, "BIO_new_mem_buf");
    // Each entry may be PEM text or DER bytes. A PEM result is used directly, and DER is tried
    // only after PEM fails.
    const PemOrDer<X509> stCert = ReadPemOrDer(spCertBio.get(), PEM_read_bio_X509, d2i_X509_bio);
    // A null object is possible only on the DER path, so it is checked only there.
    if (stCert.bReadDer) {
      if (stCert.spObject == nullptr) {
        LOG_FAILED_OPENSSL(kOp, "d2i_X509_bio", -1, "NULL == pX509");
        return -1;
      }
      LOG_OK(kOp, "d2i_X509_bio");
    }
    // The store takes its own reference to the certificate, so stCert freeing its object at the
    // end of each pass leaves the store's entry intact.
    if (1 != X509_STORE_add_cert(spStore.get(), stCert.spObject.get())) {
      LOG_FAILED_OPENSSL(kOp, "X509_STORE_add_cert", -1, "1 != nResult");
      return -1;
    }
    LOG_OK(kOp, "X509_STORE_add_cert");
  }
  *ppX509Store = spStore.release();
  return PELLUM_OK;
}

// Builds a store from the trust list and checks the certificate's chain against it. The store is
// freed on return, whatever the outcome.
ResultCode VerifyCertChainWithData(X509* pX509Cert, std::vector<BYTE*> vtrCertDataSet,
                                   std::vector<int> vtrCertLenSet) {
  static const char* const kOp = "VerifyCertChainWithData";
  X509_STORE* pX509StoreOut = nullptr;
  ResultCode nResult = LoadCertsDataToStore(&pX509StoreOut, vtrCertDataSet, vtrCertLenSet);
  // The pointer is wrapped even on failure: LoadCertsDataToStore leaves it null then, and a null
  // pointer is simply not freed.
  const tovel::UniquePtr<X509_STORE> spStore(pX509StoreOut);
  if (PELLUM_OK != nResult) {
    LOG_FAILED_OPENSSL(kOp, "LoadCertsToStore", nResult, "PELLUM_OK != nResult");
    return nResult;
  }
  LOG_OK(kOp, "LoadCertsToStore");
  nResult = VerifyCertChainByTrustedStore(spStore.get(), pX509Cert);
  if (PELLUM_OK != nResult) {
    LOG_FAILED_OPENSSL(kOp, "VerifyCertChainByTrustedStore", nResult, "PELLUM_OK != nResult");
    return nResult;
  }
  LOG_OK(kOp, "VerifyCertChainByTrustedStore");
  return PELLUM_OK;
}

// Reads one CRL, PEM or DER, from the buffer. It returns E_CERT_REVOKED_RAW when any revoked entry
// carries the certificate's serial number.
ResultCode VerifyCertCRLWithData(const BYTE* pbyCRLData, X509* pCertToVerify, int nCRLData) {
  static const char* const kOp = "VerifyCertCRLWithData";
  if (pCertToVerify == nullptr) {
    LOG_FAILED(kOp, "Check pCertToVerify", kInvalidParameter, "NULL == pCertToVerify");
    return kInvalidParameter;
  }
  LOG_OK(kOp, "Check pCertToVerify");
  if (pbyCRLData == nullptr) {
    LOG_FAILED(kOp, "Check pbyCRLData", kInvalidParameter, "NULL == pbyCRLData");
    return kInvalidParameter;
  }
  LOG_OK(kOp, "Check pbyCRLData");
  if (nCRLData < 1) {
    LOG_FAILED(kOp, "Check nCRLData", kInvalidParameter, "nCRLData < 1");
    return kInvalidParameter;
  }
  LOG_OK(kOp, "Check nCRLData");
  const tovel::UniquePtr<BIO> spCrlBio(BIO_new_mem_buf(pbyCRLData, nCRLData));
  if (spCrlBio == nullptr) {
    LOG_FAILED(kOp, "BIO_new_mem_buf", -1, "NULL == pBIO_CRL");
    return -1;
  }
  LOG_OK(kOp, "BIO_new_mem_buf");
  const PemOrDer<X509_CRL> stCrl =
      ReadPemOrDer(spCrlBio.get(), PEM_read_bio_X509_CRL, d2i_X509_CRL_bio);
  if (stCrl.bReadDer) {
    if (stCrl.spObject == nullptr) {
      LOG_FAILED(kOp, "d2i_X509_CRL_bio", -1, "NULL == pX509CRL");
      return -1;
    }
    LOG_OK(kOp, "d2i_X509_CRL_bio");
  }
  // When the CRL holds no revoked list, the function returns -1 instead of reaching the serial
  // search.
  STACK_OF(X509_REVOKED)* pRevokedList = X509_CRL_get_REVOKED(stCrl.spObject.get());
  if (pRevokedList == nullptr) {
    LOG_FAILED(kOp, "X509_CRL_get_REVOKED", -1, "NULL == pRevokedList");
    return -1;
  }
  LOG_OK(kOp, "X509_CRL_get_REVOKED");
  const ASN1_INTEGER* pSerial = X509_get_serialNumber(pCertToVerify);
  // A linear search over the revoked entries. ASN1_INTEGER_cmp returns 0 when the two serial
  // values are equal.
  for (int i = 0; i < sk_X509_REVOKED_num(pRevokedList); ++i) {
    const X509_REVOKED* pRevoked = sk_X509_REVOKED_value(pRevokedList, i);
    if (0 == ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(pRevoked), pSerial)) {
      LOG_FAILED(kOp, "Check the certificate is pRevoked?", E_CERT_REVOKED_RAW, "true");
      return E_CERT_REVOKED_RAW;
    }
  }
  // Reached only when no revoked entry matched the certificate's serial.
  return PELLUM_OK;
}
