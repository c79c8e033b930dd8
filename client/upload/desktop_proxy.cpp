// The desktop's HTTP proxy settings from GConf. GConf is looked up at run
// time: most machines no longer have it, and sending must work without it.
#include "upload/desktop_proxy.h"

#include <dlfcn.h>
#include <glib-object.h>
#include <glib.h>

#include <cstdlib>
#include <mutex>

std::string proxyUrl;
std::string proxyCredentials;

namespace {

typedef void* (*GetDefaultFn)();
typedef gboolean (*GetBoolFn)(void*, const gchar*, GError**);
typedef gint (*GetIntFn)(void*, const gchar*, GError**);
typedef gchar* (*GetStringFn)(void*, const gchar*, GError**);

struct GConfLibrary {
    void* handle = nullptr;
    GetDefaultFn getDefault = nullptr;
    GetBoolFn getBool = nullptr;
    GetIntFn getInt = nullptr;
    GetStringFn getString = nullptr;
};

GConfLibrary gconf;
std::once_flag gconfOnce;

// Loads the library once per process; on any failure gconf.handle stays null
// and the proxy is never read.
void LoadGConf() {
    void* handle = dlopen("libgconf-2.so.4", RTLD_LAZY);
    if (!handle) return;
    GConfLibrary library;
    library.getDefault = reinterpret_cast<GetDefaultFn>(dlsym(handle, "gconf_client_get_default"));
    library.getBool = reinterpret_cast<GetBoolFn>(dlsym(handle, "gconf_client_get_bool"));
    library.getInt = reinterpret_cast<GetIntFn>(dlsym(handle, "gconf_client_get_int"));
    library.getString = reinterpret_cast<GetStringFn>(dlsym(handle, "gconf_client_get_string"));
    if (!library.getDefault || !library.getBool || !library.getInt || !library.getString) {
        dlclose(handle);
        return;
    }
    library.handle = handle;
    gconf = library;
}

}  // namespace

void ReadDesktopProxy() {
    // libcurl applies this variable itself, even when it is empty.
    if (getenv("http_proxy")) return;
    std::call_once(gconfOnce, LoadGConf);
    if (!gconf.handle) return;

    void* client = gconf.getDefault();
    if (!client) return;

    if (gconf.getBool(client, "/system/http_proxy/use_http_proxy", nullptr)) {
        gchar* host = gconf.getString(client, "/system/http_proxy/host", nullptr);
        gint port = gconf.getInt(client, "/system/http_proxy/port", nullptr);
        if (host && port != 0 && host[0] != '\0') {
            gchar* url = g_strdup_printf("http://%s:%d/", host, port);
            proxyUrl = url;
            g_free(url);
        }
        g_free(host);

        if (gconf.getBool(client, "/system/http_proxy/use_authentication", nullptr)) {
            gchar* user = gconf.getString(client, "/system/http_proxy/authentication_user", nullptr);
            gchar* password =
                gconf.getString(client, "/system/http_proxy/authentication_password", nullptr);
            if (user && password) {
                gchar* credentials = g_strdup_printf("%s:%s", user, password);
                proxyCredentials = credentials;
                g_free(credentials);
            }
            g_free(user);
            g_free(password);
        }
    }
    g_object_unref(client);
}
