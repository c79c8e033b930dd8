// The desktop's proxy: GIO's resolver, as GTK applications ask it, with the
// older GConf keys kept for desktops whose current settings were never set.
#include "upload/desktop_proxy.h"

#include <gio/gio.h>
#include <strings.h>

#include <cstring>

#include <cstdlib>

#include "core/report_files.h"
#include "core/run_state.h"
#include "upload/gconf_proxy.h"

std::string proxyUrl;
std::string proxyCredentials;
std::string proxyExclusions;

namespace {

const char kProxySchema[] = "org.gnome.system.proxy";

// True when the user (not the defaults) set the desktop's proxy mode. The
// schema is looked up first: creating settings of a missing schema aborts.
bool DesktopModeSetByUser() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kProxySchema, TRUE);
    if (!schema) return false;
    bool hasMode = g_settings_schema_has_key(schema, "mode");
    g_settings_schema_unref(schema);
    if (!hasMode) return false;
    GSettings* settings = g_settings_new(kProxySchema);
    GVariant* value = g_settings_get_user_value(settings, "mode");
    bool set = value != nullptr;
    if (value) g_variant_unref(value);
    g_object_unref(settings);
    return set;
}

// Asks GIO's default resolver; true when it gave a usable answer.
bool AskResolver(std::string& proxy) {
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    if (!resolver || submissionUrl.empty()) return false;
    GError* error = nullptr;
    gchar** answer = g_proxy_resolver_lookup(resolver, submissionUrl.c_str(), nullptr, &error);
    g_clear_error(&error);
    if (!answer) return false;
    bool usable = ChooseResolvedProxy(answer, proxy);
    g_strfreev(answer);
    return usable;
}

}  // namespace

bool ChooseResolvedProxy(const char* const* answer, std::string& proxy) {
    for (const char* const* entry = answer; entry && *entry; ++entry) {
        std::string text = *entry;
        if (strcasecmp(text.c_str(), "direct://") == 0) {
            proxy.clear();
            return true;
        }
        for (const char* scheme : {"http://", "https://", "socks4://", "socks4a://", "socks5://",
                                   "socks5h://"}) {
            if (strncasecmp(text.c_str(), scheme, strlen(scheme)) == 0 && text.size() > strlen(scheme)) {
                proxy = text;
                return true;
            }
        }
    }
    return false;
}

void ReadDesktopProxy() {
    if (getenv("http_proxy")) return;
    std::string proxy;
    if (DesktopModeSetByUser()) {
        if (AskResolver(proxy)) {
            proxyUrl = proxy;
            proxyExclusions.clear();
        }
        return;
    }
    // Without a session bus and without a display GConf cannot be reached;
    // asking it would only print its complaints.
    if ((IsEnvSet("DBUS_SESSION_BUS_ADDRESS") || IsEnvSet("DISPLAY")) &&
        ReadGConfProxy(proxyUrl, proxyCredentials, proxyExclusions))
        return;
    if (AskResolver(proxy) && !proxy.empty()) {
        proxyUrl = proxy;
        proxyExclusions.clear();
    }
}
