// Escaping text for XML documents.
#include "vesklib/xml-utils.h"

#include <cstring>

void
xml_escape_text_append (std::string *result, const char *text)
{
  static constexpr const char markup[] = "\"&'<>";
  while (*text != '\0')
    {
      // Plain text goes over in one piece up to the next markup character.
      size_t plain = strcspn (text, markup);
      result->append (text, plain);
      text += plain;
      switch (*text)
	{
	case '"':
	  *result += "&quot;";
	  break;
	case '&':
	  *result += "&amp;";
	  break;
	case '\'':
	  *result += "&apos;";
	  break;
	case '<':
	  *result += "&lt;";
	  break;
	case '>':
	  *result += "&gt;";
	  break;
	default:
	  return;
	}
      text++;
    }
}

std::string
xml_escape_text (const char *text)
{
  std::string result;
  xml_escape_text_append (&result, text);
  return result;
}
