/*
 * Lists the functions inlined at one address of a libdwfl module, innermost first, so a stack walk
 * can show them as frames. InlinedCallsAt finds the unit holding the address, picks the innermost
 * inlined scope there, then walks the scopes around that scope's own DIE to reach the enclosing
 * real function. DieName supplies each call's name.
 */
#include "inline_frames.h"

#include <cstdlib>
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>

namespace {

// Prefers a linkage name, the standard attribute and then the MIPS one, and demangles it. When
// demangling fails, the mangled text is kept. DW_AT_name is used only without any linkage name,
// and the result is empty when that is absent too.
std::string DieName(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attr));
  if (linkage == nullptr) linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr));
  if (linkage != nullptr) {
    int status = 0;
    char* plain = abi::__cxa_demangle(linkage, nullptr, nullptr, &status);
    std::string out = status == 0 && plain != nullptr ? plain : linkage;
    free(plain);
    return out;
  }
  const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attr));
  return name != nullptr ? name : "";
}

}  // namespace

std::vector<InlinedCall> InlinedCallsAt(Dwfl_Module* module, uint64_t address) {
  std::vector<InlinedCall> calls;
  if (module == nullptr) return calls;
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(module, address, &bias);
  if (cu == nullptr) return calls;
  // The innermost scope's list continues through the abstract definition of
  // the inlined function; the concrete nesting (every inlined call up to the
  // real function) comes from the scopes around the innermost inlined one.
  Dwarf_Die* found = nullptr;
  // Scopes are looked up by module-relative address, so the bias returned above is taken off the
  // runtime address.
  int found_count = dwarf_getscopes(cu, address - bias, &found);
  int inner = -1;
  // The loop stops at the first real function. When the address lies in no inlined code, inner
  // stays -1, count becomes 0 and the result is empty.
  for (int i = 0; i < found_count && inner < 0; ++i) {
    int tag = dwarf_tag(&found[i]);
    if (tag == DW_TAG_subprogram) break;
    if (tag == DW_TAG_inlined_subroutine) inner = i;
  }
  Dwarf_Die* scopes = nullptr;
  int count = inner >= 0 ? dwarf_getscopes_die(&found[inner], &scopes) : 0;
  free(found);
  Dwarf_Files* files = nullptr;
  size_t fileCount = 0;
  bool haveFiles = false;
  for (int i = 0; i < count; ++i) {
    int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_subprogram) break;  // the real function: its frame is the walk's own
    if (tag != DW_TAG_inlined_subroutine) continue;
    InlinedCall call;
    call.function = DieName(&scopes[i]);
    Dwarf_Attribute attr;
    Dwarf_Word index = 0, line = 0;
    if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attr), &line) == 0) call.callLine = static_cast<int>(line);
    if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attr), &index) == 0) {
      // The unit's file table is fetched once, by the first call that names a file. If that fetch
      // fails, every callFile stays empty.
      if (!haveFiles) haveFiles = dwarf_getsrcfiles(cu, &files, &fileCount) == 0;
      const char* name = haveFiles && index < fileCount ? dwarf_filesrc(files, index, nullptr, nullptr) : nullptr;
      if (name != nullptr) call.callFile = name;
    }
    calls.push_back(call);
  }
  free(scopes);
  return calls;
}
