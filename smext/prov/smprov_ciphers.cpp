// The SM4-CBC and ZUC ciphers. An SM4-CBC context drives the extension's own
// cipher record, whose EVP code does the block buffering and the padding. A
// ZUC context runs the ZUC core as one byte stream across calls, so that the
// result does not depend on how the caller cuts its data (the "zuc" record
// starts a fresh keystream word at every call).
#include <string.h>

#include <new>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "smext/prov/smprov_local.h"
#include "smext/sm4.h"
#include "smext/sm_bits.h"
#include "smext/zuc.h"
#include "smext/zuc_impl.h"

namespace {

// Both ciphers take exactly 16 key bytes and 16 IV bytes. CipherInit rejects any other length for
// a non-null key or IV, and cipher_set_ctx_params rejects a "keylen" of any other value, so the
// key length can never be changed.
constexpr size_t kKeyLen = 16;
constexpr size_t kIvLen = 16;
// Largest chunk handed to the record at once (its counts are int); a whole
// number of blocks.
constexpr size_t kMaxUpdate = size_t{1} << 30;

// The fixed facts of one algorithm. mode is reported as the "mode" parameter and decides Stream().
// blockSize sizes the output room that update and final demand, and is the unit that one-shot
// input lengths must be a multiple of.
struct CipherKind {
  unsigned mode;
  size_t blockSize;
};

// SM4-CBC drives the provider instance's "sm4-cbc" record; ZUC the core alone.
constexpr CipherKind kSm4Cbc{EVP_CIPH_CBC_MODE, SM4_BLOCK_SIZE};
// A block size of 1 makes the one-shot length check pass for any length, and it means update and
// final reserve no extra block of output room.
constexpr CipherKind kZuc{EVP_CIPH_STREAM_CIPHER, 1};

// Per-operation state handed out as the opaque provider context. For SM4-CBC, inner is an EVP
// context bound to the record. For ZUC, inner stays null, and zuc, word and wordUsed carry the
// running keystream. The key and iv copies let an init that brings only one of them be combined
// with one given in an earlier init.
struct CipherCtx {
  const CipherKind* kind;
  // Owned by this context and released in the destructor; it stays null for ZUC.
  EVP_CIPHER_CTX* inner = nullptr;
  unsigned char key[kKeyLen] = {};
  unsigned char iv[kIvLen] = {};
  // Once set, these flags stay true, so a later init that passes a null key or IV keeps the
  // earlier value.
  bool haveKey = false;
  bool haveIv = false;
  // Always 0 or 1. cipher_set_ctx_params folds any nonzero value to 1, and CipherInit hands it to
  // inner again on every SM4 init.
  int padding = 1;
  // ZUC: the state, and the bytes of the latest keystream word not used yet.
  ZUC_STATE zuc{};
  // The big-endian bytes of the latest keystream word. wordUsed counts how many of them have been
  // spent, and 4 means none is left, so the next byte needs a fresh word.
  unsigned char word[4] = {};
  unsigned wordUsed = 4;
  // Set only after zuc_init has run with both key and IV; cipher_update refuses to run a ZUC
  // context until then.
  bool zucKeyed = false;
  // Frees the inner context and wipes the stored key, the ZUC state and the spare keystream bytes
  // before the memory goes.
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(inner);
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(&zuc, sizeof(zuc));
    OPENSSL_cleanse(word, sizeof(word));
  }
  // True only for contexts made with kZuc.
  bool Stream() const { return kind->mode == EVP_CIPH_STREAM_CIPHER; }
};

// XORs len bytes of the continuing keystream into out.
void ZucStream(CipherCtx* ctx, unsigned char* out, const unsigned char* in, size_t len) {
  // Worked example: with wordUsed 1 and len 10, the first loop spends word[1..3] on bytes 0 to 2.
  // whole is then (10 - 3) & ~3 = 4, so the core handles bytes 3 to 6. The last three bytes take a
  // new word, leaving wordUsed at 3, so the next call starts with word[3].
  size_t i = 0;
  for (; i < len && ctx->wordUsed < 4; ++i) {
    out[i] = in[i] ^ ctx->word[ctx->wordUsed++];
  }
  // Whole words through the core's own loop (blocks included).
  const size_t whole = (len - i) & ~size_t{3};
  zuc_xor_stream(&ctx->zuc, out + i, in + i, whole);
  i += whole;
  if (i < len) {
    // Draws one more word for the tail; the bytes of it that are not used now stay in word for the
    // next call, which keeps the output independent of how the data is split.
    StoreBe32(ctx->word, zuc_keystream_word(&ctx->zuc));
    ctx->wordUsed = 0;
    for (; i < len; ++i) out[i] = in[i] ^ ctx->word[ctx->wordUsed++];
  }
}

// record: what a block cipher's context drives (unused for a stream cipher).
CipherCtx* NewCtx(const CipherKind* kind, const EVP_CIPHER* record) {
  // Aggregate initialisation sets only kind; every other member takes its default. A failed
  // nothrow allocation yields null, and a ZUC context needs no inner EVP context, so both return
  // here.
  auto* ctx = new (std::nothrow) CipherCtx{kind};
  if (ctx == nullptr || ctx->Stream()) {
    return ctx;
  }
  // Binding the record now, with no key and no IV, lets every later EVP_CipherInit_ex pass a null
  // cipher; the real direction arrives with the later init call.
  ctx->inner = EVP_CIPHER_CTX_new();
  if (record == nullptr || ctx->inner == nullptr ||
      !EVP_CipherInit_ex(ctx->inner, record, nullptr, nullptr, nullptr, 1)) {
    // Deleting runs the destructor, which also frees an inner context that was created before
    // binding failed.
    delete ctx;
    return nullptr;
  }
  return ctx;
}

OSSL_FUNC_cipher_newctx_fn sm4cbc_newctx;
OSSL_FUNC_cipher_newctx_fn zuc_newctx;
OSSL_FUNC_cipher_freectx_fn cipher_freectx;
OSSL_FUNC_cipher_dupctx_fn cipher_dupctx;
OSSL_FUNC_cipher_encrypt_init_fn cipher_encrypt_init;
OSSL_FUNC_cipher_decrypt_init_fn cipher_decrypt_init;
OSSL_FUNC_cipher_update_fn cipher_update;
OSSL_FUNC_cipher_final_fn cipher_final;
OSSL_FUNC_cipher_cipher_fn cipher_oneshot;
OSSL_FUNC_cipher_get_params_fn sm4cbc_get_params;
OSSL_FUNC_cipher_get_params_fn zuc_get_params;
OSSL_FUNC_cipher_gettable_params_fn cipher_gettable_params;
OSSL_FUNC_cipher_get_ctx_params_fn cipher_get_ctx_params;
OSSL_FUNC_cipher_gettable_ctx_params_fn cipher_gettable_ctx_params;
OSSL_FUNC_cipher_set_ctx_params_fn cipher_set_ctx_params;
OSSL_FUNC_cipher_settable_ctx_params_fn cipher_settable_ctx_params;

// provctx is the provider's SmProvCtx. If it holds no "sm4-cbc" record, NewCtx returns null and
// the context is not created.
void* sm4cbc_newctx(void* provctx) {
  return NewCtx(&kSm4Cbc, static_cast<const SmProvCtx*>(provctx)->sm4CbcRecord.get());
}
void* zuc_newctx(void*) { return NewCtx(&kZuc, nullptr); }

void cipher_freectx(void* vctx) { delete static_cast<CipherCtx*>(vctx); }

// The duplicate is bound to the same record as the source's inner context. It takes a by-value
// copy of the ZUC state, so the copy and the original go on with the same keystream independently
// of each other.
void* cipher_dupctx(void* vctx) {
  const auto* src = static_cast<const CipherCtx*>(vctx);
  CipherCtx* dst =
      NewCtx(src->kind, src->inner != nullptr ? EVP_CIPHER_CTX_get0_cipher(src->inner) : nullptr);
  if (dst == nullptr) {
    return nullptr;
  }
  memcpy(dst->key, src->key, sizeof(dst->key));
  memcpy(dst->iv, src->iv, sizeof(dst->iv));
  dst->haveKey = src->haveKey;
  dst->haveIv = src->haveIv;
  dst->padding = src->padding;
  dst->zuc = src->zuc;
  memcpy(dst->word, src->word, sizeof(dst->word));
  dst->wordUsed = src->wordUsed;
  dst->zucKeyed = src->zucKeyed;
  // This runs after the plain fields are copied. It carries over the record's own state, including
  // any buffered partial block and the current chaining value.
  if (!dst->Stream() && !EVP_CIPHER_CTX_copy(dst->inner, src->inner)) {
    delete dst;
    return nullptr;
  }
  return dst;
}

// Key and IV may come in separate calls; the record is keyed once it has the
// key, the ZUC core once it has both.
int CipherInit(CipherCtx* ctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
               size_t ivlen, const OSSL_PARAM params[], int enc) {
  // A null key or IV means "keep what was given before"; only a non-null one must be exactly 16
  // bytes. A null ctx is also reported with the key-length error.
  if (ctx == nullptr || (key != nullptr && keylen != kKeyLen)) {
    ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
    return 0;
  }
  if (iv != nullptr && ivlen != kIvLen) {
    ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_IV_LENGTH);
    return 0;
  }
  if (key != nullptr) {
    memcpy(ctx->key, key, kKeyLen);
    ctx->haveKey = true;
  }
  if (iv != nullptr) {
    memcpy(ctx->iv, iv, kIvLen);
    ctx->haveIv = true;
  }
  // Parameters are applied before keying, so a padding value passed with this init reaches the
  // record through the set_padding call below.
  if (!cipher_set_ctx_params(ctx, params)) {
    return 0;
  }
  if (ctx->Stream()) {
    // A new keystream once both key and IV are known.
    if (ctx->haveKey && ctx->haveIv && (key != nullptr || iv != nullptr)) {
      zuc_init(ctx->key, ctx->iv, &ctx->zuc);
      // Throws away any spare bytes of the previous keystream, so the new stream starts at its
      // first word.
      ctx->wordUsed = 4;
      ctx->zucKeyed = true;
      smprov_observe(SMEXT_OP_CIPHER_INIT);
    }
    return 1;
  }
  // The stored key is passed whenever one is known, so an SM4 re-init that brings only a new IV
  // still keys the record, with the earlier key.
  const bool keyNow = ctx->haveKey;
  if (!EVP_CipherInit_ex(ctx->inner, nullptr, nullptr, keyNow ? ctx->key : nullptr,
                         ctx->haveIv ? ctx->iv : nullptr, enc) ||
      !EVP_CIPHER_CTX_set_padding(ctx->inner, ctx->padding)) {
    return 0;
  }
  // The init is recorded as observed only when the record actually received a key.
  if (keyNow) {
    smprov_observe(SMEXT_OP_CIPHER_INIT);
  }
  return 1;
}

int cipher_encrypt_init(void* vctx, const unsigned char* key, size_t keylen,
                        const unsigned char* iv, size_t ivlen, const OSSL_PARAM params[]) {
  return CipherInit(static_cast<CipherCtx*>(vctx), key, keylen, iv, ivlen, params, 1);
}

int cipher_decrypt_init(void* vctx, const unsigned char* key, size_t keylen,
                        const unsigned char* iv, size_t ivlen, const OSSL_PARAM params[]) {
  return CipherInit(static_cast<CipherCtx*>(vctx), key, keylen, iv, ivlen, params, 0);
}

int cipher_update(void* vctx, unsigned char* out, size_t* outl, size_t outsize,
                  const unsigned char* in, size_t inl) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  // A block cipher may hand out one held-back block more than it is given.
  const size_t most = inl + (ctx->kind->blockSize > 1 ? ctx->kind->blockSize : 0);
  if (outsize < most) {
    ERR_raise(ERR_LIB_EVP, EVP_R_OUTPUT_WOULD_OVERFLOW);
    return 0;
  }
  if (ctx->Stream()) {
    if (!ctx->zucKeyed) {
      ERR_raise(ERR_LIB_EVP, EVP_R_NO_KEY_SET);
      return 0;
    }
    ZucStream(ctx, out, in, inl);
    *outl = inl;
    return 1;
  }
  // EVP_CipherUpdate counts in int, so the input goes through in chunks of at most 2^30 bytes; for
  // example, 2^31 + 5 bytes go as 2^30, 2^30 and then 5. The do-while form still calls the record
  // once when inl is 0.
  size_t total = 0;
  do {
    const size_t chunk = inl < kMaxUpdate ? inl : kMaxUpdate;
    int written = 0;
    // The output pointer advances by what the record actually wrote, which can lag behind the
    // input because the record holds back a block.
    if (!EVP_CipherUpdate(ctx->inner, out + total, &written, in, static_cast<int>(chunk))) {
      return 0;
    }
    total += static_cast<size_t>(written);
    in += chunk;
    inl -= chunk;
  } while (inl > 0);
  *outl = total;
  return 1;
}

int cipher_final(void* vctx, unsigned char* out, size_t* outl, size_t outsize) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  // A stream cipher has nothing left to hand out (the library offers no room).
  if (ctx->kind->blockSize > 1 && outsize < ctx->kind->blockSize) {
    ERR_raise(ERR_LIB_EVP, EVP_R_OUTPUT_WOULD_OVERFLOW);
    return 0;
  }
  // ZucStream has already written out every byte, so nothing is pending at this point.
  if (ctx->Stream()) {
    *outl = 0;
    return 1;
  }
  int written = 0;
  if (!EVP_CipherFinal_ex(ctx->inner, out, &written)) {
    return 0;
  }
  *outl = static_cast<size_t>(written);
  return 1;
}

// Raw whole blocks (or stream bytes), no padding.
int cipher_oneshot(void* vctx, unsigned char* out, size_t* outl, size_t outsize,
                   const unsigned char* in, size_t inl) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  // The input must be a whole number of blocks (any length for ZUC) and at most kMaxUpdate, so the
  // cast to unsigned int below cannot truncate it. The output room must be at least the input
  // length. Every one of these failures raises the same overflow error.
  if (outsize < inl || inl > kMaxUpdate || (inl % ctx->kind->blockSize) != 0) {
    ERR_raise(ERR_LIB_EVP, EVP_R_OUTPUT_WOULD_OVERFLOW);
    return 0;
  }
  if (ctx->Stream()) {
    // ZUC one-shot calls go through cipher_update, so they continue the same keystream and get the
    // same "no key" check.
    return cipher_update(ctx, out, outl, outsize, in, inl);
  }
  if (EVP_Cipher(ctx->inner, out, in, static_cast<unsigned int>(inl)) <= 0) {
    return 0;
  }
  *outl = inl;
  return 1;
}

// Each name found in the caller's array is answered from this fixed table; names the caller did
// not ask for are skipped. OSSL_PARAM_set_size_t converts each value to the integer type of the
// caller's entry and fails if it does not fit.
int GetParams(const CipherKind& kind, OSSL_PARAM params[]) {
  struct {
    const char* name;
    size_t value;
  } const values[] = {
      {OSSL_CIPHER_PARAM_MODE, kind.mode}, {OSSL_CIPHER_PARAM_KEYLEN, kKeyLen},
      {OSSL_CIPHER_PARAM_IVLEN, kIvLen},   {OSSL_CIPHER_PARAM_BLOCK_SIZE, kind.blockSize},
      {OSSL_CIPHER_PARAM_AEAD, 0},         {OSSL_CIPHER_PARAM_CUSTOM_IV, 0},
      {OSSL_CIPHER_PARAM_CTS, 0},          {OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, 0},
      {OSSL_CIPHER_PARAM_HAS_RAND_KEY, 0},
  };
  for (const auto& v : values) {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, v.name);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, v.value)) {
      return 0;
    }
  }
  return 1;
}

int sm4cbc_get_params(OSSL_PARAM params[]) { return GetParams(kSm4Cbc, params); }
int zuc_get_params(OSSL_PARAM params[]) { return GetParams(kZuc, params); }

// The same list serves both ciphers and matches the names that GetParams answers.
const OSSL_PARAM* cipher_gettable_params(void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
      OSSL_PARAM_END,
  };
  return params;
}

// "num" is always reported as 0. "iv" is the IV given at init, or zeros if none was given.
int cipher_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kKeyLen)) {
    return 0;
  }
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
  if (p != nullptr && !OSSL_PARAM_set_size_t(p, kIvLen)) {
    return 0;
  }
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_PADDING);
  // padding holds only 0 or 1, so the cast cannot change its value.
  if (p != nullptr && !OSSL_PARAM_set_uint(p, static_cast<unsigned>(ctx->padding))) {
    return 0;
  }
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_NUM);
  if (p != nullptr && !OSSL_PARAM_set_uint(p, 0)) {
    return 0;
  }
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IV);
  if (p != nullptr && !OSSL_PARAM_set_octet_string(p, ctx->iv, kIvLen)) {
    return 0;
  }
  // The chaining value as the record has moved it on.
  p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_UPDATED_IV);
  // For SM4 the value is read from the inner context, so after an update it shows the record's
  // current chaining value rather than the IV given at init.
  if (p != nullptr && !OSSL_PARAM_set_octet_string(
                          p, ctx->Stream() ? ctx->iv : EVP_CIPHER_CTX_iv(ctx->inner), kIvLen)) {
    return 0;
  }
  return 1;
}

const OSSL_PARAM* cipher_gettable_ctx_params(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_NUM, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
      OSSL_PARAM_END,
  };
  return params;
}

int cipher_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
  auto* ctx = static_cast<CipherCtx*>(vctx);
  // A null array means there is nothing to set.
  if (params == nullptr) {
    return 1;
  }
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_PADDING);
  if (p != nullptr) {
    unsigned padding = 0;
    // The inner context is updated first, so if it refuses, ctx->padding keeps its old value; for
    // ZUC only the flag is stored.
    if (!OSSL_PARAM_get_uint(p, &padding) ||
        (!ctx->Stream() && !EVP_CIPHER_CTX_set_padding(ctx->inner, padding != 0))) {
      return 0;
    }
    ctx->padding = padding != 0;
  }
  p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_KEYLEN);
  if (p != nullptr) {
    size_t keylen = 0;
    // "keylen" is accepted only when it names the fixed 16, so it validates the length but never
    // changes it. Names other than these two are ignored.
    if (!OSSL_PARAM_get_size_t(p, &keylen) || keylen != kKeyLen) {
      ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
      return 0;
    }
  }
  return 1;
}

// Lists exactly the two names that cipher_set_ctx_params acts on.
const OSSL_PARAM* cipher_settable_ctx_params(void*, void*) {
  static const OSSL_PARAM params[] = {
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_END,
  };
  return params;
}

}  // namespace

// Builds a dispatch table from a cipher prefix: kind picks only the newctx and get_params entries,
// for example zuc_newctx and zuc_get_params. All other entries are shared, and the table ends with
// the required zero entry.
#define SMPROV_CIPHER_FUNCTIONS(kind)                                                     \
  {OSSL_FUNC_CIPHER_NEWCTX, smprov_entry(kind##_newctx)},                                 \
      {OSSL_FUNC_CIPHER_FREECTX, smprov_entry(cipher_freectx)},                           \
      {OSSL_FUNC_CIPHER_DUPCTX, smprov_entry(cipher_dupctx)},                             \
      {OSSL_FUNC_CIPHER_ENCRYPT_INIT, smprov_entry(cipher_encrypt_init)},                 \
      {OSSL_FUNC_CIPHER_DECRYPT_INIT, smprov_entry(cipher_decrypt_init)},                 \
      {OSSL_FUNC_CIPHER_UPDATE, smprov_entry(cipher_update)},                             \
      {OSSL_FUNC_CIPHER_FINAL, smprov_entry(cipher_final)},                               \
      {OSSL_FUNC_CIPHER_CIPHER, smprov_entry(cipher_oneshot)},                            \
      {OSSL_FUNC_CIPHER_GET_PARAMS, smprov_entry(kind##_get_params)},                     \
      {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, smprov_entry(cipher_gettable_params)},           \
      {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, smprov_entry(cipher_get_ctx_params)},             \
      {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, smprov_entry(cipher_gettable_ctx_params)},   \
      {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, smprov_entry(cipher_set_ctx_params)},             \
      {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, smprov_entry(cipher_settable_ctx_params)}, { \
    0, nullptr                                                                            \
  }

// extern gives these const tables external linkage, which a namespace-scope const would otherwise
// lack, so the provider can list them.
extern const OSSL_DISPATCH smprov_sm4_cbc_functions[] = {SMPROV_CIPHER_FUNCTIONS(sm4cbc)};
extern const OSSL_DISPATCH smprov_zuc_functions[] = {SMPROV_CIPHER_FUNCTIONS(zuc)};
