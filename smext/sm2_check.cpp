// The rules shared by every SM2 signature road, and its one verification.
#include "smext/sm2_check.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include "smext/sm2_local.h"
#include "smext/sm2_pkey.h"
#include "smext/sm_objects.h"

namespace {

constexpr size_t kDigestLen = 32;

// An explicitly written group equal to one of the two SM2 curves.
int Sm2CurveOfExplicit(const EC_GROUP* group) {
  for (int number : {SM_OBJ_SM2_CURVE, SM_OBJ_SM2_TEST_CURVE}) {
    const Sm2Curve* curve = sm2_curve_get(number);
    if (curve != nullptr && EC_GROUP_cmp(curve->group, group, nullptr) == 0) {
      return number;
    }
  }
  return 0;
}

// The digests of the operation control's table.
bool ControlTakes(const EVP_MD* md) {
  const int nid = md != nullptr ? EVP_MD_get_type(md) : NID_undef;
  return nid != NID_undef &&
         (nid == NID_sha1 || nid == NID_ecdsa_with_SHA1 || nid == NID_sha224 || nid == NID_sha256 ||
          nid == NID_sha384 || nid == NID_sha512 || nid == sm_obj_nid(SM_OBJ_SM3));
}

}  // namespace

int sm2_group_curve(const EC_GROUP* group) {
  if (group == nullptr) {
    return 0;
  }
  const int nid = EC_GROUP_get_curve_name(group);
  return nid != NID_undef ? sm2_curve_number(nid) : Sm2CurveOfExplicit(group);
}

int sm2_key_curve(const EC_KEY* key) {
  return key != nullptr ? sm2_group_curve(EC_KEY_get0_group(key)) : 0;
}

int sm2_named_curve(const char* name) {
  if (name == nullptr) {
    return 0;
  }
  // A text that names no object leaves entries behind: here it is just no curve.
  ERR_set_mark();
  const int nid = OBJ_txt2nid(name);
  ERR_pop_to_mark();
  return sm2_curve_number(nid);
}

int sm2_signs_z(int curve, const EVP_MD* md) {
  return curve == SM_OBJ_SM2_CURVE && md != nullptr &&
         EVP_MD_get_type(md) == sm_obj_nid(SM_OBJ_SM3);
}

int sm2_digest_allowed(const EC_KEY* key, const EVP_MD* md, const char* name) {
  if (!ControlTakes(md)) {
    SM2_RAISE(ERR_LIB_EC, SM2_FUNC_PKEY_EC_CTRL, EC_R_INVALID_DIGEST_TYPE);
    return 0;
  }
  const int size = EVP_MD_get_size(md);
  if (sm2_key_curve(key) != 0 && size != static_cast<int>(kDigestLen)) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_DIGEST,
                   "digest=%s: SM2 takes a 32-byte digest, not %d bytes",
                   name != nullptr ? name : EVP_MD_get0_name(md), size);
    return 0;
  }
  return 1;
}

int sm2_check_signature(int curve, const BIGNUM* x, const BIGNUM* y, const unsigned char* sig,
                        size_t siglen, const unsigned char* digest, size_t digestlen) {
  // An SM2 digest value has 32 bytes: a longer one is not cut, a shorter one
  // not read past.
  if (digestlen != kDigestLen) {
    return 0;
  }
  if (curve != SM_OBJ_SM2_CURVE && curve != SM_OBJ_SM2_TEST_CURVE) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_CURVE, "not an SM2 curve");
    return -1;
  }
  if (x == nullptr || y == nullptr || digest == nullptr) {
    ERR_raise(ERR_LIB_EC, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  const tovel::UniquePtr<ECDSA_SIG> signature(sm2_signature_from_der(sig, siglen));
  if (!signature) {
    return 0;
  }
  const tovel::UniquePtr<BIGNUM> e(BN_bin2bn(digest, static_cast<int>(kDigestLen), nullptr));
  if (!e) {
    ERR_raise(ERR_LIB_EC, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  return sm2_verify_check(signature.get(), x, y, e.get(), sm_obj_nid(curve));
}
