// Key management for "SM2": EC keys on the SM2 curve or the SM2 test curve
// (no other group is taken in), imported from and exported to other
// providers and compared. Their parameters, checks and generation are in
// the other smprov_keymgmt_* files.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include "platform/UniquePtr.h"
#include "smext/prov/smprov_keymgmt_local.h"
#include "smext/prov/smprov_local.h"
#include "smext/sm2_check.h"
#include "smext/sm_objects.h"

namespace {

// Import and export require at least one of these bits. In sm2_km_has, any of them, which includes
// a public-only or private-only selection, requires a group.
constexpr int kSelectKeyParts = OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;

OSSL_FUNC_keymgmt_new_fn sm2_km_new;
OSSL_FUNC_keymgmt_free_fn sm2_km_free;
OSSL_FUNC_keymgmt_dup_fn sm2_km_dup;
OSSL_FUNC_keymgmt_has_fn sm2_km_has;
OSSL_FUNC_keymgmt_match_fn sm2_km_match;
OSSL_FUNC_keymgmt_import_fn sm2_km_import;
OSSL_FUNC_keymgmt_import_types_fn sm2_km_key_types;
OSSL_FUNC_keymgmt_export_fn sm2_km_export;
OSSL_FUNC_keymgmt_query_operation_name_fn sm2_km_operation_name;

// The key starts with no group; sm2_km_import or generation gives it one.
void* sm2_km_new(void*) { return EC_KEY_new(); }

void sm2_km_free(void* keydata) { EC_KEY_free(static_cast<EC_KEY*>(keydata)); }

// The selection is ignored, so the whole key is copied.
void* sm2_km_dup(const void* keydata, int) {
  return EC_KEY_dup(static_cast<const EC_KEY*>(keydata));
}

// Each selected part must be present. For example, a PUBLIC_KEY selection needs both a group and a
// public point. An empty selection yields 1 for any non-null key.
int sm2_km_has(const void* keydata, int selection) {
  const auto* key = static_cast<const EC_KEY*>(keydata);
  if (key == nullptr) {
    return 0;
  }
  int ok = 1;
  if ((selection & kSelectKeyParts) != 0) {
    ok = ok && EC_KEY_get0_group(key) != nullptr;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
    ok = ok && EC_KEY_get0_public_key(key) != nullptr;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
    ok = ok && EC_KEY_get0_private_key(key) != nullptr;
  }
  return ok;
}

// Groups are always compared, whatever the selection. If the public bit is set, the public points
// alone decide the result, so with a full key-pair selection the private scalars are never
// compared; they are compared only when the public bit is clear.
int sm2_km_match(const void* a, const void* b, int selection) {
  const auto* k1 = static_cast<const EC_KEY*>(a);
  const auto* k2 = static_cast<const EC_KEY*>(b);
  const EC_GROUP* g1 = EC_KEY_get0_group(k1);
  const EC_GROUP* g2 = EC_KEY_get0_group(k2);
  if (g1 == nullptr || g2 == nullptr || EC_GROUP_cmp(g1, g2, nullptr) != 0) {
    return 0;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
    const EC_POINT* p1 = EC_KEY_get0_public_key(k1);
    const EC_POINT* p2 = EC_KEY_get0_public_key(k2);
    return p1 != nullptr && p2 != nullptr && EC_POINT_cmp(g1, p1, p2, nullptr) == 0;
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
    const BIGNUM* d1 = EC_KEY_get0_private_key(k1);
    const BIGNUM* d2 = EC_KEY_get0_private_key(k2);
    return d1 != nullptr && d2 != nullptr && BN_cmp(d1, d2) == 0;
  }
  return 1;
}

// Named SM2 curves only: "group" carries the curve's name; the encoding,
// point format and "decoded-from-explicit" come with it when given.
int sm2_km_import(void* keydata, int selection, const OSSL_PARAM params[]) {
  auto* key = static_cast<EC_KEY*>(keydata);
  // The group name is required even when only key parts are selected. A name that is not an SM2
  // curve fails inside Sm2CurveNid, which raises the error.
  if (key == nullptr || (selection & kSelectKeyParts) == 0) {
    return 0;
  }
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  const char* name = nullptr;
  if (p == nullptr || !OSSL_PARAM_get_utf8_string_ptr(p, &name)) {
    return 0;
  }
  const int nid = Sm2CurveNid(name);
  if (nid == NID_undef) {
    return 0;
  }
  {
    // The group is freed when this scope ends, after EC_KEY_set_group has stored the key's own
    // copy of it.
    const tovel::UniquePtr<EC_GROUP> group(sm_ec_group_new(nid));
    if (group == nullptr || !Sm2TakeFormats(key, group.get(), params) ||
        !EC_KEY_set_group(key, group.get())) {
      return 0;
    }
  }
  // The point is decoded against the group now held by the key.
  const EC_GROUP* keyGroup = EC_KEY_get0_group(key);
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
    // A public selection with no public key in params is not an error; the key is simply left
    // without a point.
    p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
    const void* octets = nullptr;
    size_t len = 0;
    if (p != nullptr) {
      const tovel::UniquePtr<EC_POINT> point(EC_POINT_new(keyGroup));
      const bool ok = point != nullptr && OSSL_PARAM_get_octet_string_ptr(p, &octets, &len) &&
                      EC_POINT_oct2point(keyGroup, point.get(),
                                         static_cast<const unsigned char*>(octets), len, nullptr) &&
                      EC_KEY_set_public_key(key, point.get());
      if (!ok) {
        return 0;
      }
    }
  }
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
    p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
    if (p != nullptr) {
      // The scalar is read into secure-heap memory. owned frees it on every path, after
      // EC_KEY_set_private_key has stored the key's own copy.
      BIGNUM* d = BN_secure_new();
      const bool got = d != nullptr && OSSL_PARAM_get_BN(p, &d);
      const tovel::UniquePtr<BIGNUM> owned(d);
      if (!got || !EC_KEY_set_private_key(key, d)) {
        return 0;
      }
    }
  }
  return 1;
}

// The selection is ignored, and the same list describes both import and export.
const OSSL_PARAM* sm2_km_key_types(int) {
  static const OSSL_PARAM types[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return types;
}

// Adds the selected parts of the key to bld.
bool BuildKeyParams(const EC_KEY* key, int selection, OSSL_PARAM_BLD* bld,
                    unsigned char** pubBuffer) {
  // The group name and formats are pushed whatever the selection. A group that Sm2GroupName does
  // not recognise makes the whole export fail.
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const char* name = Sm2GroupName(group);
  if (name == nullptr ||
      !OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, name, 0) ||
      !Sm2PushFormats(key, bld)) {
    return false;
  }
  const EC_POINT* point = EC_KEY_get0_public_key(key);
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && point != nullptr) {
    // point2buf allocates *pubBuffer, which the caller must free. The builder keeps only a pointer
    // to it until OSSL_PARAM_BLD_to_param copies the data.
    const size_t len =
        EC_POINT_point2buf(group, point, POINT_CONVERSION_UNCOMPRESSED, pubBuffer, nullptr);
    if (len == 0 ||
        !OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, *pubBuffer, len)) {
      return false;
    }
  }
  const BIGNUM* d = EC_KEY_get0_private_key(key);
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && d != nullptr) {
    // The scalar is padded to the byte length of the order, for example 32 bytes for a 256-bit
    // order, so leading zero bytes are kept.
    const int orderBytes = (EC_GROUP_order_bits(group) + 7) / 8;
    if (!OSSL_PARAM_BLD_push_BN_pad(bld, OSSL_PKEY_PARAM_PRIV_KEY, d,
                                    static_cast<size_t>(orderBytes))) {
      return false;
    }
  }
  return true;
}

int sm2_km_export(void* keydata, int selection, OSSL_CALLBACK* callback, void* cbarg) {
  const auto* key = static_cast<const EC_KEY*>(keydata);
  if (key == nullptr || (selection & kSelectKeyParts) == 0) {
    return 0;
  }
  const tovel::UniquePtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  unsigned char* pub = nullptr;
  const bool built = bld != nullptr && BuildKeyParams(key, selection, bld.get(), &pub);
  // Declared after bld and freed only when this function returns, so pub outlives the to_param
  // copy below.
  const tovel::OpenSslPtr<unsigned char> ownedPub(pub);
  if (!built) {
    return 0;
  }
  const tovel::UniquePtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  // params is freed once the callback returns, so the callback must copy anything it keeps.
  return params != nullptr ? callback(params.get(), cbarg) : 0;
}

// Every operation id maps to "SM2".
const char* sm2_km_operation_name(int) { return "SM2"; }

}  // namespace

// Accepts only names that sm2_named_curve recognises. A null name is allowed and is reported as
// "(none)". The result is NID_undef with an error entry, or the curve's NID.
int Sm2CurveNid(const char* name) {
  const int curve = sm2_named_curve(name);
  if (curve == 0) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_CURVE, "not an SM2 curve: %s",
                   name != nullptr ? name : "(none)");
    return NID_undef;
  }
  return sm_obj_nid(curve);
}

// Export types share the import list. Validation, parameters and generation come from the other
// keymgmt files.
extern const OSSL_DISPATCH smprov_sm2_keymgmt_functions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, smprov_entry(sm2_km_new)},
    {OSSL_FUNC_KEYMGMT_FREE, smprov_entry(sm2_km_free)},
    {OSSL_FUNC_KEYMGMT_DUP, smprov_entry(sm2_km_dup)},
    {OSSL_FUNC_KEYMGMT_HAS, smprov_entry(sm2_km_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, smprov_entry(sm2_km_match)},
    {OSSL_FUNC_KEYMGMT_VALIDATE, smprov_entry(smprov_sm2_km_validate)},
    {OSSL_FUNC_KEYMGMT_IMPORT, smprov_entry(sm2_km_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, smprov_entry(sm2_km_key_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, smprov_entry(sm2_km_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, smprov_entry(sm2_km_key_types)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, smprov_entry(smprov_sm2_km_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, smprov_entry(smprov_sm2_km_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, smprov_entry(smprov_sm2_km_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, smprov_entry(smprov_sm2_km_settable_params)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, smprov_entry(sm2_km_operation_name)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, smprov_entry(smprov_sm2_km_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, smprov_entry(smprov_sm2_km_gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, smprov_entry(smprov_sm2_km_gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, smprov_entry(smprov_sm2_km_gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, smprov_entry(smprov_sm2_km_gen_cleanup)},
    {0, nullptr},
};
