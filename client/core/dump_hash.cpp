#include "core/dump_hash.h"

#include "core/read_ahead.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

// The provider lives in helpers/ksl3; only its declarations are used here.
#include "../../helpers/ksl3/ksl3.h"

namespace {

struct CryptoProvider {
    KSL_InitializeFn initialize = nullptr;
    HASH_CreateFn create = nullptr;
    HASH_DestroyFn destroy = nullptr;
    HASH_BeginFn begin = nullptr;
    HASH_UpdateFn update = nullptr;
    HASH_EndFn end = nullptr;
};

template <typename Fn>
bool LookUp(void* library, const char* name, Fn& function) {
    function = reinterpret_cast<Fn>(dlsym(library, name));
    return function != nullptr;
}

// The provider beside the running executable, as the $ORIGIN run path names
// it. Sanitizer runtimes intercept dlopen, and the lookup then no longer sees
// the executable's run path, so the directory is tried explicitly as well.
void* OpenBesideExecutable() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return nullptr;
    std::string path(buffer, static_cast<size_t>(length));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return nullptr;
    return dlopen((path.substr(0, slash + 1) + "libksl3.so").c_str(), RTLD_NOW);
}

// The library is left open: the process is short-lived and later calls reuse
// the same mapping.
bool LoadCryptoProvider(CryptoProvider& provider) {
    void* library = dlopen("libksl3.so", RTLD_NOW);
    if (!library) library = OpenBesideExecutable();
    if (!library) return false;
    return LookUp(library, "KSL_Initialize", provider.initialize) &&
           LookUp(library, "HASH_Create", provider.create) &&
           LookUp(library, "HASH_Destroy", provider.destroy) &&
           LookUp(library, "HASH_Begin", provider.begin) &&
           LookUp(library, "HASH_Update", provider.update) &&
           LookUp(library, "HASH_End", provider.end);
}

// Only a regular file is hashed: a FIFO would block the open or the reads
// forever, and a device such as /dev/zero never ends. O_NONBLOCK keeps the
// open itself from waiting for a FIFO's writer; the type is checked on the
// opened descriptor, so the name cannot be swapped in between.
int OpenRegularFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string ComputeDumpHash(const std::string& path) {
    CryptoProvider provider;
    if (!LoadCryptoProvider(provider)) return std::string();
    if (provider.initialize(nullptr, "", "", "", KSL_INIT_READONLY_NODB) != 0) return std::string();
    KSLHashContext* context = provider.create(KSL_HASH_SHA256);
    if (!context) return std::string();
    provider.begin(context);

    bool failed = true;
    int fd = OpenRegularFile(path);
    if (fd >= 0) {
        // The provider gets 4096-byte pieces and a short last one, as it
        // always has; the file is read in large blocks ahead of them.
        failed = !ReadAheadInPieces(fd, [&provider, context](const unsigned char* piece, size_t size) {
            provider.update(context, piece, static_cast<unsigned int>(size));
        });
        close(fd);
    }

    unsigned char digest[KSL_SHA256_LENGTH];
    unsigned int digestLength = 0;
    provider.end(context, digest, &digestLength, KSL_SHA256_LENGTH);
    provider.destroy(context);
    if (failed || digestLength != KSL_SHA256_LENGTH) return std::string();

    static const char hexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * KSL_SHA256_LENGTH);
    for (unsigned char byte : digest) {
        text += hexDigits[byte >> 4];
        text += hexDigits[byte & 0x0f];
    }
    return text;
}
