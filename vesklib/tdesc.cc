// Target-description elements, the XML printer and the XML output buffer.
#include "vesklib/tdesc.h"

#include <cstdarg>
#include <cstring>
#include <iterator>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/xml-utils.h"

namespace
{

// The predefined types, indexed by their kind.
tdesc_type_builtin builtin_types[] = {
  { "bool", TDESC_TYPE_BOOL },
  { "int8", TDESC_TYPE_INT8 },
  { "int16", TDESC_TYPE_INT16 },
  { "int32", TDESC_TYPE_INT32 },
  { "int64", TDESC_TYPE_INT64 },
  { "int128", TDESC_TYPE_INT128 },
  { "uint8", TDESC_TYPE_UINT8 },
  { "uint16", TDESC_TYPE_UINT16 },
  { "uint32", TDESC_TYPE_UINT32 },
  { "uint64", TDESC_TYPE_UINT64 },
  { "uint128", TDESC_TYPE_UINT128 },
  { "code_ptr", TDESC_TYPE_CODE_PTR },
  { "data_ptr", TDESC_TYPE_DATA_PTR },
  { "ieee_half", TDESC_TYPE_IEEE_HALF },
  { "ieee_single", TDESC_TYPE_IEEE_SINGLE },
  { "ieee_double", TDESC_TYPE_IEEE_DOUBLE },
  { "arm_fpa_ext", TDESC_TYPE_ARM_FPA_EXT },
  { "i387_ext", TDESC_TYPE_I387_EXT },
  { "bfloat16", TDESC_TYPE_BFLOAT16 },
};

// Ties the table length to the last predefined kind, so a kind added without a table entry fails
// to build; entry order must follow the enum for indexing by kind.
static_assert (std::size (builtin_types) == TDESC_TYPE_BFLOAT16 + 1);

// Moves TYPE into the feature and returns the raw pointer, which stays valid while the feature
// lives because vector growth moves the unique_ptrs and leaves the pointee in place.
template<typename T>
T *
append_type (tdesc_feature *feature, std::unique_ptr<T> type)
{
  T *result = type.get ();
  feature->types.push_back (std::move (type));
  return result;
}

} // namespace

// A null group becomes empty, which the printer treats as no group attribute; a null type name
// becomes "<unknown>" and is printed as written.
tdesc_reg::tdesc_reg (const char *name_, int64_t protocol_number_,
		      int preserve_on_calls_, const char *group_,
		      int bit_size_, const char *type_name_)
  : name (name_), protocol_number (protocol_number_),
    preserve_on_calls (preserve_on_calls_),
    group (group_ != nullptr ? group_ : ""),
    bit_size (bit_size_),
    type_name (type_name_ != nullptr ? type_name_ : "<unknown>")
{}

void
tdesc_feature::accept (tdesc_element_visitor &v) const
{
  v.visit_pre (this);
  for (const auto &type : types)
    type->accept (v);
  for (const auto &reg : registers)
    reg->accept (v);
  v.visit_post (this);
}

// Two features are equal when they would print the same document part.
bool
tdesc_feature::operator== (const tdesc_feature &other) const
{
  // Equality therefore depends on order, since identical registers added in another order compare
  // unequal; builtin types print nothing, so they never affect the result.
  std::string mine, theirs;
  print_xml_feature mine_printer (&mine), their_printer (&theirs);
  accept (mine_printer);
  other.accept (their_printer);
  return mine == theirs;
}

/* Building.  */

void
tdesc_create_reg (tdesc_feature *feature, const char *name, int number,
		  int preserve, const char *group, int bit_size,
		  const char *type)
{
  feature->registers.push_back (std::make_unique<tdesc_reg>
				(name, number, preserve, group, bit_size,
				 type));
}

tdesc_type *
tdesc_named_type (const tdesc_feature *feature, const char *id)
{
  // Feature types are searched first, so a feature type named "int32" hides the predefined one;
  // names must match exactly.
  for (const auto &type : feature->types)
    if (type->name == id)
      return type.get ();
  for (tdesc_type_builtin &type : builtin_types)
    if (type.name == id)
      return &type;
  return nullptr;
}

tdesc_type_vector *
tdesc_create_vector (tdesc_feature *feature, const char *name,
		     tdesc_type *field_type, int count)
{
  return append_type (feature, std::make_unique<tdesc_type_vector>
				 (name, field_type, count));
}

tdesc_type_with_fields *
tdesc_create_struct (tdesc_feature *feature, const char *name)
{
  return append_type (feature, std::make_unique<tdesc_type_with_fields>
				 (name, TDESC_TYPE_STRUCT));
}

void
tdesc_set_struct_size (tdesc_type_with_fields *type, int size)
{
  type->size = size;
}

tdesc_type_with_fields *
tdesc_create_union (tdesc_feature *feature, const char *name)
{
  return append_type (feature, std::make_unique<tdesc_type_with_fields>
				 (name, TDESC_TYPE_UNION));
}

tdesc_type_with_fields *
tdesc_create_flags (tdesc_feature *feature, const char *name, int size)
{
  return append_type (feature, std::make_unique<tdesc_type_with_fields>
				 (name, TDESC_TYPE_FLAGS, size));
}

tdesc_type_with_fields *
tdesc_create_enum (tdesc_feature *feature, const char *name, int size)
{
  return append_type (feature, std::make_unique<tdesc_type_with_fields>
				 (name, TDESC_TYPE_ENUM, size));
}

void
tdesc_add_field (tdesc_type_with_fields *type, const char *field_name,
		 tdesc_type *field_type)
{
  // -1 in both start and end marks a plain field, so the printer writes only its name and type.
  type->fields.push_back ({ field_name, field_type, -1, -1 });
}

void
tdesc_add_bitfield (tdesc_type_with_fields *type, const char *field_name,
		    int start, int end)
{
  // Null type: the printer writes start and end but no type attribute.
  type->fields.push_back ({ field_name, nullptr, start, end });
}

void
tdesc_add_typed_bitfield (tdesc_type_with_fields *type,
			  const char *field_name, int start, int end,
			  tdesc_type *field_type)
{
  type->fields.push_back ({ field_name, field_type, start, end });
}

void
tdesc_add_flag (tdesc_type_with_fields *type, int start,
		const char *flag_name)
{
  // A flag is a one-bit field whose start and end are the same bit; start 3 prints start="3"
  // end="3".
  type->fields.push_back ({ flag_name, nullptr, start, start });
}

void
tdesc_add_enum_value (tdesc_type_with_fields *type, int value,
		      const char *name)
{
  // end stays -1 and the enum branch of the printer reads only start, so even a value of -1 prints
  // correctly.
  type->fields.push_back ({ name, nullptr, value, -1 });
}

/* The XML printer.  */

namespace
{

// Text safe inside an attribute value or element content.
std::string
esc (const std::string &text)
{
  return xml_escape_text (text.c_str ());
}

const char *
with_fields_element (tdesc_type_kind kind)
{
  switch (kind)
    {
    case TDESC_TYPE_STRUCT:
      return "struct";
    case TDESC_TYPE_UNION:
      return "union";
    case TDESC_TYPE_FLAGS:
      return "flags";
    case TDESC_TYPE_ENUM:
      return "enum";
    default:
      // Only the four kinds that have fields map to an element name; any other kind reaches this
      // assertion.
      vesk_assert_not_reached ("not a type with fields");
    }
}

std::string
field_line (const tdesc_type_with_fields *type, const tdesc_type_field &f)
{
  // Enums are handled first because start holds the value here, not a bit position.
  if (type->kind == TDESC_TYPE_ENUM)
    return string_printf ("<evalue name=\"%s\" value=\"%d\"/>",
			  esc (f.name).c_str (), f.start);

  std::string line = string_printf ("<field name=\"%s\"", esc (f.name).c_str ());
  // -1 in start means a plain field with no bit range.
  if (f.start != -1)
    string_appendf (line, " start=\"%d\" end=\"%d\"", f.start, f.end);
  if (f.type != nullptr)
    string_appendf (line, " type=\"%s\"", esc (f.type->name).c_str ());
  line += "/>";
  return line;
}

} // namespace

void
print_xml_feature::add_line (const std::string &str)
{
  // Each depth level indents by two spaces: a field inside a struct, inside a feature, inside
  // target sits at depth 3 and gets six spaces.
  m_buffer->append (2 * m_depth, ' ');
  *m_buffer += str;
  *m_buffer += '\n';
}

// Formats with string_vprintf, then indents through the string overload; callers must escape
// arguments themselves with esc.
void
print_xml_feature::add_line (const char *fmt, ...)
{
  va_list ap;
  va_start (ap, fmt);
  std::string line = string_vprintf (fmt, ap);
  va_end (ap);
  add_line (line);
}

void
print_xml_feature::visit_pre (const target_desc *e)
{
  add_line ("<?xml version=\"1.0\"?>");
  add_line ("<!DOCTYPE target SYSTEM \"gdb-target.dtd\">");
  add_line ("<target>");
  // Raised after <target> so that architecture, osabi and the features become indented children.
  m_depth++;
  // Each element is omitted when the owner returns null.
  if (const char *arch = tdesc_architecture_name (e))
    add_line ("<architecture>%s</architecture>", esc (arch).c_str ());
  if (const char *osabi = tdesc_osabi_name (e))
    add_line ("<osabi>%s</osabi>", esc (osabi).c_str ());
}

void
print_xml_feature::visit_post (const target_desc *)
{
  // Lowered before the closing tag so </target> lines up with <target>.
  m_depth--;
  add_line ("</target>");
}

void
print_xml_feature::visit_pre (const tdesc_feature *e)
{
  add_line ("<feature name=\"%s\">", esc (e->name).c_str ());
  m_depth++;
}

void
print_xml_feature::visit_post (const tdesc_feature *)
{
  m_depth--;
  add_line ("</feature>");
}

// The predefined types need no definition.
void
print_xml_feature::visit (const tdesc_type_builtin *)
{
}

void
print_xml_feature::visit (const tdesc_type_vector *t)
{
  // element_type must be non-null, since its name is read here.
  add_line ("<vector id=\"%s\" type=\"%s\" count=\"%d\"/>",
	    esc (t->name).c_str (), esc (t->element_type->name).c_str (),
	    t->count);
}

void
print_xml_feature::visit (const tdesc_type_with_fields *t)
{
  const char *element = with_fields_element (t->kind);
  std::string head = string_printf ("<%s id=\"%s\"", element,
				    esc (t->name).c_str ());
  // A size of 0 or less omits the attribute, leaving a structure's size to follow from its fields.
  if (t->size > 0)
    string_appendf (head, " size=\"%d\"", t->size);

  // A type without fields prints as one self-closing element, such as <struct id="s"/>.
  if (t->fields.empty ())
    {
      add_line (head + "/>");
      return;
    }
  add_line (head + ">");
  m_depth++;
  for (const tdesc_type_field &f : t->fields)
    add_line (field_line (t, f));
  m_depth--;
  add_line ("</%s>", element);
}

void
print_xml_feature::visit (const tdesc_reg *r)
{
  // protocol_number is cast to long to match %ld.
  std::string line
    = string_printf ("<reg name=\"%s\" bitsize=\"%d\" type=\"%s\" regnum=\"%ld\"",
		     esc (r->name).c_str (), r->bit_size,
		     esc (r->type_name).c_str (), (long) r->protocol_number);
  if (!r->group.empty ())
    string_appendf (line, " group=\"%s\"", esc (r->group).c_str ());
  // Only zero gives save-restore="no"; any nonzero value omits the attribute.
  if (r->preserve_on_calls == 0)
    line += " save-restore=\"no\"";
  line += "/>";
  add_line (line);
}

/* The output buffer.  */

void
buffer_init (buffer *buffer)
{
  *buffer = {};
}

void
buffer_grow (buffer *buffer, const char *data, size_t size)
{
  // An empty append leaves the buffer untouched, so data can remain null.
  if (size == 0)
    return;
  // Capacity doubles from at least 1 until it holds used + size: capacity 0, used 0, size 5 steps
  // 1, 2, 4, 8 and reallocates to 8 bytes, while a later 3-byte append fits without reallocating.
  size_t capacity = buffer->capacity != 0 ? buffer->capacity : 1;
  while (capacity < buffer->used + size)
    capacity *= 2;
  if (capacity != buffer->capacity)
    {
      buffer->data = static_cast<char *> (xrealloc (buffer->data, capacity));
      buffer->capacity = capacity;
    }
  memcpy (buffer->data + buffer->used, data, size);
  buffer->used += size;
}

char *
buffer_finish (buffer *buffer)
{
  // The record is reset without freeing, so ownership passes to the caller; the data is null if
  // nothing was appended and carries no NUL unless one was appended.
  char *data = buffer->data;
  *buffer = {};
  return data;
}

void
buffer_free (buffer *buffer)
{
  // A null buffer is accepted and ignored.
  if (buffer == nullptr)
    return;
  xfree (buffer->data);
  *buffer = {};
}

namespace
{

// A directive: its conversion character and how many "l" precede it.
struct xml_directive
{
  char conversion;
  int longs;
};

// Matches a directive at P (just after "%"); returns its length or 0.
size_t
match_directive (const char *p, xml_directive *d)
{
  if (*p == 's')
    {
      *d = { 's', 0 };
      return 1;
    }
  int longs = 0;
  // At most two l's are taken: "%lld" gives longs 2 and length 3, while "%llld" meets its third l
  // where a conversion belongs, so 0 is returned and the text is copied as written.
  while (p[longs] == 'l' && longs < 2)
    longs++;
  char c = p[longs];
  // A "%" at the very end of the format finds the terminator here and returns 0.
  if (c == '\0' || strchr ("duxo", c) == nullptr)
    return 0;
  *d = { c, longs };
  return longs + 1;
}

// Converts the next argument; int for plain directives, 64 bits for the
// "l" and "ll" forms (the same width on this target).
std::string
convert_directive (const xml_directive &d, va_list &ap)
{
  if (d.conversion == 's')
    return va_arg (ap, const char *);
  if (d.longs == 0)
    {
      // Plain directives read an int, as varargs promotion delivers; the unsigned conversions
      // reinterpret its bits, so -1 with %u prints the largest unsigned value.
      int v = va_arg (ap, int);
      switch (d.conversion)
	{
	case 'd': return string_printf ("%d", v);
	case 'u': return string_printf ("%u", (unsigned) v);
	case 'x': return string_printf ("%x", (unsigned) v);
	default: return string_printf ("%o", (unsigned) v);
	}
    }
  long long v = va_arg (ap, long long);
  switch (d.conversion)
    {
    case 'd': return string_printf ("%lld", v);
    case 'u': return string_printf ("%llu", (unsigned long long) v);
    case 'x': return string_printf ("%llx", (unsigned long long) v);
    default: return string_printf ("%llo", (unsigned long long) v);
    }
}

} // namespace

void
buffer_xml_printf (buffer *buffer, const char *format, ...)
{
  va_list ap;
  va_start (ap, format);

  // prev marks the start of format text not yet copied; that text goes into the buffer unescaped
  // and in one piece, at each directive and at the end.
  const char *prev = format;
  const char *p = format;
  while (*p != '\0')
    {
      xml_directive d;
      size_t len;
      // A "%" that starts no known directive is stepped over like plain text, so it stays in the
      // span that is copied raw.
      if (*p != '%' || (len = match_directive (p + 1, &d)) == 0)
	{
	  p++;
	  continue;
	}
      buffer_grow (buffer, prev, p - prev);
      // Only converted arguments are escaped: the format "<name>%s</name>" with "a<b" appends
      // <name>a&lt;b</name>.
      std::string escaped = xml_escape_text (convert_directive (d, ap).c_str ());
      buffer_grow (buffer, escaped.data (), escaped.size ());
      // Skips the "%" and the directive so the next copy starts after it.
      p += 1 + len;
      prev = p;
    }
  // Copies the text after the last directive, or the whole format when it has no directives.
  buffer_grow (buffer, prev, p - prev);
  va_end (ap);
}
