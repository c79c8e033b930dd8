#include "dump_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Far above a crash-time dump of a desktop application's threads.
constexpr off_t kMaxDumpBytes = 1024L * 1024 * 1024;
}  // namespace

bool LoadDumpFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& status) {
  // O_NONBLOCK: a FIFO in the dump's place must not hang the client, which
  // waits for us.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    status = "ERROR_CANNOT_OPEN_DUMP";
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    status = "ERROR_NOT_A_FILE";
    return false;
  }
  if (st.st_size > kMaxDumpBytes) {
    close(fd);
    status = "ERROR_DUMP_TOO_LARGE";
    return false;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  // The client waits for us: a file that does not even start like a
  // minidump is judged by its first bytes instead of being read whole.
  static const unsigned char kMagic[4] = {'M', 'D', 'M', 'P'};
  bool checkedMagic = false;
  while (done < bytes.size()) {
    if (!checkedMagic && done >= sizeof kMagic) {
      checkedMagic = true;
      if (!std::equal(kMagic, kMagic + sizeof kMagic, bytes.begin())) break;
    }
    size_t want = checkedMagic ? bytes.size() - done : sizeof kMagic - done;
    if (want > bytes.size() - done) want = bytes.size() - done;
    ssize_t n = read(fd, bytes.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      status = "ERROR_CANNOT_READ_DUMP";
      return false;
    }
    if (n == 0) break;  // shrank while we read: parse what is there
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  close(fd);
  return true;
}
