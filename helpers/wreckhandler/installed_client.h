// Where the report client was installed beside this library: for a
// program linked with the static archive, which cannot find its own file.
// The build records the build tree's client; installing the archive
// replaces that object with one naming the installed client.
#pragma once

extern "C" const char* wh_internal_installed_client();
