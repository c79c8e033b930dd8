#pragma once
#include <cstddef>
#include <functional>

// Reads the descriptor from its position to the end and hands the bytes to
// consume in pieces of kReadPieceSize, in order; the last piece is shorter,
// and empty when the length is a multiple of the piece size. The file is
// read in large blocks one block ahead on a second thread, so that copying
// out of the page cache overlaps the caller's work on the block before
// (without a thread, the same blocks are read in turn). false when a read
// failed; the pieces before it were handed out.
constexpr size_t kReadPieceSize = 4096;
bool ReadAheadInPieces(int fd, const std::function<void(const unsigned char*, size_t)>& consume);
