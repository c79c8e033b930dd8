#include "core/dump_hash.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include "test_helpers.h"

namespace {

// The test program has no run path to the provider; loading it once by full
// path lets the bare-name lookup inside ComputeDumpHash find it by soname.
class DumpHash : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* bin = getenv("WP_BIN_DIR");
        std::string path = std::string(bin && *bin ? bin : ".") + "/libksl3.so";
        provider = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    }
    void SetUp() override { ASSERT_NE(provider, nullptr) << "libksl3.so not found; set WP_BIN_DIR"; }

    std::string HashOf(const std::string& contents) {
        WriteText(scratch / "dump", contents);
        return ComputeDumpHash(scratch / "dump");
    }
    std::string ToolHashOf(const std::string& contents) {
        WriteText(scratch / "dump", contents);
        std::string command = "sha256sum '" + scratch / "dump" + "'";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return "popen failed";
        char line[128] = {0};
        if (!fgets(line, sizeof line, pipe)) line[0] = '\0';
        pclose(pipe);
        return std::string(line).substr(0, 64);
    }

    static void* provider;
    ScratchDir scratch;
};

void* DumpHash::provider = nullptr;

std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return data;
}

}  // namespace

TEST_F(DumpHash, StandardVectors) {
    EXPECT_EQ(HashOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HashOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(HashOf(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(DumpHash, MatchesSha256sumAroundTheReadSize) {
    for (size_t size : {size_t(4095), size_t(4096), size_t(4097), size_t(8192), size_t(1) << 20,
                        (size_t(1) << 20) + 17}) {
        std::string data = Pattern(size);
        std::string ours = HashOf(data);
        EXPECT_EQ(ours.size(), 64u) << size;
        EXPECT_EQ(ours, ToolHashOf(data)) << size;
    }
}

TEST_F(DumpHash, UnreadableInputGivesEmptyResult) {
    EXPECT_EQ(ComputeDumpHash(scratch / "missing"), "");
    // A directory opens but every read fails.
    EXPECT_EQ(ComputeDumpHash(scratch.path()), "");
}
