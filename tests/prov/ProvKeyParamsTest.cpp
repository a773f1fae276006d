// The provider's SM2 keys beside the stock library's on the same numbers:
// setting the public point, every parameter by name, and the four key checks.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "smext/sm_objects.h"
#include "tests/prov/ProvTestSupport.h"

namespace provtest {
namespace {

constexpr const char* kOurs = "provider=smext";

tovel::UniquePtr<EC_GROUP> Sm2Curve() {
  return tovel::UniquePtr<EC_GROUP>(sm_ec_group_new(SM_OBJ_SM2_CURVE));
}

tovel::UniquePtr<BIGNUM> Number(const char* hex) {
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, hex);
  return tovel::UniquePtr<BIGNUM>(bn);
}

// n + delta, for the order n of the SM2 curve.
tovel::UniquePtr<BIGNUM> OrderPlus(long delta) {
  tovel::UniquePtr<BIGNUM> bn(BN_dup(EC_GROUP_get0_order(Sm2Curve().get())));
  if (delta >= 0) {
    BN_add_word(bn.get(), static_cast<BN_ULONG>(delta));
  } else {
    BN_sub_word(bn.get(), static_cast<BN_ULONG>(-delta));
  }
  return bn;
}

Bytes BigEndian(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// k·G on the SM2 curve in the form asked for.
Bytes Point(const BIGNUM* k, point_conversion_form_t form = POINT_CONVERSION_UNCOMPRESSED) {
  const auto group = Sm2Curve();
  const tovel::UniquePtr<EC_POINT> point(EC_POINT_new(group.get()));
  EC_POINT_mul(group.get(), point.get(), k, nullptr, nullptr, nullptr);
  Bytes out(EC_POINT_point2oct(group.get(), point.get(), form, nullptr, 0, nullptr));
  EC_POINT_point2oct(group.get(), point.get(), form, out.data(), out.size(), nullptr);
  return out;
}

Bytes Point(unsigned long k, point_conversion_form_t form = POINT_CONVERSION_UNCOMPRESSED) {
  const tovel::UniquePtr<BIGNUM> bn(BN_new());
  BN_set_word(bn.get(), k);
  return Point(bn.get(), form);
}

Bytes EncodedPublicKey(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const size_t len = EVP_PKEY_get1_encoded_public_key(key, &buf);
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

// A parameter's table of names and types.
std::map<std::string, unsigned> Table(const OSSL_PARAM* params) {
  std::map<std::string, unsigned> table;
  for (const OSSL_PARAM* p = params; p != nullptr && p->key != nullptr; ++p) {
    table[p->key] = p->data_type;
  }
  return table;
}

class ProvKeyParamsTest : public ::testing::Test {
 protected:
  void SetUp() override { ERR_clear_error(); }
  void TearDown() override { ERR_clear_error(); }
};

// A new public point in each encoding the stock library takes replaces the
// old one; one that is refused leaves the key as it was (the stock library's
// keeps a point off the curve in part). The point at infinity is refused,
// where the stock library takes it.
TEST_F(ProvKeyParamsTest, SettingThePublicPointTakesEffectOrChangesNothing) {
  const Bytes six = Point(6);
  Bytes offCurve = six;
  offCurve.back() ^= 1;
  Bytes wrongParity = Point(6, POINT_CONVERSION_HYBRID);
  wrongParity[0] ^= 1;
  Bytes extraByte = six;
  extraByte.push_back(0);
  struct Case {
    const char* what;
    Bytes encoded;
    int ours;
    int stock;
  } const cases[] = {
      {"uncompressed", six, 1, 1},
      {"compressed", Point(6, POINT_CONVERSION_COMPRESSED), 1, 1},
      {"hybrid", Point(6, POINT_CONVERSION_HYBRID), 1, 1},
      {"off the curve", offCurve, 0, 0},
      {"hybrid with the wrong parity", wrongParity, 0, 0},
      {"one byte short", Bytes(six.begin(), six.end() - 1), 0, 0},
      {"one byte more", extraByte, 0, 0},
      {"empty", {}, 0, 0},
      {"the point at infinity", {0x00}, 0, 1},
  };
  const Bytes five = Point(5);
  const Bytes d = {5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* propq : {kOurs, kStock}) {
      SCOPED_TRACE(propq);
      const Pkey key = KeyFromData(propq, "SM2", five, d);
      ASSERT_TRUE(key);
      const int expected = propq == kOurs ? c.ours : c.stock;
      EXPECT_EQ(EVP_PKEY_set1_encoded_public_key(key.get(), c.encoded.data(), c.encoded.size()),
                expected);
      if (expected == 1 && c.encoded.size() > 1) {
        EXPECT_EQ(EncodedPublicKey(key.get()), six);
      }
      if (propq == kOurs && expected == 0) {
        EXPECT_EQ(EncodedPublicKey(key.get()), five);
        PkeyCtx ctx = CtxFor(key.get(), kOurs);
        EXPECT_EQ(EVP_PKEY_pairwise_check(ctx.get()), 1) << "the key pair is as it was";
      }
      ERR_clear_error();
    }
  }
}

// A point must lie on the key's own curve: a key on the SM2 test curve takes
// a point of that curve and refuses the same multiple of the SM2 curve's base.
TEST_F(ProvKeyParamsTest, ANewPointLiesOnTheKeysOwnCurve) {
  const tovel::UniquePtr<EC_GROUP> testCurve(sm_ec_group_new(SM_OBJ_SM2_TEST_CURVE));
  const tovel::UniquePtr<BIGNUM> k(BN_new());
  const auto testPoint = [&](unsigned long multiple) {
    BN_set_word(k.get(), multiple);
    const tovel::UniquePtr<EC_POINT> point(EC_POINT_new(testCurve.get()));
    EC_POINT_mul(testCurve.get(), point.get(), k.get(), nullptr, nullptr, nullptr);
    Bytes out(65);
    EC_POINT_point2oct(testCurve.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                       out.size(), nullptr);
    return out;
  };
  const Pkey key = KeyFromData(kOurs, "ChinaSM2TEST256", testPoint(5), {5});
  ASSERT_TRUE(key);
  const Bytes sm2Six = Point(6);
  EXPECT_EQ(EVP_PKEY_set1_encoded_public_key(key.get(), sm2Six.data(), sm2Six.size()), 0);
  EXPECT_TRUE(HadError(ERR_LIB_EC, EC_R_POINT_IS_NOT_ON_CURVE));
  EXPECT_EQ(EncodedPublicKey(key.get()), testPoint(5));
  const Bytes testSix = testPoint(6);
  EXPECT_EQ(EVP_PKEY_set1_encoded_public_key(key.get(), testSix.data(), testSix.size()), 1);
  EXPECT_EQ(EncodedPublicKey(key.get()), testSix);
}

// A key given another's point checks that one's signatures and not its own
// old half's: operations see the new point.
TEST_F(ProvKeyParamsTest, OperationsUseThePointThatWasSet) {
  const Pkey mine(EVP_PKEY_Q_keygen(nullptr, kOurs, "SM2"));
  const Pkey peer(EVP_PKEY_Q_keygen(nullptr, kOurs, "SM2"));
  ASSERT_TRUE(mine && peer);
  const Bytes digest(32, 0x3C);
  const Bytes mySig = Sign(mine.get(), digest, kOurs);
  const Bytes peerSig = Sign(peer.get(), digest, kOurs);
  ASSERT_FALSE(mySig.empty() || peerSig.empty());
  ASSERT_EQ(Verify(mine.get(), mySig, digest, kOurs), 1);

  const Bytes peerPoint = EncodedPublicKey(peer.get());
  ASSERT_EQ(EVP_PKEY_set1_encoded_public_key(mine.get(), peerPoint.data(), peerPoint.size()), 1);
  EXPECT_EQ(Verify(mine.get(), peerSig, digest, kOurs), 1);
  EXPECT_EQ(Verify(mine.get(), mySig, digest, kOurs), 0);
  EXPECT_EQ(Verify(mine.get(), peerSig, digest, kStock), 1) << "the copy the stock library uses";
  EXPECT_EQ(EVP_PKEY_eq(mine.get(), peer.get()), 1);
}

// What the key management lists, beside the stock one: the same names, the
// same types but for the coordinates, which are numbers (the stock table says
// octet strings, yet gives numbers).
TEST_F(ProvKeyParamsTest, ListsTheParametersTheStockKeysList) {
  const Pkey ours(EVP_PKEY_Q_keygen(nullptr, kOurs, "SM2"));
  const Pkey stock = NewStockSm2Key();
  ASSERT_TRUE(ours && stock);
  auto stockGettable = Table(EVP_PKEY_gettable_params(stock.get()));
  stockGettable[OSSL_PKEY_PARAM_EC_PUB_X] = OSSL_PARAM_UNSIGNED_INTEGER;
  stockGettable[OSSL_PKEY_PARAM_EC_PUB_Y] = OSSL_PARAM_UNSIGNED_INTEGER;
  EXPECT_EQ(Table(EVP_PKEY_gettable_params(ours.get())), stockGettable);
  EXPECT_EQ(Table(EVP_PKEY_settable_params(ours.get())),
            Table(EVP_PKEY_settable_params(stock.get())));

  PkeyCtx oursGen(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", kOurs));
  PkeyCtx stockGen(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", kStock));
  ASSERT_EQ(EVP_PKEY_keygen_init(oursGen.get()), 1);
  ASSERT_EQ(EVP_PKEY_keygen_init(stockGen.get()), 1);
  EXPECT_EQ(Table(EVP_PKEY_CTX_settable_params(oursGen.get())),
            Table(EVP_PKEY_CTX_settable_params(stockGen.get())));
}

// Everything a caller can read of a parameter, through each typed getter.
struct Reading {
  int bnResult = 0;
  std::string bn;
  int intResult = 0;
  int intValue = 0;
  int textResult = 0;
  std::string text;
  int octetResult = 0;
  Bytes octets;
  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  return os << "bn " << r.bnResult << ":" << r.bn << " int " << r.intResult << ":" << r.intValue
            << " text " << r.textResult << ":" << r.text << " octets " << r.octetResult << ":"
            << ToHex(r.octets);
}

Reading Read(EVP_PKEY* key, const char* name) {
  Reading r;
  BIGNUM* bn = nullptr;
  r.bnResult = EVP_PKEY_get_bn_param(key, name, &bn);
  if (bn != nullptr) {
    char* hex = BN_bn2hex(bn);
    r.bn = hex;
    OPENSSL_free(hex);
    BN_free(bn);
  }
  r.intResult = EVP_PKEY_get_int_param(key, name, &r.intValue);
  char text[128] = {};
  size_t len = 0;
  r.textResult = EVP_PKEY_get_utf8_string_param(key, name, text, sizeof(text), &len);
  r.text = text;
  r.octets.resize(256);
  r.octetResult =
      EVP_PKEY_get_octet_string_param(key, name, r.octets.data(), r.octets.size(), &len);
  r.octets.resize(r.octetResult == 1 ? len : 0);
  ERR_clear_error();
  return r;
}

// Every name the stock SM2 keys list reads the same through every getter, for
// the same key pair and for its public half alone, built in each point
// format; but the stock keys write "encoded-pub-key" into a parameter of any
// type (a number, a text), which is compared as the octet string it is.
TEST_F(ProvKeyParamsTest, EveryParameterReadsAsTheStockKeys) {
  const Pkey stockKey = NewStockSm2Key();
  ASSERT_TRUE(stockKey);
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(stockKey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  const tovel::UniquePtr<BIGNUM> owned(d);
  const Bytes pub = EncodedPublicKey(stockKey.get());
  for (const char* format : {static_cast<const char*>(nullptr), "compressed", "hybrid"}) {
    for (const Bytes& priv : {BigEndian(d), Bytes{}}) {
      SCOPED_TRACE(format != nullptr ? format : "no point format");
      SCOPED_TRACE(priv.empty() ? "public half" : "key pair");
      const Pkey ours = KeyFromData(kOurs, "SM2", pub, priv, format);
      const Pkey stock = KeyFromData(kStock, "SM2", pub, priv, format);
      ASSERT_TRUE(ours && stock);
      ASSERT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(ours.get())), "smext");
      int names = 0;
      for (const OSSL_PARAM* p = EVP_PKEY_gettable_params(stock.get()); p->key != nullptr; ++p) {
        SCOPED_TRACE(p->key);
        ++names;
        const Reading oursRead = Read(ours.get(), p->key);
        const Reading stockRead = Read(stock.get(), p->key);
        if (std::string(p->key) == OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY) {
          EXPECT_EQ(oursRead.octets, stockRead.octets);
          EXPECT_EQ(oursRead.octetResult, 1);
        } else {
          EXPECT_EQ(oursRead, stockRead);
        }
      }
      EXPECT_GE(names, 21);

      // Asked together, the point and a scalar the public half lacks: the
      // point is given, the scalar left unset, as the stock keys answer.
      unsigned char point[65];
      unsigned char scalar[32];
      OSSL_PARAM both[] = {
          OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)),
          OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PRIV_KEY, scalar, sizeof(scalar)),
          OSSL_PARAM_construct_end(),
      };
      EXPECT_EQ(EVP_PKEY_get_params(ours.get(), both), 1);
      EXPECT_EQ(Bytes(point, point + both[0].return_size),
                Read(stock.get(), OSSL_PKEY_PARAM_PUB_KEY).octets);
      EXPECT_EQ(OSSL_PARAM_modified(&both[1]), !priv.empty());
      EXPECT_EQ(EVP_PKEY_get_params(stock.get(), both), 1);
    }
  }
}

// Generation takes the encoding and the point format as the stock library's
// does: the key says so, and a file written from it spells its curve out.
TEST_F(ProvKeyParamsTest, GenerationTakesTheEncodingAndPointFormat) {
  for (const char* propq : {kOurs, kStock}) {
    SCOPED_TRACE(propq);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", propq));
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, const_cast<char*>("explicit"),
                                         0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                         const_cast<char*>("compressed"), 0),
        OSSL_PARAM_construct_end(),
    };
    ASSERT_EQ(EVP_PKEY_CTX_set_params(ctx.get(), params), 1);
    EVP_PKEY* raw = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(ctx.get(), &raw), 1);
    const Pkey key(raw);
    EXPECT_EQ(Read(key.get(), OSSL_PKEY_PARAM_EC_ENCODING).text, "explicit");
    EXPECT_EQ(Read(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT).text, "uncompressed");
    EXPECT_EQ(Read(key.get(), OSSL_PKEY_PARAM_EC_GENERATOR).octets,
              Point(1, POINT_CONVERSION_COMPRESSED));
    const Bytes der = Encoded(i2d_PUBKEY, key.get());
    EXPECT_GT(der.size(), 200u) << "the curve spelt out, not named";

    // Decoded by the stock library (the provider decodes no files) and handed
    // to the provider as operations hand it: both say where the curve came from.
    const unsigned char* in = der.data();
    const Pkey decoded(d2i_PUBKEY_ex(nullptr, &in, static_cast<long>(der.size()), nullptr, kStock));
    ASSERT_TRUE(decoded);
    OSSL_PARAM* exported = nullptr;
    ASSERT_EQ(EVP_PKEY_todata(decoded.get(), EVP_PKEY_PUBLIC_KEY, &exported), 1);
    const tovel::UniquePtr<OSSL_PARAM> ownedExport(exported);
    PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", kOurs));
    EVP_PKEY* handed = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(from.get()), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(from.get(), &handed, EVP_PKEY_PUBLIC_KEY, exported), 1);
    const Pkey ours(handed);
    for (const char* name : {OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS,
                             OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_PARAM_EC_GENERATOR}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Read(ours.get(), name), Read(decoded.get(), name));
    }
    EXPECT_EQ(EncodedPublicKey(ours.get()), EncodedPublicKey(decoded.get()));
    EXPECT_EQ(Read(ours.get(), OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS).intValue, 1);
    const Pkey copy(EVP_PKEY_dup(ours.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(Read(copy.get(), OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS).intValue, 1);
  }
}

// Generation on a curve given by its numbers: either SM2 curve is taken,
// any other refused (the stock library generates on the SM2 curve whatever
// the numbers say).
TEST_F(ProvKeyParamsTest, GenerationByCurveNumbersTakesTheSm2CurvesOnly) {
  struct Case {
    const char* what;
    tovel::UniquePtr<EC_GROUP> curve;
    const char* groupRead;  // null: refused
  } const cases[] = {
      {"SM2 curve", Sm2Curve(), "SM2"},
      {"SM2 test curve", tovel::UniquePtr<EC_GROUP>(sm_ec_group_new(SM_OBJ_SM2_TEST_CURVE)),
       "ChinaSM2TEST256"},
      {"P-256", tovel::UniquePtr<EC_GROUP>(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const tovel::UniquePtr<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new());
    ASSERT_EQ(EC_GROUP_get_curve(c.curve.get(), p.get(), a.get(), b.get(), nullptr), 1);
    unsigned char* gen = nullptr;
    const size_t genLen = EC_POINT_point2buf(c.curve.get(), EC_GROUP_get0_generator(c.curve.get()),
                                             POINT_CONVERSION_UNCOMPRESSED, &gen, nullptr);
    const tovel::OpenSslPtr<unsigned char> ownedGen(gen);
    const tovel::UniquePtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field,
                                    0);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_P, p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_A, a.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_B, b.get());
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_EC_GENERATOR, gen, genLen);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_ORDER, EC_GROUP_get0_order(c.curve.get()));
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_EC_COFACTOR,
                           EC_GROUP_get0_cofactor(c.curve.get()));
    const tovel::UniquePtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", kOurs));
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_params(ctx.get(), params.get()), c.groupRead != nullptr ? 1 : 0);
    EVP_PKEY* raw = nullptr;
    const int generated = EVP_PKEY_generate(ctx.get(), &raw);
    const Pkey key(raw);
    if (c.groupRead == nullptr) {
      EXPECT_NE(generated, 1);
      EXPECT_TRUE(HadError(ERR_LIB_EC, EC_R_INVALID_CURVE, "not an SM2 curve"));
    } else {
      ASSERT_EQ(generated, 1);
      EXPECT_EQ(Read(key.get(), OSSL_PKEY_PARAM_GROUP_NAME).text, c.groupRead);
    }
  }
}

// The four checks on keys made from their numbers, beside the stock library
// (whose own signing with d = n - 1 never ends: it is not called). Columns:
// check, public check, private check, pairwise check.
TEST_F(ProvKeyParamsTest, EachCheckLooksAtThePartsItNames) {
  const auto all256 = Number("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  struct Case {
    const char* what;
    Bytes pub;
    Bytes priv;
    int expected[4];
  } const cases[] = {
      {"public key alone", Point(5), {}, {0, 1, 0, 0}},
      {"Q at infinity", {0x00}, {5}, {0, 0, 1, 0}},
      {"d = 0, Q = 5G", Point(5), {0}, {0, 1, 0, 0}},
      {"d = 1, Q = G", Point(1), {1}, {1, 1, 1, 1}},
      {"d = 5, Q = 5G", Point(5), {5}, {1, 1, 1, 1}},
      {"d = n - 2", Point(OrderPlus(-2).get()), BigEndian(OrderPlus(-2).get()), {1, 1, 1, 1}},
      {"d = n - 1", Point(OrderPlus(-1).get()), BigEndian(OrderPlus(-1).get()), {0, 1, 0, 0}},
      {"d = 6, Q = 5G", Point(5), {6}, {0, 1, 1, 0}},
      {"d = n, Q = 5G", Point(5), BigEndian(OrderPlus(0).get()), {0, 1, 0, 0}},
      {"d = n + 1, Q = G", Point(1), BigEndian(OrderPlus(1).get()), {0, 1, 0, 0}},
      {"d = 2^256 - 1, Q = 5G", Point(5), BigEndian(all256.get()), {0, 1, 0, 0}},
  };
  using Check = int (*)(EVP_PKEY_CTX*);
  const Check checks[] = {EVP_PKEY_check, EVP_PKEY_public_check, EVP_PKEY_private_check,
                          EVP_PKEY_pairwise_check};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* propq : {kOurs, kStock}) {
      SCOPED_TRACE(propq);
      const Pkey key = KeyFromData(propq, "SM2", c.pub, c.priv);
      ASSERT_TRUE(key);
      PkeyCtx ctx = CtxFor(key.get(), propq);
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(checks[i](ctx.get()), c.expected[i]);
      }
      ERR_clear_error();
    }
  }
}

// A check that fails says what is wrong.
TEST_F(ProvKeyParamsTest, AFailedCheckSaysWhy) {
  const auto nMinus1 = OrderPlus(-1);
  struct Case {
    const char* what;
    Bytes pub;
    Bytes priv;
    int (*check)(EVP_PKEY_CTX*);
    int reason;
    const char* text;
  } const cases[] = {
      {"no private scalar", Point(5), {}, EVP_PKEY_private_check, EC_R_MISSING_PRIVATE_KEY, ""},
      {"d = n - 1", Point(nMinus1.get()), BigEndian(nMinus1.get()), EVP_PKEY_private_check,
       EC_R_INVALID_PRIVATE_KEY, "[1, n - 2]"},
      {"Q is not dG",
       Point(5),
       {6},
       EVP_PKEY_pairwise_check,
       EC_R_INVALID_PRIVATE_KEY,
       "times the base point"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Pkey key = KeyFromData(kOurs, "SM2", c.pub, c.priv);
    ASSERT_TRUE(key);
    PkeyCtx ctx = CtxFor(key.get(), kOurs);
    EXPECT_EQ(c.check(ctx.get()), 0);
    EXPECT_TRUE(HadError(ERR_LIB_EC, c.reason, c.text));
  }
}

}  // namespace
}  // namespace provtest
