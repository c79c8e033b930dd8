#ifndef KSL3_H
#define KSL3_H
/* The SHA-256 provider interface that wreckpost opens at run time as
 * "libksl3.so". Only what the client uses is provided. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The only initialisation accepted: read-only, no certificate database, no
 * module database, no root certificates. */
#define KSL_INIT_READONLY_NODB 0x17u
/* The only hash type provided. */
#define KSL_HASH_SHA256 4
#define KSL_SHA256_LENGTH 32

typedef struct KSLHashContext KSLHashContext;

/* 0 on success, -1 for any other flags. */
int KSL_Initialize(const char* configDir, const char* certPrefix, const char* keyPrefix,
                   const char* moduleName, uint32_t flags);
/* Null for any type but KSL_HASH_SHA256 or when the digest is unavailable. */
KSLHashContext* HASH_Create(int type);
void HASH_Begin(KSLHashContext* context);
void HASH_Update(KSLHashContext* context, const unsigned char* data, unsigned int length);
/* Writes the digest when maxLength allows it and stores its length (0 when
 * nothing was written). */
void HASH_End(KSLHashContext* context, unsigned char* digest, unsigned int* digestLength,
              unsigned int maxLength);
void HASH_Destroy(KSLHashContext* context);

typedef int (*KSL_InitializeFn)(const char*, const char*, const char*, const char*, uint32_t);
typedef KSLHashContext* (*HASH_CreateFn)(int);
typedef void (*HASH_BeginFn)(KSLHashContext*);
typedef void (*HASH_UpdateFn)(KSLHashContext*, const unsigned char*, unsigned int);
typedef void (*HASH_EndFn)(KSLHashContext*, unsigned char*, unsigned int*, unsigned int);
typedef void (*HASH_DestroyFn)(KSLHashContext*);

#ifdef __cplusplus
}
#endif
#endif
