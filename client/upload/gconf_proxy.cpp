/*
 * Reads the older GNOME (GConf) HTTP proxy settings by loading libgconf at run time with dlopen
 * and calling its getters through function pointers. ReadGConfProxy triggers LoadGConf exactly
 * once through call_once, and LoadGConf fills the shared gconf table only when the four required
 * getters resolve. The list getter is optional. ReadGConfProxy builds the proxy URL from host and
 * port, turns ignore_hosts into a libcurl list through ReadIgnoreHosts and NoProxyList, and reads
 * the credentials.
 */
#include "upload/gconf_proxy.h"

#include <dlfcn.h>
#include <glib-object.h>
#include <glib.h>

#include <mutex>
#include <vector>

namespace {

// The client is passed as an opaque pointer, and every call passes a null GError pointer, so GConf
// errors are not reported.
typedef void* (*GetDefaultFn)();
typedef gboolean (*GetBoolFn)(void*, const gchar*, GError**);
typedef gint (*GetIntFn)(void*, const gchar*, GError**);
typedef gchar* (*GetStringFn)(void*, const gchar*, GError**);
typedef GSList* (*GetListFn)(void*, const gchar*, int, GError**);

// Element type given to the list getter so that the entries come back as strings.
constexpr int kGConfValueString = 1;

struct GConfLibrary {
    void* handle = nullptr;
    GetDefaultFn getDefault = nullptr;
    GetBoolFn getBool = nullptr;
    GetIntFn getInt = nullptr;
    GetStringFn getString = nullptr;
    GetListFn getList = nullptr;  // optional: without it no ignore list
};

GConfLibrary gconf;
std::once_flag gconfOnce;

// Loads the library once per process; on any failure gconf.handle stays null
// and the proxy is never read.
void LoadGConf() {
    void* handle = dlopen("libgconf-2.so.4", RTLD_LAZY);
    if (!handle) return;
    // Symbols are collected in a local copy and assigned to gconf only on success, so a non-null
    // gconf.handle means the required getters are usable.
    GConfLibrary library;
    library.getDefault = reinterpret_cast<GetDefaultFn>(dlsym(handle, "gconf_client_get_default"));
    library.getBool = reinterpret_cast<GetBoolFn>(dlsym(handle, "gconf_client_get_bool"));
    library.getInt = reinterpret_cast<GetIntFn>(dlsym(handle, "gconf_client_get_int"));
    library.getString = reinterpret_cast<GetStringFn>(dlsym(handle, "gconf_client_get_string"));
    library.getList = reinterpret_cast<GetListFn>(dlsym(handle, "gconf_client_get_list"));
    if (!library.getDefault || !library.getBool || !library.getInt || !library.getString) {
        dlclose(handle);
        return;
    }
    library.handle = handle;
    gconf = library;
}

// Each entry's string is copied before it is freed. Without getList, or with an empty list, the
// result is "".
std::string ReadIgnoreHosts(void* client) {
    if (!gconf.getList) return std::string();
    GSList* list =
        gconf.getList(client, "/system/http_proxy/ignore_hosts", kGConfValueString, nullptr);
    std::vector<std::string> hosts;
    for (GSList* item = list; item; item = item->next) {
        if (item->data) hosts.push_back(static_cast<const char*>(item->data));
        g_free(item->data);
    }
    g_slist_free(list);
    return NoProxyList(hosts.data(), hosts.size());
}

}  // namespace

// Example: {"*.example.org", "", "a b", "host"} gives ".example.org,host". "*." alone becomes "."
// and is dropped.
std::string NoProxyList(const std::string* hosts, size_t count) {
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        std::string host = hosts[i];
        if (host.empty() || host.find_first_of(", \t\n") != std::string::npos) continue;
        if (host.compare(0, 2, "*.") == 0) host.erase(0, 1);
        if (host.empty() || host == ".") continue;
        if (!list.empty()) list += ",";
        list += host;
    }
    return list;
}

bool ReadGConfProxy(std::string& url, std::string& credentials, std::string& noProxy) {
    // Concurrent first calls still load the library only once, and later calls reuse gconf.
    std::call_once(gconfOnce, LoadGConf);
    if (!gconf.handle) return false;
    void* client = gconf.getDefault();
    if (!client) return false;

    bool found = false;
    if (gconf.getBool(client, "/system/http_proxy/use_http_proxy", nullptr)) {
        gchar* host = gconf.getString(client, "/system/http_proxy/host", nullptr);
        gint port = gconf.getInt(client, "/system/http_proxy/port", nullptr);
        if (host && port != 0 && host[0] != '\0') {
            gchar* text = g_strdup_printf("http://%s:%d/", host, port);
            url = text;
            g_free(text);
            noProxy = ReadIgnoreHosts(client);
            found = true;
        }
        g_free(host);

        // Credentials are read whenever use_http_proxy is on, whether or not the host and port
        // were usable.
        if (gconf.getBool(client, "/system/http_proxy/use_authentication", nullptr)) {
            gchar* user = gconf.getString(client, "/system/http_proxy/authentication_user", nullptr);
            gchar* password =
                gconf.getString(client, "/system/http_proxy/authentication_password", nullptr);
            if (user && password) {
                gchar* text = g_strdup_printf("%s:%s", user, password);
                credentials = text;
                g_free(text);
            }
            g_free(user);
            g_free(password);
        }
    }
    g_object_unref(client);
    return found;
}
