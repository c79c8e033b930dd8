/*
 * Provides two kinds of DumpSource, both reading byte ranges through a read callback. The file
 * source keeps its descriptor in a shared FileHandle that the callback captures, so copies of the
 * source share one descriptor, which closes when the last copy is gone. ReadRange checks a request
 * against the source's size before it allocates or reads anything.
 */
#include "dump_source.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) close(fd);
  }
};

bool ReadFully(int fd, uint8_t* out, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t got = pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A return of zero means end of file, so fewer bytes exist than were asked for.
    if (got <= 0) return false;  // an error, or the file shrank under us
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

DumpSource MemorySource(const uint8_t* data, size_t size) {
  DumpSource source;
  source.size = size;
  source.read = [data, size](uint64_t offset, uint8_t* out, size_t n) {
    // Comparing n with size - offset cannot overflow, unlike offset + n. With offset == size and n
    // == 0 the read succeeds and copies nothing.
    if (offset > size || n > size - offset) return false;
    if (n > 0) std::memcpy(out, data + offset, n);
    return true;
  };
  return source;
}

bool OpenDumpFile(const std::string& path, DumpSource& source, std::string& status) {
  // O_NONBLOCK: a FIFO in the dump's place must not hang the client, which
  // waits for us.
  auto file = std::make_shared<FileHandle>();
  file->fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // On this return and the next one, the handle's destructor closes whatever descriptor was
  // opened.
  if (file->fd < 0) {
    status = "ERROR_CANNOT_OPEN_DUMP";
    return false;
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    status = "ERROR_NOT_A_FILE";
    return false;
  }
  // The size is fixed at open, so a file that shrinks later shows up as a failing ReadFully.
  source.size = static_cast<uint64_t>(st.st_size);
  source.read = [file](uint64_t offset, uint8_t* out, size_t n) { return ReadFully(file->fd, out, n, offset); };
  return true;
}

bool ReadRange(const DumpSource& source, uint64_t offset, uint64_t n, std::vector<uint8_t>& out) {
  out.clear();
  // A default DumpSource has no read function and fails here.
  if (!source.read || offset > source.size || n > source.size - offset) return false;
  out.resize(static_cast<size_t>(n));
  if (!source.read(offset, out.data(), out.size())) {
    out.clear();
    return false;
  }
  return true;
}
