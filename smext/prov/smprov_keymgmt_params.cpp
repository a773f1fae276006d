// What an SM2 key gives and takes by name: the parameters of the stock
// library's SM2 keys, with the same values for the same key.
#include <string.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>

#include "platform/UniquePtr.h"
#include "smext/prov/smprov_keymgmt_local.h"
#include "smext/sm2_check.h"
#include "smext/sm_objects.h"

namespace {

// A key flag beyond those the library defines: the key's curve came from
// explicit parameters (a key file that spelt the curve out). The library
// keeps a key's flags through EC_KEY_dup and sets only its own.
constexpr unsigned kDecodedFromExplicit = 0x40000000;
// EC_KEY_set_flags and EC_KEY_clear_flags act on whole bit masks, so this flag must share no bit
// with the library's: an overlap would let Sm2TakeFormats switch the SM2 range, cofactor ECDH or
// named-group checks on or off.
static_assert((kDecodedFromExplicit &
               (EC_FLAG_SM2_RANGE | EC_FLAG_COFACTOR_ECDH | EC_FLAG_CHECK_NAMED_GROUP_MASK)) == 0,
              "a flag of the library's own");

// One row of a two-way table between a parameter's text and the library's int constant; NameOf and
// ValueOf search the rows in order.
struct NamedValue {
  const char* name;
  int value;
};

// Texts of "encoding" against the group's ASN.1 flag values.
constexpr NamedValue kEncodings[] = {
    {OSSL_PKEY_EC_ENCODING_GROUP, OPENSSL_EC_NAMED_CURVE},
    {OSSL_PKEY_EC_ENCODING_EXPLICIT, OPENSSL_EC_EXPLICIT_CURVE},
};

// Texts of "point-format" against point_conversion_form_t, stored as int so one row type serves
// both tables; Sm2PointFormatFromParam casts the int back.
constexpr NamedValue kPointFormats[] = {
    {OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED, POINT_CONVERSION_UNCOMPRESSED},
    {OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED, POINT_CONVERSION_COMPRESSED},
    {OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_HYBRID, POINT_CONVERSION_HYBRID},
};

// The first row holding value, or null when no row does; a null name makes SetText fail for a
// requested parameter and makes Sm2PushFormats fail.
template <size_t N>
const char* NameOf(const NamedValue (&table)[N], int value) {
  for (const NamedValue& row : table) {
    if (row.value == value) return row.name;
  }
  return nullptr;
}

// Exact, case-sensitive match, so "Compressed" is rejected where "compressed" is taken. A
// parameter that is not a UTF-8 string fails here with no entry of this function's own. *value is
// written only on a match.
template <size_t N>
bool ValueOf(const NamedValue (&table)[N], const OSSL_PARAM* p, int* value) {
  const char* text = nullptr;
  if (!OSSL_PARAM_get_utf8_string_ptr(p, &text)) {
    return false;
  }
  for (const NamedValue& row : table) {
    if (strcmp(row.name, text) == 0) {
      *value = row.value;
      return true;
    }
  }
  // The entry names the parameter's key and the text given, e.g. point-format cannot be "x".
  ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_FORM, "%s cannot be \"%s\"", p->key, text);
  return false;
}

// Any group whose ASN.1 flag has the named-curve bit reads as named, every other as explicit, so
// the result is always a row of kEncodings and NameOf never gives null for it.
int EncodingOf(const EC_GROUP* group) {
  return (EC_GROUP_get_asn1_flag(group) & OPENSSL_EC_NAMED_CURVE) != 0 ? OPENSSL_EC_NAMED_CURVE
                                                                       : OPENSSL_EC_EXPLICIT_CURVE;
}

// Sets the parameter named name, when params asks for it, to the encoded
// point (none: left unset).
bool SetPoint(OSSL_PARAM params[], const char* name, const EC_GROUP* group, const EC_POINT* point,
              point_conversion_form_t form) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, name);
  if (p == nullptr || point == nullptr) {
    return true;
  }
  unsigned char* buf = nullptr;
  // point2buf allocates buf and gives its length, or 0 when the point cannot be encoded in form.
  const size_t len = EC_POINT_point2buf(group, point, form, &buf, nullptr);
  // Frees buf on every path, the failed set included; the octet string was copied into p by then.
  const tovel::OpenSslPtr<unsigned char> owned(buf);
  return len != 0 && OSSL_PARAM_set_octet_string(p, buf, len);
}

// Sets the number, when params asks for it (none: left unset, as the stock
// keys leave "priv" of a public key).
bool SetNumber(OSSL_PARAM params[], const char* name, const BIGNUM* value) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, name);
  // A null value counts as success, so a key without a private scalar still answers a request that
  // includes "priv".
  return p == nullptr || value == nullptr || OSSL_PARAM_set_BN(p, value);
}

bool SetText(OSSL_PARAM params[], const char* name, const char* value) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, name);
  // Unlike SetNumber, a null value fails when asked for: a curve with no short name from
  // Sm2GroupName, or a form NameOf cannot name, makes the whole get fail.
  return p == nullptr || (value != nullptr && OSSL_PARAM_set_utf8_string(p, value));
}

bool SetInt(OSSL_PARAM params[], const char* name, int value) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, name);
  return p == nullptr || OSSL_PARAM_set_int(p, value);
}

// The curve: its name, form, field, numbers and base point. A curve without
// a seed (both SM2 curves) fails when "seed" is asked for, as the stock
// library's does.
bool GetCurveParams(const EC_KEY* key, OSSL_PARAM params[]) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  // The flag is read from the key, where Sm2TakeFormats put it, not from the group.
  const bool fromExplicit = (EC_KEY_get_flags(key) & kDecodedFromExplicit) != 0;
  // Stops at the first failure; parameters filled before it stay filled.
  if (!SetText(params, OSSL_PKEY_PARAM_GROUP_NAME, Sm2GroupName(group)) ||
      !SetText(params, OSSL_PKEY_PARAM_EC_ENCODING, NameOf(kEncodings, EncodingOf(group))) ||
      !SetInt(params, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, fromExplicit ? 1 : 0) ||
      !SetText(params, OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field) ||
      !SetPoint(params, OSSL_PKEY_PARAM_EC_GENERATOR, group, EC_GROUP_get0_generator(group),
                EC_GROUP_get_point_conversion_form(group)) ||
      !SetNumber(params, OSSL_PKEY_PARAM_EC_ORDER, EC_GROUP_get0_order(group)) ||
      !SetNumber(params, OSSL_PKEY_PARAM_EC_COFACTOR, EC_GROUP_get0_cofactor(group))) {
    return false;
  }
  OSSL_PARAM* seed = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_SEED);
  if (seed != nullptr && (EC_GROUP_get0_seed(group) == nullptr ||
                          !OSSL_PARAM_set_octet_string(seed, EC_GROUP_get0_seed(group),
                                                       EC_GROUP_get_seed_len(group)))) {
    return false;
  }
  // Skips the three allocations and the curve lookup when none of p, a and b is asked for.
  if (OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_P) == nullptr &&
      OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_A) == nullptr &&
      OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_B) == nullptr) {
    return true;
  }
  const tovel::UniquePtr<BIGNUM> p(BN_new());
  const tovel::UniquePtr<BIGNUM> a(BN_new());
  const tovel::UniquePtr<BIGNUM> b(BN_new());
  // get_curve fills all three numbers, but SetNumber writes only those the caller located.
  return p != nullptr && a != nullptr && b != nullptr &&
         EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), nullptr) &&
         SetNumber(params, OSSL_PKEY_PARAM_EC_P, p.get()) &&
         SetNumber(params, OSSL_PKEY_PARAM_EC_A, a.get()) &&
         SetNumber(params, OSSL_PKEY_PARAM_EC_B, b.get());
}

// The public point ("pub" in the key's form, "encoded-pub-key" uncompressed,
// as the stock keys give them, and its coordinates) and the private scalar,
// where the key holds them.
bool GetKeyParams(const EC_KEY* key, OSSL_PARAM params[]) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  const EC_POINT* point = EC_KEY_get0_public_key(key);
  // The form comes from the key, while Sm2PushFormats reports the group's; Sm2TakeFormats sets
  // both to the same form.
  const point_conversion_form_t form = EC_KEY_get_conv_form(key);
  if (!SetText(params, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, NameOf(kPointFormats, form)) ||
      !SetPoint(params, OSSL_PKEY_PARAM_PUB_KEY, group, point, form) ||
      !SetPoint(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, group, point,
                POINT_CONVERSION_UNCOMPRESSED) ||
      !SetNumber(params, OSSL_PKEY_PARAM_PRIV_KEY, EC_KEY_get0_private_key(key))) {
    return false;
  }
  // Without a public point both coordinates stay unset and the get succeeds; the allocations
  // happen only when x or y is asked for.
  if (point == nullptr || (OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_PUB_X) == nullptr &&
                           OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_PUB_Y) == nullptr)) {
    return true;
  }
  const tovel::UniquePtr<BIGNUM> x(BN_new());
  const tovel::UniquePtr<BIGNUM> y(BN_new());
  // The affine coordinates, given as numbers.
  return x != nullptr && y != nullptr &&
         EC_POINT_get_affine_coordinates(group, point, x.get(), y.get(), nullptr) &&
         SetNumber(params, OSSL_PKEY_PARAM_EC_PUB_X, x.get()) &&
         SetNumber(params, OSSL_PKEY_PARAM_EC_PUB_Y, y.get());
}

}  // namespace

const char* Sm2GroupName(const EC_GROUP* group) {
  // sm2_group_curve gives 0 for a group it does not recognise, which yields null.
  const int curve = sm2_group_curve(group);
  return curve != 0 ? OBJ_nid2sn(sm_obj_nid(curve)) : nullptr;
}

bool Sm2EncodingFromParam(const OSSL_PARAM* p, int* asn1Flag) {
  return ValueOf(kEncodings, p, asn1Flag);
}

bool Sm2PointFormatFromParam(const OSSL_PARAM* p, point_conversion_form_t* form) {
  // The table holds int, so the value passes through an int before the cast.
  int value = 0;
  if (!ValueOf(kPointFormats, p, &value)) {
    return false;
  }
  *form = static_cast<point_conversion_form_t>(value);
  return true;
}

// Each of the three parameters is optional; an absent one leaves group and key as they were. A
// failure part way leaves earlier changes in place, e.g. a good "encoding" already set on the
// group before a bad "point-format" returns false.
bool Sm2TakeFormats(EC_KEY* key, EC_GROUP* group, const OSSL_PARAM params[]) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_EC_ENCODING);
  int asn1Flag = 0;
  if (p != nullptr) {
    if (!Sm2EncodingFromParam(p, &asn1Flag)) return false;
    EC_GROUP_set_asn1_flag(group, asn1Flag);
  }
  p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT);
  point_conversion_form_t form = POINT_CONVERSION_UNCOMPRESSED;
  if (p != nullptr) {
    if (!Sm2PointFormatFromParam(p, &form)) return false;
    // The form goes to both group and key so that GetKeyParams and Sm2PushFormats report the same
    // one.
    EC_GROUP_set_point_conversion_form(group, form);
    EC_KEY_set_conv_form(key, form);
  }
  p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS);
  int fromExplicit = 0;
  if (p != nullptr) {
    // Any nonzero int sets the flag, e.g. 2 reads as 1; 0 clears it.
    if (!OSSL_PARAM_get_int(p, &fromExplicit)) return false;
    if (fromExplicit != 0) {
      EC_KEY_set_flags(key, kDecodedFromExplicit);
    } else {
      EC_KEY_clear_flags(key, kDecodedFromExplicit);
    }
  }
  return true;
}

bool Sm2PushFormats(const EC_KEY* key, OSSL_PARAM_BLD* bld) {
  const EC_GROUP* group = EC_KEY_get0_group(key);
  // Checked first, so a form NameOf cannot name fails before anything is pushed.
  const char* form = NameOf(kPointFormats, EC_GROUP_get_point_conversion_form(group));
  return form != nullptr &&
         OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_ENCODING,
                                         NameOf(kEncodings, EncodingOf(group)), 0) &&
         OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form,
                                         0) &&
         OSSL_PARAM_BLD_push_int(bld, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS,
                                 (EC_KEY_get_flags(key) & kDecodedFromExplicit) != 0 ? 1 : 0);
}

int smprov_sm2_km_get_params(void* keydata, OSSL_PARAM params[]) {
  const auto* key = static_cast<const EC_KEY*>(keydata);
  // A null key, or a key without a group, fails before any parameter is touched.
  const EC_GROUP* group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
  if (group == nullptr) {
    return 0;
  }
  // Derived from the order's bit length: a 256-bit order gives 256 bits and 128 security bits;
  // ECDSA_size gives the longest DER signature for that order.
  const int bits = EC_GROUP_order_bits(group);
  return SetInt(params, OSSL_PKEY_PARAM_BITS, bits) &&
         SetInt(params, OSSL_PKEY_PARAM_SECURITY_BITS, bits / 2) &&
         SetInt(params, OSSL_PKEY_PARAM_MAX_SIZE, ECDSA_size(key)) &&
         SetText(params, OSSL_PKEY_PARAM_DEFAULT_DIGEST, "SM3") && GetCurveParams(key, params) &&
         GetKeyParams(key, params);
}

// The names and order of the stock library's SM2 keys; the coordinates are
// numbers (the stock table calls them octet strings but gives numbers).
const OSSL_PARAM* smprov_sm2_km_gettable_params(void*) {
  // Static, so the pointer stays valid for the caller; the gettable and settable functions ignore
  // the context they are given.
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, nullptr),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, nullptr, 0),
      SMPROV_SM2_CURVE_NUMBER_PARAMS,
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_PUB_X, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_EC_PUB_Y, nullptr, 0),
      OSSL_PARAM_BN(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

// A new public point in any encoding the curve takes; the key keeps its old
// point unless the new one is sound. Other names are left alone.
int smprov_sm2_km_set_params(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<EC_KEY*>(keydata);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  // No "encoded-pub-key" is success with nothing changed; every other name in params is ignored.
  if (p == nullptr) {
    return 1;
  }
  const EC_GROUP* group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
  const void* octets = nullptr;
  size_t len = 0;
  // A parameter that is not an octet string fails here, as does a key without a group.
  if (group == nullptr || !OSSL_PARAM_get_octet_string_ptr(p, &octets, &len)) {
    return 0;
  }
  // Freed on every path; the key is changed only when decoding and Sm2PublicPointIsSound both
  // succeed, so a failing point leaves the old public key in place.
  const tovel::UniquePtr<EC_POINT> point(EC_POINT_new(group));
  return point != nullptr &&
         EC_POINT_oct2point(group, point.get(), static_cast<const unsigned char*>(octets), len,
                            nullptr) == 1 &&
         Sm2PublicPointIsSound(group, point.get()) && EC_KEY_set_public_key(key, point.get()) == 1;
}

const OSSL_PARAM* smprov_sm2_km_settable_params(void*) {
  // "encoded-pub-key" is the only name smprov_sm2_km_set_params acts on.
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}
