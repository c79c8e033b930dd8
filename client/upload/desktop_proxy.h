#pragma once
// The desktop's proxy for the upload.
#include <string>

extern std::string proxyUrl;          // proxy URL for libcurl, or empty
extern std::string proxyCredentials;  // "user:password" or empty
extern std::string proxyExclusions;   // libcurl no-proxy list, or empty

// Chooses the proxy for submissionUrl, unless "http_proxy" exists (libcurl
// applies that itself, even when empty):
// - when the user has set the desktop's proxy mode (GSettings
//   org.gnome.system.proxy, where that schema is installed), GIO's default
//   resolver decides, and GConf is not asked: its keys may be stale;
// - otherwise GConf's proxy when it names one (with its ignore_hosts), when
//   a session bus or a display is there to reach it;
// - otherwise GIO's resolver, which follows the environment or PAC where
//   the desktop provides it.
// A resolver's answer replaces proxyUrl (empty for a direct connection) and
// clears proxyExclusions (it applied the desktop's exceptions itself). Every
// failure is silent and leaves the strings as they were.
void ReadDesktopProxy();

// The first entry of a resolver's answer that libcurl can use: "" for
// "direct://", the entry itself for http, https and socks proxies. False
// when no entry is usable.
bool ChooseResolvedProxy(const char* const* answer, std::string& proxy);
