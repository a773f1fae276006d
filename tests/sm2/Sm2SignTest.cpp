// SM2 signatures, the Z value and the 32-byte number form.
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include "smext/sm2.h"
#include "smext/sm2_check.h"
#include "smext/sm2_nonce.h"
#include "smext/sm_objects.h"
#include "tests/sm2/Sm2TestUtil.h"

namespace {

using namespace sm2test;

// The 256-bit test curve of the SM2 standard's worked examples.
constexpr const char* kTestA = "787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498";
constexpr const char* kTestB = "63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A";
constexpr const char* kTestXG = "421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D";
constexpr const char* kTestYG = "0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2";

// The SM2 curve's a, b, xG, yG.
constexpr const char* kSm2A = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
constexpr const char* kSm2B = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
constexpr const char* kSm2XG = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
constexpr const char* kSm2YG = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

// Joins the 32-byte big-endian forms of r and s into one 64-byte value, so that two signatures can
// be compared byte for byte.
Bytes SigTo64(const ECDSA_SIG* sig) {
  Bytes r = BnTo32(ECDSA_SIG_get0_r(sig));
  const Bytes s = BnTo32(ECDSA_SIG_get0_s(sig));
  r.insert(r.end(), s.begin(), s.end());
  return r;
}

// Builds a signature from copies of r and s. ECDSA_SIG_set0 takes ownership of what it is given,
// so duplicating first leaves the caller's numbers, which may belong to another signature or be n
// itself, with the caller.
SigPtr MakeSig(const BIGNUM* r, const BIGNUM* s) {
  SigPtr sig(ECDSA_SIG_new());
  ECDSA_SIG_set0(sig.get(), BN_dup(r), BN_dup(s));
  return sig;
}

// Returns a value in [1, n - 1]: BN_rand_range yields [0, n), and a zero draw is drawn again.
BnPtr RandomBelow(const BIGNUM* n) {
  BnPtr v(BN_new());
  do {
    EXPECT_EQ(BN_rand_range(v.get(), n), 1);
  } while (BN_is_zero(v.get()));
  return v;
}

using Sm2SignTest = Sm2Test;

TEST_F(Sm2SignTest, ReproducesTheWorkedExampleOnTheTestCurve) {
  const Bytes id = FromText("ALICE123@YAHOO.COM");
  const Bytes message = FromText("message digest");
  BnPtr a = BnFromHex(kTestA), b = BnFromHex(kTestB), xG = BnFromHex(kTestXG),
        yG = BnFromHex(kTestYG);
  BnPtr dA = BnFromHex("128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263");
  BnPtr xA = BnFromHex("0AE4C7798AA0F119471BEE11825BE46202BB79E2A5844495E97C04FF4DF2548A");
  BnPtr yA = BnFromHex("7C0240F88F1CD4E16352A73C17B7F16F07353E53A176D684A9FE0C6BB798E857");

  // The public point of dA must match the example's key, because Z and verification below both use
  // xA and yA.
  BnPtr px, py;
  PublicPoint(Sm2TestCurveNid(), dA.get(), &px, &py);
  EXPECT_EQ(BN_cmp(px.get(), xA.get()), 0);
  EXPECT_EQ(BN_cmp(py.get(), yA.get()), 0);

  // Z is written as 32 bytes and covers the identity, the curve's a and b, the generator and the
  // public point; a return of 1 means success.
  Bytes z(32);
  ASSERT_EQ(sm2_compute_z(id.data(), static_cast<int>(id.size()), a.get(), b.get(), xG.get(),
                          yG.get(), xA.get(), yA.get(), z.data()),
            1);
  EXPECT_EQ(ToHex(z), "F4A38489E32B45B6F876E3AC2168CA392362DC8F23459C1D1146FC3DBFB7BC9A");
  // e is SM3 over Z followed by the message, and it is the value that sm2_sign takes.
  const Bytes eBytes = LibrarySm3({z, message});
  EXPECT_EQ(ToHex(eBytes), "B524F552CD82B8B028476E005C377FB19A87E6FC682D48BB5D42E3D9B9EFFE76");

  BnPtr e = BnFromBytes(eBytes);
  BnPtr k = BnFromHex("6CB28D99385C175C94F94E934817663FC176D925DD72B727260DBAAE1FB2F96F");
  // Queues the example's k so that the signature is fixed. PendingK() of 0 afterwards shows that
  // sm2_sign drew exactly this one value.
  QueueK(k.get());
  SigPtr sig(sm2_sign(e.get(), dA.get(), Sm2TestCurveNid()));
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(PendingK(), 0u);
  EXPECT_EQ(ToHex(BnTo32(ECDSA_SIG_get0_r(sig.get()))),
            "40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1");
  EXPECT_EQ(ToHex(BnTo32(ECDSA_SIG_get0_s(sig.get()))),
            "6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7");
  EXPECT_EQ(sm2_verify(sig.get(), xA.get(), yA.get(), e.get(), Sm2TestCurveNid()), 1);
  EXPECT_TRUE(DrainErrors().empty());
}

TEST_F(Sm2SignTest, RefusesMissingArgumentsAndOtherCurves) {
  PeerKey key = NewPeerKey();
  BnPtr e = BnFromHex("01");
  // One valid signature is made up front, so each verify row below fails only because of what that
  // row changes.
  SigPtr good(sm2_sign(e.get(), key.d.get(), Sm2CurveNid()));
  ASSERT_NE(good, nullptr);
  struct Case {
    const char* name;
    bool dropE, dropKey, dropSig;
    int nid;
  };
  const Case cases[] = {
      {"prime256v1", false, false, false, NID_X9_62_prime256v1},
      {"secp384r1", false, false, false, NID_secp384r1},
      // The library's number 921, once the SM2 test curve's fixed number.
      {"brainpoolP160r1", false, false, false, NID_brainpoolP160r1},
      {"number of sm3", false, false, false, SM_OBJ_SM3},
      {"no curve", false, false, false, 0},
      {"e missing", true, false, false, Sm2CurveNid()},
      {"key missing", false, true, false, Sm2CurveNid()},
      {"signature missing", false, false, true, Sm2CurveNid()},
  };
  // Rows that drop the signature skip signing, since sm2_sign takes no signature. Every row, the
  // non-SM2 nids and nid 0 included, expects the same newest entry as a missing argument.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BIGNUM* eArg = c.dropE ? nullptr : e.get();
    if (!c.dropSig) {
      // Clearing first makes the newest entry the one that this call pushed.
      ERR_clear_error();
      EXPECT_EQ(sm2_sign(eArg, c.dropKey ? nullptr : key.d.get(), c.nid), nullptr);
      ExpectNewestError(ERR_LIB_ECDSA, ERR_R_PASSED_NULL_PARAMETER, 101);
    }
    ERR_clear_error();
    // Only the argument that the row names is dropped; y is passed in every row.
    EXPECT_EQ(sm2_verify(c.dropSig ? nullptr : good.get(), c.dropKey ? nullptr : key.x.get(),
                         key.y.get(), eArg, c.nid),
              0);
    ExpectNewestError(ERR_LIB_ECDSA, ERR_R_PASSED_NULL_PARAMETER, 101);
  }
}

TEST_F(Sm2SignTest, AcceptsTheRunTimeNidsOfBothCurves) {
  // The object registration must succeed before both curve nids are used. Each curve is then
  // signed with a fresh random key and digest.
  ASSERT_EQ(sm_objects_init(), 1);
  for (int nid : {Sm2CurveNid(), Sm2TestCurveNid()}) {
    SCOPED_TRACE(nid);
    const CurveParams params = ParamsOf(nid);
    BnPtr d = RandomBelow(params.n.get()), e = RandomBelow(params.n.get()), x, y;
    PublicPoint(nid, d.get(), &x, &y);
    SigPtr sig(sm2_sign(e.get(), d.get(), nid));
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sm2_verify(sig.get(), x.get(), y.get(), e.get(), nid), 1);
  }
}

TEST_F(Sm2SignTest, RejectsValuesOutOfRangeBeforeTheCurveCheck) {
  PeerKey key = NewPeerKey();
  const CurveParams params = ParamsOf(Sm2CurveNid());
  const BIGNUM* n = params.n.get();
  BnPtr e = RandomBelow(n);
  SigPtr good(sm2_sign(e.get(), key.d.get(), Sm2CurveNid()));
  ASSERT_NE(good, nullptr);
  const BIGNUM* r = ECDSA_SIG_get0_r(good.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(good.get());
  // Builds the forged values: zero, n + 1, a negative copy of r, and the s that makes r + s equal
  // n.
  BnPtr zero(BN_new()), nPlus1(BN_dup(n)), sForSum(BN_new()), negative(BN_dup(r));
  BN_zero(zero.get());
  BN_add_word(nPlus1.get(), 1);
  BN_sub(sForSum.get(), n, r);  // r + s = n
  BN_set_negative(negative.get(), 1);
  struct Case {
    const char* name;
    const BIGNUM *r, *s;
  };
  const Case cases[] = {
      {"r = 0", zero.get(), s},
      {"s = 0", r, zero.get()},
      {"r = n", n, s},
      {"s = n", r, n},
      {"r = n + 1", nPlus1.get(), s},
      {"r negative", negative.get(), s},
      {"r + s = n", r, sForSum.get()},
  };
  // Each forged pair is refused with the same newest entry, whichever range rule it breaks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SigPtr sig = MakeSig(c.r, c.s);
    ERR_clear_error();
    EXPECT_EQ(sm2_verify(sig.get(), key.x.get(), key.y.get(), e.get(), Sm2CurveNid()), 0);
    ExpectNewestError(ERR_LIB_ECDSA, ERR_R_EC_LIB, 102);
  }
}

// With r + s = n the combined point is s*G alone, so a digest chosen as
// e = r - x(s*G) would pass the final comparison: only the sum check refuses.
TEST_F(Sm2SignTest, RefusesASumOfNThatTheFinalComparisonWouldAccept) {
  PeerKey key = NewPeerKey();
  const CurveParams params = ParamsOf(Sm2CurveNid());
  const BIGNUM* n = params.n.get();
  tovel::UniquePtr<BN_CTX> ctx(BN_CTX_new());
  // Any key works here: with t = (r + s) mod n = 0, the public point drops out of the combined
  // point.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    BnPtr s = RandomBelow(n);
    BnPtr x1, y1;
    // x1 is the x-coordinate of s*G, the point that verification reaches when t = 0.
    PublicPoint(Sm2CurveNid(), s.get(), &x1, &y1);
    BnPtr r(BN_new()), e(BN_new());
    ASSERT_EQ(BN_sub(r.get(), n, s.get()), 1);
    // Trace: R = (e + x1) mod n = (r - x1 + x1) mod n = r, so the final comparison alone would
    // accept this pair.
    ASSERT_EQ(BN_mod_sub(e.get(), r.get(), x1.get(), n, ctx.get()), 1);
    SigPtr sig = MakeSig(r.get(), s.get());
    ERR_clear_error();
    EXPECT_EQ(sm2_verify(sig.get(), key.x.get(), key.y.get(), e.get(), Sm2CurveNid()), 0);
    ExpectNewestError(ERR_LIB_ECDSA, ERR_R_EC_LIB, 102);
  }
}

TEST_F(Sm2SignTest, RoundTripsAndDetectsAChangedDigest) {
  const CurveParams params = ParamsOf(Sm2CurveNid());
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    PeerKey key = NewPeerKey();
    BnPtr e(BN_new());
    // A 256-bit digest can be n or above; signing and verifying must still agree on it.
    ASSERT_EQ(BN_rand(e.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 1);  // may exceed n
    SigPtr sig(sm2_sign(e.get(), key.d.get(), Sm2CurveNid()));
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(sm2_verify(sig.get(), key.x.get(), key.y.get(), e.get(), Sm2CurveNid()), 1);
    EXPECT_TRUE(DrainErrors().empty());

    // sm2_verify_bytes takes r, s, x, y and e as 32-byte big-endian buffers, so each number is
    // padded to that width first.
    const Bytes r = BnTo32(ECDSA_SIG_get0_r(sig.get())), s = BnTo32(ECDSA_SIG_get0_s(sig.get()));
    const Bytes x = BnTo32(key.x.get()), y = BnTo32(key.y.get());
    Bytes eb = BnTo32(e.get());
    EXPECT_EQ(sm2_verify_bytes(r.data(), s.data(), x.data(), y.data(), eb.data()), 1);

    // Over the eight rounds, bit takes 0, 31, 62, 93, 124, 155, 186 and 217, so different bytes of
    // e are touched.
    const int bit = round * 31 % 256;
    BnPtr changed(BN_dup(e.get()));
    // Flips that one bit in a copy of e, whichever way it was set.
    BN_is_bit_set(changed.get(), bit) ? BN_clear_bit(changed.get(), bit)
                                      : BN_set_bit(changed.get(), bit);
    EXPECT_EQ(sm2_verify(sig.get(), key.x.get(), key.y.get(), changed.get(), Sm2CurveNid()), 0);
    ExpectNewestError(ERR_LIB_ECDSA, ERR_R_EC_LIB, 102);
    // Makes the same flip in the big-endian buffer: bit b lies in byte 31 - b/8 at position b%8.
    // For example, bit 31 is the top bit of byte 28, and bit 0 is the low bit of byte 31.
    eb[31 - bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_EQ(sm2_verify_bytes(r.data(), s.data(), x.data(), y.data(), eb.data()), 0);
    // Another key's point does not verify either.
    PeerKey other = NewPeerKey();
    // A signature made by one key, checked against another key's point, gives the same entry as a
    // changed digest.
    EXPECT_EQ(sm2_verify(sig.get(), other.x.get(), other.y.get(), e.get(), Sm2CurveNid()), 0);
    ExpectNewestError(ERR_LIB_ECDSA, ERR_R_EC_LIB, 102);
  }
}

// The library's own nonce source, not the tests' queue: two signatures of one
// digest with one key each get a k of their own, so they differ. A k left in
// the queue stays there, so neither signature drew through the queue.
TEST_F(Sm2SignTest, TheDefaultNonceSourceDrawsANewKForEverySignature) {
  // A k is queued before the default source is restored. PendingK() of 1 after two signatures
  // shows that neither signature drew from the queue.
  BnPtr queued = BnFromHex("1234");
  QueueK(queued.get());
  sm2_restore_nonce_source();
  PeerKey key = NewPeerKey();
  BnPtr e = BnFromHex("5A5A5A5A");
  SigPtr first(sm2_sign(e.get(), key.d.get(), Sm2CurveNid()));
  SigPtr second(sm2_sign(e.get(), key.d.get(), Sm2CurveNid()));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(PendingK(), 1u);
  // With one key and one digest, two different signatures can only come from two different k
  // values.
  EXPECT_NE(SigTo64(first.get()), SigTo64(second.get()));
  EXPECT_EQ(sm2_verify(first.get(), key.x.get(), key.y.get(), e.get(), Sm2CurveNid()), 1);
  EXPECT_EQ(sm2_verify(second.get(), key.x.get(), key.y.get(), e.get(), Sm2CurveNid()), 1);
  // Empties the queue that this test filled, since the queued k was never drawn.
  ClearQueuedK();
}

// A null source is taken as the default one: signing still draws a k.
TEST_F(Sm2SignTest, ANullNonceSourceDrawsFromTheDefault) {
  BnPtr queued = BnFromHex("1234");
  QueueK(queued.get());
  // A null source must act like the restored default, so the queued k stays unused.
  sm2_set_nonce_source(nullptr);
  PeerKey key = NewPeerKey();
  BnPtr e = BnFromHex("5A5A5A5A");
  SigPtr sig(sm2_sign(e.get(), key.d.get(), Sm2CurveNid()));
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(PendingK(), 1u);
  EXPECT_EQ(sm2_verify(sig.get(), key.x.get(), key.y.get(), e.get(), Sm2CurveNid()), 1);
  ClearQueuedK();
}

TEST_F(Sm2SignTest, VerifiesAZeroDigestFromBytes) {
  PeerKey key = NewPeerKey();
  BnPtr zero(BN_new());
  BN_zero(zero.get());
  SigPtr sig(sm2_sign(zero.get(), key.d.get(), Sm2CurveNid()));
  ASSERT_NE(sig, nullptr);
  const Bytes r = BnTo32(ECDSA_SIG_get0_r(sig.get())), s = BnTo32(ECDSA_SIG_get0_s(sig.get()));
  // The digest arrives as 32 zero bytes, the byte form of the e = 0 that was signed.
  const Bytes x = BnTo32(key.x.get()), y = BnTo32(key.y.get()), e(32, 0);
  EXPECT_EQ(sm2_verify_bytes(r.data(), s.data(), x.data(), y.data(), e.data()), 1);
}

TEST_F(Sm2SignTest, RefusesAPublicPointOffTheCurve) {
  PeerKey key = NewPeerKey();
  BnPtr e = BnFromHex("1234");
  SigPtr sig(sm2_sign(e.get(), key.d.get(), Sm2CurveNid()));
  ASSERT_NE(sig, nullptr);
  // Keeps x and adds 1 to y. The test expects this point to be refused with a BN-library reason,
  // not the EC reason that a bad signature gives.
  BnPtr y(BN_dup(key.y.get()));
  BN_add_word(y.get(), 1);
  EXPECT_EQ(sm2_verify(sig.get(), key.x.get(), y.get(), e.get(), Sm2CurveNid()), 0);
  ExpectNewestError(ERR_LIB_ECDSA, ERR_R_BN_LIB, 103);
}

// Each row builds e so that the first queued k is unusable; signing must then
// give exactly the signature of the second k.
TEST_F(Sm2SignTest, DrawsAgainWhenKGivesAnUnusableSignature) {
  const CurveParams params = ParamsOf(Sm2CurveNid());
  const BIGNUM* n = params.n.get();
  BN_CTX* ctx = BN_CTX_new();
  BnPtr d = RandomBelow(n), k1 = RandomBelow(n), k2 = RandomBelow(n), x1, y1;
  PublicPoint(Sm2CurveNid(), k1.get(), &x1, &y1);
  // d lies in [1, n - 1] and the SM2 order n is prime, so d has an inverse modulo n.
  BnPtr dInv(BN_mod_inverse(nullptr, d.get(), n, ctx));
  BnPtr zero(BN_new()), eRZero(BN_new()), eRPlusKIsN(BN_new()), eSZero(BN_new()), tmp(BN_new());
  BN_zero(zero.get());
  // r = (e + x1) mod n, so e = (n - x1) mod n gives r = 0.
  BN_mod_sub(eRZero.get(), n, x1.get(), n, ctx);  // r = 0
  BN_mod_add(tmp.get(), k1.get(), x1.get(), n, ctx);
  // e = -(k1 + x1) mod n gives r = (e + x1) mod n = n - k1, so r + k1 = n.
  BN_mod_sub(eRPlusKIsN.get(), n, tmp.get(), n, ctx);  // r = n - k
  BN_mod_mul(tmp.get(), k1.get(), dInv.get(), n, ctx);
  BN_mod_sub(eSZero.get(), tmp.get(), x1.get(), n, ctx);  // r = k / d, so k - r*d = 0
  // The context is only needed to derive the three digests, so it is freed before the cases run.
  BN_CTX_free(ctx);
  struct Case {
    const char* name;
    const BIGNUM* e;
    const BIGNUM* firstK;
  };
  // The k = 0 row reuses the r = 0 digest. In that row the zero first k is what is unusable.
  const Case cases[] = {
      {"r = 0", eRZero.get(), k1.get()},
      {"r + k = n", eRPlusKIsN.get(), k1.get()},
      {"s = 0", eSZero.get(), k1.get()},
      {"k = 0", eRZero.get(), zero.get()},
  };
  BnPtr x, y;
  PublicPoint(Sm2CurveNid(), d.get(), &x, &y);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // expected is the signature that k2 gives on its own. Queueing the row's first k ahead of k2
    // must yield that same signature and an empty queue, which shows the first k was dropped and
    // exactly one more was drawn.
    QueueK(k2.get());
    SigPtr expected(sm2_sign(c.e, d.get(), Sm2CurveNid()));
    ASSERT_NE(expected, nullptr);
    QueueK(c.firstK);
    QueueK(k2.get());
    SigPtr sig(sm2_sign(c.e, d.get(), Sm2CurveNid()));
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(PendingK(), 0u);
    EXPECT_EQ(SigTo64(sig.get()), SigTo64(expected.get()));
    EXPECT_EQ(sm2_verify(sig.get(), x.get(), y.get(), c.e, Sm2CurveNid()), 1);
    // Signing with the unusable k alone would have produced r = 0, r + k = n or s = 0.
    if (c.firstK != zero.get()) {
      EXPECT_FALSE(BN_is_zero(ECDSA_SIG_get0_r(sig.get())));
      EXPECT_FALSE(BN_is_zero(ECDSA_SIG_get0_s(sig.get())));
    }
  }
}

TEST_F(Sm2SignTest, ReportsAFailingNonceDraw) {
  BnPtr e = BnFromHex("99");
  BnPtr d = BnFromHex("1234567890");
  // Queues a null k for the draw; signing must then return null and leave the entry checked below
  // as the newest.
  QueueK(nullptr);
  EXPECT_EQ(sm2_sign(e.get(), d.get(), Sm2CurveNid()), nullptr);
  ExpectNewestError(ERR_LIB_ECDSA, 104, 103);
}

// A private scalar lies in [1, n - 2]: d = n - 1 has no inverse of 1 + d, and
// a scalar outside [1, n - 1] (d + n among them, which would sign as d) is no
// key's. Each is refused with an entry that says so; 1 and n - 2 sign.
TEST_F(Sm2SignTest, SignsOnlyWithAPrivateScalarFromOneToNMinusTwo) {
  for (int nid : {Sm2CurveNid(), Sm2TestCurveNid()}) {
    const CurveParams params = ParamsOf(nid);
    const BIGNUM* n = params.n.get();
    BnPtr d = RandomBelow(n), e = RandomBelow(n);
    // Returns a copy of base moved by a small signed amount, using the add-word or sub-word call
    // depending on the sign.
    auto offset = [&](const BIGNUM* base, long add) {
      BnPtr v(BN_dup(base));
      add >= 0 ? BN_add_word(v.get(), static_cast<BN_ULONG>(add))
               : BN_sub_word(v.get(), static_cast<BN_ULONG>(-add));
      return v;
    };
    BnPtr zero(BN_new()), dPlus3n(BN_new()), all256(BN_new()), negative(BN_dup(d.get()));
    BN_zero(zero.get());
    // BN_copy returns its destination, so this sets dPlus3n to 3n before d is added.
    BN_mul_word(BN_copy(dPlus3n.get(), n), 3);
    BN_add(dPlus3n.get(), dPlus3n.get(), d.get());
    // Setting bit 256 of a zero number gives 2^256; subtracting 1 leaves all 256 low bits set.
    BN_set_bit(all256.get(), 256);
    BN_sub_word(all256.get(), 1);
    BN_set_negative(negative.get(), 1);
    BnPtr nMinus1 = offset(n, -1), nMinus2 = offset(n, -2), nPlus1 = offset(n, 1);
    BnPtr twoNMinus1(BN_new()), dPlusN(BN_new());
    BN_add(twoNMinus1.get(), nMinus1.get(), n);
    BN_add(dPlusN.get(), d.get(), n);
    struct Case {
      const char* name;
      const BIGNUM* d;
      bool signs;
    };
    // Three scalars sign and nine are refused. Like d + n, d + 3n reduces to d modulo n, yet it
    // must still be refused.
    const Case cases[] = {
        {"1", BN_value_one(), true},        {"n - 2", nMinus2.get(), true},
        {"random", d.get(), true},          {"0", zero.get(), false},
        {"n - 1", nMinus1.get(), false},    {"n", n, false},
        {"n + 1", nPlus1.get(), false},     {"2n - 1", twoNMinus1.get(), false},
        {"d + n", dPlusN.get(), false},     {"d + 3n", dPlus3n.get(), false},
        {"2^256 - 1", all256.get(), false}, {"-d", negative.get(), false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "curve " << nid << ", d = " << c.name);
      ERR_clear_error();
      // The standalone range check must give the same answer as signing for every row.
      EXPECT_EQ(sm2_is_private_scalar(c.d, n), c.signs ? 1 : 0);
      SigPtr sig(sm2_sign(e.get(), c.d, nid));
      if (!c.signs) {
        EXPECT_EQ(sig, nullptr);
        // A refusal leaves exactly one entry, from the EC library, whose data text names the
        // range.
        const std::vector<ErrorEntry> errors = DrainErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].lib, ERR_LIB_EC);
        EXPECT_EQ(errors[0].reason, EC_R_INVALID_PRIVATE_KEY);
        EXPECT_NE(errors[0].data.find("private scalar in [1, n-2]"), std::string::npos);
        continue;
      }
      ASSERT_NE(sig, nullptr);
      BnPtr x, y;
      PublicPoint(nid, c.d, &x, &y);
      EXPECT_EQ(sm2_verify(sig.get(), x.get(), y.get(), e.get(), nid), 1);
    }
  }
}

// Encodes (r, s) as DER. Given a null output pointer, i2d_ECDSA_SIG allocates the buffer itself. A
// failed encoding yields empty bytes.
Bytes DerOf(const BIGNUM* r, const BIGNUM* s) {
  SigPtr sig = MakeSig(r, s);
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// The one check of every road: 1 valid; 0 for a signature that does not
// verify, with no error entry; -1 for a failure that is not about the
// signature, which keeps its entry.
TEST_F(Sm2SignTest, TheCheckTellsBadSignaturesFromOtherFailures) {
  for (int curve : {SM_OBJ_SM2_CURVE, SM_OBJ_SM2_TEST_CURVE}) {
    // sm_obj_nid maps the object number to the nid that sm2_sign takes. sm2_check_signature is
    // given the object number itself.
    const int nid = sm_obj_nid(curve);
    const CurveParams params = ParamsOf(nid);
    const BIGNUM* n = params.n.get();
    BnPtr d = RandomBelow(n), x, y;
    PublicPoint(nid, d.get(), &x, &y);
    // The digest is 32 copies of one byte; otherDigest below flips the low bit of its last byte.
    const Bytes digest(32, 0x5C);
    BnPtr e = BnFromBytes(digest);
    SigPtr sig(sm2_sign(e.get(), d.get(), nid));
    ASSERT_NE(sig, nullptr);
    const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
    BnPtr zero(BN_new()), sForSum(BN_new()), yOff(BN_dup(y.get()));
    BN_zero(zero.get());
    BN_sub(sForSum.get(), n, r);
    BN_add_word(yOff.get(), 1);
    const Bytes valid = DerOf(r, s);
    // trailing adds a zero byte after valid DER, and longer adds a 33rd byte to the digest.
    Bytes otherDigest = digest, trailing = valid;
    otherDigest[31] ^= 0x01;
    trailing.push_back(0x00);
    Bytes longer = digest;
    longer.push_back(0x00);
    struct Case {
      const char* name;
      Bytes sig;
      const Bytes* digest;
      const BIGNUM* y;
      int curve;
      int expected;
    };
    // Wrong digests, out-of-range values, extra or missing DER bytes and a 33-byte digest all give
    // 0. Only the off-curve point and curve number 0 give -1.
    const Case cases[] = {
        {"valid", valid, &digest, y.get(), curve, 1},
        {"another digest", valid, &otherDigest, y.get(), curve, 0},
        {"r = 0", DerOf(zero.get(), s), &digest, y.get(), curve, 0},
        {"r = n", DerOf(n, s), &digest, y.get(), curve, 0},
        {"r + s = n", DerOf(r, sForSum.get()), &digest, y.get(), curve, 0},
        {"a byte after the DER", trailing, &digest, y.get(), curve, 0},
        {"cut short", Bytes(valid.begin(), valid.end() - 1), &digest, y.get(), curve, 0},
        {"no signature", Bytes{}, &digest, y.get(), curve, 0},
        {"33-byte digest", valid, &longer, y.get(), curve, 0},
        {"point off the curve", valid, &digest, yOff.get(), curve, -1},
        {"not an SM2 curve", valid, &digest, y.get(), 0, -1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "curve " << curve << ", " << c.name);
      ERR_clear_error();
      EXPECT_EQ(sm2_check_signature(c.curve, x.get(), c.y, c.sig.data(), c.sig.size(),
                                    c.digest->data(), c.digest->size()),
                c.expected);
      // Error entries must remain exactly when the result is -1.
      EXPECT_EQ(DrainErrors().empty(), c.expected >= 0);
    }
  }
}

// The SM2 curves by group (named, or spelt out by their numbers alone) and
// by name (short name or OID text); every other curve or name is none, and
// asking leaves no entry behind.
TEST_F(Sm2SignTest, TellsTheSm2CurvesByGroupAndByName) {
  using GroupPtr = tovel::UniquePtr<EC_GROUP>;
  // Rebuilds a group from a named one's p, a, b, generator, order and cofactor. The copy has the
  // same numbers but no curve name, so sm2_group_curve has to recognise it by its numbers.
  auto spelt = [](int number) {
    const GroupPtr named(sm_ec_group_new(number));
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    EXPECT_EQ(EC_GROUP_get_curve(named.get(), p.get(), a.get(), b.get(), nullptr), 1);
    EXPECT_EQ(EC_POINT_get_affine_coordinates(named.get(), EC_GROUP_get0_generator(named.get()),
                                              x.get(), y.get(), nullptr),
              1);
    GroupPtr group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), nullptr));
    const tovel::UniquePtr<EC_POINT> g(EC_POINT_new(group.get()));
    EXPECT_EQ(EC_POINT_set_affine_coordinates(group.get(), g.get(), x.get(), y.get(), nullptr), 1);
    EXPECT_EQ(EC_GROUP_set_generator(group.get(), g.get(), EC_GROUP_get0_order(named.get()),
                                     EC_GROUP_get0_cofactor(named.get())),
              1);
    EXPECT_EQ(EC_GROUP_get_curve_name(group.get()), NID_undef);
    return group;
  };
  struct GroupCase {
    const char* name;
    GroupPtr group;
    int curve;
  } const groups[] = {
      {"SM2 curve", GroupPtr(sm_ec_group_new(SM_OBJ_SM2_CURVE)), SM_OBJ_SM2_CURVE},
      {"test curve", GroupPtr(sm_ec_group_new(SM_OBJ_SM2_TEST_CURVE)), SM_OBJ_SM2_TEST_CURVE},
      {"SM2 curve's numbers", spelt(SM_OBJ_SM2_CURVE), SM_OBJ_SM2_CURVE},
      {"test curve's numbers", spelt(SM_OBJ_SM2_TEST_CURVE), SM_OBJ_SM2_TEST_CURVE},
      {"P-256", GroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)), 0},
      {"no group", nullptr, 0},
  };
  // P-256 and a null group both give 0.
  for (const GroupCase& c : groups) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sm2_group_curve(c.group.get()), c.curve);
  }

  // Passing 1 to OBJ_obj2txt gives the dotted-number text of the object, never its name.
  auto oid = [](int number) {
    char text[64];
    OBJ_obj2txt(text, sizeof(text), OBJ_nid2obj(sm_obj_nid(number)), 1);
    return std::string(text);
  };
  // The OID strings are kept in variables so that the c_str pointers stored in the table below
  // stay valid through the loop.
  const std::string sm2Oid = oid(SM_OBJ_SM2_CURVE), testOid = oid(SM_OBJ_SM2_TEST_CURVE);
  struct NameCase {
    const char* name;
    int curve;
  } const names[] = {
      {"SM2", SM_OBJ_SM2_CURVE},
      {sm2Oid.c_str(), SM_OBJ_SM2_CURVE},
      {OBJ_nid2sn(sm_obj_nid(SM_OBJ_SM2_TEST_CURVE)), SM_OBJ_SM2_TEST_CURVE},
      {testOid.c_str(), SM_OBJ_SM2_TEST_CURVE},
      {"prime256v1", 0},
      {"SM3", 0},
      {"no such curve", 0},
      {nullptr, 0},
  };
  // Every lookup, found or not and a null name included, must leave the error queue empty.
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(none)");
    ERR_clear_error();
    EXPECT_EQ(sm2_named_curve(c.name), c.curve);
    EXPECT_TRUE(DrainErrors().empty());
  }
}

TEST_F(Sm2SignTest, ConvertsNumbersToAndFrom32Bytes) {
  struct ToCase {
    const char* hex;
    int ok;
    const char* expected;
  };
  // The output is prefilled with 0xAA, so each row shows that all 32 bytes get written. A number
  // needing 33 bytes returns 0, and the buffer comes back all zero.
  const ToCase toCases[] = {
      {"00", 1, "0000000000000000000000000000000000000000000000000000000000000000"},
      {"01", 1, "0000000000000000000000000000000000000000000000000000000000000001"},
      {"00FF11", 1, "000000000000000000000000000000000000000000000000000000000000FF11"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 1,
       "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
      {"010000000000000000000000000000000000000000000000000000000000000000", 0,
       "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const ToCase& c : toCases) {
    SCOPED_TRACE(c.hex);
    BnPtr bn = BnFromHex(c.hex);
    Bytes out(32, 0xAA);
    EXPECT_EQ(sm2_bn_to_bytes32(bn.get(), out.data()), c.ok);
    EXPECT_EQ(ToHex(out), c.expected);
  }

  // forty holds 1, 2, …, 40, so the number shows which bytes were kept.
  Bytes forty(40);
  for (size_t i = 0; i < forty.size(); ++i) {
    forty[i] = static_cast<uint8_t>(i + 1);
  }
  struct FromCase {
    const char* name;
    int len;
    int ok;
    size_t expectedBytes;  // leading bytes of forty that make up the number
  };
  // Inputs longer than 32 bytes keep their first 32 bytes, not their last. An empty input gives 0,
  // and a negative length fails.
  const FromCase fromCases[] = {
      {"40 bytes keep the first 32", 40, 1, 32},
      {"33 bytes keep the first 32", 33, 1, 32},
      {"20 bytes", 20, 1, 20},
      {"empty", 0, 1, 0},
      {"negative length", -1, 0, 0},
  };
  for (const FromCase& c : fromCases) {
    SCOPED_TRACE(c.name);
    // bn starts at 0x77, so the empty row shows that the result is overwritten with zero.
    BnPtr bn = BnFromHex("77");
    EXPECT_EQ(sm2_bytes_to_bn(forty.data(), c.len, bn.get()), c.ok);
    if (c.ok) {
      BnPtr expected =
          BnFromBytes(Bytes(forty.begin(), forty.begin() + static_cast<long>(c.expectedBytes)));
      EXPECT_EQ(BN_cmp(bn.get(), expected.get()), 0);
    }
  }
}

TEST_F(Sm2SignTest, DefaultZHashesTheDefaultIdentityAndTheSm2Curve) {
  for (int round = 0; round < 3; ++round) {
    PeerKey key = NewPeerKey();
    const Bytes x = BnTo32(key.x.get()), y = BnTo32(key.y.get());
    Bytes z(32);
    ASSERT_EQ(sm2_default_z(x.data(), y.data(), z.data()), 1);
    // The default Z hashes ENTL 0x0080 (16 bytes × 8 = 128 bits), the 16-character default
    // identity, the SM2 curve's a, b, xG and yG, then the point.
    const Bytes expected =
        LibrarySm3({FromHex("0080"), FromText("1234567812345678"), FromHex(kSm2A), FromHex(kSm2B),
                    FromHex(kSm2XG), FromHex(kSm2YG), x, y});
    EXPECT_EQ(ToHex(z), ToHex(expected));
  }
}

TEST_F(Sm2SignTest, ComputeZLimitsTheIdentityToSixteenBitsOfLength) {
  const CurveParams params = ParamsOf(Sm2CurveNid());
  const Bytes id(SM2_MAX_ID_LEN + 1, 'A');
  const Bytes x = BnTo32(params.xG.get()), y = BnTo32(params.yG.get());
  struct Case {
    int idlen;
    int ok;
    const char* entl;
  };
  // ENTL is idlen × 8 in two bytes: 16 gives 128 = 0x0080, and 8191 gives 65528 = 0xFFF8. 8192
  // would need 65536, which does not fit in 16 bits, so it is refused, as is -1.
  const Case cases[] = {
      {0, 1, "0000"}, {16, 1, "0080"}, {8191, 1, "FFF8"}, {8192, 0, ""}, {-1, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idlen);
    // z is prefilled with 0x5A, so a refused call can be seen to leave it untouched.
    Bytes z(32, 0x5A);
    // G is passed both as the generator and as the public point.
    EXPECT_EQ(sm2_compute_z(id.data(), c.idlen, params.a.get(), params.b.get(), params.xG.get(),
                            params.yG.get(), params.xG.get(), params.yG.get(), z.data()),
              c.ok);
    if (c.ok) {
      const Bytes expected =
          LibrarySm3({FromHex(c.entl), Bytes(id.begin(), id.begin() + c.idlen),
                      BnTo32(params.a.get()), BnTo32(params.b.get()), x, y, x, y});
      EXPECT_EQ(ToHex(z), ToHex(expected));
    } else {
      EXPECT_EQ(z, Bytes(32, 0x5A));
    }
  }
  // An a of 2^256 needs 33 bytes, too wide for its 32-byte field, so Z is refused and z stays
  // unchanged.
  BnPtr big = BnFromHex("01 0000000000000000000000000000000000000000000000000000000000000000");
  Bytes z(32, 0x5A);
  EXPECT_EQ(sm2_compute_z(id.data(), 16, big.get(), params.b.get(), params.xG.get(),
                          params.yG.get(), params.xG.get(), params.yG.get(), z.data()),
            0);
  EXPECT_EQ(z, Bytes(32, 0x5A));
}

// The installed library's SM2 with the default identity set explicitly.
class Sm2PeerSignTest : public Sm2SignTest {
 protected:
  // A digest-sign or digest-verify context whose key context carries the identity.
  static EVP_MD_CTX* PeerContext(EVP_PKEY* pkey, bool sign) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The key context is made separately so that the identity can be set on it before init.
    // EVP_MD_CTX_set_pkey_ctx makes the digest context use this key context.
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, "provider=default");
    EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx, SM2_DEFAULT_USER_ID, SM2_DEFAULT_USER_ID_LEN), 1);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    EXPECT_EQ(sign ? EVP_DigestSignInit_ex(ctx, nullptr, "SM3", nullptr, "provider=default", pkey,
                                           nullptr)
                   : EVP_DigestVerifyInit_ex(ctx, nullptr, "SM3", nullptr, "provider=default", pkey,
                                             nullptr),
              1);
    return ctx;
  }
  static void FreePeerContext(EVP_MD_CTX* ctx) {
    // A key context attached with EVP_MD_CTX_set_pkey_ctx stays with the caller, so it is fetched
    // and freed before the digest context is freed.
    EVP_PKEY_CTX_free(EVP_MD_CTX_get_pkey_ctx(ctx));
    EVP_MD_CTX_free(ctx);
  }
  static Bytes PeerSign(EVP_PKEY* pkey, const Bytes& msg) {
    EVP_MD_CTX* ctx = PeerContext(pkey, true);
    // 80 bytes covers the largest DER form of two 32-byte integers, which is 72 bytes; the buffer
    // is then cut to the length actually written.
    Bytes sig(80);
    size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
    FreePeerContext(ctx);
    sig.resize(len);
    return sig;
  }
  static int PeerVerify(EVP_PKEY* pkey, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = PeerContext(pkey, false);
    const int ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size());
    FreePeerContext(ctx);
    return ok;
  }
  // e = SM3(Z || M) with the default Z of the key.
  static BnPtr DigestValue(const PeerKey& key, const Bytes& msg) {
    // Uses sm2_default_z, which has the same default identity that PeerContext sets, so both sides
    // hash the same Z.
    const Bytes x = BnTo32(key.x.get()), y = BnTo32(key.y.get());
    Bytes z(32);
    EXPECT_EQ(sm2_default_z(x.data(), y.data(), z.data()), 1);
    return BnFromBytes(LibrarySm3({z, msg}));
  }
};

TEST_F(Sm2PeerSignTest, SignaturesVerifyInBothDirections) {
  // Message lengths 0, 1, 32 and 100; the empty message must sign and verify too.
  for (size_t len : {0u, 1u, 32u, 100u}) {
    SCOPED_TRACE(len);
    PeerKey key = NewPeerKey();
    Bytes msg(len);
    RAND_bytes(msg.data(), static_cast<int>(msg.size()));
    BnPtr e = DigestValue(key, msg);

    const Bytes peerDer = PeerSign(key.pkey.get(), msg);
    const unsigned char* p = peerDer.data();
    // d2i_ECDSA_SIG advances p. Parsing shows that the peer's output is a plain DER (r, s) pair
    // that sm2_verify accepts.
    SigPtr peerSig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(peerDer.size())));
    ASSERT_NE(peerSig, nullptr);
    EXPECT_EQ(sm2_verify(peerSig.get(), key.x.get(), key.y.get(), e.get(), Sm2CurveNid()), 1);

    SigPtr ours(sm2_sign(e.get(), key.d.get(), Sm2CurveNid()));
    ASSERT_NE(ours, nullptr);
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(ours.get(), &der);
    ASSERT_GT(derLen, 0);
    const Bytes ourDer(der, der + derLen);
    OPENSSL_free(der);
    EXPECT_EQ(PeerVerify(key.pkey.get(), msg, ourDer), 1);
    Bytes otherMsg = msg;
    // One extra byte changes the digest, so the peer must reject our signature for it.
    otherMsg.push_back(0);
    EXPECT_EQ(PeerVerify(key.pkey.get(), otherMsg, ourDer), 0);
    // Clears whatever entries the failed peer verify left before the next length runs.
    ERR_clear_error();
  }
}

}  // namespace
