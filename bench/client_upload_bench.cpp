// Times the form upload alone: PostReportForm of an "extra" text and one
// minidump to a report server, once per repetition.
// Usage: client_upload_bench URL EXTRA_FILE DUMP_FILE [REPETITIONS]
// Prints one wall time in seconds per line; exits 1 if an upload fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "upload/post_form.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s URL EXTRA_FILE DUMP_FILE [REPETITIONS]\n", argv[0]);
        return 2;
    }
    std::ifstream extraFile(argv[2], std::ios::binary);
    std::stringstream extra;
    extra << extraFile.rdbuf();
    StringTable files;
    files["upload_file_minidump"] = argv[3];
    int repetitions = argc > 4 ? atoi(argv[4]) : 1;
    for (int i = 0; i < repetitions; ++i) {
        std::string response, error;
        auto start = std::chrono::steady_clock::now();
        bool ok = PostReportForm(argv[1], extra.str(), files, "", "", "", &response, nullptr, &error);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok || response.find("CrashID=") == std::string::npos) {
            fprintf(stderr, "upload failed: %s\n", error.c_str());
            return 1;
        }
        printf("%.6f\n", took.count());
        fflush(stdout);
    }
    return 0;
}
