/*
 * Bytes go to a hidden temporary beside the final name, hashed with SHA-256 as they pass and
 * gathered into writes of up to 256 KiB; Commit flushes, fsyncs, closes and renames, and the
 * destructor unlinks the temporary unless Commit succeeded.
 */
#include "durable_file.h"

#include "hex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace wreckyard {

bool SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

DurableFile::DurableFile(std::string final_path) : final_path_(std::move(final_path)) {
  size_t slash = final_path_.rfind('/');
  // A leading dot keeps temporaries apart from finished files for the sweep at start-up.
  temp_path_ = final_path_.substr(0, slash + 1) + "." + final_path_.substr(slash + 1) + ".tmp";
  // O_EXCL refuses an existing temporary, leaving fd_ negative so ok(), Write and Commit all
  // report failure.
  fd_ = open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  sha_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
}

DurableFile::~DurableFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_) unlink(temp_path_.c_str());
  EVP_MD_CTX_free(sha_);
}

bool DurableFile::Write(const char* data, size_t length) {
  if (fd_ < 0) return false;
  EVP_DigestUpdate(sha_, data, length);
  size_ += static_cast<int64_t>(length);
  // The upload arrives in 4 KiB pieces: gathered, a typical dump is one write.
  if (pending_.size() + length > kGather && !WritePending()) return false;
  // Pending was flushed just above, so a piece larger than kGather goes straight out, still in
  // order.
  if (length > kGather) return WriteAll(data, length);
  pending_.append(data, length);
  return true;
}

bool DurableFile::WritePending() {
  bool ok = WriteAll(pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

bool DurableFile::WriteAll(const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd_, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

std::string DurableFile::Sha256Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha_, digest, &length);
  return LowerHex(digest, length);
}

bool DurableFile::Commit() {
  if (fd_ < 0) return false;
  bool ok = WritePending() && fsync(fd_) == 0;
  // Closes even after a failed fsync, and a failed close also fails the commit.
  ok = close(fd_) == 0 && ok;
  fd_ = -1;
  if (!ok || rename(temp_path_.c_str(), final_path_.c_str()) != 0) return false;
  committed_ = true;
  return true;
}

}  // namespace wreckyard
