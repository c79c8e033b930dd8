/*
 * Tests the SHA-256 provider by calling its exported functions directly: which init flags it
 * accepts, which hash types yield a context, the digests of known inputs fed in various piece
 * sizes, and the cases where HASH_End writes nothing. Digest runs the whole create, begin, update,
 * end, destroy sequence and returns either lowercase hex or a marker text, so a failed expectation
 * shows what went wrong.
 */
#include "ksl3.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Two lowercase digits per byte, high nibble first: 0xab gives "ab".
std::string Hex(const unsigned char* data, unsigned int length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// The 56-byte two-block input with piece 7 gives eight updates of 7 bytes, while pieces of 64 or
// 1000 give one update. Empty data makes no update in the loop.
std::string Digest(const std::string& data, size_t piece) {
    KSLHashContext* context = HASH_Create(KSL_HASH_SHA256);
    if (!context) return "no context";
    HASH_Begin(context);
    for (size_t at = 0; at < data.size(); at += piece) {
        std::string chunk = data.substr(at, piece);
        HASH_Update(context, reinterpret_cast<const unsigned char*>(chunk.data()),
                    static_cast<unsigned int>(chunk.size()));
    }
    // A zero-length update at the end must not change the digest.
    HASH_Update(context, reinterpret_cast<const unsigned char*>(""), 0);
    unsigned char digest[KSL_SHA256_LENGTH];
    // 99 marks an untouched length: if HASH_End never wrote it, the result reads "length 99".
    unsigned int length = 99;
    HASH_End(context, digest, &length, sizeof digest);
    HASH_Destroy(context);
    return length == KSL_SHA256_LENGTH ? Hex(digest, length) : "length " + std::to_string(length);
}

}  // namespace

TEST(Ksl3, InitialisationAcceptsOnlyReadOnlyNoDatabase) {
    EXPECT_EQ(KSL_Initialize(nullptr, "", "", "", 0x17), 0);
    EXPECT_EQ(KSL_Initialize(nullptr, "", "", "", 0x16), -1);
    EXPECT_EQ(KSL_Initialize(nullptr, "", "", "", 0), -1);
}

TEST(Ksl3, OnlySha256ContextsAreCreated) {
    EXPECT_EQ(HASH_Create(1), nullptr);
    EXPECT_EQ(HASH_Create(5), nullptr);
    KSLHashContext* context = HASH_Create(KSL_HASH_SHA256);
    ASSERT_NE(context, nullptr);
    HASH_Destroy(context);
    HASH_Destroy(nullptr);
}

TEST(Ksl3, DigestIsIndependentOfPieceSize) {
    // Known SHA-256 digests of the empty string, "abc" and the 56-byte two-block message.
    EXPECT_EQ(Digest("", 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Digest("abc", 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const char* expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(1000)})
        EXPECT_EQ(Digest(twoBlocks, piece), expected) << piece;
}

TEST(Ksl3, ShortOutputOrUnbegunContextWritesNothing) {
    KSLHashContext* context = HASH_Create(KSL_HASH_SHA256);
    ASSERT_NE(context, nullptr);
    HASH_Begin(context);
    unsigned char digest[KSL_SHA256_LENGTH];
    unsigned int length = 99;
    // 31 is one byte short of a SHA-256 digest, so nothing is written and the length becomes 0.
    HASH_End(context, digest, &length, 31);
    EXPECT_EQ(length, 0u);
    HASH_Destroy(context);

    context = HASH_Create(KSL_HASH_SHA256);
    ASSERT_NE(context, nullptr);
    length = 99;
    // Ignored because the context was never begun, so HASH_End below writes nothing.
    HASH_Update(context, reinterpret_cast<const unsigned char*>("x"), 1);  // before Begin
    HASH_End(context, digest, &length, sizeof digest);
    EXPECT_EQ(length, 0u);
    // A context can be begun again after End.
    HASH_Begin(context);
    HASH_End(context, digest, &length, sizeof digest);
    // The empty-input digest shows that the earlier ignored update left no trace and that End does
    // not spoil the context.
    EXPECT_EQ(Hex(digest, length), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    HASH_Destroy(context);
}
