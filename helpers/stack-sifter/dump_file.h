// Loads a minidump file into memory, refusing what cannot be one.
#pragma once
#include <string>
#include <vector>

// Fills bytes; on failure returns false with an error status word in status.
bool LoadDumpFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& status);
