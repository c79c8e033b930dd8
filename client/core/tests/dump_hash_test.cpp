#include "core/dump_hash.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <vector>

#include "core/read_ahead.h"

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
                        (size_t(1) << 20) + 17, (size_t(3) << 20) + 4095}) {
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

// The provider must see what it saw when every piece was its own read:
// full 4096-byte pieces, then one short piece (empty when the length is a
// multiple), the bytes in order, across the read-ahead blocks.
TEST(ReadAhead, HandsOutWholePiecesThenOneShortOne) {
    ScratchDir scratch;
    for (size_t size : {size_t(0), size_t(100), size_t(4096), size_t(256) << 10, (size_t(256) << 10) + 1,
                        (size_t(3) << 20) + 4095}) {
        std::string data = Pattern(size);
        WriteText(scratch / "file", data);
        int fd = open((scratch / "file").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<size_t> sizes;
        std::string seen;
        bool ok = ReadAheadInPieces(fd, [&](const unsigned char* piece, size_t length) {
            sizes.push_back(length);
            seen.append(reinterpret_cast<const char*>(piece), length);
        });
        close(fd);
        EXPECT_TRUE(ok) << size;
        EXPECT_TRUE(seen == data) << size;
        ASSERT_EQ(sizes.size(), size / 4096 + 1) << size;
        for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 4096u) << size << " piece " << i;
        EXPECT_EQ(sizes.back(), size % 4096) << size;
    }
    // A descriptor whose reads fail hands out nothing.
    int dir = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    size_t pieces = 0;
    EXPECT_FALSE(ReadAheadInPieces(dir, [&](const unsigned char*, size_t) { ++pieces; }));
    close(dir);
    EXPECT_EQ(pieces, 0u);
}
