/*
 * Picks the CA bundle file and the CA directory for uploads from environment variables, storing
 * them in two globals that each call to ReadTrustedCertificates rewrites.
 */
#include "upload/trusted_certificates.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/report_files.h"

std::string caCertPath;
std::string caCertDirectory;

namespace {

bool IsReadableFile(const std::string& path) {
    return IsRegularFile(path) && access(path.c_str(), R_OK) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

void ReadTrustedCertificates() {
    // Cleared first so that a second call does not keep a value whose variable has since been
    // unset or has stopped naming a usable path.
    caCertPath.clear();
    caCertDirectory.clear();
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        std::string path = GetEnv(name);
        if (!path.empty() && IsReadableFile(path)) {
            caCertPath = path;
            break;
        }
    }
    std::string directory = GetEnv("SSL_CERT_DIR");
    if (!directory.empty() && IsDirectory(directory)) caCertDirectory = directory;
}
