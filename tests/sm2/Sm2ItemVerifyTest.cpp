// verify_signed_item against the installed library's own certificate and CRL
// checks. Certificates and CRLs are made at test time: with the openssl
// command line, and re-signed here with the SM2 core under chosen rules.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "smext/prov/smext_provider.h"
#include "smext/sm2.h"
#include "smext/sm3.h"
#include "smext/sm_item_verify.h"
#include "smext/sm_objects.h"
#include "smext/smext.h"
#include "tests/sm2/Sm2TestUtil.h"

namespace sm2test {
namespace {

// Function code that every ExpectNewestError call here expects on the item check's error entries.
constexpr int kFuncItemVerify = 197;
// The 16-byte default SM2 identity used by the command-line fixtures, the stock checks and the Z
// computations.
constexpr const char* kDistId = "1234567812345678";

// Whole file as bytes; shows the fixture script's log when it fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Decodes the first PEM certificate or CRL (crl chooses) and re-encodes it as DER. Failures are
// recorded with EXPECT, so the function still returns, with empty bytes.
Bytes PemToDer(const std::string& path, bool crl) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EXPECT_NE(bio, nullptr) << path;
  unsigned char* der = nullptr;
  int len = 0;
  if (crl) {
    X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    len = c != nullptr ? i2d_X509_CRL(c, &der) : 0;
    X509_CRL_free(c);
  } else {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    len = x != nullptr ? i2d_X509(x, &der) : 0;
    X509_free(x);
  }
  BIO_free(bio);
  EXPECT_GT(len, 0) << path;
  Bytes out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

// PEM private key read without a passphrase; null is recorded as a failure and returned.
PkeyPtr ReadKey(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EVP_PKEY* key =
      bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  EXPECT_NE(key, nullptr) << path;
  return PkeyPtr(key);
}

tovel::UniquePtr<X509> CertFromDer(const Bytes& der) {
  const unsigned char* p = der.data();
  return tovel::UniquePtr<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}
tovel::UniquePtr<X509_CRL> CrlFromDer(const Bytes& der) {
  const unsigned char* p = der.data();
  return tovel::UniquePtr<X509_CRL>(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
}

// The three elements of a signed structure's outer SEQUENCE, each with its
// tag and length: signed part, algorithm, signature bit string.
struct SignedParts {
  // Each holds the full tag-length-value bytes copied from the input, so Join can put them back
  // unchanged.
  Bytes tbs, algorithm, signature;
};

// ASN1_get_object leaves *p at the content and sets bit 0x80 of its result on a parse error;
// skipping len bytes leaves *p at the next element, so start to *p is the whole element.
Bytes NextElement(const unsigned char** p, long remaining) {
  const unsigned char* start = *p;
  long len = 0;
  int tag = 0, cls = 0;
  EXPECT_EQ(ASN1_get_object(p, &len, &tag, &cls, remaining) & 0x80, 0);
  *p += len;
  return Bytes(start, *p);
}

// The outer header must decode as exactly V_ASN1_CONSTRUCTED, with no error bit; end bounds the
// three reads to the SEQUENCE's content.
SignedParts Split(const Bytes& der) {
  const unsigned char* p = der.data();
  long len = 0;
  int tag = 0, cls = 0;
  EXPECT_EQ(ASN1_get_object(&p, &len, &tag, &cls, static_cast<long>(der.size())),
            V_ASN1_CONSTRUCTED);
  const unsigned char* end = p + len;
  SignedParts parts;
  parts.tbs = NextElement(&p, end - p);
  parts.algorithm = NextElement(&p, end - p);
  parts.signature = NextElement(&p, end - p);
  return parts;
}

// DER length forms: below 128 one byte (71 gives 0x47), below 256 0x81 then the byte (200 gives
// 0x81 0xC8), otherwise 0x82 and the low two bytes (300 gives 0x82 0x01 0x2C).
Bytes Tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(),
               {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Wraps the parts in a new SEQUENCE (tag 0x30) whose length is worked out again, since a replaced
// part may change size.
Bytes Join(const SignedParts& parts) {
  Bytes content = parts.tbs;
  content.insert(content.end(), parts.algorithm.begin(), parts.algorithm.end());
  content.insert(content.end(), parts.signature.begin(), parts.signature.end());
  return Tlv(0x30, content);
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Fetched from the default provider, so the reference digest never comes from the extension, even
// when it is preferred.
Bytes DigestOf(const char* name, const Bytes& data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, "provider=default");
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), 1);
  EVP_MD_free(md);
  // The buffer of EVP_MAX_MD_SIZE is cut to the real size, e.g. 20 bytes for SHA1.
  out.resize(len);
  return out;
}

// Z of the public point (x, y) on the SM2 curve for an identity.
Bytes ZOf(const BIGNUM* x, const BIGNUM* y, const std::string& id) {
  // The curve's a, b and generator, the identity and the public point all go into Z, a 32-byte SM3
  // value.
  CurveParams c = ParamsOf(Sm2CurveNid());
  Bytes z(32);
  EXPECT_EQ(
      sm2_compute_z(reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()),
                    c.a.get(), c.b.get(), c.xG.get(), c.yG.get(), x, y, z.data()),
      1);
  return z;
}

// The DER SM2 signature of the digest value e (the first 32 bytes).
Bytes Sm2SignDigest(const Bytes& e, const BIGNUM* d, int curveNid) {
  // Only the first 32 bytes of e are read, as a big-endian number.
  BnPtr en(BN_bin2bn(e.data(), 32, nullptr));
  SigPtr sig(sm2_sign(en.get(), d, curveNid));
  EXPECT_NE(sig, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  // The DER ECDSA_SIG (r, s) encoding is the form a certificate's signature bits carry.
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// A signed structure whose signature is replaced by sig.
Bytes WithSignature(const Bytes& der, const Bytes& sig) {
  // The new BIT STRING's content starts with 0x00, the count of unused bits, then the signature;
  // the other two parts stay byte for byte.
  SignedParts parts = Split(der);
  Bytes bits{0x00};
  bits.insert(bits.end(), sig.begin(), sig.end());
  parts.signature = Tlv(0x03, bits);
  return Join(parts);
}

struct KeyNumbers {
  BnPtr d, x, y;
};
// Reads the private scalar and affine public coordinates; the returned numbers are owned by the
// caller.
KeyNumbers NumbersOf(EVP_PKEY* key) {
  BIGNUM *d = nullptr, *x = nullptr, *y = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y), 1);
  return {BnPtr(d), BnPtr(x), BnPtr(y)};
}

// The stock library's certificate check, with the default identity set on
// the certificate for SM2 signatures.
int StockCertVerify(const Bytes& der, EVP_PKEY* issuerKey, bool sm2) {
  // Decoded for the default provider, so that the check stays the stock
  // library's after a test has made the extension's provider the preferred one.
  tovel::UniquePtr<X509> cert(X509_new_ex(nullptr, "provider=default"));
  X509* target = cert.get();
  const unsigned char* p = der.data();
  if (target == nullptr || d2i_X509(&target, &p, static_cast<long>(der.size())) == nullptr) {
    cert.release();  // d2i frees the object it could not fill
  }
  EXPECT_NE(cert, nullptr);
  if (sm2) {
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    // The 16 bytes of the default identity; X509_set0_distinguishing_id takes ownership of id.
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>(kDistId), 16);
    X509_set0_distinguishing_id(cert.get(), id);
  }
  const int result = X509_verify(cert.get(), issuerKey);
  // Clearing the stock check's errors keeps the queue expectations that follow to the extension's
  // own entries.
  ERR_clear_error();
  return result;
}

// The stock library's check of an SM2 CRL with the default identity: 3.0 has
// no identity setter for CRLs, so its SM2 signature is asked directly.
int StockSm2CrlVerify(const Bytes& der, EVP_PKEY* issuerKey) {
  // The signed part is taken from the raw DER, exactly the bytes that were signed.
  const SignedParts parts = Split(der);
  tovel::UniquePtr<X509_CRL> crl = CrlFromDer(der);
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_CRL_get0_signature(crl.get(), &sig, &alg);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  int result =
      EVP_DigestVerifyInit_ex(ctx, &pctx, "SM3", nullptr, "provider=default", issuerKey, nullptr);
  if (result == 1) {
    // Set after init and before verifying, since Z depends on the identity.
    EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx, kDistId, 16), 1);
    result = EVP_DigestVerify(ctx, sig->data, static_cast<size_t>(sig->length), parts.tbs.data(),
                              parts.tbs.size());
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return result;
}

// Flips the low bit of the fifth byte from the end of the signature element, inside the
// signature's bytes, so the structure still parses but the signature no longer matches.
Bytes FlipSignatureBit(const Bytes& der) {
  SignedParts parts = Split(der);
  parts.signature[parts.signature.size() - 5] ^= 0x01;
  return Join(parts);
}

// Keys, certificates and CRLs made once with the openssl command line.
struct Pki {
  // Scratch folder of the fixture script; removed once its files are read.
  std::string dir;
  PkeyPtr sm2CaKey, rsaCaKey, ecCaKey, sm2LeafKey, edCaKey;
  // DER of each chain's CA, leaf and CRL; edCa and pssCa are self-signed CAs with no leaf or CRL.
  Bytes sm2Ca, sm2Leaf, sm2Crl, rsaCa, rsaLeaf, rsaCrl, ecCa, ecLeaf, ecCrl, edCa, pssCa;
};

// Built once on first use as a function-local static and never freed, so all tests share the same
// keys and certificates.
const Pki& SharedPki() {
  static const Pki* pki = [] {
    auto* p = new Pki;
    // mkdtemp replaces XXXXXX with a unique suffix and creates the folder.
    char dirTemplate[] = "/tmp/sm2-item-verify-XXXXXX";
    p->dir = mkdtemp(dirTemplate);
    const std::string script = R"(set -e
cd ")" + p->dir + R"("
D="-sigopt distid:1234567812345678"
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ndefault_crl_days=30\n' > ca.cnf
touch index.txt
chain() {  # name, genpkey arguments, digest, extra signing options
  openssl genpkey $2 -out $1-ca.key
  openssl req -x509 -new -key $1-ca.key -$3 $4 -subj "/CN=$1 CA" -days 30 -out $1-ca.pem
  openssl genpkey $2 -out $1-leaf.key
  openssl req -new -key $1-leaf.key -$3 $4 -subj "/CN=$1 leaf" -out $1-leaf.csr
  openssl x509 -req -in $1-leaf.csr -CA $1-ca.pem -CAkey $1-ca.key -set_serial 2 -$3 $4 $5 -days 30 -out $1-leaf.pem
  openssl ca -gencrl -config ca.cnf -keyfile $1-ca.key -cert $1-ca.pem -md $3 $4 -out $1.crl
}
chain sm2 "-algorithm SM2" sm3 "$D" "-vfyopt distid:1234567812345678"
chain rsa "-algorithm RSA -pkeyopt rsa_keygen_bits:2048" sha256 "" ""
chain ec "-algorithm EC -pkeyopt ec_paramgen_curve:P-256" sha256 "" ""
# Algorithms whose table row names no digest: EdDSA and RSA-PSS.
openssl genpkey -algorithm ED25519 -out ed-ca.key
openssl req -x509 -new -key ed-ca.key -subj "/CN=ed CA" -days 30 -out ed-ca.pem
openssl req -x509 -new -key rsa-ca.key -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 \
  -subj "/CN=pss CA" -days 30 -out pss-ca.pem
)";
    // The script is written to a file and run by bash with its output in make.log, which the
    // EXPECT prints on failure.
    const std::string scriptPath = p->dir + "/make.sh";
    std::ofstream(scriptPath) << script;
    const int rc = std::system(("bash " + scriptPath + " >" + p->dir + "/make.log 2>&1").c_str());
    EXPECT_EQ(rc, 0) << ReadFile(p->dir + "/make.log");
    p->sm2CaKey = ReadKey(p->dir + "/sm2-ca.key");
    p->sm2LeafKey = ReadKey(p->dir + "/sm2-leaf.key");
    p->rsaCaKey = ReadKey(p->dir + "/rsa-ca.key");
    p->ecCaKey = ReadKey(p->dir + "/ec-ca.key");
    p->edCaKey = ReadKey(p->dir + "/ed-ca.key");
    p->edCa = PemToDer(p->dir + "/ed-ca.pem", false);
    p->pssCa = PemToDer(p->dir + "/pss-ca.pem", false);
    // Leaf and CRL of the three full chains, from files named after each chain.
    for (auto [name, cert, crl] :
         {std::tuple{"sm2", &p->sm2Leaf, &p->sm2Crl}, std::tuple{"rsa", &p->rsaLeaf, &p->rsaCrl},
          std::tuple{"ec", &p->ecLeaf, &p->ecCrl}}) {
      *cert = PemToDer(p->dir + "/" + name + "-leaf.pem", false);
      *crl = PemToDer(p->dir + "/" + name + ".crl", true);
    }
    p->sm2Ca = PemToDer(p->dir + "/sm2-ca.pem", false);
    p->rsaCa = PemToDer(p->dir + "/rsa-ca.pem", false);
    p->ecCa = PemToDer(p->dir + "/ec-ca.pem", false);
    // Everything needed is now in memory, so the folder goes.
    std::system(("rm -rf '" + p->dir + "'").c_str());
    return p;
  }();
  return *pki;
}

class ItemVerifyTest : public Sm2Test {
 protected:
  // The SM objects must be registered before their NIDs are used; an empty sm2Leaf means the
  // fixture script failed, and the test stops.
  void SetUp() override {
    Sm2Test::SetUp();
    ASSERT_EQ(sm_objects_init(), 1);
    ASSERT_FALSE(SharedPki().sm2Leaf.empty());
  }
  const Pki& pki = SharedPki();
};

// The extension's checks; the cases expect 1 for valid, 0 for a bad signature and -1 when the
// check cannot start.
int OurCertVerify(const Bytes& der, EVP_PKEY* key) {
  tovel::UniquePtr<X509> cert = CertFromDer(der);
  EXPECT_NE(cert, nullptr);
  return sm_x509_verify(cert.get(), key);
}
int OurCrlVerify(const Bytes& der, EVP_PKEY* key) {
  tovel::UniquePtr<X509_CRL> crl = CrlFromDer(der);
  EXPECT_NE(crl, nullptr);
  return sm_x509_crl_verify(crl.get(), key);
}

// Re-signs an SM2 structure of the CA with a chosen digest value.
enum class Rule { DefaultZ, EmptyIdZ, NoZ, DefaultZChangedDigestByte };
// Computes a digest value e from the CA key's public point and the signed part under rule, signs e
// with the CA's private scalar on the SM2 curve and puts the result into der. Only DefaultZ
// matches the default identity; the other rules give well-formed signatures that a
// default-identity check must reject.
Bytes Sm2Resign(const Bytes& der, EVP_PKEY* caKey, Rule rule) {
  const KeyNumbers k = NumbersOf(caKey);
  const Bytes tbs = Split(der).tbs;
  Bytes e;
  switch (rule) {
    case Rule::DefaultZ: e = LibrarySm3({ZOf(k.x.get(), k.y.get(), kDistId), tbs}); break;
    case Rule::EmptyIdZ: e = LibrarySm3({ZOf(k.x.get(), k.y.get(), ""), tbs}); break;
    case Rule::NoZ: e = LibrarySm3({tbs}); break;
    case Rule::DefaultZChangedDigestByte:
      e = LibrarySm3({ZOf(k.x.get(), k.y.get(), kDistId), tbs});
      // Flips bit 0x40 of byte 7 after hashing, so the signature is sound but for a digest one bit
      // away from the real one.
      e[7] ^= 0x40;
      break;
  }
  return WithSignature(der, Sm2SignDigest(e, k.d.get(), Sm2CurveNid()));
}

TEST_F(ItemVerifyTest, Sm2CertificatesAgreeWithStockLibraryWithDefaultIdentity) {
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    int expected;
  };
  // Each make builds its DER when run; expected is the stock library's result with the default
  // identity.
  const Case cases[] = {
      {"command line, default identity", [&] { return pki.sm2Leaf; }, 1},
      {"command line, self-signed CA", [&] { return pki.sm2Ca; }, 1},
      {"extension, default identity",
       [&] { return Sm2Resign(pki.sm2Leaf, pki.sm2CaKey.get(), Rule::DefaultZ); }, 1},
      {"flipped signature bit", [&] { return FlipSignatureBit(pki.sm2Leaf); }, 0},
      {"empty identity", [&] { return Sm2Resign(pki.sm2Leaf, pki.sm2CaKey.get(), Rule::EmptyIdZ); },
       0},
      {"SM3 of the encoding alone",
       [&] { return Sm2Resign(pki.sm2Leaf, pki.sm2CaKey.get(), Rule::NoZ); }, 0},
      {"changed digest byte",
       [&] { return Sm2Resign(pki.sm2Leaf, pki.sm2CaKey.get(), Rule::DefaultZChangedDigestByte); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes der = c.make();
    // The stock result is checked against expected first, so ours is compared with a known-right
    // reference.
    const int stock = StockCertVerify(der, pki.sm2CaKey.get(), true);
    EXPECT_EQ(stock, c.expected);
    EXPECT_EQ(OurCertVerify(der, pki.sm2CaKey.get()), stock);
    if (c.expected == 0) {
      // A rejection must leave an ASN1 entry with reason ERR_R_EVP_LIB as the newest; an
      // acceptance leaves the queue empty.
      ExpectNewestError(ERR_LIB_ASN1, ERR_R_EVP_LIB, kFuncItemVerify);
    } else {
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // The issuer's key checks it, no other SM2 key does.
    EXPECT_EQ(OurCertVerify(der, pki.sm2LeafKey.get()), 0);
    ERR_clear_error();
  }
}

TEST_F(ItemVerifyTest, SameResultsWithTheExtensionsSm3Registered) {
  // After start-up registration "SM3" names the extension's digest record,
  // which then computes the digest of the check.
  smext_add_all_algorithms();
  ASSERT_EQ(EVP_get_digestbyname("SM3"), sm3_digest_method());
  EXPECT_EQ(OurCertVerify(pki.sm2Leaf, pki.sm2CaKey.get()), 1);
  EXPECT_EQ(OurCrlVerify(pki.sm2Crl, pki.sm2CaKey.get()), 1);
  EXPECT_EQ(
      OurCertVerify(Sm2Resign(pki.sm2Leaf, pki.sm2CaKey.get(), Rule::NoZ), pki.sm2CaKey.get()), 0);
  EXPECT_EQ(OurCertVerify(pki.rsaLeaf, pki.rsaCaKey.get()), 1);
  ERR_clear_error();
}

TEST_F(ItemVerifyTest, FixturesAreWhatTheyClaim) {
  // The empty-identity signature is the stock library's rule when no
  // identity is set; the Z-less one checks over SM3 of the encoding alone.
  const Bytes emptyId = Sm2Resign(pki.sm2Leaf, pki.sm2CaKey.get(), Rule::EmptyIdZ);
  // sm2 false sets no identity on the certificate, so the stock check runs with an empty identity.
  EXPECT_EQ(StockCertVerify(emptyId, pki.sm2CaKey.get(), false), 1);
  const Bytes noZ = Sm2Resign(pki.sm2Leaf, pki.sm2CaKey.get(), Rule::NoZ);
  const SignedParts parts = Split(noZ);
  tovel::UniquePtr<X509> cert = CertFromDer(noZ);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  // A raw EVP_PKEY_verify of a precomputed digest leaves out the Z step.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pki.sm2CaKey.get(), "provider=default");
  const Bytes e = LibrarySm3({parts.tbs});
  EXPECT_EQ(EVP_PKEY_verify_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx, sig->data, static_cast<size_t>(sig->length), e.data(), e.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
}

TEST_F(ItemVerifyTest, Sm2CrlsAgreeWithStockLibraryWithDefaultIdentity) {
  // The certificate cases without the self-signed CA, each with the stock library's expected
  // result.
  const std::pair<Bytes, int> cases[] = {
      {pki.sm2Crl, 1},
      {Sm2Resign(pki.sm2Crl, pki.sm2CaKey.get(), Rule::DefaultZ), 1},
      {FlipSignatureBit(pki.sm2Crl), 0},
      {Sm2Resign(pki.sm2Crl, pki.sm2CaKey.get(), Rule::EmptyIdZ), 0},
      {Sm2Resign(pki.sm2Crl, pki.sm2CaKey.get(), Rule::NoZ), 0},
      {Sm2Resign(pki.sm2Crl, pki.sm2CaKey.get(), Rule::DefaultZChangedDigestByte), 0},
  };
  int index = 0;
  for (const auto& [der, expected] : cases) {
    // The trace shows the case index, 0 to 5.
    SCOPED_TRACE(index++);
    const int stock = StockSm2CrlVerify(der, pki.sm2CaKey.get());
    EXPECT_EQ(stock, expected);
    EXPECT_EQ(OurCrlVerify(der, pki.sm2CaKey.get()), stock);
    if (expected == 0) {
      ExpectNewestError(ERR_LIB_ASN1, ERR_R_EVP_LIB, kFuncItemVerify);
    }
  }
}

TEST_F(ItemVerifyTest, OtherAlgorithmsAsTheStockLibrary) {
  struct Case {
    const char* name;
    const Bytes& der;
    bool crl;
    EVP_PKEY* issuer;
    EVP_PKEY* other;
  };
  const Case cases[] = {
      {"RSA leaf", pki.rsaLeaf, false, pki.rsaCaKey.get(), pki.ecCaKey.get()},
      {"RSA CA", pki.rsaCa, false, pki.rsaCaKey.get(), pki.sm2CaKey.get()},
      {"RSA CRL", pki.rsaCrl, true, pki.rsaCaKey.get(), pki.ecCaKey.get()},
      {"P-256 leaf", pki.ecLeaf, false, pki.ecCaKey.get(), pki.rsaCaKey.get()},
      {"P-256 CA", pki.ecCa, false, pki.ecCaKey.get(), pki.rsaCaKey.get()},
      {"P-256 CRL", pki.ecCrl, true, pki.ecCaKey.get(), pki.rsaCaKey.get()},
      {"Ed25519 CA", pki.edCa, false, pki.edCaKey.get(), pki.rsaCaKey.get()},
      {"RSA-PSS CA", pki.pssCa, false, pki.rsaCaKey.get(), pki.edCaKey.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Original and bit-flipped encoding, each with the issuer's and another type's key: four
    // comparisons of ours with the stock X509_verify or X509_CRL_verify per case.
    for (const Bytes& der : {c.der, FlipSignatureBit(c.der)}) {
      for (EVP_PKEY* key : {c.issuer, c.other}) {
        int stock = 0;
        int ours = 0;
        if (c.crl) {
          // The stock call's errors are cleared before ours runs, so no entry is taken for ours.
          stock = X509_CRL_verify(CrlFromDer(der).get(), key);
          ERR_clear_error();
          ours = OurCrlVerify(der, key);
        } else {
          stock = X509_verify(CertFromDer(der).get(), key);
          ERR_clear_error();
          ours = OurCertVerify(der, key);
        }
        EXPECT_EQ(ours, stock);
        ERR_clear_error();
      }
    }
    // Anchors the agreement: the issuer accepts the original and rejects the flipped encoding, so
    // matching results cannot come from both sides failing.
    EXPECT_EQ(c.crl ? OurCrlVerify(c.der, c.issuer) : OurCertVerify(c.der, c.issuer), 1);
    EXPECT_EQ(c.crl ? OurCrlVerify(FlipSignatureBit(c.der), c.issuer)
                    : OurCertVerify(FlipSignatureBit(c.der), c.issuer),
              0);
    ERR_clear_error();
  }
}

// The signed part of a certificate and its pieces, for direct calls.
struct Item {
  // signature and algorithm point into cert and are valid only while cert lives.
  tovel::UniquePtr<X509> cert;
  // The to-be-signed part decoded on its own from its raw bytes, the form verify_signed_item
  // takes.
  tovel::UniquePtr<X509_CINF> tbs;
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
};
Item ItemOf(const Bytes& der) {
  Item item;
  item.cert = CertFromDer(der);
  const Bytes tbs = Split(der).tbs;
  const unsigned char* p = tbs.data();
  item.tbs.reset(d2i_X509_CINF(nullptr, &p, static_cast<long>(tbs.size())));
  EXPECT_NE(item.tbs, nullptr);
  X509_get0_signature(&item.signature, &item.algorithm, item.cert.get());
  return item;
}

// Identifier with the nid's OID and no parameters (V_ASN1_UNDEF).
tovel::UniquePtr<X509_ALGOR> AlgorithmOf(int nid) {
  tovel::UniquePtr<X509_ALGOR> alg(X509_ALGOR_new());
  X509_ALGOR_set0(alg.get(), OBJ_nid2obj(nid), V_ASN1_UNDEF, nullptr);
  return alg;
}

TEST_F(ItemVerifyTest, ResultsAndErrorEntriesWhenTheCheckCannotStartOrFails) {
  const Item item = ItemOf(pki.sm2Leaf);
  const ASN1_ITEM* it = ASN1_ITEM_rptr(X509_CINF);
  // EVP_PKEY_assign_EC_KEY takes ownership of bare, which has no group, so noGroup frees it.
  EC_KEY* bare = EC_KEY_new();
  PkeyPtr noGroup(EVP_PKEY_new());
  ASSERT_EQ(EVP_PKEY_assign_EC_KEY(noGroup.get(), bare), 1);
  const tovel::UniquePtr<X509_ALGOR> pkcs7Alg = AlgorithmOf(sm_obj_nid(SM_OBJ_SM2_SM3_PKCS7));
  const tovel::UniquePtr<X509_ALGOR> ecdsaSha256 = AlgorithmOf(NID_ecdsa_with_SHA256);
  const tovel::UniquePtr<X509_ALGOR> rsaSha256 = AlgorithmOf(NID_sha256WithRSAEncryption);
  tovel::UniquePtr<X509_ALGOR> unknownDigest = AlgorithmOf(NID_md2WithRSAEncryption);
  ASSERT_EQ(EVP_get_digestbyname("MD2"), nullptr) << "the fixture needs a digest the library lacks";
  struct Case {
    const char* name;
    const X509_ALGOR* alg;
    EVP_PKEY* key;
    int result;
    int reason;
  };
  // Each case names the result and error reason expected: -1 where the check stops before any
  // signature work (no key, unknown algorithm or digest, key type not paired with the algorithm),
  // 0 where it runs and fails.
  const Case cases[] = {
      {"no key", item.algorithm, nullptr, -1, ERR_R_PASSED_NULL_PARAMETER},
      {"sm2-sm3-pkcs7 is no signature algorithm", pkcs7Alg.get(), pki.sm2CaKey.get(), -1,
       ASN1_R_UNKNOWN_SIGNATURE_ALGORITHM},
      {"digest the library lacks", unknownDigest.get(), pki.rsaCaKey.get(), -1,
       ASN1_R_UNKNOWN_MESSAGE_DIGEST_ALGORITHM},
      {"RSA key under sm2-sm3", item.algorithm, pki.rsaCaKey.get(), -1,
       ASN1_R_WRONG_PUBLIC_KEY_TYPE},
      {"SM2 key under an RSA algorithm", rsaSha256.get(), pki.sm2CaKey.get(), -1,
       ASN1_R_WRONG_PUBLIC_KEY_TYPE},
      {"EC key without a group", ecdsaSha256.get(), noGroup.get(), 0, ERR_R_EC_LIB},
      {"wrong SM2 key", item.algorithm, pki.sm2LeafKey.get(), 0, ERR_R_EVP_LIB},
      // The library keeps keys on the SM2 curve ("SM2") and "EC" keys apart.
      {"P-256 key under sm2-sm3", item.algorithm, pki.ecCaKey.get(), -1,
       ASN1_R_WRONG_PUBLIC_KEY_TYPE},
      {"SM2 key under ecdsa-with-SHA256", ecdsaSha256.get(), pki.sm2CaKey.get(), -1,
       ASN1_R_WRONG_PUBLIC_KEY_TYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_signed_item(it, c.alg, item.signature, item.tbs.get(), c.key), c.result);
    ExpectNewestError(ERR_LIB_ASN1, c.reason, kFuncItemVerify);
  }
  // The same item with the CA key verifies and queues nothing, so each failure above comes from
  // the changed argument alone.
  EXPECT_EQ(
      verify_signed_item(it, item.algorithm, item.signature, item.tbs.get(), pki.sm2CaKey.get()),
      1);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// The signature bits of a certificate or CRL holding sig.
tovel::UniquePtr<ASN1_STRING> BitsOf(const Bytes& sig) {
  // ASN1_BIT_STRING_set copies sig; the string is only passed in memory, never encoded.
  tovel::UniquePtr<ASN1_STRING> bits(ASN1_BIT_STRING_new());
  ASN1_BIT_STRING_set(bits.get(), const_cast<unsigned char*>(sig.data()),
                      static_cast<int>(sig.size()));
  return bits;
}

TEST_F(ItemVerifyTest, SmCurveKeyUnderAnotherDigestIsRefusedAsByTheLibrary) {
  // ecdsa-with-SHA256 by a key on the SM2 curve: the library refuses the key
  // type (-1) before any signature code runs, since it types such keys "SM2"
  // and pairs that type with sm2-sm3 only. The check here refuses it the
  // same way, whether the signature is SM2 over SHA-256(DER) or over
  // SHA-256(Z || DER).
  const Item item = ItemOf(pki.sm2Leaf);
  const tovel::UniquePtr<X509_ALGOR> alg = AlgorithmOf(NID_ecdsa_with_SHA256);
  const KeyNumbers k = NumbersOf(pki.sm2CaKey.get());
  const Bytes tbs = Split(pki.sm2Leaf).tbs;
  // SM2 signatures on the SM2 curve over SHA-256 of the signed part, without and with Z in front.
  const Bytes withoutZ = Sm2SignDigest(DigestOf("SHA256", tbs), k.d.get(), Sm2CurveNid());
  const Bytes withZ =
      Sm2SignDigest(DigestOf("SHA256", Concat({ZOf(k.x.get(), k.y.get(), kDistId), tbs})),
                    k.d.get(), Sm2CurveNid());
  for (const Bytes& sig : {withoutZ, withZ}) {
    EXPECT_EQ(verify_signed_item(ASN1_ITEM_rptr(X509_CINF), alg.get(), BitsOf(sig).get(),
                                 item.tbs.get(), pki.sm2CaKey.get()),
              -1);
    ExpectNewestError(ERR_LIB_ASN1, ASN1_R_WRONG_PUBLIC_KEY_TYPE, kFuncItemVerify);
  }
  // ecLeaf carries ecdsa-with-SHA256 by a P-256 CA; both checks refuse an SM2 key as the wrong key
  // type.
  EXPECT_EQ(X509_verify(CertFromDer(pki.ecLeaf).get(), pki.sm2CaKey.get()), -1);
  EXPECT_EQ(OurCertVerify(pki.ecLeaf, pki.sm2CaKey.get()), -1);
  ERR_clear_error();
}

// The key pair of ec as a key of the extension's provider.
PkeyPtr ProviderKeyOf(const EC_KEY* ec) {
  // The key is built inside the extension's provider, so it must load first; a failed load gives
  // null.
  if (smext_provider_load() != 1) {
    return nullptr;
  }
  unsigned char* pub = nullptr;
  // EC_KEY_key2buf allocates pub; ownedPub frees it on every return.
  const size_t pubLen = EC_KEY_key2buf(ec, POINT_CONVERSION_UNCOMPRESSED, &pub, nullptr);
  const tovel::OpenSslPtr<unsigned char> ownedPub(pub);
  // The group's short name, given as the group name the provider looks up.
  const char* curve = OBJ_nid2sn(EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)));
  const tovel::UniquePtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (pubLen == 0 || curve == nullptr || bld == nullptr ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, pubLen) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, EC_KEY_get0_private_key(ec))) {
    return nullptr;
  }
  const tovel::UniquePtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  const tovel::UniquePtr<EVP_PKEY_CTX> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "SM2", "provider=" SMEXT_PROVIDER_NAME));
  EVP_PKEY* key = nullptr;
  // A missing parameter array or context, or a refused import, gives null.
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// A key pair on the SM2 test curve.
tovel::UniquePtr<EC_KEY> NewTestCurveEcKey() {
  // EC_KEY_set_group keeps its own copy of the group, so group can be freed on return; failures
  // are recorded and the key still returned.
  const tovel::UniquePtr<EC_GROUP> group(sm_ec_group_new(Sm2TestCurveNid()));
  tovel::UniquePtr<EC_KEY> ec(EC_KEY_new());
  EXPECT_TRUE(group != nullptr && ec != nullptr && EC_KEY_set_group(ec.get(), group.get()) == 1 &&
              EC_KEY_generate_key(ec.get()) == 1);
  return ec;
}

TEST_F(ItemVerifyTest, TestCurveKeyGetsNoZAndIsCheckedOnItsOwnCurve) {
  const int testCurve = Sm2TestCurveNid();
  const tovel::UniquePtr<EC_KEY> owned = NewTestCurveEcKey();
  EC_KEY* ec = owned.get();
  const BIGNUM* d = EC_KEY_get0_private_key(ec);
  BnPtr x(BN_new()), y(BN_new());
  // Public coordinates, for the Z of the second case.
  ASSERT_EQ(EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec),
                                            x.get(), y.get(), nullptr),
            1);
  // Keys on the test curve reach the library as keys of the extension's
  // provider, typed "SM2"; as a plain "EC" key the library refuses the pairing
  // with sm2-sm3, and so does the check here.
  PkeyPtr key = ProviderKeyOf(ec);
  ASSERT_NE(key, nullptr);
  PkeyPtr plainEc(EVP_PKEY_new());
  // EVP_PKEY_set1_EC_KEY takes its own reference, so owned still frees ec and plainEc holds the
  // same pair.
  ASSERT_EQ(EVP_PKEY_set1_EC_KEY(plainEc.get(), ec), 1);

  const Item item = ItemOf(pki.sm2Leaf);
  const Bytes tbs = Split(pki.sm2Leaf).tbs;
  struct Case {
    const char* name;
    Bytes sig;
    int expected;
  };
  // For a test-curve key only SM3 of the signed part, signed on the test curve, is valid; adding
  // Z, or the same scalar on the SM2 curve, must fail.
  const Case cases[] = {
      {"SM3 of the encoding, test curve", Sm2SignDigest(LibrarySm3({tbs}), d, testCurve), 1},
      {"SM3 of Z and the encoding",
       Sm2SignDigest(LibrarySm3({ZOf(x.get(), y.get(), kDistId), tbs}), d, testCurve), 0},
      {"same scalar on the SM2 curve", Sm2SignDigest(LibrarySm3({tbs}), d, Sm2CurveNid()), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tovel::UniquePtr<ASN1_STRING> bits = BitsOf(c.sig);
    EXPECT_EQ(verify_signed_item(ASN1_ITEM_rptr(X509_CINF), item.algorithm, bits.get(),
                                 item.tbs.get(), key.get()),
              c.expected);
    ERR_clear_error();
    // The same bits with the plain EC key are refused as the wrong key type before any signature
    // check.
    EXPECT_EQ(verify_signed_item(ASN1_ITEM_rptr(X509_CINF), item.algorithm, bits.get(),
                                 item.tbs.get(), plainEc.get()),
              -1);
    ExpectNewestError(ERR_LIB_ASN1, ASN1_R_WRONG_PUBLIC_KEY_TYPE, kFuncItemVerify);
  }
}

// The SM2 check takes a 32-byte digest: under an ECDSA algorithm with another
// digest (a plain EC key on the test curve, which the library pairs with
// those algorithms), a signature over the digest's first 32 bytes, over its
// last 32 bytes, or over a shorter digest, is invalid.
TEST_F(ItemVerifyTest, Sm2CheckTakesOnly32ByteDigests) {
  const tovel::UniquePtr<EC_KEY> ec = NewTestCurveEcKey();
  PkeyPtr key(EVP_PKEY_new());
  ASSERT_EQ(EVP_PKEY_set1_EC_KEY(key.get(), ec.get()), 1);
  const Item item = ItemOf(pki.sm2Leaf);
  const Bytes tbs = Split(pki.sm2Leaf).tbs;
  struct Case {
    int algorithm;
    const char* digest;
    int expected;
  } const cases[] = {
      {NID_ecdsa_with_SHA1, "SHA1", 0},
      {NID_ecdsa_with_SHA256, "SHA256", 1},
      {NID_ecdsa_with_SHA384, "SHA384", 0},
      {NID_ecdsa_with_SHA512, "SHA512", 0},
  };
  for (const Case& c : cases) {
    const Bytes digest = DigestOf(c.digest, tbs);
    // SHA1 is 20 bytes and SHA256 32, so first and last both take the whole digest; SHA384 (48)
    // gives bytes 0-31 or 16-47, SHA512 (64) bytes 0-31 or 32-63. Only SHA256's case expects 1.
    const size_t signedLen = std::min<size_t>(digest.size(), 32);
    for (bool last : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.digest << (last ? ", last" : ", first") << " bytes");
      const BnPtr e(BN_bin2bn(digest.data() + (last ? digest.size() - signedLen : 0),
                              static_cast<int>(signedLen), nullptr));
      const SigPtr sig(sm2_sign(e.get(), EC_KEY_get0_private_key(ec.get()), Sm2TestCurveNid()));
      ASSERT_NE(sig, nullptr);
      unsigned char* der = nullptr;
      const int len = i2d_ECDSA_SIG(sig.get(), &der);
      const tovel::UniquePtr<ASN1_STRING> bits = BitsOf(Bytes(der, der + len));
      OPENSSL_free(der);
      const tovel::UniquePtr<X509_ALGOR> alg = AlgorithmOf(c.algorithm);
      EXPECT_EQ(verify_signed_item(ASN1_ITEM_rptr(X509_CINF), alg.get(), bits.get(), item.tbs.get(),
                                   key.get()),
                c.expected);
      ERR_clear_error();
    }
  }
}

TEST_F(ItemVerifyTest, MismatchedOuterAlgorithmIsRefusedAsByTheLibrary) {
  // The outer algorithm says ecdsa-with-SHA256, the signed part sm2-sm3.
  SignedParts parts = Split(pki.sm2Leaf);
  const tovel::UniquePtr<X509_ALGOR> alg = AlgorithmOf(NID_ecdsa_with_SHA256);
  unsigned char* der = nullptr;
  const int len = i2d_X509_ALGOR(alg.get(), &der);
  // The outer algorithm becomes the DER of ecdsa-with-SHA256 while the signed part still names
  // sm2-sm3.
  parts.algorithm.assign(der, der + len);
  OPENSSL_free(der);
  const Bytes mismatched = Join(parts);
  // Both checks return 0 for the disagreeing algorithms, not -1.
  EXPECT_EQ(OurCertVerify(mismatched, pki.sm2CaKey.get()), 0);
  EXPECT_EQ(X509_verify(CertFromDer(mismatched).get(), pki.sm2CaKey.get()), 0);
  ERR_clear_error();
}

}  // namespace
}  // namespace sm2test
