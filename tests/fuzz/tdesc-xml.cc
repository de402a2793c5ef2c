// Fuzz target: the target-description XML printer.  The input describes a
// random description (features, their types and registers, with names that
// may hold any character); the "target.xml" document printed for it must be
// well formed: balanced elements, and no name able to break out of its
// attribute or element.  Sizes and numbers stay within what the server's
// own description builders produce; names are the part under attack.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz-input.h"
#include "veskstub/model/tdesc.h"

namespace
{

// Prints the reason, the position and the whole document, then aborts so that the fuzzer keeps the
// input as a crash.
[[noreturn]] void
not_well_formed (const std::string &doc, size_t pos, const char *why)
{
  fprintf (stderr, "target.xml not well formed at %zu (%s):\n%s\n", pos, why,
	   doc.c_str ());
  abort ();
}

// Characters allowed in element and attribute names; any other character ends a name. For example,
// in "<a.b" the name stops at '.', and the attribute check then fails.
bool
is_name_char (char c)
{
  return isalnum ((unsigned char) c) || c == '-' || c == '_' || c == ':';
}

// Checks that an "&" at POS starts an entity reference.
void
check_entity (const std::string &doc, size_t pos)
{
  // Besides the five predefined entities, "&#...;" is accepted when its first ';' has at least one
  // character after "&#" and lies at most 11 bytes past the '&'. For example, "&#60;" has its ';'
  // at pos+4.
  static const char *const entities[]
    = { "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" };
  for (const char *e : entities)
    if (doc.compare (pos, strlen (e), e) == 0)
      return;
  if (doc.compare (pos, 2, "&#") == 0)
    {
      size_t end = doc.find (';', pos);
      if (end != std::string::npos && end > pos + 2 && end < pos + 12)
	return;
    }
  not_well_formed (doc, pos, "bare ampersand");
}

// The element's attributes up to ">" or "/>"; returns whether it closed
// itself, and leaves POS after it.
bool
check_attributes (const std::string &doc, size_t &pos)
{
  // Each pass skips spaces, then either ends the tag or reads one name="value" attribute.
  for (;;)
    {
      while (pos < doc.size () && doc[pos] == ' ')
	pos++;
      if (doc.compare (pos, 2, "/>") == 0)
	{
	  pos += 2;
	  return true;
	}
      if (pos < doc.size () && doc[pos] == '>')
	{
	  pos++;
	  return false;
	}
      size_t start = pos;
      while (pos < doc.size () && is_name_char (doc[pos]))
	pos++;
      // A name must be followed directly by '="', so "name =" fails here.
      if (pos == start || doc.compare (pos, 2, "=\"") != 0)
	not_well_formed (doc, pos, "attribute");
      pos += 2;
      for (; pos < doc.size () && doc[pos] != '"'; pos++)
	if (doc[pos] == '<')
	  not_well_formed (doc, pos, "\"<\" in an attribute");
	else if (doc[pos] == '&')
	  check_entity (doc, pos);
      if (pos == doc.size ())
	not_well_formed (doc, pos, "unterminated attribute");
      // Steps past the closing quote, ready for the next attribute.
      pos++;
    }
}

// Outside tags, only ampersands are checked. Declarations are skipped, end tags must match the
// innermost open element, and self-closing elements are never pushed. There must be exactly one
// root, named "target".
void
check_document (const std::string &doc)
{
  std::vector<std::string> open;
  size_t pos = 0;
  bool had_root = false;
  while (pos < doc.size ())
    {
      if (doc[pos] != '<')
	{
	  if (doc[pos] == '&')
	    check_entity (doc, pos);
	  pos++;
	  continue;
	}
      // Declarations such as the XML header and DOCTYPE are skipped whole; their contents are not
      // checked.
      if (doc.compare (pos, 2, "<?") == 0 || doc.compare (pos, 2, "<!") == 0)
	{
	  pos = doc.find ('>', pos);
	  if (pos == std::string::npos)
	    not_well_formed (doc, doc.size (), "unterminated declaration");
	  pos++;
	  continue;
	}
      bool closing = doc.compare (pos, 2, "</") == 0;
      pos += closing ? 2 : 1;
      size_t start = pos;
      while (pos < doc.size () && is_name_char (doc[pos]))
	pos++;
      std::string name = doc.substr (start, pos - start);
      if (name.empty ())
	not_well_formed (doc, pos, "element name");
      if (closing)
	{
	  // At the end of the text, doc[pos] reads the string's terminating NUL, so a truncated end
	  // tag fails here.
	  if (open.empty () || open.back () != name || doc[pos] != '>')
	    not_well_formed (doc, pos, "unbalanced end tag");
	  open.pop_back ();
	  pos++;
	  continue;
	}
      // An opening tag with nothing open is a root.
      if (open.empty ())
	{
	  if (had_root || name != "target")
	    not_well_formed (doc, pos, "second root element");
	  had_root = true;
	}
      if (!check_attributes (doc, pos))
	open.push_back (name);
    }
  // An empty document also fails, since no root was seen.
  if (!open.empty () || !had_root)
    not_well_formed (doc, doc.size (), "unclosed elements");
}

const char *const builtin_names[]
  = { "bool", "int8", "int32", "uint64", "uint128", "code_ptr", "data_ptr",
      "ieee_single", "ieee_double", "bfloat16" };

// A type for a field or vector element: one of the feature's own, a
// predefined one, or none.
tdesc_type *
pick_type (fuzz_input &in, tdesc_feature *feature,
	   const std::vector<tdesc_type *> &own)
{
  // Choice 0 picks one of the feature's own types when there are any; otherwise it falls through,
  // like choice 1, to a built-in name. Choice 2 gives no type.
  unsigned choice = in.below (3);
  if (choice == 0 && !own.empty ())
    return own[in.below (own.size ())];
  if (choice == 2)
    return nullptr;
  return tdesc_named_type (feature,
			   builtin_names[in.below (std::size (builtin_names))]);
}

void
add_fields (fuzz_input &in, tdesc_type_with_fields *type, tdesc_feature *feature,
	    const std::vector<tdesc_type *> &own)
{
  for (unsigned n = in.below (6); n > 0; n--)
    {
      std::string name = in.text (12);
      // start is in [0, 63] and end in [start, 63]; for example, start 60 gives below(4), so end
      // is 60 to 63.
      int start = (int) in.below (64);
      int end = start + (int) in.below (64 - start);
      switch (type->kind)
	{
	case TDESC_TYPE_FLAGS:
	  tdesc_add_flag (type, start, name.c_str ());
	  break;
	case TDESC_TYPE_ENUM:
	  // Two input bytes give a value in [-32768, 32767].
	  tdesc_add_enum_value (type, (int) in.below (65536) - 32768,
				name.c_str ());
	  break;
	default:
	  // Without a type, the field becomes a plain bitfield.
	  if (tdesc_type *t = pick_type (in, feature, own))
	    {
	      if (in.byte () & 1)
		tdesc_add_typed_bitfield (type, name.c_str (), start, end, t);
	      else
		tdesc_add_field (type, name.c_str (), t);
	    }
	  else
	    tdesc_add_bitfield (type, name.c_str (), start, end);
	  break;
	}
    }
}

void
add_types (fuzz_input &in, tdesc_feature *feature)
{
  std::vector<tdesc_type *> own;
  // Each new type may refer only to types made before it in own, so references always point
  // backward.
  for (unsigned n = in.below (5); n > 0; n--)
    {
      std::string name = in.text (12);
      tdesc_type_with_fields *with_fields = nullptr;
      switch (in.below (5))
	{
	case 0:
	  {
	    tdesc_type *element = pick_type (in, feature, own);
	    if (element == nullptr)
	      element = tdesc_named_type (feature, "uint8");
	    own.push_back (tdesc_create_vector (feature, name.c_str (), element,
						(int) in.below (33)));
	    // Vectors take no fields; they were already added to own above.
	    continue;
	  }
	case 1:
	  with_fields = tdesc_create_struct (feature, name.c_str ());
	  if (in.byte () & 1)
	    tdesc_set_struct_size (with_fields, (int) in.below (17));
	  break;
	case 2:
	  with_fields = tdesc_create_union (feature, name.c_str ());
	  break;
	case 3:
	  with_fields = tdesc_create_flags (feature, name.c_str (),
					    1 + (int) in.below (8));
	  break;
	default:
	  with_fields = tdesc_create_enum (feature, name.c_str (),
					   1 + (int) in.below (8));
	  break;
	}
      add_fields (in, with_fields, feature, own);
      own.push_back (with_fields);
    }
}

// Registers numbered upwards (numbers may skip), sized in whole bytes and
// small enough together for a "g" reply.
void
add_registers (fuzz_input &in, tdesc_feature *feature, int &number)
{
  for (unsigned n = in.below (8); n > 0; n--)
    {
      std::string name = in.text (12);
      std::string group = in.text (8);
      std::string type = in.text (12);
      // A multiple of 8 bits, from 8 to 256.
      int bits = 8 * (1 + (int) in.below (32));
      // Skips 0 to 3 numbers; for example, number 5 with a skip of 2 gives register 7, and the
      // next register starts from 8.
      number += (int) in.below (4);
      tdesc_create_reg (feature, name.c_str (), number++, in.byte () & 1,
			group.empty () ? nullptr : group.c_str (), bits,
			type.c_str ());
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  // Fields are read in order: architecture, an optional osabi, then one to four features. Once the
  // input runs out, reads give zeros and empty names, so any input builds a description.
  fuzz_input in (data, size);
  target_desc_up desc = allocate_target_description ();
  set_tdesc_architecture (desc.get (), in.text (16).c_str ());
  if (in.byte () & 1)
    set_tdesc_osabi (desc.get (), in.text (16).c_str ());
  // Shared by all features, so register numbers keep rising from one feature to the next.
  int number = 0;
  for (unsigned n = 1 + in.below (4); n > 0; n--)
    {
      tdesc_feature *feature = tdesc_create_feature (desc.get (),
						     in.text (24).c_str ());
      add_types (in, feature);
      add_registers (in, feature, number);
    }
  static const char *const no_expedite[] = { nullptr };
  init_target_desc (desc.get (), no_expedite);
  const char *xml = tdesc_get_features_xml (desc.get ());
  // The printed text must begin with '@'; the XML is checked from the byte after it.
  if (xml[0] != '@')
    abort ();
  check_document (xml + 1);
  return 0;
}
