// A file that appears under its final name only once its bytes are on disk:
// written under a temporary name beside it, fsync'ed and renamed; the caller
// then fsyncs the directory (one fsync can cover several files). Removed
// again if never committed.
#pragma once

#include <openssl/evp.h>

#include <cstdint>

#include <string>

namespace wreckyard {

class DurableFile {
 public:
  // `final_path`'s directory must exist.
  explicit DurableFile(std::string final_path);
  ~DurableFile();
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Write(const char* data, size_t length);
  int64_t size() const { return size_; }
  std::string Sha256Hex();  // of everything written; call once, before or after Commit
  // Bytes fsync'ed, then renamed to the final name; false (and the file
  // removed) when either fails. The rename is durable only after the
  // directory is synced.
  bool Commit();

 private:
  static constexpr size_t kGather = 256 << 10;
  bool WritePending();
  bool WriteAll(const char* data, size_t length);

  std::string final_path_, temp_path_, pending_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool committed_ = false;
  EVP_MD_CTX* sha_;
};

// fsync of a directory, so that a rename or removal in it survives a crash.
bool SyncDirectory(const std::string& dir);

}  // namespace wreckyard
