// What an uploaded file is: its GNU build id and whether it carries the
// module's code (an executable or library, stripped or not) or only what
// `objcopy --only-keep-debug` leaves (a debug file).
#pragma once

#include <gelf.h>

#include <functional>
#include <string>

namespace wreckyard {

struct ElfIdentity {
  std::string build_id;  // lowercase hex
  bool has_code = false;   // .text with its bytes
  bool has_debug = false;  // .debug_info or .symtab with content
};

// False with a sentence when the file is no ELF file or has no build id.
bool ReadElfIdentity(const std::string& path, ElfIdentity* identity, std::string* error);

// Whether any section header of the ELF file at path passes test (only the
// headers are read); false for what is no ELF file.
bool AnySection(const std::string& path, const std::function<bool(const char* name, const GElf_Shdr& header)>& test);

// 2 to 128 lowercase hex digits, an even count: safe as a path component.
bool IsBuildId(const std::string& text);

}  // namespace wreckyard
