// SHA-256 provider on libcrypto's EVP interface.
#include "ksl3.h"

#include <openssl/evp.h>

#include <new>

// begun is true only between a successful HASH_Begin and the next HASH_End or failed update;
// Update and End do nothing while it is false.
struct KSLHashContext {
    EVP_MD_CTX* digest;
    bool begun;
};

#define KSL_EXPORT extern "C" __attribute__((visibility("default")))

// Only the flags are checked; the four strings are ignored.
KSL_EXPORT int KSL_Initialize(const char*, const char*, const char*, const char*, uint32_t flags) {
    return flags == KSL_INIT_READONLY_NODB ? 0 : -1;
}

KSL_EXPORT KSLHashContext* HASH_Create(int type) {
    if (type != KSL_HASH_SHA256) return nullptr;
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    if (!digest) return nullptr;
    // If this allocation fails, the EVP context is freed so that nothing leaks and null is
    // returned.
    KSLHashContext* context = new (std::nothrow) KSLHashContext{digest, false};
    if (!context) EVP_MD_CTX_free(digest);
    return context;
}

KSL_EXPORT void HASH_Begin(KSLHashContext* context) {
    if (!context) return;
    // A failed init leaves begun false, so the updates that follow and End are ignored.
    context->begun = EVP_DigestInit_ex(context->digest, EVP_sha256(), nullptr) == 1;
}

KSL_EXPORT void HASH_Update(KSLHashContext* context, const unsigned char* data, unsigned int length) {
    if (!context || !context->begun || length == 0) return;
    // After one failed update, End writes nothing, so a partial digest is never reported.
    if (EVP_DigestUpdate(context->digest, data, length) != 1) context->begun = false;
}

KSL_EXPORT void HASH_End(KSLHashContext* context, unsigned char* digest, unsigned int* digestLength,
                         unsigned int maxLength) {
    // Cleared first so that every early return below reports a length of 0.
    if (digestLength) *digestLength = 0;
    if (!context || !context->begun || !digest || !digestLength || maxLength < KSL_SHA256_LENGTH) return;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context->digest, digest, &length) == 1) *digestLength = length;
    // Reset even when finalising fails, so each digest needs a fresh HASH_Begin.
    context->begun = false;
}

KSL_EXPORT void HASH_Destroy(KSLHashContext* context) {
    if (!context) return;
    EVP_MD_CTX_free(context->digest);
    delete context;
}
