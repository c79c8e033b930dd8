#include "core/read_ahead.h"

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Two blocks in flight stay within the second-level cache: larger blocks
// are hashed from memory instead, and measured slower.
constexpr size_t kBlockSize = 256 * 1024;
static_assert(kBlockSize % kReadPieceSize == 0, "blocks hold whole pieces");

struct Block {
    unsigned char* bytes = nullptr;
    size_t size = 0;
    bool full = false;    // filled and not yet consumed
    bool failed = false;  // a read failed; size counts what came before
};

// As much of the file as there is, up to a block: short only at the end.
void Fill(int fd, Block& block) {
    size_t got = 0;
    while (got < kBlockSize) {
        ssize_t n = read(fd, block.bytes + got, kBlockSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) block.failed = true;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    block.size = got;
}

bool Last(const Block& block) { return block.failed || block.size < kBlockSize; }

// Hands out a block's pieces; the final short (or empty) piece only at the
// end of the file.
void Consume(const Block& block, const std::function<void(const unsigned char*, size_t)>& consume) {
    if (block.failed) return;
    size_t at = 0;
    for (; at + kReadPieceSize <= block.size; at += kReadPieceSize) consume(block.bytes + at, kReadPieceSize);
    if (Last(block)) consume(block.bytes + at, block.size - at);
}

}  // namespace

bool ReadAheadInPieces(int fd, const std::function<void(const unsigned char*, size_t)>& consume) {
    std::unique_ptr<unsigned char[]> storage(new (std::nothrow) unsigned char[2 * kBlockSize]);
    if (!storage) return false;
    Block blocks[2];
    blocks[0].bytes = storage.get();
    blocks[1].bytes = storage.get() + kBlockSize;
    std::mutex lock;
    std::condition_variable changed;
    auto readAll = [&] {
        for (size_t i = 0;; i ^= 1) {
            Block& block = blocks[i];
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&block] { return !block.full; });
            }
            Fill(fd, block);
            {
                std::lock_guard<std::mutex> hold(lock);
                block.full = true;
            }
            changed.notify_all();
            if (Last(block)) return;
        }
    };
    std::thread reader;
    try {
        reader = std::thread(readAll);
    } catch (const std::system_error&) {
        for (;;) {  // no thread to be had: one block after the other
            Fill(fd, blocks[0]);
            Consume(blocks[0], consume);
            if (Last(blocks[0])) return !blocks[0].failed;
        }
    }
    bool failed = false;
    for (size_t i = 0;; i ^= 1) {
        Block& block = blocks[i];
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&block] { return block.full; });
        }
        Consume(block, consume);
        bool last = Last(block);
        failed = block.failed;
        {
            std::lock_guard<std::mutex> hold(lock);
            block.full = false;
        }
        changed.notify_all();
        if (last) break;
    }
    reader.join();
    return !failed;
}
