// Signature for "SM2": sign and verify of a 32-byte digest, and digest-sign
// and digest-verify that hash the signer's Z value ahead of the data when the
// digest is SM3 and the key lies on the SM2 curve (a key on the SM2 test curve
// hashes the data alone). Z is taken over the distinguishing identity set by
// the caller ("distid"), else over the default identity "1234567812345678".
// A signature that does not verify gives 0; negative results are failures
// that are not about the signature.
#include <string.h>

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include "platform/UniquePtr.h"
#include "smext/prov/smprov_local.h"
#include "smext/sm2.h"
#include "smext/sm2_check.h"
#include "smext/sm2_pkey.h"
#include "smext/sm3.h"
#include "smext/sm_objects.h"

namespace {

// An owning handle whose copy shares the object: another reference to it.
// A copy that cannot take its reference throws std::bad_alloc.
template <typename T, int (*UpRef)(T*)>
class Shared {
 public:
  Shared() = default;
  Shared(const Shared& other) { *this = other; }
  Shared& operator=(const Shared& other) {
    if (other.p_ != nullptr && UpRef(other.p_.get()) != 1) {
      throw std::bad_alloc();
    }
    p_.reset(other.p_.get());
    return *this;
  }
  // Takes one more reference to p (null stays null); false when it cannot.
  bool Share(T* p) {
    if (p != nullptr && UpRef(p) != 1) {
      return false;
    }
    p_.reset(p);
    return true;
  }
  void Adopt(tovel::UniquePtr<T> p) { p_ = std::move(p); }
  T* get() const { return p_.get(); }

 private:
  tovel::UniquePtr<T> p_;
};

// A digest context whose copy is a copy of its state.
class CopiedMdCtx {
 public:
  CopiedMdCtx() = default;
  CopiedMdCtx(const CopiedMdCtx& other) { *this = other; }
  CopiedMdCtx& operator=(const CopiedMdCtx& other) {
    p_.reset();
    if (other.p_ != nullptr) {
      p_.reset(EVP_MD_CTX_new());
      if (p_ == nullptr || !EVP_MD_CTX_copy_ex(p_.get(), other.p_.get())) {
        throw std::bad_alloc();
      }
    }
    return *this;
  }
  void reset(EVP_MD_CTX* p = nullptr) { p_.reset(p); }
  EVP_MD_CTX* get() const { return p_.get(); }

 private:
  tovel::UniquePtr<EVP_MD_CTX> p_;
};

// The signature context. Every member copies itself, so that dupctx copies
// the whole context.
struct SigCtx {
  SmProvCtx* prov = nullptr;
  std::string propq;
  Shared<EC_KEY, EC_KEY_up_ref> key;
  Shared<EVP_MD, EVP_MD_up_ref> md;              // accepted by sm2_digest_allowed
  std::optional<std::vector<unsigned char>> id;  // distinguishing identity, if set
  // Digest-sign and digest-verify: SM3 runs on its own core, other digests
  // through mdctx.
  bool digesting = false;
  bool zFed = false;
  SM3_CTX sm3ctx{};
  CopiedMdCtx mdctx;

  ~SigCtx() { OPENSSL_cleanse(&sm3ctx, sizeof(sm3ctx)); }

  // The key and digest as the key operations take them.
  SM2_PKEY_CTX Slots() const { return {key.get(), md.get(), nullptr}; }
  bool Sm3Core() const {
    return md.get() != nullptr && EVP_MD_get_type(md.get()) == sm_obj_nid(SM_OBJ_SM3);
  }
};

OSSL_FUNC_signature_newctx_fn sm2sig_newctx;
OSSL_FUNC_signature_freectx_fn sm2sig_freectx;
OSSL_FUNC_signature_dupctx_fn sm2sig_dupctx;
OSSL_FUNC_signature_sign_init_fn sm2sig_sign_init;
OSSL_FUNC_signature_sign_fn sm2sig_sign;
OSSL_FUNC_signature_verify_init_fn sm2sig_verify_init;
OSSL_FUNC_signature_verify_fn sm2sig_verify;
OSSL_FUNC_signature_digest_sign_init_fn sm2sig_digest_sign_init;
OSSL_FUNC_signature_digest_sign_update_fn sm2sig_digest_update;
OSSL_FUNC_signature_digest_sign_final_fn sm2sig_digest_sign_final;
OSSL_FUNC_signature_digest_verify_init_fn sm2sig_digest_verify_init;
OSSL_FUNC_signature_digest_verify_final_fn sm2sig_digest_verify_final;
OSSL_FUNC_signature_get_ctx_params_fn sm2sig_get_ctx_params;
OSSL_FUNC_signature_gettable_ctx_params_fn sm2sig_gettable_ctx_params;
OSSL_FUNC_signature_set_ctx_params_fn sm2sig_set_ctx_params;
OSSL_FUNC_signature_settable_ctx_params_fn sm2sig_settable_ctx_params;

void* sm2sig_newctx(void* provctx, const char* propq) {
  auto* ctx = new (std::nothrow) SigCtx;
  if (ctx == nullptr) {
    return nullptr;
  }
  ctx->prov = static_cast<SmProvCtx*>(provctx);
  if (propq != nullptr) {
    ctx->propq = propq;
  }
  return ctx;
}

void sm2sig_freectx(void* vctx) { delete static_cast<SigCtx*>(vctx); }

void* sm2sig_dupctx(void* vctx) {
  try {
    return new SigCtx(*static_cast<const SigCtx*>(vctx));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Fetches the named digest and takes it when a context on the key may
// (sm2_digest_allowed); otherwise 0 with the entry that says why.
int SetDigest(SigCtx* ctx, const char* name, const char* props) {
  tovel::UniquePtr<EVP_MD> md(
      EVP_MD_fetch(ctx->prov->libctx, name, props != nullptr ? props : ctx->propq.c_str()));
  if (md == nullptr) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_DIGEST_TYPE, "digest=%s", name);
    return 0;
  }
  if (!sm2_digest_allowed(ctx->key.get(), md.get(), name)) {
    return 0;
  }
  ctx->md.Adopt(std::move(md));
  return 1;
}

int InitKey(SigCtx* ctx, void* provkey, const OSSL_PARAM params[]) {
  auto* key = static_cast<EC_KEY*>(provkey);
  if (ctx == nullptr || (key == nullptr && ctx->key.get() == nullptr)) {
    return 0;
  }
  if (key != nullptr && !ctx->key.Share(key)) {
    return 0;
  }
  ctx->digesting = false;
  ctx->zFed = false;
  return sm2sig_set_ctx_params(ctx, params);
}

int sm2sig_sign_init(void* vctx, void* provkey, const OSSL_PARAM params[]) {
  return InitKey(static_cast<SigCtx*>(vctx), provkey, params);
}

int sm2sig_verify_init(void* vctx, void* provkey, const OSSL_PARAM params[]) {
  return InitKey(static_cast<SigCtx*>(vctx), provkey, params);
}

int sm2sig_sign(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize,
                const unsigned char* tbs, size_t tbslen) {
  auto* ctx = static_cast<SigCtx*>(vctx);
  size_t len = sigsize;
  if (sig != nullptr) {
    smprov_observe(SMEXT_OP_SIGN);
  }
  SM2_PKEY_CTX slots = ctx->Slots();
  const int ret = ec_sm2_pkey_sign(&slots, sig, &len, tbs, tbslen);
  if (ret > 0) {
    *siglen = len;
  }
  return ret;
}

int sm2sig_verify(void* vctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                  size_t tbslen) {
  auto* ctx = static_cast<SigCtx*>(vctx);
  smprov_observe(SMEXT_OP_VERIFY);
  SM2_PKEY_CTX slots = ctx->Slots();
  return ec_sm2_pkey_check(&slots, sig, siglen, tbs, tbslen);
}

int DigestInit(SigCtx* ctx, const char* mdname, void* provkey, const OSSL_PARAM params[]) {
  if (!InitKey(ctx, provkey, nullptr)) {
    return 0;
  }
  if (!SetDigest(ctx, mdname != nullptr && *mdname != '\0' ? mdname : "SM3", nullptr)) {
    return 0;
  }
  ctx->mdctx.reset();
  if (ctx->Sm3Core()) {
    sm3_init(&ctx->sm3ctx);
  } else {
    ctx->mdctx.reset(EVP_MD_CTX_new());
    if (ctx->mdctx.get() == nullptr ||
        !EVP_DigestInit_ex2(ctx->mdctx.get(), ctx->md.get(), nullptr)) {
      return 0;
    }
  }
  ctx->digesting = true;
  return sm2sig_set_ctx_params(ctx, params);
}

int sm2sig_digest_sign_init(void* vctx, const char* mdname, void* provkey,
                            const OSSL_PARAM params[]) {
  return DigestInit(static_cast<SigCtx*>(vctx), mdname, provkey, params);
}

int sm2sig_digest_verify_init(void* vctx, const char* mdname, void* provkey,
                              const OSSL_PARAM params[]) {
  return DigestInit(static_cast<SigCtx*>(vctx), mdname, provkey, params);
}

// Z over the identity and the key's curve: a, b, the base point and the
// public point.
int ComputeZ(const SigCtx* ctx, unsigned char z[32]) {
  const EC_GROUP* group = EC_KEY_get0_group(ctx->key.get());
  const EC_POINT* point = EC_KEY_get0_public_key(ctx->key.get());
  const EC_POINT* generator = group != nullptr ? EC_GROUP_get0_generator(group) : nullptr;
  const tovel::UniquePtr<BN_CTX> bnctx(BN_CTX_new());
  const tovel::UniquePtr<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new()), xG(BN_new()), yG(BN_new()),
      xA(BN_new()), yA(BN_new());
  const unsigned char* id = reinterpret_cast<const unsigned char*>(SM2_DEFAULT_USER_ID);
  int idlen = SM2_DEFAULT_USER_ID_LEN;
  if (ctx->id.has_value()) {
    id = ctx->id->data();
    idlen = static_cast<int>(ctx->id->size());
  }
  return point != nullptr && generator != nullptr && bnctx != nullptr && p && a && b && xG && yG &&
         xA && yA && EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), bnctx.get()) &&
         EC_POINT_get_affine_coordinates(group, generator, xG.get(), yG.get(), bnctx.get()) &&
         EC_POINT_get_affine_coordinates(group, point, xA.get(), yA.get(), bnctx.get()) &&
         sm2_compute_z(id, idlen, a.get(), b.get(), xG.get(), yG.get(), xA.get(), yA.get(), z);
}

// Z goes ahead of the first byte of data (or of the end, for empty data).
// sm2_signs_z holds only for SM3, which runs on the SM3 core.
int FeedZ(SigCtx* ctx) {
  if (ctx->zFed || !sm2_signs_z(sm2_key_curve(ctx->key.get()), ctx->md.get())) {
    return 1;
  }
  unsigned char z[SM3_DIGEST_LENGTH];
  if (!ComputeZ(ctx, z) || !sm3_update(&ctx->sm3ctx, z, sizeof(z))) {
    return 0;
  }
  ctx->zFed = true;
  return 1;
}

int sm2sig_digest_update(void* vctx, const unsigned char* data, size_t datalen) {
  auto* ctx = static_cast<SigCtx*>(vctx);
  if (ctx == nullptr || !ctx->digesting || !FeedZ(ctx)) {
    return 0;
  }
  if (ctx->Sm3Core()) {
    return sm3_update(&ctx->sm3ctx, data, datalen);
  }
  return EVP_DigestUpdate(ctx->mdctx.get(), data, datalen);
}

int DigestFinal(SigCtx* ctx, unsigned char* digest, size_t* len) {
  if (!ctx->digesting || !FeedZ(ctx)) {
    return 0;
  }
  ctx->digesting = false;
  if (ctx->Sm3Core()) {
    *len = SM3_DIGEST_LENGTH;
    return sm3_final(digest, &ctx->sm3ctx);
  }
  unsigned int n = 0;
  if (!EVP_DigestFinal_ex(ctx->mdctx.get(), digest, &n)) {
    return 0;
  }
  *len = n;
  return 1;
}

int sm2sig_digest_sign_final(void* vctx, unsigned char* sig, size_t* siglen, size_t sigsize) {
  auto* ctx = static_cast<SigCtx*>(vctx);
  if (ctx == nullptr || ctx->key.get() == nullptr) {
    return 0;
  }
  SM2_PKEY_CTX slots = ctx->Slots();
  if (sig == nullptr) {
    return ec_sm2_pkey_sign(&slots, nullptr, siglen, nullptr, 0);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t dlen = 0;
  if (!DigestFinal(ctx, digest, &dlen)) {
    return 0;
  }
  smprov_observe(SMEXT_OP_DIGEST_SIGN);
  size_t len = sigsize;
  const int ret = ec_sm2_pkey_sign(&slots, sig, &len, digest, dlen);
  if (ret > 0) {
    *siglen = len;
  }
  return ret;
}

// 0 only for a signature that does not verify: no key or a failed digest is
// a failure of another kind (-1), as for EVP_DigestVerifyFinal.
int sm2sig_digest_verify_final(void* vctx, const unsigned char* sig, size_t siglen) {
  auto* ctx = static_cast<SigCtx*>(vctx);
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t dlen = 0;
  if (ctx == nullptr || ctx->key.get() == nullptr || !DigestFinal(ctx, digest, &dlen)) {
    return -1;
  }
  smprov_observe(SMEXT_OP_DIGEST_VERIFY);
  SM2_PKEY_CTX slots = ctx->Slots();
  return ec_sm2_pkey_check(&slots, sig, siglen, digest, dlen);
}

// The AlgorithmIdentifier of the signature: SM2-with-SM3, no parameters.
// Other digests on an SM2 key have no identifier: the get fails and says so.
int SetAlgorithmId(const SigCtx* ctx, OSSL_PARAM* p) {
  if (ctx->md.get() == nullptr) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_DIGEST_TYPE,
                   "no digest set: no signature algorithm identifier");
    return 0;
  }
  if (EVP_MD_get_type(ctx->md.get()) != sm_obj_nid(SM_OBJ_SM3)) {
    ERR_raise_data(ERR_LIB_EC, EC_R_INVALID_DIGEST_TYPE,
                   "no signature algorithm identifier for SM2 with %s",
                   EVP_MD_get0_name(ctx->md.get()));
    return 0;
  }
  const tovel::UniquePtr<X509_ALGOR> alg(X509_ALGOR_new());
  if (alg == nullptr ||
      !X509_ALGOR_set0(alg.get(), OBJ_nid2obj(sm_obj_nid(SM_OBJ_SM2_SM3)), V_ASN1_UNDEF, nullptr)) {
    return 0;
  }
  unsigned char* der = nullptr;
  const int len = i2d_X509_ALGOR(alg.get(), &der);
  const tovel::OpenSslPtr<unsigned char> ownedDer(der);
  return len > 0 && OSSL_PARAM_set_octet_string(p, der, static_cast<size_t>(len));
}

int sm2sig_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  const auto* ctx = static_cast<const SigCtx*>(vctx);
  if (ctx == nullptr) {
    return 0;
  }
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
  if (p != nullptr && !SetAlgorithmId(ctx, p)) {
    return 0;
  }
  p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST);
  if (p != nullptr && ctx->md.get() != nullptr &&
      !OSSL_PARAM_set_utf8_string(p, EVP_MD_get0_name(ctx->md.get()))) {
    return 0;
  }
  p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST_SIZE);
  if (p != nullptr && ctx->md.get() != nullptr &&
      !OSSL_PARAM_set_size_t(p, static_cast<size_t>(EVP_MD_get_size(ctx->md.get())))) {
    return 0;
  }
  return 1;
}

const OSSL_PARAM* sm2sig_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_size_t(OSSL_SIGNATURE_PARAM_DIGEST_SIZE, nullptr),
      OSSL_PARAM_END,
  };
  return params;
}

int sm2sig_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<SigCtx*>(vctx);
  if (ctx == nullptr) {
    return 0;
  }
  if (params == nullptr) {
    return 1;
  }
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_DIST_ID);
  if (p != nullptr) {
    // Z covers the identity: once it has been hashed the identity is fixed.
    const void* id = nullptr;
    size_t idlen = 0;
    if (ctx->zFed || !OSSL_PARAM_get_octet_string_ptr(p, &id, &idlen) || idlen >= SM2_MAX_ID_LEN) {
      return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(id);
    ctx->id.emplace(bytes, bytes + idlen);
  }
  p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST);
  if (p != nullptr) {
    const char* name = nullptr;
    const char* props = nullptr;
    const OSSL_PARAM* pp = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PROPERTIES);
    // The digest of a digest-sign or digest-verify is fixed at its start.
    if (ctx->digesting || !OSSL_PARAM_get_utf8_string_ptr(p, &name) ||
        (pp != nullptr && !OSSL_PARAM_get_utf8_string_ptr(pp, &props)) ||
        !SetDigest(ctx, name, props)) {
      return 0;
    }
  }
  return 1;
}

const OSSL_PARAM* sm2sig_settable_ctx_params(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
      OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PROPERTIES, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

}  // namespace

extern const OSSL_DISPATCH smprov_sm2_signature_functions[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, smprov_entry(sm2sig_newctx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, smprov_entry(sm2sig_freectx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, smprov_entry(sm2sig_dupctx)},
    {OSSL_FUNC_SIGNATURE_SIGN_INIT, smprov_entry(sm2sig_sign_init)},
    {OSSL_FUNC_SIGNATURE_SIGN, smprov_entry(sm2sig_sign)},
    {OSSL_FUNC_SIGNATURE_VERIFY_INIT, smprov_entry(sm2sig_verify_init)},
    {OSSL_FUNC_SIGNATURE_VERIFY, smprov_entry(sm2sig_verify)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, smprov_entry(sm2sig_digest_sign_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, smprov_entry(sm2sig_digest_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, smprov_entry(sm2sig_digest_sign_final)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, smprov_entry(sm2sig_digest_verify_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, smprov_entry(sm2sig_digest_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, smprov_entry(sm2sig_digest_verify_final)},
    {OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, smprov_entry(sm2sig_get_ctx_params)},
    {OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, smprov_entry(sm2sig_gettable_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, smprov_entry(sm2sig_set_ctx_params)},
    {OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, smprov_entry(sm2sig_settable_ctx_params)},
    {0, nullptr},
};
