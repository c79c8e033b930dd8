#include "annotation_text.h"

#include <cstdio>

std::string JsonQuote(const std::string& value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void ComposeAnnotationText(const AnnotationList& annotations, const std::string& timeName, std::string& before,
                           std::string& after) {
  before = "{";
  for (const auto& [name, value] : annotations) {
    if (name == timeName) continue;
    before += JsonQuote(name) + ":" + JsonQuote(value) + ",";
  }
  before += JsonQuote(timeName) + ":\"";
  after = "\"}\n";
}
