#pragma once
// The desktop's HTTP proxy settings, read from GConf loaded at run time.
#include <string>

extern std::string proxyUrl;          // "http://host:port/" or empty
extern std::string proxyCredentials;  // "user:password" or empty

// Fills proxyUrl and proxyCredentials unless "http_proxy" exists; every
// failure is silent and leaves both as they were.
void ReadDesktopProxy();
