/*
 * Derives, reads and rewrites the JSON annotation file that sits beside a minidump. Reading goes
 * through ReadRegularFile, which loads only a regular file under a size cap, and then requires a
 * top-level JSON object. Rewriting adds one member to an object read earlier, writes the whole
 * object compactly to a temporary file, and renames that file over the original.
 */
#include "annotation_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Annotation files are a few kilobytes; anything huge is not one.
constexpr off_t kMaxAnnotationBytes = 64 * 1024 * 1024;

bool ReadRegularFile(const std::string& path, std::string& text) {
  // O_NONBLOCK: a FIFO in the file's place must not hang us.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // fstat checks the descriptor that was opened, so the type and size tests apply to the very file
  // that is read next.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxAnnotationBytes) {
    close(fd);
    return false;
  }
  text.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that reports zero bytes counts as failure, since otherwise the loop would never
    // advance.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string AnnotationPathFor(const std::string& dumpPath) {
  size_t dot = dumpPath.rfind('.');
  // For example, "/tmp/a.dmp" gives "/tmp/a.extra".
  if (dot == std::string::npos) return "";
  return dumpPath.substr(0, dot) + ".extra";
}

bool ReadAnnotationFile(const std::string& path, Json::Value& annotations) {
  std::string text;
  if (!ReadRegularFile(path, text)) return false;
  Json::CharReaderBuilder builder;
  std::istringstream stream(text);
  Json::Value parsed;
  bool parsedOk = false;
  try {
    parsedOk = Json::parseFromStream(builder, stream, &parsed, nullptr);
  } catch (const std::exception&) {
    // jsoncpp throws on nesting deeper than its stack limit.
    parsedOk = false;
  }
  // An array or scalar at the top level is refused, and annotations changes only on success.
  if (!parsedOk || !parsed.isObject()) return false;
  annotations = parsed;
  return true;
}

bool RewriteWithMember(const std::string& path, Json::Value& annotations, const std::string& name,
                       Json::Value value) {
  if (!annotations.isObject()) return false;
  struct stat original;
  // Runs before annotations is changed, so a missing file returns false with annotations
  // untouched; the mode it reads is copied at the fchmod below.
  if (stat(path.c_str(), &original) != 0) return false;
  // From here on, annotations keeps the new member even if a later step returns false.
  annotations[name] = std::move(value);
  Json::StreamWriterBuilder writer;
  // An empty indentation gives single-line output.
  writer["indentation"] = "";
  std::string text = Json::writeString(writer, annotations) + "\n";

  std::string temp = path + ".XXXXXX";
  // mkstemp fills in the XXXXXX of temp itself, so temp then names the real file for the rename
  // and unlink.
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // fsync before rename puts the contents on disk before the name points at them.
  bool ok = WriteAll(fd, text) && fchmod(fd, original.st_mode & 07777) == 0 && fsync(fd) == 0;
  // close runs even after a failed step, and its own failure also fails the rewrite.
  ok = close(fd) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}
