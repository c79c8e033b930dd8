/*
 * Makes a file on disk the body of an httplib response through a content provider. The file is
 * read piece by piece as the server asks for bytes, instead of being loaded whole into memory.
 */
#include "file_response.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace wreckyard {

bool StreamFile(httplib::Response& res, const std::string& path) {
  if (path.empty()) return false;
  // The stream is held by a shared_ptr so it outlives this function and lives on with the provider
  // lambda.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) return false;
  file->seekg(0, std::ios::end);
  // The size is measured once, up front, and handed to httplib as the body length.
  auto size = static_cast<size_t>(file->tellg());
  file->seekg(0);
  res.set_content_provider(size, "application/octet-stream",
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Each call reads at most 256 KiB, starting from the offset httplib
                             // asks for.
                             std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                             file->seekg(static_cast<std::streamoff>(offset));
                             file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                             std::streamsize got = file->gcount();
                             // Returning false, when nothing could be read or the sink refused the
                             // bytes, tells httplib to stop sending.
                             return got > 0 && sink.write(buf.data(), static_cast<size_t>(got));
                           });
  return true;
}

}  // namespace wreckyard
