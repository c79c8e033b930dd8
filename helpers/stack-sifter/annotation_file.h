// The crash annotation file beside the minidump.
#pragma once
#include <json/json.h>

#include <string>

// The dump path with everything from its last "." replaced by ".extra"
// (the client's own rule); empty when the path has no ".".
std::string AnnotationPathFor(const std::string& dumpPath);
// Reads the file as a JSON object; false when it is not a regular file,
// cannot be read, or does not hold an object.
bool ReadAnnotationFile(const std::string& path, Json::Value& annotations);
// Sets member name of annotations to value and replaces the file by them,
// through a temporary file and a rename, so readers see the old or the new
// file, never a half-written one. False leaves the file as it was.
bool RewriteWithMember(const std::string& path, Json::Value& annotations, const std::string& name,
                       Json::Value value);
