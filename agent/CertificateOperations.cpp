// Certificate primitives on crypto-library objects.
#include "agent/CertificateOperations.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "Host/Misc.h"
#include "Host/Tracing.h"
#include "agent/TovelAgent.h"
#include "platform/Crt.h"
#include "platform/CryptoApi.h"

namespace {

// The certificate of the first PEM certificate block that the stream holds,
// its bytes read as DER bytes are (ReadDerCertificate); null when there is no
// such block or its bytes are no certificate.
tovel::UniquePtr<X509> ReadPemCertificate(BIO* pBio) {
  // PEM_bytes_read_bio gives the base64 body of the block decoded into a new buffer and its
  // length, and returns 1 only when a block with the certificate label was found and decoded.
  unsigned char* pbyBlock = nullptr;
  long nBlockLen = 0;
  if (PEM_bytes_read_bio(&pbyBlock, &nBlockLen, nullptr, PEM_STRING_X509, pBio, nullptr, nullptr) !=
      1)
    return nullptr;
  // The decoded buffer is owned here and freed on return, after ReadDerCertificate has read it, so
  // the caller never sees the raw block bytes.
  const tovel::OpenSslPtr<unsigned char> spBlock(pbyBlock);
  return ReadDerCertificate(pbyBlock, static_cast<std::size_t>(nBlockLen));
}

// The first byte of every DER certificate: the tag of a SEQUENCE.
constexpr BYTE kDerSequenceTag = 0x30;

// The latest instant the conversion accepts: 3000-12-31 23:59:59 UTC.
constexpr __time64_t kLastConvertibleTime = 32535215999LL;

// Days from 1970-01-01 to the first day of the given month (month 1 to 12) of
// a proleptic Gregorian year.
__time64_t DaysFromCivil(__time64_t nYear, int nMonth) {
  // Years are counted from March, so January and February belong to the year before; this puts the
  // leap day at the end of each counted year.
  nYear -= nMonth <= 2;
  // Floor division into 400-year eras of 146097 days each, so years before 0 still land in the
  // right era instead of rounding toward zero.
  const __time64_t nEra = (nYear >= 0 ? nYear : nYear - 399) / 400;
  const __time64_t nYearOfEra = nYear - nEra * 400;
  // Days from March 1 to the first of the month: March is index 0, February index 11; (153 * m +
  // 2) / 5 spreads the 30- and 31-day months.
  const __time64_t nDayOfYear = (153 * (nMonth + (nMonth > 2 ? -3 : 9)) + 2) / 5;
  const __time64_t nDayOfEra = nYearOfEra * 365 + nYearOfEra / 4 - nYearOfEra / 100 + nDayOfYear;
  // 719468 is the day count of 1970-01-01 in this scheme. For example, year 1970, month 1: the
  // year becomes 1969, era 4, year of era 369, day of year 306, day of era 135080, and 4 * 146097
  // + 135080 - 719468 gives 0.
  return nEra * 146097 + nDayOfEra - 719468;
}

// Broken-down fields read as UTC to seconds since 1970. Fields out of range
// carry into the larger units (month 13 is January of the next year, day 0 the
// last day of the month before). -1 before 1970 or after the year 3000.
__time64_t FieldsToUTCSeconds(int nYear, int nMonth, int nDay, int nHour, int nMinute,
                              int nSecond) {
  // Months are folded into one count before splitting, so an out-of-range month carries into the
  // year. For example, year 2024, month 13 gives 24300 months, which is year 2025, month 1.
  const __time64_t nMonths = static_cast<__time64_t>(nYear) * 12 + (nMonth - 1);
  // Floor division, so a negative month count still gives a month from 1 to 12.
  const __time64_t nNormYear = nMonths >= 0 ? nMonths / 12 : (nMonths - 11) / 12;
  const int nNormMonth = static_cast<int>(nMonths - nNormYear * 12) + 1;
  const __time64_t nDays = DaysFromCivil(nNormYear, nNormMonth) + (nDay - 1);
  // The range test runs on the fields read as UTC, before any zone offset is applied by the
  // caller.
  const __time64_t tSeconds = nDays * 86400 + nHour * 3600 + nMinute * 60 + nSecond;
  if (tSeconds < 0 || tSeconds > kLastConvertibleTime) return -1;
  return tSeconds;
}

// Only ASCII '0' to '9' count, whatever the locale.
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads nCount digits at pby[nPos] as one number; false when they run past
// nLength or one is not a digit.
bool ReadDigits(const unsigned char* pby, int nLength, int nPos, int nCount, int* pnValue) {
  // The bound is checked before any byte is read. *pnValue is written only when every digit is
  // valid, and at most four digits are read, so the value stays small.
  if (nPos + nCount > nLength) return false;
  int nValue = 0;
  for (int i = 0; i < nCount; ++i) {
    if (!IsDigit(pby[nPos + i])) return false;
    nValue = nValue * 10 + (pby[nPos + i] - '0');
  }
  *pnValue = nValue;
  return true;
}

// Parses the layout after the length check. Fields out: year (full), month,
// day, hour, minute, second and the zone offset in seconds.
struct TimeFields {
  int nYear, nMonth, nDay, nHour, nMinute, nSecond;
  // The zone offset in signed seconds: positive for '+', so subtracting it from the fields gives
  // UTC.
  __time64_t tZoneOffset;
};

// Fields are written as they are parsed, so on a false return *pst may hold some fields.
bool ParseASN1TimeText(const unsigned char* pby, int nLength, bool bUTCTime, TimeFields* pst) {
  int nPos = 0;
  if (bUTCTime) {
    int nYY = 0;
    if (!ReadDigits(pby, nLength, nPos, 2, &nYY)) return false;
    // A two-digit year below 50 is 20YY, else 19YY. For example, "49" gives 2049 and "50" gives
    // 1950.
    pst->nYear = nYY < 50 ? 2000 + nYY : 1900 + nYY;
    nPos += 2;
  } else {
    if (!ReadDigits(pby, nLength, nPos, 4, &pst->nYear)) return false;
    nPos += 4;
  }
  // Month, day, hour and minute, two digits each in that order, follow the year.
  int* rgpnFields[] = {&pst->nMonth, &pst->nDay, &pst->nHour, &pst->nMinute};
  for (int* pnField : rgpnFields) {
    if (!ReadDigits(pby, nLength, nPos, 2, pnField)) return false;
    nPos += 2;
  }
  // Seconds or a zone must follow the minutes; text ending at the minutes is rejected.
  if (nPos >= nLength) return false;
  pst->nSecond = 0;
  // Any character that is not a zone sign is taken as the start of two seconds digits.
  if (pby[nPos] != 'Z' && pby[nPos] != '+' && pby[nPos] != '-') {
    if (!ReadDigits(pby, nLength, nPos, 2, &pst->nSecond)) return false;
    nPos += 2;
    // A fraction of any number of digits after the seconds is skipped, and its value is dropped.
    if (nPos < nLength && pby[nPos] == '.') {
      ++nPos;
      while (nPos < nLength && IsDigit(pby[nPos])) ++nPos;
    }
  }
  if (nPos >= nLength) return false;
  const unsigned char chZone = pby[nPos++];
  if (chZone == 'Z') {
    pst->tZoneOffset = 0;
    return true;
  }
  if (chZone != '+' && chZone != '-') return false;
  int nZoneHours = 0, nZoneMinutes = 0;
  // An offset needs exactly four digits, hhmm. For example, "+0130" gives 5400 seconds.
  if (!ReadDigits(pby, nLength, nPos, 2, &nZoneHours) ||
      !ReadDigits(pby, nLength, nPos + 2, 2, &nZoneMinutes))
    return false;
  const __time64_t tOffset = nZoneHours * 3600 + nZoneMinutes * 60;
  pst->tZoneOffset = chZone == '+' ? tOffset : -tOffset;
  return true;
}

}  // namespace

ResultCode ASN1_TIME_To_UTCTime(const ASN1_TIME* pASN1Time, __time64_t* ptUTCTime) {
  static const char* const kOp = "ASN1_TIME_To_UTCTime";
  *ptUTCTime = 0;
  // Only V_ASN1_UTCTIME takes the two-digit-year layout; every other type is parsed as
  // GeneralizedTime.
  const std::int32_t nType = ASN1_STRING_type(pASN1Time);
  const bool bUTCTime = nType == V_ASN1_UTCTIME;
  TRACE_VALUES(TraceMsg::CertificateOperations::Asn1TimeType, nType);
  const int nASN1TimeLength = ASN1_STRING_length(pASN1Time);
  const unsigned char* pbyText = ASN1_STRING_get0_data(pASN1Time);
  if (bUTCTime) {
    // 11 is the shortest UTCTime, "YYMMDDHHMMZ", and 17 the longest, "YYMMDDHHMMSS+hhmm".
    if ((nASN1TimeLength < 11) || (nASN1TimeLength > 17)) {
      LOG_FAILED(kOp, "Check ASN1TIME length.", -1,
                 "((nASN1TimeLength < 11) || (nASN1TimeLength > 17))");
      return -1;
    }
    LOG_OK(kOp, "Check ASN1TIME length.");
  } else {
    // 13 is the shortest GeneralizedTime, "YYYYMMDDHHMMZ"; no upper bound, since fraction digits
    // may follow the seconds.
    if (nASN1TimeLength < 13) {
      LOG_FAILED(kOp, "Check ASN1TIME format.", -1, "nASN1TimeLength < 13");
      return -1;
    }
    LOG_OK(kOp, "Check ASN1TIME format.");
  }
  if (TraceEnabled(TRACE_FLAG_INFO)) {
    // The date up to the minutes, 10 or 12 characters, is copied into a zeroed 13-byte buffer so
    // it ends with a terminator; the length checks above guarantee that many bytes.
    char szDateTime[13] = {};
    std::memcpy(szDateTime, pbyText, bUTCTime ? 10 : 12);
    TRACE_VALUES(TraceMsg::CertificateOperations::Asn1TimeText, szDateTime);
  }
  TimeFields stFields{};
  if (!ParseASN1TimeText(pbyText, nASN1TimeLength, bUTCTime, &stFields)) {
    LOG_FAILED(kOp, "Check ASN1TIME format.", -1, "true");
    return -1;
  }
  TRACE_VALUES(TraceMsg::CertificateOperations::Asn1TimeFields, stFields.nYear, stFields.nMonth,
               stFields.nDay, stFields.nHour, stFields.nMinute, stFields.nSecond);
  const __time64_t tFieldsAsUTC =
      FieldsToUTCSeconds(stFields.nYear, stFields.nMonth, stFields.nDay, stFields.nHour,
                         stFields.nMinute, stFields.nSecond);
  // A time before 1970 or past kLastConvertibleTime is reported under the step name "mktime".
  if (-1 == tFieldsAsUTC) {
    LOG_FAILED(kOp, "mktime", -1, "-1 == tUTCTime");
    return -1;
  }
  LOG_OK(kOp, "mktime");
  *ptUTCTime = tFieldsAsUTC - stFields.tZoneOffset;
  return PELLUM_OK;
}

// The steps of GetX509NotBefore and GetX509NotAfter, each logged at the
// caller's line. The first takes the validity time from the certificate (the
// step pszGetStep): false when there is none.
static bool ValidityTimeStep(const ASN1_TIME* pASN1Time, const char* pszOperation,
                             const char* pszGetStep, int nCallerLine = TOVEL_CALLER_LINE) {
  // A certificate without the time yields -1 here, before any conversion is tried.
  return LogStep(STEP_OP(pszOperation), pszGetStep, pASN1Time == nullptr, -1, "NULL == pASN1Time",
                 FailedLine::Openssl, nCallerLine);
}

// The second converts it to seconds since 1970 in *ptOut.
static ResultCode ValidityTimeToUTCStep(const ASN1_TIME* pASN1Time, const char* pszOperation,
                                        __time64_t* ptOut, int nCallerLine = TOVEL_CALLER_LINE) {
  __time64_t tTime = 0;
  const ResultCode nResult = ASN1_TIME_To_UTCTime(pASN1Time, &tTime);
  if (!LogStep(STEP_OP(pszOperation), "ASN1_TIME_To_UTCTime", PELLUM_OK != nResult, nResult,
               "PELLUM_OK != nResult", FailedLine::Plain, nCallerLine))
    return nResult;
  TRACE_VALUES(TraceMsg::CertificateOperations::SecondsSince1970, pszOperation, tTime);
  *ptOut = tTime;
  return PELLUM_OK;
}

ResultCode GetX509NotBefore(const X509* pX509, __time64_t* ptNotBefore) {
  const ASN1_TIME* pASN1Time = X509_get0_notBefore(pX509);
  if (!ValidityTimeStep(pASN1Time, "GetX509NotBefore", "X509_get_notBefore")) return -1;
  return ValidityTimeToUTCStep(pASN1Time, "GetX509NotBefore", ptNotBefore);
}

ResultCode GetX509NotAfter(const X509* pX509, __time64_t* ptNotAfter) {
  const ASN1_TIME* pASN1Time = X509_get0_notAfter(pX509);
  if (!ValidityTimeStep(pASN1Time, "GetX509NotAfter", "X509_get_notAfter")) return -1;
  return ValidityTimeToUTCStep(pASN1Time, "GetX509NotAfter", ptNotAfter);
}

ResultCode VerifyCertTime(const X509* pX509) {
  static const char* const kOp = "VerifyCertTime";
  // The current time in UTC seconds, the same scale that ASN1_TIME_To_UTCTime returns, so the
  // comparisons below need no zone handling.
  const __time64_t tUTCTime = _time64(nullptr);
  if (-1 == tUTCTime) {
    LOG_FAILED(kOp, "time", -1, "-1 == tUTCTime");
    return -1;
  }
  LOG_OK(kOp, "time");
  TRACE_VALUES(TraceMsg::CertificateOperations::VerifyTimeNow, tUTCTime);

  __time64_t tNotBefore = 0;
  ResultCode nResult = GetX509NotBefore(pX509, &tNotBefore);
  if (PELLUM_OK != nResult) {
    LOG_FAILED(kOp, "GetX509NotBefore", nResult, "PELLUM_OK != nResult");
    return nResult;
  }
  LOG_OK(kOp, "GetX509NotBefore");
  // notBefore is checked first, so a certificate that is not yet valid returns without its
  // notAfter being read.
  if (tUTCTime < tNotBefore) {
    LOG_FAILED(kOp, "Check certificate validity NotBefore", E_CERT_TIME_INVALID,
               "(tUTCTime < tNotBefore)");
    return E_CERT_TIME_INVALID;
  }
  LOG_OK(kOp, "Check certificate validity NotBefore");

  __time64_t tNotAfter = 0;
  nResult = GetX509NotAfter(pX509, &tNotAfter);
  if (PELLUM_OK != nResult) {
    LOG_FAILED(kOp, "GetX509NotAfter", nResult, "PELLUM_OK != nResult");
    return nResult;
  }
  LOG_OK(kOp, "GetX509NotAfter");
  if (tUTCTime > tNotAfter) {
    LOG_FAILED(kOp, "Check certificate validity NotAfter", E_CERT_TIME_INVALID,
               "(tUTCTime > tNotAfter)");
    return E_CERT_TIME_INVALID;
  }
  LOG_OK(kOp, "Check certificate validity NotAfter");
  return PELLUM_OK;
}

ResultCode ConvertCertDataToX509(const BYTE* pbyCertData, int nCertDataLen, X509** ppX509Cert) {
  static const char* const kOp = "ConvertCertDataToX509";
  // A length of 0 or less never reaches the memory stream: -1 would make it
  // read the bytes as a zero-terminated text.
  if (pbyCertData == nullptr || nCertDataLen <= 0 || ppX509Cert == nullptr) {
    LOG_FAILED(kOp, "Check parameter", -1,
               "NULL == pbyCertData || nCertDataLen <= 0 || NULL == ppX509Cert");
    return -1;
  }
  tovel::UniquePtr<BIO> spCertBio(BIO_new_mem_buf(pbyCertData, nCertDataLen));
  if (spCertBio == nullptr) {
    LOG_FAILED(kOp, "BIO_new_mem_buf", -1, "NULL == pBIO_Cert");
    return -1;
  }
  LOG_OK(kOp, "BIO_new_mem_buf");
  // PEM text first. Bytes that begin as a DER certificate does are read as
  // DER only, as every other reader of certificate bytes reads them: a PEM
  // block after or inside them never stands in for them.
  tovel::UniquePtr<X509> spCert = ReadPemCertificate(spCertBio.get());
  // The DER read takes the original bytes, not the stream, so the PEM attempt having consumed the
  // stream does not matter; any certificate found by the PEM read is freed when spCert is
  // reassigned.
  if (spCert == nullptr || pbyCertData[0] == kDerSequenceTag) {
    spCert = ReadDerCertificate(pbyCertData, static_cast<std::size_t>(nCertDataLen));
    if (spCert == nullptr) {
      LOG_FAILED(kOp, "d2i_X509_bio", -1, "NULL == pX509Cert");
      return -1;
    }
    LOG_OK(kOp, "d2i_X509_bio");
  }
  *ppX509Cert = spCert.release();
  return PELLUM_OK;
}

ResultCode VerifyCertChainByTrustedStore(X509_STORE* pX509Store, X509* pX509Cert) {
  static const char* const kOp = "VerifyCertChainByTrustedStore";
  tovel::UniquePtr<X509_STORE_CTX> spStoreCtx(X509_STORE_CTX_new());
  if (spStoreCtx == nullptr) {
    LOG_FAILED_OPENSSL(kOp, "X509_STORE_CTX_new", -1, "NULL == pX509StoreCtx");
    return -1;
  }
  LOG_OK(kOp, "X509_STORE_CTX_new");
  // No untrusted chain is passed, so only certificates in the store can serve as intermediates.
  if (1 != X509_STORE_CTX_init(spStoreCtx.get(), pX509Store, pX509Cert, nullptr)) {
    LOG_FAILED_OPENSSL(kOp, "X509_STORE_CTX_init", -1, "1 != nResult");
    return -1;
  }
  LOG_OK(kOp, "X509_STORE_CTX_init");
  // On every return the context is freed by spStoreCtx.
  if (1 == X509_verify_cert(spStoreCtx.get())) return PELLUM_OK;
  const std::int32_t nError = X509_STORE_CTX_get_error(spStoreCtx.get());
  TRACE_VALUES(TraceMsg::CertificateOperations::ChainVerifyError, nError,
               X509_verify_cert_error_string(nError));
  // A failure that leaves no error number is a failure all the same.
  const ResultCode nStatus =
      (X509_V_ERR_CERT_NOT_YET_VALID == nError || X509_V_ERR_CERT_HAS_EXPIRED == nError)
          ? E_CERT_TIME_INVALID
          : E_CERT_CHAIN_INCOMPLETE;
  LOG_FAILED_OPENSSL(kOp, "X509_verify_cert", nStatus, "true");
  return nStatus;
}

ResultCode CheckX509KeyUsage(X509* pX509) {
  static const char* const kOp = "CheckX509KeyUsage";
  // Purpose id -1 asks the library only to compute and cache the certificate's extension data; the
  // flags below are read from that cache.
  if (1 != X509_check_purpose(pX509, -1, 0)) {
    LOG_FAILED_OPENSSL(kOp, "X509_check_purpose fill data", -1, "1 != nResult");
    return -1;
  }
  LOG_OK(kOp, "X509_check_purpose fill data");
  X509_check_purpose(pX509, -1, -1);
  const std::uint32_t uExtensionFlag = X509_get_extension_flags(pX509);
  TRACE_VALUES(TraceMsg::CertificateOperations::ExtensionFlags, uExtensionFlag);
  // Without the key-usage extension there are no bits to test, so the certificate is rejected
  // rather than taken as allowing every use.
  if (!(uExtensionFlag & EXFLAG_KUSAGE)) {
    LOG_FAILED(kOp, "pX509->ex_flags & EXFLAG_KUSAGE", E_INVALID_CERT_USAGE,
               "!(uExtensionFlag & EXFLAG_KUSAGE)");
    return E_INVALID_CERT_USAGE;
  }
  LOG_OK(kOp, "pX509->ex_flags & EXFLAG_KUSAGE");
  X509_check_purpose(pX509, -1, -1);
  const std::uint32_t uKeyUsage = X509_get_key_usage(pX509);
  const std::uint32_t uRequired = KU_KEY_ENCIPHERMENT;
  TRACE_VALUES(TraceMsg::CertificateOperations::X509KeyUsage, uKeyUsage, uRequired);
  // Only keyEncipherment is required; any other bits set beside it do not matter.
  if (0 == (uKeyUsage & uRequired)) {
    LOG_FAILED(kOp, "Check x509 key usage", E_INVALID_CERT_USAGE, "0 == nResult");
    return E_INVALID_CERT_USAGE;
  }
  LOG_OK(kOp, "Check x509 key usage");
  return PELLUM_OK;
}

ResultCode GetX509SubjectCN(const X509* pX509, char** ppszSubjectCN, int* pnSubjectCNLen) {
  static const char* const kOp = "GetX509SubjectCN";
  const X509_NAME* pX509Name = X509_get_subject_name(pX509);
  if (pX509Name == nullptr) {
    LOG_FAILED_OPENSSL(kOp, "X509_get_subject_name", -1, "NULL == pX509Name");
    return -1;
  }
  LOG_OK(kOp, "X509_get_subject_name");
  // A start index of -1 searches from the first entry, so the first common name is taken.
  const int nCNIndex = X509_NAME_get_index_by_NID(pX509Name, NID_commonName, -1);
  if (-1 == nCNIndex) {
    LOG_FAILED_OPENSSL(kOp, "X509_NAME_get_index_by_NID", -1, "-1 == nCNIndex");
    return -1;
  }
  LOG_OK(kOp, "X509_NAME_get_index_by_NID");
  const X509_NAME_ENTRY* pNameEntry = X509_NAME_get_entry(pX509Name, nCNIndex);
  if (pNameEntry == nullptr) {
    LOG_FAILED_OPENSSL(kOp, "X509_NAME_get_entry", -1, "NULL == pNameEntry");
    return -1;
  }
  LOG_OK(kOp, "X509_NAME_get_entry");
  unsigned char* pbyUTF8Out = nullptr;
  // Returns the UTF-8 length, or a negative value on failure; the library's buffer is freed
  // through spUTF8 on every path.
  const int nSubjectCNLen = ASN1_STRING_to_UTF8(&pbyUTF8Out, X509_NAME_ENTRY_get_data(pNameEntry));
  const tovel::OpenSslPtr<unsigned char> spUTF8(pbyUTF8Out);
  if (nSubjectCNLen <= 0) {
    LOG_FAILED(kOp, "ASN1_STRING_to_UTF8", -1, "nSubjectCNLen <= 0");
    return -1;
  }
  LOG_OK(kOp, "ASN1_STRING_to_UTF8");
  std::unique_ptr<char[]> spSubjectCN = CopyText(reinterpret_cast<const char*>(spUTF8.get()),
                                                 static_cast<std::size_t>(nSubjectCNLen));
  if (!spSubjectCN) {
    LOG_FAILED(kOp, "New memory", -1, "!pszSubjectCN");
    return -1;
  }
  LOG_OK(kOp, "New memory");
  TRACE_VALUES(TraceMsg::CertificateOperations::SubjectCommonName,
               static_cast<const char*>(spSubjectCN.get()));
  *ppszSubjectCN = spSubjectCN.release();
  *pnSubjectCNLen = nSubjectCNLen;
  return PELLUM_OK;
}
