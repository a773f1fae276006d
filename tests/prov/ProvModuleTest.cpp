// The loadable module in a library context of its own, beside the provider
// built into this program: it loads, signs, and is unloaded with the context,
// leaving nothing behind (the sanitizer build checks for leaks at exit, and
// prov.module_rounds_lsan runs the rounds test under LeakSanitizer).
#include <dlfcn.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "tests/prov/ProvTestSupport.h"

namespace provtest {
namespace {

// Whether smext.so is mapped into this process.
bool ModuleMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.ends_with("/smext.so")) return true;
  }
  return false;
}

// A library context with the stock provider and the module loaded in it.
class ModuleContext {
 public:
  ModuleContext() : libctx_(OSSL_LIB_CTX_new()) {
    // No built-in "smext" in this context: the name loads the module.
    if (libctx_ != nullptr &&
        OSSL_PROVIDER_set_default_search_path(libctx_.get(), TOVEL_SMEXT_MODULE_DIR) == 1) {
      stock_ = OSSL_PROVIDER_load(libctx_.get(), "default");
      Load();
    }
  }
  ~ModuleContext() {
    Unload();
    OSSL_PROVIDER_unload(stock_);
  }
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  bool Loaded() const { return stock_ != nullptr && module_ != nullptr; }
  void Load() { module_ = OSSL_PROVIDER_load(libctx_.get(), "smext"); }
  void Unload() {
    OSSL_PROVIDER_unload(module_);
    module_ = nullptr;
  }
  OSSL_LIB_CTX* get() const { return libctx_.get(); }

 private:
  tovel::UniquePtr<OSSL_LIB_CTX> libctx_;
  OSSL_PROVIDER* stock_ = nullptr;
  OSSL_PROVIDER* module_ = nullptr;
};

// One encryption with the cipher by name from the module; empty on failure.
Bytes Encrypt(OSSL_LIB_CTX* libctx, const char* name, const Bytes& data) {
  const tovel::UniquePtr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(libctx, name, "provider=smext"));
  const tovel::UniquePtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  const Bytes key(16, 0x11), iv(16, 0x22);
  Bytes out(data.size() + 16);
  int len = 0, tail = 0;
  if (!cipher || !ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), iv.data(), 1, nullptr) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
    return {};
  }
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

// A new key of the module on group, a signature of a digest and its check.
void SignAndVerify(OSSL_LIB_CTX* libctx, const char* group) {
  SCOPED_TRACE(group);
  Pkey key(EVP_PKEY_Q_keygen(libctx, "provider=smext", "SM2", group));
  ASSERT_TRUE(key);
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_PKEY_get0_provider(key.get())), "smext");
  const Bytes digest(32, 0x42);
  PkeyCtx sign(EVP_PKEY_CTX_new_from_pkey(libctx, key.get(), "provider=smext"));
  Bytes sig(72);
  size_t len = sig.size();
  ASSERT_EQ(EVP_PKEY_sign_init(sign.get()), 1);
  ASSERT_EQ(EVP_PKEY_sign(sign.get(), sig.data(), &len, digest.data(), digest.size()), 1);
  sig.resize(len);
  PkeyCtx verify(EVP_PKEY_CTX_new_from_pkey(libctx, key.get(), "provider=smext"));
  ASSERT_EQ(EVP_PKEY_verify_init(verify.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(verify.get(), sig.data(), sig.size(), digest.data(), digest.size()), 1);
}

TEST(ProvModuleTest, LoadsSignsAndUnloadsWithItsContext) {
  ASSERT_FALSE(ModuleMapped());
  OSSL_LIB_CTX* libctx = OSSL_LIB_CTX_new();
  ASSERT_NE(libctx, nullptr);
  // No built-in "smext" in this context: the name loads the module.
  ASSERT_EQ(OSSL_PROVIDER_set_default_search_path(libctx, TOVEL_SMEXT_MODULE_DIR), 1);
  OSSL_PROVIDER* stock = OSSL_PROVIDER_load(libctx, "default");
  OSSL_PROVIDER* module = OSSL_PROVIDER_load(libctx, "smext");
  ASSERT_NE(stock, nullptr);
  ASSERT_NE(module, nullptr);
  EXPECT_TRUE(ModuleMapped());
  // A key, a signature and its check by the module, on each SM2 curve.
  for (const char* group : {"SM2", "ChinaSM2TEST256"}) {
    SignAndVerify(libctx, group);
  }
  EXPECT_EQ(OSSL_PROVIDER_unload(module), 1);
  EXPECT_EQ(OSSL_PROVIDER_unload(stock), 1);
  OSSL_LIB_CTX_free(libctx);
  EXPECT_FALSE(ModuleMapped()) << "the module stays loaded";
}

// Every kind of the module's algorithms in each round: whatever one of them
// builds for itself must go with the module.
TEST(ProvModuleTest, RoundsOfLoadUseAndUnloadLoseNothing) {
  const Bytes data = Text("fifty rounds of the module");
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ModuleContext ctx;
    ASSERT_TRUE(ctx.Loaded());
    EXPECT_EQ(Encrypt(ctx.get(), "SM4-CBC", data).size(), 32u);
    EXPECT_EQ(Encrypt(ctx.get(), "ZUC", data).size(), data.size());
    const tovel::UniquePtr<EVP_MD> sm3(EVP_MD_fetch(ctx.get(), "SM3", "provider=smext"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestLen = 0;
    ASSERT_TRUE(sm3);
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &digestLen, sm3.get(), nullptr), 1);
    EXPECT_EQ(digestLen, 32u);
    SignAndVerify(ctx.get(), "SM2");
  }
  EXPECT_FALSE(ModuleMapped()) << "the module stays loaded";
}

// The module's curves are freed with its last instance while the module may
// stay mapped (here held by a handle of the test's own): the next instance
// must build them anew, in the same library context and in a new one. The
// sanitizer build catches a freed curve used again.
TEST(ProvModuleTest, CurvesFreedWithTheLastInstanceAreBuiltAnew) {
  const std::string path = std::string(TOVEL_SMEXT_MODULE_DIR) + "/smext.so";
  void* pin = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(pin, nullptr) << dlerror();
  {
    ModuleContext ctx;
    ASSERT_TRUE(ctx.Loaded());
    SignAndVerify(ctx.get(), "SM2");
    SignAndVerify(ctx.get(), "ChinaSM2TEST256");
    ctx.Unload();
    ctx.Load();
    ASSERT_TRUE(ctx.Loaded());
    SignAndVerify(ctx.get(), "SM2");
    SignAndVerify(ctx.get(), "ChinaSM2TEST256");
  }
  {
    ModuleContext ctx;
    ASSERT_TRUE(ctx.Loaded());
    SignAndVerify(ctx.get(), "SM2");
    SignAndVerify(ctx.get(), "ChinaSM2TEST256");
  }
  EXPECT_TRUE(ModuleMapped());
  EXPECT_EQ(dlclose(pin), 0);
  EXPECT_FALSE(ModuleMapped()) << "the module stays loaded";
}

}  // namespace
}  // namespace provtest
