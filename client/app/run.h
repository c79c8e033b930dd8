#pragma once

// The whole run of wreckpost for one report; always returns 0.
int RunWreckpost(int argc, char** argv);
