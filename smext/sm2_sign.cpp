// SM2 signature generation and verification.
#include "smext/sm2.h"

#include "smext/sm2_local.h"
#include "smext/sm_objects.h"

namespace {

// Null counts as out of range, so a signature with a missing r or s is answered 0 (does not
// verify) rather than as an error.
bool InRangeOneToNMinusOne(const BIGNUM* v, const BIGNUM* n) {
  return v != nullptr && BN_cmp(v, BN_value_one()) >= 0 && BN_cmp(v, n) < 0;
}

// The signing loop for one key: s = (1 + d)^-1 * (k - r*d) mod n, computed
// as (1 + d)^-1 * (k + r) - r mod n, which is the same value with a single
// multiplication by a secret. Returns 0 after queuing its error entry.
int SignWithCurve(const Sm2Curve& curve, const BIGNUM* e, const BIGNUM* d, BIGNUM* r, BIGNUM* s) {
  const EC_GROUP* group = curve.group;
  const BIGNUM* n = curve.order;
  // All seven numbers, the context and the point are checked together further down; any one
  // missing gives the same allocation entry.
  tovel::UniquePtr<BN_CTX> ctx(BN_CTX_new());
  tovel::UniquePtr<BIGNUM> k(BN_new()), x1(BN_new()), t(BN_new()), dPlus1(BN_new()),
      reduced(BN_new()), inv(BN_new()), invMont(BN_new());
  if (!ctx || !k || !x1 || !t || !dPlus1 || !reduced || !inv || !invMont) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_MALLOC_FAILURE);
    return 0;
  }
  tovel::UniquePtr<EC_POINT> kG(EC_POINT_new(group));
  if (!kG) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_EC_LIB);
    return 0;
  }
  // Every number that holds d + 1, its inverse or a product with them, and the result s, is
  // flagged so the BN routines take their constant-time paths.
  for (BIGNUM* secret : {dPlus1.get(), reduced.get(), inv.get(), invMont.get(), t.get(), s}) {
    BN_set_flags(secret, BN_FLG_CONSTTIME);
  }
  // (1 + d)^-1 = (1 + d)^(n - 2) mod n, n being prime: an exponentiation
  // with the cached Montgomery context, cheaper than a general inverse.
  if (BN_copy(dPlus1.get(), d) == nullptr || !BN_add_word(dPlus1.get(), 1) ||
      !BN_nnmod(reduced.get(), dPlus1.get(), n, ctx.get()) || BN_is_zero(reduced.get()) ||
      !BN_mod_exp_mont_consttime(inv.get(), reduced.get(), curve.orderMinus2, n, ctx.get(),
                                 curve.orderMont) ||
      !BN_to_montgomery(invMont.get(), inv.get(), curve.orderMont, ctx.get())) {
    // Also reached when d + 1 is a multiple of n, for example d = n - 1, where reduced is 0 and no
    // inverse exists.
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_BN_LIB);
    return 0;
  }
  // Each pass draws a fresh k; the loop leaves only by returning, either with r, t and s all
  // nonzero or with an error.
  for (;;) {
    if (!sm2_draw_k(k.get(), n)) {
      SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, SM2_R_RANDOM_NUMBER_GENERATION_FAILED);
      return 0;
    }
    // Only x1 is needed, so the y coordinate is not asked for.
    if (!EC_POINT_mul(group, kG.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group, kG.get(), x1.get(), nullptr, ctx.get())) {
      SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_EC_LIB);
      return 0;
    }
    // r = (e + x1) mod n; t = (k + r) mod n, zero exactly when r + k = n.
    if (!BN_mod_add(r, e, x1.get(), n, ctx.get())) {
      SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_BN_LIB);
      return 0;
    }
    // r = 0 cannot be a signature value, so a new k is drawn.
    if (BN_is_zero(r)) {
      continue;
    }
    if (!BN_mod_add_quick(t.get(), k.get(), r, n)) {
      SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_BN_LIB);
      return 0;
    }
    // With t = 0, s would come out as -r mod n regardless of d; the rule forbids r + k = n, so a
    // new k is drawn.
    if (BN_is_zero(t.get())) {
      continue;
    }
    // invMont is the inverse in Montgomery form, so the Montgomery product with the plain t gives
    // the ordinary product inv * t mod n.
    if (!BN_mod_mul_montgomery(s, invMont.get(), t.get(), curve.orderMont, ctx.get()) ||
        !BN_mod_sub_quick(s, s, r, n)) {
      SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_BN_LIB);
      return 0;
    }
    // s = 0 is refused like r = 0, and the loop draws again.
    if (!BN_is_zero(s)) {
      return 1;
    }
  }
}

}  // namespace

// Returns 1 only for d in [1, n-2]: d = n - 1 gives n - d = 1 and is refused, and d > n gives a
// negative difference. Null gives 0; -1 only when the subtraction itself fails.
int sm2_is_private_scalar(const BIGNUM* d, const BIGNUM* n) {
  if (d == nullptr || n == nullptr) {
    return 0;
  }
  tovel::UniquePtr<BIGNUM> nMinusD(BN_new());
  if (!nMinusD || !BN_sub(nMinusD.get(), n, d)) {
    return -1;
  }
  return BN_cmp(d, BN_value_one()) >= 0 && BN_cmp(nMinusD.get(), BN_value_one()) > 0;
}

ECDSA_SIG* sm2_sign(const BIGNUM* e, const BIGNUM* d, int nid) {
  // A nid that sm2_curve_number does not know gives 0 and is reported with the same reason as the
  // null arguments.
  const int number = sm2_curve_number(nid);
  if (e == nullptr || d == nullptr || number == 0) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_DO_SIGN, ERR_R_PASSED_NULL_PARAMETER);
    return nullptr;
  }
  const Sm2Curve* curve = sm2_curve_get(number);
  if (curve == nullptr) {
    SM2_RAISE(ERR_LIB_EC, SM2_FUNC_ECDSA_DO_SIGN, EC_R_INVALID_CURVE);
    return nullptr;
  }
  // Three outcomes: 0 is refused here with its own entry, while -1 (a BN failure) falls into the
  // allocation branch below.
  const int scalarOk = sm2_is_private_scalar(d, curve->order);
  if (scalarOk == 0) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY,
                   "func=%d: SM2 signs only with a private scalar in [1, n-2]",
                   static_cast<int>(SM2_FUNC_ECDSA_DO_SIGN));
    return nullptr;
  }
  tovel::UniquePtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  tovel::UniquePtr<BIGNUM> r(BN_new()), s(BN_new());
  if (scalarOk < 0 || !sig || !r || !s) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_DO_SIGN, ERR_R_MALLOC_FAILURE);
    return nullptr;
  }
  if (!SignWithCurve(*curve, e, d, r.get(), s.get())) {
    return nullptr;
  }
  // ECDSA_SIG_set0 takes over r and s, which is why they are released from their guards first.
  ECDSA_SIG_set0(sig.get(), r.release(), s.release());
  return sig.release();
}

// 1 valid; 0 when the signature fails a check (r or s out of range, r + s = 0 mod n, sum at
// infinity, mismatch) with no entry queued; -1 for missing arguments, an unknown curve or a
// library failure, each with an entry.
int sm2_verify_check(const ECDSA_SIG* sig, const BIGNUM* x, const BIGNUM* y, const BIGNUM* e,
                     int nid) {
  const int number = sm2_curve_number(nid);
  if (sig == nullptr || x == nullptr || y == nullptr || e == nullptr || number == 0) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_DO_SIGN, ERR_R_PASSED_NULL_PARAMETER);
    return -1;
  }
  const Sm2Curve* curve = sm2_curve_get(number);
  if (curve == nullptr) {
    SM2_RAISE(ERR_LIB_EC, SM2_FUNC_ECDSA_DO_SIGN, EC_R_INVALID_CURVE);
    return -1;
  }
  const EC_GROUP* group = curve->group;
  const BIGNUM* n = curve->order;
  tovel::UniquePtr<BN_CTX> ctx(BN_CTX_new());
  tovel::UniquePtr<BIGNUM> t(BN_new()), x1(BN_new()), v(BN_new());
  tovel::UniquePtr<EC_POINT> publicPoint(EC_POINT_new(group)), sum(EC_POINT_new(group));
  if (!ctx || !t || !x1 || !v || !publicPoint || !sum) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_MALLOC_FAILURE);
    return -1;
  }
  // The library refuses coordinates of a point that is not on the curve.
  if (!EC_POINT_set_affine_coordinates(group, publicPoint.get(), x, y, ctx.get())) {
    // So a public point that is not on the curve is an error (-1), not an invalid signature.
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_BN_LIB);
    return -1;
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  if (!InRangeOneToNMinusOne(r, n) || !InRangeOneToNMinusOne(s, n)) {
    return 0;
  }
  if (!BN_mod_add_quick(t.get(), r, s, n)) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_BN_LIB);
    return -1;
  }
  // t = 0, for example s = n - r, would drop the public key from s*G + t*P; such a signature is
  // refused as not verifying.
  if (BN_is_zero(t.get())) {
    return 0;
  }
  // (x1', y1') = s*G + t*P; valid when (e + x1') mod n = r.
  if (!EC_POINT_mul(group, sum.get(), s, publicPoint.get(), t.get(), ctx.get())) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_BN_LIB);
    return -1;
  }
  if (EC_POINT_is_at_infinity(group, sum.get())) {
    return 0;  // no x1': the signature does not verify
  }
  if (!EC_POINT_get_affine_coordinates(group, sum.get(), x1.get(), nullptr, ctx.get()) ||
      !BN_mod_add(v.get(), e, x1.get(), n, ctx.get())) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_SIGN_SETUP, ERR_R_BN_LIB);
    return -1;
  }
  return BN_cmp(v.get(), r) == 0 ? 1 : 0;
}

// Collapses the three outcomes into 1 or 0; the invalid case gets an entry here, while the error
// cases have queued their own.
int sm2_verify(const ECDSA_SIG* sig, const BIGNUM* x, const BIGNUM* y, const BIGNUM* e, int nid) {
  const int result = sm2_verify_check(sig, x, y, e, nid);
  if (result == 0) {
    SM2_RAISE(ERR_LIB_ECDSA, SM2_FUNC_ECDSA_DO_VERIFY, ERR_R_EC_LIB);
  }
  return result == 1;
}

// Each array is read as a 32-byte number by sm2_bytes_to_bn, and the check always runs on the SM2
// curve; an allocation or conversion failure returns 0, the same as an invalid signature.
int sm2_verify_bytes(const unsigned char r[32], const unsigned char s[32],
                     const unsigned char x[32], const unsigned char y[32],
                     const unsigned char e[32]) {
  tovel::UniquePtr<BIGNUM> rn(BN_new()), sn(BN_new()), xn(BN_new()), yn(BN_new()), en(BN_new());
  if (!rn || !sn || !xn || !yn || !en || !sm2_bytes_to_bn(r, 32, rn.get()) ||
      !sm2_bytes_to_bn(s, 32, sn.get()) || !sm2_bytes_to_bn(x, 32, xn.get()) ||
      !sm2_bytes_to_bn(y, 32, yn.get()) || !sm2_bytes_to_bn(e, 32, en.get())) {
    return 0;
  }
  tovel::UniquePtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  if (!sig) {
    return 0;
  }
  // rn and sn now belong to sig; xn, yn and en stay with their guards and are freed on return.
  ECDSA_SIG_set0(sig.get(), rn.release(), sn.release());
  return sm2_verify(sig.get(), xn.get(), yn.get(), en.get(), sm_obj_nid(SM_OBJ_SM2_CURVE)) == 1;
}
