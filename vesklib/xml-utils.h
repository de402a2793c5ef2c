// Escaping text for XML documents sent to the debugger (target
// descriptions, library and thread lists, OS data tables).
#ifndef VESKLIB_XML_UTILS_H
#define VESKLIB_XML_UTILS_H

#include <string>

// TEXT with the five markup characters replaced by their entities.
std::string xml_escape_text (const char *text);
void xml_escape_text_append (std::string *result, const char *text);

#endif
