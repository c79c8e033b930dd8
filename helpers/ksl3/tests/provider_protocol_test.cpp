// How ComputeDumpHash drives the provider: call order, arguments, piece sizes
// and the failure paths, seen through a recording stand-in provider.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/dump_hash.h"

namespace {

// The hex that ComputeDumpHash returns whenever the recorder completes normally; every successful
// hash below equals it whatever the file holds.
const char kPatternHex[] = "00010a0f107f80abcdeff0ff123456789abcde0990a00b5cc53ee34488dd6601";
// Every complete run logs kInit before its updates and kFinish after them; Sequence puts the
// updates in between.
const char kInit[] = "init(null,'','','',0x17) create(4) begin";
const char kFinish[] = "end(len=0,max=32) destroy";

// Bit flags handed to RecorderReset; they may be combined.
enum { kFailInitialize = 1, kFailCreate = 2, kShortDigest = 4 };

class ProviderProtocol : public ::testing::Test {
protected:
    // Loaded once by full path; the client's lookup by the bare name then
    // finds this library by its soname instead of the real provider.
    static void SetUpTestSuite() {
        // If loading fails, reset and log stay null and each SetUp fails with the dlerror text.
        library = dlopen(KSL3_RECORDER_PATH, RTLD_NOW | RTLD_GLOBAL);
        if (!library) return;
        reset = reinterpret_cast<void (*)(int)>(dlsym(library, "RecorderReset"));
        log = reinterpret_cast<const char* (*)()>(dlsym(library, "RecorderLog"));
    }
    void SetUp() override {
        ASSERT_NE(library, nullptr) << dlerror();
        ASSERT_TRUE(reset && log);
        // Each test gets a fresh directory, and TearDown deletes it.
        char dirTemplate[] = "/tmp/wp-ksl3-XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        if (system(command.c_str()) != 0) {
        }
    }

    // Resetting before each hash is what lets Calls() show only the calls made for this one hash.
    std::string Hash(const std::string& path, int failureBits = 0) {
        reset(failureBits);
        return ComputeDumpHash(path);
    }
    // The content is all 'd' bytes; only the size matters, since the digest the recorder hands
    // back does not depend on it.
    std::string File(size_t size) {
        std::string path = dir + "/dump";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'd');
        return path;
    }
    std::string Calls() { return log(); }

    static void* library;
    static void (*reset)(int);
    static const char* (*log)();
    std::string dir;
};

void* ProviderProtocol::library = nullptr;
void (*ProviderProtocol::reset)(int) = nullptr;
const char* (*ProviderProtocol::log)() = nullptr;

std::string Sequence(const std::string& updates) {
    return std::string(kInit) + " " + updates + " " + kFinish;
}

}  // namespace

TEST_F(ProviderProtocol, StreamsInPiecesOfAtMost4096Bytes) {
    EXPECT_EQ(Hash(File(4096)), kPatternHex);
    // An exact 4096-byte file gives one full piece, then a zero-length one when the next read
    // meets end of file.
    EXPECT_EQ(Calls(), Sequence("update(4096) update(0)"));
    EXPECT_EQ(Hash(File(0)), kPatternHex);
    EXPECT_EQ(Calls(), Sequence("update(0)"));
    EXPECT_EQ(Hash(File(10000)), kPatternHex);
    // 10000 = 4096 + 4096 + 1808; the short last piece ends the reading with no update(0) after
    // it.
    EXPECT_EQ(Calls(), Sequence("update(4096) update(4096) update(1808)"));
}

TEST_F(ProviderProtocol, UnreadableInputStillEndsAndDestroysTheContext) {
    EXPECT_EQ(Hash(dir + "/missing"), "");
    // No update is made, yet end and destroy are still called on the context.
    EXPECT_EQ(Calls(), std::string(kInit) + " " + kFinish);
    // A directory opens, but its first read fails: nothing is hashed.
    EXPECT_EQ(Hash(dir), "");
    EXPECT_EQ(Calls(), std::string(kInit) + " " + kFinish);
}

TEST_F(ProviderProtocol, RefusalsAndShortDigestsGiveNoHash) {
    std::string path = File(10);
    EXPECT_EQ(Hash(path, kFailInitialize), "");
    // A refused init stops everything: no context is created.
    EXPECT_EQ(Calls(), "init(null,'','','',0x17)");
    EXPECT_EQ(Hash(path, kFailCreate), "");
    // A refused create leaves no context, so neither begin nor destroy follows.
    EXPECT_EQ(Calls(), "init(null,'','','',0x17) create(4)");
    EXPECT_EQ(Hash(path, kShortDigest), "");
    // The call sequence is complete, yet the short digest gives an empty result.
    EXPECT_EQ(Calls(), Sequence("update(10)"));
}
