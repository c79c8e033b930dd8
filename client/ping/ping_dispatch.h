#pragma once
// Building the crash ping and handing it to beaconer.
#include <json/json.h>

#include <string>

// Takes the telemetry annotations out of annotations, writes the ping file to
// pingPath and starts beaconer without waiting. pingIdOut receives the ping
// identifier only when beaconer was started. False when no ping went out.
bool BuildCrashPing(Json::Value& annotations, const std::string& minidumpHash,
                    std::string& pingIdOut);

// Does to the annotations what BuildCrashPing does, without a ping: a later
// run that sends a report left pending builds the same upload with it.
void StripPingAnnotations(Json::Value& annotations);

// A random version-4 UUID from /dev/urandom, or the empty string.
std::string MakeRandomUuid();
