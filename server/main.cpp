// wreckyard: the crash server's commands.
#include "commands/commands.h"

int main(int argc, char** argv) { return wreckyard::RunCommand(argc, argv); }
