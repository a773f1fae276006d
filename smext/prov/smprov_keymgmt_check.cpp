// The checks of an SM2 key: each looks at the parts its selection names and
// says, by an error entry, what is wrong with them.
#include <openssl/bn.h>
#include <openssl/core_dispatch.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include "platform/UniquePtr.h"
#include "smext/prov/smprov_keymgmt_local.h"
#include "smext/sm2.h"

namespace {

// A private scalar that SM2 signs with.
bool PrivateScalarIsSound(const EC_GROUP* group, const BIGNUM* d) {
  // A missing scalar gets its own error entry. A negative result from sm2_is_private_scalar counts
  // as failure with no entry added here, and 0 means the scalar is out of range.
  if (d == nullptr) {
    ERR_raise_data(ERR_LIB_EC, EC_R_MISSING_PRIVATE_KEY, "the key has no private scalar");
    return false;
  }
  const int inRange = sm2_is_private_scalar(d, EC_GROUP_get0_order(group));
  if (inRange < 0) {
    return false;
  }
  if (inRange == 0) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY,
                   "SM2 needs a private scalar in [1, n - 2]");
    return false;
  }
  return true;
}

// Q = dG.
bool PointIsMadeFromScalar(const EC_GROUP* group, const EC_POINT* point, const BIGNUM* d) {
  // Recomputes d times the base point and compares it with the stored point. Allocation or
  // multiplication failures return false without adding an entry.
  const tovel::UniquePtr<EC_POINT> made(EC_POINT_new(group));
  if (made == nullptr || !EC_POINT_mul(group, made.get(), d, nullptr, nullptr, nullptr)) {
    return false;
  }
  if (EC_POINT_cmp(group, made.get(), point, nullptr) != 0) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY,
                   "the public point is not the private scalar times the base point");
    return false;
  }
  return true;
}

}  // namespace

// The tests run in this order: present, not at infinity, on the curve, then order times Q equals
// infinity. A result of -1 from the curve test also fails.
bool Sm2PublicPointIsSound(const EC_GROUP* group, const EC_POINT* point) {
  if (point == nullptr) {
    ERR_raise_data(ERR_LIB_EC, EC_R_MISSING_PARAMETERS, "the key has no public point");
    return false;
  }
  if (EC_POINT_is_at_infinity(group, point)) {
    ERR_raise(ERR_LIB_EC, EC_R_POINT_AT_INFINITY);
    return false;
  }
  if (EC_POINT_is_on_curve(group, point, nullptr) != 1) {
    ERR_raise(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE);
    return false;
  }
  const tovel::UniquePtr<EC_POINT> times(EC_POINT_new(group));
  if (times == nullptr ||
      !EC_POINT_mul(group, times.get(), nullptr, point, EC_GROUP_get0_order(group), nullptr)) {
    return false;
  }
  if (!EC_POINT_is_at_infinity(group, times.get())) {
    ERR_raise(ERR_LIB_EC, EC_R_WRONG_ORDER);
    return false;
  }
  return true;
}

// A group is required whatever the selection. The checks short-circuit in order, so only the first
// failing check raises its error. The pairing of Q with d is checked only when both halves are
// selected, and the check-type argument is ignored.
int smprov_sm2_km_validate(const void* keydata, int selection, int) {
  const auto* key = static_cast<const EC_KEY*>(keydata);
  const EC_GROUP* group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
  if (group == nullptr) {
    return 0;
  }
  const bool pub = (selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0;
  const bool priv = (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0;
  const EC_POINT* point = EC_KEY_get0_public_key(key);
  const BIGNUM* d = EC_KEY_get0_private_key(key);
  const bool ok = ((selection & OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) == 0 ||
                   EC_GROUP_check(group, nullptr) == 1) &&
                  (!pub || Sm2PublicPointIsSound(group, point)) &&
                  (!priv || PrivateScalarIsSound(group, d)) &&
                  (!pub || !priv || PointIsMadeFromScalar(group, point, d));
  return ok ? 1 : 0;
}
