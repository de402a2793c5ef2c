// The target-description model: features holding registers and types, a
// visitor that walks them, and the printer that turns a description into the
// "target.xml" document the debugger reads.  The AArch64 code builds
// descriptions from these elements; the server's `target_desc` (in
// veskstub/tdesc.h) owns the features and lays registers out from them.
//
// Also the growable byte buffer with an XML-escaping printf, used for the
// other XML documents the server sends.
#ifndef VESKLIB_TDESC_H
#define VESKLIB_TDESC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct target_desc;
struct tdesc_feature;
struct tdesc_reg;
struct tdesc_type_builtin;
struct tdesc_type_vector;
struct tdesc_type_with_fields;

class tdesc_element_visitor
{
public:
  virtual ~tdesc_element_visitor () = default;
  virtual void visit_pre (const target_desc *) {}
  virtual void visit_post (const target_desc *) {}
  virtual void visit_pre (const tdesc_feature *) {}
  virtual void visit_post (const tdesc_feature *) {}
  virtual void visit (const tdesc_type_builtin *) {}
  virtual void visit (const tdesc_type_vector *) {}
  virtual void visit (const tdesc_type_with_fields *) {}
  virtual void visit (const tdesc_reg *) {}
};

struct tdesc_element
{
  virtual void accept (tdesc_element_visitor &v) const = 0;
  virtual ~tdesc_element () = default;
};

enum tdesc_type_kind : int
{
  // The predefined types, in the order of the predefined table.
  TDESC_TYPE_BOOL = 0,
  TDESC_TYPE_INT8,
  TDESC_TYPE_INT16,
  TDESC_TYPE_INT32,
  TDESC_TYPE_INT64,
  TDESC_TYPE_INT128,
  TDESC_TYPE_UINT8,
  TDESC_TYPE_UINT16,
  TDESC_TYPE_UINT32,
  TDESC_TYPE_UINT64,
  TDESC_TYPE_UINT128,
  TDESC_TYPE_CODE_PTR,
  TDESC_TYPE_DATA_PTR,
  TDESC_TYPE_IEEE_HALF,
  TDESC_TYPE_IEEE_SINGLE,
  TDESC_TYPE_IEEE_DOUBLE,
  TDESC_TYPE_ARM_FPA_EXT,
  TDESC_TYPE_I387_EXT,
  TDESC_TYPE_BFLOAT16,
  // Types a feature defines.
  TDESC_TYPE_VECTOR,
  TDESC_TYPE_STRUCT,
  TDESC_TYPE_UNION,
  TDESC_TYPE_FLAGS,
  TDESC_TYPE_ENUM,
};

struct tdesc_reg : tdesc_element
{
  tdesc_reg (const char *name, int64_t protocol_number, int preserve_on_calls,
	     const char *group, int bit_size, const char *type_name);

  void accept (tdesc_element_visitor &v) const override { v.visit (this); }

  std::string name;
  // The register's number in the protocol's register packets.
  int64_t protocol_number;
  // Nonzero when the debugger saves and restores it around inferior calls.
  int preserve_on_calls;
  std::string group;
  int bit_size;
  std::string type_name;
};

struct tdesc_type : tdesc_element
{
  tdesc_type (std::string name_, tdesc_type_kind kind_)
    : name (std::move (name_)), kind (kind_)
  {}

  std::string name;
  tdesc_type_kind kind;
};

struct tdesc_type_builtin : tdesc_type
{
  using tdesc_type::tdesc_type;
  void accept (tdesc_element_visitor &v) const override { v.visit (this); }
};

struct tdesc_type_vector : tdesc_type
{
  tdesc_type_vector (std::string name_, tdesc_type *element_type_, int count_)
    : tdesc_type (std::move (name_), TDESC_TYPE_VECTOR),
      element_type (element_type_), count (count_)
  {}
  void accept (tdesc_element_visitor &v) const override { v.visit (this); }

  tdesc_type *element_type;
  int count;
};

// A field of a structure, union or flags type, or an enumerator.  START and
// END are bit positions for bit fields and flags (-1 for plain fields); an
// enumerator keeps its value in START.  TYPE is null for untyped bit fields
// and enumerators.
struct tdesc_type_field
{
  std::string name;
  tdesc_type *type;
  int start;
  int end;
};

struct tdesc_type_with_fields : tdesc_type
{
  tdesc_type_with_fields (std::string name_, tdesc_type_kind kind_,
			  int size_ = 0)
    : tdesc_type (std::move (name_), kind_), size (size_)
  {}
  void accept (tdesc_element_visitor &v) const override { v.visit (this); }

  std::vector<tdesc_type_field> fields;
  // Size in bytes; 0 for a structure whose size follows from its fields.
  int size;
};

struct tdesc_feature : tdesc_element
{
  explicit tdesc_feature (std::string name_) : name (std::move (name_)) {}

  // The feature first, then its types (defined before any use), then its
  // registers.
  void accept (tdesc_element_visitor &v) const override;
  bool operator== (const tdesc_feature &other) const;

  std::string name;
  std::vector<std::unique_ptr<tdesc_reg>> registers;
  std::vector<std::unique_ptr<tdesc_type>> types;
};

/* Building descriptions; nothing is validated.  */

void tdesc_create_reg (tdesc_feature *feature, const char *name, int number,
		       int preserve, const char *group, int bit_size,
		       const char *type);
// The feature's own type of that name, else the predefined one, else null.
tdesc_type *tdesc_named_type (const tdesc_feature *feature, const char *id);
tdesc_type_vector *tdesc_create_vector (tdesc_feature *feature,
					const char *name,
					tdesc_type *field_type, int count);
tdesc_type_with_fields *tdesc_create_struct (tdesc_feature *feature,
					     const char *name);
void tdesc_set_struct_size (tdesc_type_with_fields *type, int size);
tdesc_type_with_fields *tdesc_create_union (tdesc_feature *feature,
					    const char *name);
tdesc_type_with_fields *tdesc_create_flags (tdesc_feature *feature,
					    const char *name, int size);
tdesc_type_with_fields *tdesc_create_enum (tdesc_feature *feature,
					   const char *name, int size);
void tdesc_add_field (tdesc_type_with_fields *type, const char *field_name,
		      tdesc_type *field_type);
void tdesc_add_bitfield (tdesc_type_with_fields *type, const char *field_name,
			 int start, int end);
void tdesc_add_typed_bitfield (tdesc_type_with_fields *type,
			       const char *field_name, int start, int end,
			       tdesc_type *field_type);
void tdesc_add_flag (tdesc_type_with_fields *type, int start,
		     const char *flag_name);
void tdesc_add_enum_value (tdesc_type_with_fields *type, int value,
			   const char *name);

// Owners of descriptions supply these (veskstub/tdesc.cc); the printer reads
// them.  Null when unset.
const char *tdesc_architecture_name (const target_desc *target_desc);
const char *tdesc_osabi_name (const target_desc *target_desc);

// Appends the target-description XML document to a string.
class print_xml_feature : public tdesc_element_visitor
{
public:
  explicit print_xml_feature (std::string *buffer) : m_buffer (buffer) {}

  void visit_pre (const target_desc *e) override;
  void visit_post (const target_desc *e) override;
  void visit_pre (const tdesc_feature *e) override;
  void visit_post (const tdesc_feature *e) override;
  void visit (const tdesc_type_builtin *type) override;
  void visit (const tdesc_type_vector *type) override;
  void visit (const tdesc_type_with_fields *type) override;
  void visit (const tdesc_reg *reg) override;

private:
  void add_line (const std::string &str);
  void add_line (const char *fmt, ...) __attribute__ ((format (printf, 2, 3)));

  std::string *m_buffer;
  // Indentation depth of the next line.
  int m_depth = 0;
};

/* A growable byte buffer.  */

struct buffer
{
  char *data = nullptr;
  size_t capacity = 0;
  size_t used = 0;
};

void buffer_init (buffer *buffer);
// Appends SIZE bytes; never adds a terminating NUL.
void buffer_grow (buffer *buffer, const char *data, size_t size);
inline void
buffer_grow_str (buffer *buffer, const char *text)
{
  buffer_grow (buffer, text, __builtin_strlen (text));
}
// Hands the data (freed with xfree) to the caller and empties the record.
char *buffer_finish (buffer *buffer);
void buffer_free (buffer *buffer);
// Appends FORMAT with every converted argument XML-escaped, so arguments can
// never inject markup.  Understands %d %u %x %o, their l and ll forms, and
// %s; any other "%" sequence is copied as written.
void buffer_xml_printf (buffer *buffer, const char *format, ...);

#endif
