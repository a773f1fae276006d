// Generation of SM2 keys: on the SM2 curve unless the caller names the test
// curve or spells out either curve's numbers; in the encoding and point
// format the caller asks for.
#include <iterator>
#include <new>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "platform/UniquePtr.h"
#include "smext/prov/smprov_keymgmt_local.h"
#include "smext/prov/smprov_local.h"
#include "smext/sm2.h"
#include "smext/sm2_check.h"
#include "smext/sm2_pkey.h"
#include "smext/sm_objects.h"

namespace {

struct GenCtx {
  int selection;
  SM2_PKEY_CTX pkey;  // its generation group
  int asn1Flag = OPENSSL_EC_NAMED_CURVE;
  point_conversion_form_t form = POINT_CONVERSION_UNCOMPRESSED;
  bool cofactorEcdh = false;
};

constexpr OSSL_PARAM kCurveNumbers[] = {SMPROV_SM2_CURVE_NUMBER_PARAMS};

// The SM2 curve whose numbers params spells out (NID_undef when params
// gives none); false, with an entry, for the numbers of any other curve.
bool ExplicitCurveNid(const OSSL_PARAM params[], int* nid) {
  OSSL_PARAM curve[std::size(kCurveNumbers) + 1];
  size_t count = 0;
  for (const OSSL_PARAM& row : kCurveNumbers) {
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, row.key);
    if (p != nullptr) curve[count++] = *p;
  }
  *nid = NID_undef;
  if (count == 0) {
    return true;
  }
  curve[count] = OSSL_PARAM_construct_end();
  const tovel::UniquePtr<EC_GROUP> given(EC_GROUP_new_from_params(curve, nullptr, nullptr));
  const int number = sm2_group_curve(given.get());
  if (number != 0) {
    *nid = sm_obj_nid(number);
    return true;
  }
  ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_CURVE, "not an SM2 curve: the explicit parameters");
  return false;
}

// The curve named by "group" and the one spelt out by its numbers, which must
// be the same when both are given: NID_undef when neither is.
bool CurveNid(const OSSL_PARAM params[], int* nid) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  int named = NID_undef;
  if (p != nullptr) {
    const char* name = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(p, &name)) return false;
    named = Sm2CurveNid(name);
    if (named == NID_undef) return false;
  }
  int spelt = NID_undef;
  if (!ExplicitCurveNid(params, &spelt)) {
    return false;
  }
  if (named != NID_undef && spelt != NID_undef && named != spelt) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_CURVE,
                   "the named curve and the explicit parameters differ");
    return false;
  }
  *nid = named != NID_undef ? named : spelt;
  return true;
}

// The forms asked for, and the cofactor flag (which changes nothing on the
// SM2 curves, whose cofactor is 1, but is taken as the stock library takes it).
bool TakeForms(GenCtx* gen, const OSSL_PARAM params[]) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_EC_ENCODING);
  if (p != nullptr && !Sm2EncodingFromParam(p, &gen->asn1Flag)) {
    return false;
  }
  p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT);
  if (p != nullptr && !Sm2PointFormatFromParam(p, &gen->form)) {
    return false;
  }
  p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_USE_COFACTOR_FLAG);
  int flag = 0;
  if (p != nullptr) {
    if (!OSSL_PARAM_get_int(p, &flag)) return false;
    gen->cofactorEcdh = flag != 0;
  }
  return true;
}

// A key pair whose private scalar SM2 signs with.
bool GenerateKeyPair(EC_KEY* key) {
  const BIGNUM* order = EC_GROUP_get0_order(EC_KEY_get0_group(key));
  while (order != nullptr) {
    if (EC_KEY_generate_key(key) != 1) {
      return false;
    }
    const int inRange = sm2_is_private_scalar(EC_KEY_get0_private_key(key), order);
    if (inRange != 0) {
      return inRange == 1;
    }
  }
  return false;
}

}  // namespace

int smprov_sm2_km_gen_set_params(void* genctx, const OSSL_PARAM params[]) {
  auto* gen = static_cast<GenCtx*>(genctx);
  int nid = NID_undef;
  if (!CurveNid(params, &nid) ||
      (nid != NID_undef &&
       ec_sm2_pkey_control(&gen->pkey, EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID, nid, nullptr) != 1)) {
    // No key on a curve other than the one asked for, should the caller go on.
    sm2_pkey_ctx_cleanup(&gen->pkey);
    return 0;
  }
  return TakeForms(gen, params) ? 1 : 0;
}

void* smprov_sm2_km_gen_init(void*, int selection, const OSSL_PARAM params[]) {
  auto* gen = new (std::nothrow) GenCtx{selection, {}};
  if (gen == nullptr) {
    return nullptr;
  }
  if (ec_sm2_pkey_control(&gen->pkey, EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID,
                          sm_obj_nid(SM_OBJ_SM2_CURVE), nullptr) != 1 ||
      !smprov_sm2_km_gen_set_params(gen, params)) {
    sm2_pkey_ctx_cleanup(&gen->pkey);
    delete gen;
    return nullptr;
  }
  return gen;
}

// The names and order of the stock library's SM2 generation.
const OSSL_PARAM* smprov_sm2_km_gen_settable_params(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_USE_COFACTOR_FLAG, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
      SMPROV_SM2_CURVE_NUMBER_PARAMS,
      OSSL_PARAM_END,
  };
  return params;
}

void* smprov_sm2_km_gen(void* genctx, OSSL_CALLBACK*, void*) {
  auto* gen = static_cast<GenCtx*>(genctx);
  const tovel::UniquePtr<EC_GROUP> group(
      gen->pkey.gen_group != nullptr ? EC_GROUP_dup(gen->pkey.gen_group) : nullptr);
  tovel::UniquePtr<EC_KEY> key(EC_KEY_new());
  if (group == nullptr || key == nullptr) {
    return nullptr;
  }
  EC_GROUP_set_asn1_flag(group.get(), gen->asn1Flag);
  EC_GROUP_set_point_conversion_form(group.get(), gen->form);
  if (!EC_KEY_set_group(key.get(), group.get()) ||
      ((gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0 && !GenerateKeyPair(key.get()))) {
    return nullptr;
  }
  if (gen->cofactorEcdh) {
    EC_KEY_set_flags(key.get(), EC_FLAG_COFACTOR_ECDH);
  }
  smprov_observe(SMEXT_OP_KEYGEN);
  return key.release();
}

void smprov_sm2_km_gen_cleanup(void* genctx) {
  auto* gen = static_cast<GenCtx*>(genctx);
  if (gen != nullptr) {
    sm2_pkey_ctx_cleanup(&gen->pkey);
    delete gen;
  }
}
