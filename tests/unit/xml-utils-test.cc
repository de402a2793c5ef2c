// Escaping text for XML documents.
#include <gtest/gtest.h>

#include "vesklib/xml-utils.h"

TEST(XmlEscape, Cases)
{
  struct
  {
    const char *in, *out;
  } cases[] = {
    { "", "" },
    { "plain /lib/libc.so.6", "plain /lib/libc.so.6" },
    { "\"&'<>", "&quot;&amp;&apos;&lt;&gt;" },
    { "a<b>c", "a&lt;b&gt;c" },
    { "&amp;", "&amp;amp;" },
  };
  for (auto &c : cases)
    EXPECT_EQ (xml_escape_text (c.in), c.out) << c.in;

  std::string s = "<x>";
  xml_escape_text_append (&s, "'");
  EXPECT_EQ (s, "<x>&apos;");
}
