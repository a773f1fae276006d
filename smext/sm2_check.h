// The rules that every SM2 signature road shares (the key operations, the
// provider and signed-item verification): which SM2 curve a key lies on, when
// Z is hashed, which digests a signature context takes, and the one check of
// a signature against a digest.
#pragma once

#include <stddef.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

// Which SM2 curve the group is: SM_OBJ_SM2_CURVE, SM_OBJ_SM2_TEST_CURVE, or 0
// for any other curve or none. A group written with explicit parameters is
// the SM2 curve that it equals.
int sm2_group_curve(const EC_GROUP* group);
// sm2_group_curve of the key's group (0 without a key). Keys on either SM2
// curve are SM2 keys: they sign and verify with SM2, every other EC key with
// ECDSA.
int sm2_key_curve(const EC_KEY* key);
// Which SM2 curve name names (short or long name, or OID text), as
// sm2_group_curve gives it; 0, queuing nothing, for any other name or none.
int sm2_named_curve(const char* name);

// 1 when a signature with the digest md by a key on curve (as sm2_key_curve
// gives it) covers Z ahead of the data: under SM3 on the SM2 curve only. Keys
// on the test curve, and other digests, sign the data alone.
int sm2_signs_z(int curve, const EVP_MD* md);

// 1 when a signature context on key takes md: a digest that the operation
// control takes (sha1, ecdsa-with-SHA1, sha224, sha256, sha384, sha512, sm3)
// and, on an SM2 key, one of 32 bytes (SM2 signs 32-byte digests). Otherwise
// 0 with the entry that says why, which names the digest as name does (md's
// own name when null). Without a key only the control's table applies.
int sm2_digest_allowed(const EC_KEY* key, const EVP_MD* md, const char* name);

// The SM2 check of the signature sig against the digest for the public point
// (x, y) on curve (SM_OBJ_SM2_CURVE or SM_OBJ_SM2_TEST_CURVE), computed on that
// curve. 1 valid; 0 when the signature does not verify, with no error entry:
// a digest that is not 32 bytes long (never cut or padded), bytes that are not
// exactly the DER of {r, s}, r or s outside [1, n - 1], r + s = n, or a failed
// equation; -1 for a failure that is not about the signature (another curve,
// a point off the curve, no memory), with its entries.
int sm2_check_signature(int curve, const BIGNUM* x, const BIGNUM* y, const unsigned char* sig,
                        size_t siglen, const unsigned char* digest, size_t digestlen);

#ifdef __cplusplus
}
#endif
