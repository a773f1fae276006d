// The SM2 key management's files share these: the key's parameters, its
// checks and the forms a key is written in. Keys are EC_KEY records on either
// SM2 curve.
#pragma once

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

// The rows of a curve given by its numbers, in the stock library's order.
#define SMPROV_SM2_CURVE_NUMBER_PARAMS                                   \
  OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_FIELD_TYPE, nullptr, 0),     \
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_P, nullptr, 0),                   \
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_A, nullptr, 0),                   \
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_B, nullptr, 0),                   \
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_EC_GENERATOR, nullptr, 0), \
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_ORDER, nullptr, 0),               \
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_COFACTOR, nullptr, 0),            \
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_EC_SEED, nullptr, 0)

// The key's curve parameters, points and numbers, as the stock library's SM2
// keys give them; setting "encoded-pub-key".
OSSL_FUNC_keymgmt_get_params_fn smprov_sm2_km_get_params;
OSSL_FUNC_keymgmt_gettable_params_fn smprov_sm2_km_gettable_params;
OSSL_FUNC_keymgmt_set_params_fn smprov_sm2_km_set_params;
OSSL_FUNC_keymgmt_settable_params_fn smprov_sm2_km_settable_params;
// The public check looks at the point alone, the private check at the scalar
// alone, the pairwise check at both and Q = dG, the full check at all of
// these and the curve.
OSSL_FUNC_keymgmt_validate_fn smprov_sm2_km_validate;
// Generation on either SM2 curve, named or given by its numbers.
OSSL_FUNC_keymgmt_gen_init_fn smprov_sm2_km_gen_init;
OSSL_FUNC_keymgmt_gen_set_params_fn smprov_sm2_km_gen_set_params;
OSSL_FUNC_keymgmt_gen_settable_params_fn smprov_sm2_km_gen_settable_params;
OSSL_FUNC_keymgmt_gen_fn smprov_sm2_km_gen;
OSSL_FUNC_keymgmt_gen_cleanup_fn smprov_sm2_km_gen_cleanup;

// The NID of the SM2 curve or the SM2 test curve by any of its names (short
// or long name, OID); NID_undef, with an error entry, for a name that names
// another curve or none.
int Sm2CurveNid(const char* name);
// The curve's short name ("SM2" for the SM2 curve), or null.
const char* Sm2GroupName(const EC_GROUP* group);

// True when point is a public key on group: on the curve, not the point at
// infinity, of the group's order; false with an error entry that says which.
bool Sm2PublicPointIsSound(const EC_GROUP* group, const EC_POINT* point);

// "encoding" ("named_curve", "explicit") and "point-format" ("uncompressed",
// "compressed", "hybrid"): false, with an error entry, for another text.
bool Sm2EncodingFromParam(const OSSL_PARAM* p, int* asn1Flag);
bool Sm2PointFormatFromParam(const OSSL_PARAM* p, point_conversion_form_t* form);
// Takes "encoding", "point-format" and "decoded-from-explicit" of params, when
// present, into the group (about to be the key's) and the key.
bool Sm2TakeFormats(EC_KEY* key, EC_GROUP* group, const OSSL_PARAM params[]);
// Adds those three of the key to bld.
bool Sm2PushFormats(const EC_KEY* key, OSSL_PARAM_BLD* bld);
