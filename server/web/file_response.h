// A stored file as a response body, streamed in pieces: dumps run to tens
// of megabytes and debug files to hundreds.
#pragma once

#include <httplib.h>

#include <string>

namespace wreckyard {

// False (and the response untouched) when the file cannot be opened.
bool StreamFile(httplib::Response& res, const std::string& path);

}  // namespace wreckyard
