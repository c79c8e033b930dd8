// wreckyard walk DUMP: the limited child's side of processing, and a way to
// see one dump as the server does.
#include "commands/commands.h"
#include "dump_walk.h"
#include "signature_rules.h"
#include "symbol_store.h"

#include <iostream>
#include <new>

namespace wreckyard {

int RunWalk(const CommandLine& line) {
  try {
    Json::Value processed;
    std::string error;
    // Files by build id, in the order they are preferred.
    std::vector<SymbolRoot> roots;
    // Inflated copies of this machine's compressed debug files come first.
    if (line.values.count("unpacked")) roots.push_back({line.Value("unpacked"), kFoundLocally});
    if (line.values.count("symbols")) roots.push_back({line.Value("symbols"), kFoundInStore});
    if (line.values.count("fetched")) roots.push_back({line.Value("fetched"), kFoundByDebuginfod});
    if (!WalkDumpFile(line.positional[0], roots, &processed, &error)) {
      std::cerr << "wreckyard: " << error << "\n";
      return kExitFailed;
    }
    if (line.values.count("rules")) {
      SignatureRules rules;
      if (!rules.Load(line.Value("rules"), &error)) return UsageError(error);
      processed["signature"] = rules.Signature(processed);
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::cout << Json::writeString(writer, processed) << "\n";
    return std::cout.flush() ? 0 : kExitFailed;
  } catch (const std::bad_alloc&) {
    // Exit 3 tells the server the memory limit was hit.
    std::cerr << "wreckyard: out of memory\n";
    return 3;
  }
}

}  // namespace wreckyard
