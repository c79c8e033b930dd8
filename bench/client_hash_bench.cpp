// Times ComputeDumpHash (through libksl3.so) on one file and prints
// "<hash> <seconds>" on one line.
#include <stdio.h>
#include <time.h>

#include "core/dump_hash.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    timespec start, end;
    // Only the hash call is timed, on the monotonic clock so clock adjustments cannot skew it.
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::string hash = ComputeDumpHash(argv[1]);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (hash.empty()) {
        fprintf(stderr, "no hash: libksl3.so missing or file unreadable\n");
        return 1;
    }
    // A negative nanosecond difference is offset by the whole-second one: 1.9 s to 2.1 s gives 1 -
    // 0.8 = 0.2.
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                     static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    printf("%s %.4f\n", hash.c_str(), seconds);
    return 0;
}
