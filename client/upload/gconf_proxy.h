#pragma once
// The HTTP proxy of the older GNOME settings store (GConf), loaded at run
// time: most machines no longer have it, and sending must work without it.
#include <string>

// When GConf says a proxy is in use with a usable host and port, sets url to
// "http://host:port/" and, when its authentication is on with both a user
// and a password, credentials to "user:password"; its ignore_hosts list
// becomes noProxy (libcurl's comma-separated form). True when url was set;
// every failure is silent and leaves all three as they were.
bool ReadGConfProxy(std::string& url, std::string& credentials, std::string& noProxy);

// GConf's ignore_hosts entries as one libcurl no-proxy list: joined by
// commas, "*.example.org" written as ".example.org" (libcurl's form of a
// domain and its hosts), empty entries and entries with blanks or commas
// dropped.
std::string NoProxyList(const std::string* hosts, size_t count);
