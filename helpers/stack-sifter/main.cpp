// stack-sifter [--full] DUMP: walks the crashed thread's stack (or every
// thread's) in a minidump and records the result as the "StackTraces"
// member of the annotation file beside it.
#include "annotation_file.h"
#include "dump_source.h"
#include "minidump_reader.h"
#include "module_debug_info.h"
#include "stack_traces_json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  bool full = false;
  std::string dumpPath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0 && dumpPath.empty()) {
      full = true;
    } else if (dumpPath.empty() && argv[i][0] != '\0') {
      dumpPath = argv[i];
    } else {
      dumpPath.clear();
      break;
    }
  }
  if (dumpPath.empty()) {
    std::fprintf(stderr, "usage: stack-sifter [--full] MINIDUMP\n");
    return 2;
  }
  std::string extraPath = AnnotationPathFor(dumpPath);
  Json::Value annotations;
  if (extraPath.empty() || !ReadAnnotationFile(extraPath, annotations)) {
    // Nothing to add the traces to; the file is left exactly as it is.
    std::fprintf(stderr, "stack-sifter: no readable annotation file for %s\n", dumpPath.c_str());
    return 1;
  }

  DumpSource source;
  std::string status;
  Json::Value traces;
  Minidump dump;
  if (OpenDumpFile(dumpPath, source, status)) {
    ParseMinidump(source, dump);
    // Stack-sifter runs where the crash happened, so the modules' files are
    // at hand: their call-frame information, symbols and code.
    traces = BuildStackTraces(dump, full, MakeModuleHelp(dump));
    status = dump.status;
  } else {
    traces = StackTracesError(status);
  }
  if (!RewriteWithMember(extraPath, annotations, "StackTraces", std::move(traces))) {
    std::fprintf(stderr, "stack-sifter: cannot rewrite %s\n", extraPath.c_str());
    return 1;
  }
  if (status != "OK") std::fprintf(stderr, "stack-sifter: %s: %s\n", dumpPath.c_str(), status.c_str());
  // The run ends here: with every thread of a large process, taking the
  // traces and the dump apart node by node would cost a good part of the
  // walk itself. exit() leaves the objects of this frame alone.
  std::exit(0);
}
