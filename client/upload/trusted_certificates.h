#pragma once
// Certificate authorities a user trusts beyond the system store, named the
// way OpenSSL-based tools name them in the environment.
#include <string>

extern std::string caCertPath;       // CA bundle for the upload, or empty
extern std::string caCertDirectory;  // hashed CA directory, or empty

// caCertPath from CURL_CA_BUNDLE, else SSL_CERT_FILE, whichever first names
// a readable regular file; caCertDirectory from SSL_CERT_DIR when it names a
// directory. Both empty otherwise: libcurl's system store then applies.
void ReadTrustedCertificates();
