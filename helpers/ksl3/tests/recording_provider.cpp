// A stand-in provider with the real one's file name and soname. It records
// every call with its arguments and can be told to fail, so a test can check
// how the client drives the provider. It computes no digest: End writes a
// fixed byte pattern.
#include <stdio.h>

#include <string>

#include "ksl3.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct KSLHashContextStandIn {
    int unused;
};
KSLHashContextStandIn theContext;

std::string callLog;
int failures = 0;  // the bits below, set by RecorderReset

enum { kFailInitialize = 1, kFailCreate = 2, kShortDigest = 4 };

void Record(const std::string& call) {
    if (!callLog.empty()) callLog += " ";
    callLog += call;
}

std::string Text(const char* text) {
    return text ? "'" + std::string(text) + "'" : "null";
}

}  // namespace

RECORDER_EXPORT void RecorderReset(int failureBits) {
    callLog.clear();
    failures = failureBits;
}

RECORDER_EXPORT const char* RecorderLog() {
    return callLog.c_str();
}

RECORDER_EXPORT int KSL_Initialize(const char* configDir, const char* certPrefix, const char* keyPrefix,
                                   const char* moduleName, uint32_t flags) {
    char hex[16];
    snprintf(hex, sizeof hex, "0x%x", flags);
    Record("init(" + Text(configDir) + "," + Text(certPrefix) + "," + Text(keyPrefix) + "," +
           Text(moduleName) + "," + hex + ")");
    return failures & kFailInitialize ? -1 : 0;
}

RECORDER_EXPORT KSLHashContext* HASH_Create(int type) {
    Record("create(" + std::to_string(type) + ")");
    if (failures & kFailCreate) return nullptr;
    return reinterpret_cast<KSLHashContext*>(&theContext);
}

static std::string Which(KSLHashContext* context) {
    return reinterpret_cast<KSLHashContextStandIn*>(context) == &theContext ? "" : "!ctx";
}

RECORDER_EXPORT void HASH_Begin(KSLHashContext* context) {
    Record("begin" + Which(context));
}

RECORDER_EXPORT void HASH_Update(KSLHashContext* context, const unsigned char*, unsigned int length) {
    Record("update" + Which(context) + "(" + std::to_string(length) + ")");
}

RECORDER_EXPORT void HASH_End(KSLHashContext* context, unsigned char* digest, unsigned int* digestLength,
                              unsigned int maxLength) {
    Record("end" + Which(context) + "(len=" + (digestLength ? std::to_string(*digestLength) : "null") +
           ",max=" + std::to_string(maxLength) + ")");
    if (!digest || !digestLength) return;
    // Bytes that need a leading zero and both letter cases of a digit pair.
    static const unsigned char pattern[KSL_SHA256_LENGTH] = {
        0x00, 0x01, 0x0a, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xf0, 0xff, 0x12, 0x34, 0x56, 0x78,
        0x9a, 0xbc, 0xde, 0x09, 0x90, 0xa0, 0x0b, 0x5c, 0xc5, 0x3e, 0xe3, 0x44, 0x88, 0xdd, 0x66, 0x01};
    unsigned int length = failures & kShortDigest ? KSL_SHA256_LENGTH - 1 : KSL_SHA256_LENGTH;
    if (length > maxLength) length = maxLength;
    for (unsigned int i = 0; i < length; ++i) digest[i] = pattern[i];
    *digestLength = length;
}

RECORDER_EXPORT void HASH_Destroy(KSLHashContext* context) {
    Record("destroy" + Which(context));
}
