// The description model, its XML document, the layout of registers and the
// XML output buffer.
#include <cstring>
#include <gtest/gtest.h>

#include "fake-target.h"
#include "vesklib/common-utils.h"
#include "vesklib/tdesc.h"
#include "veskstub/model/tdesc.h"

namespace
{

// A null group is stored as an empty string and a null type as "<unknown>"; the protocol number 7
// and bit size 64 are kept as given.
TEST(TdescModel, RegisterDefaultsForNullGroupAndType)
{
  tdesc_feature f ("f");
  tdesc_create_reg (&f, "x0", 7, 1, nullptr, 64, nullptr);
  const tdesc_reg &r = *f.registers[0];
  EXPECT_EQ (r.name, "x0");
  EXPECT_EQ (r.protocol_number, 7);
  EXPECT_EQ (r.group, "");
  EXPECT_EQ (r.type_name, "<unknown>");
  EXPECT_EQ (r.bit_size, 64);
}

// Lookup tries the feature's own types first and then the predefined table, so uint128 and
// bfloat16 resolve in an empty feature while v4f exists only once created.
TEST(TdescModel, NamedTypesSearchTheFeatureThenThePredefinedTable)
{
  tdesc_feature f ("f");
  EXPECT_EQ (tdesc_named_type (&f, "uint128")->kind, TDESC_TYPE_UINT128);
  EXPECT_EQ (tdesc_named_type (&f, "bfloat16")->kind, TDESC_TYPE_BFLOAT16);
  EXPECT_EQ (tdesc_named_type (&f, "v4f"), nullptr);
  tdesc_type_vector *v = tdesc_create_vector (&f, "v4f",
					      tdesc_named_type (&f, "ieee_single"), 4);
  EXPECT_EQ (tdesc_named_type (&f, "v4f"), v);
  // A feature's own type shadows a predefined one of the same name.
  tdesc_type *own = tdesc_create_struct (&f, "int8");
  EXPECT_EQ (tdesc_named_type (&f, "int8"), own);
}

// Records the order in which a walk reaches the elements.
struct order_visitor : tdesc_element_visitor
{
  // Names in visiting order, with a leading slash for each visit_post.
  std::vector<std::string> seen;
  void visit_pre (const target_desc *) override { seen.push_back ("desc"); }
  void visit_post (const target_desc *) override { seen.push_back ("/desc"); }
  void visit_pre (const tdesc_feature *f) override { seen.push_back (f->name); }
  void visit_post (const tdesc_feature *f) override { seen.push_back ("/" + f->name); }
  void visit (const tdesc_type_vector *t) override { seen.push_back (t->name); }
  void visit (const tdesc_type_with_fields *t) override { seen.push_back (t->name); }
  void visit (const tdesc_reg *r) override { seen.push_back (r->name); }
};

// Register r is created before struct t, yet t is visited first: within a feature the walk reaches
// types before registers, and the empty feature b still gets its pre and post visits.
TEST(TdescModel, WalkVisitsTypesBeforeRegisters)
{
  target_desc_up d = allocate_target_description ();
  tdesc_feature *f = tdesc_create_feature (d.get (), "a");
  tdesc_create_reg (f, "r", 0, 1, nullptr, 64, "t");
  tdesc_create_struct (f, "t");
  tdesc_create_feature (d.get (), "b");
  order_visitor v;
  d->accept (v);
  EXPECT_EQ (v.seen, (std::vector<std::string>
		      { "desc", "a", "t", "r", "/a", "b", "/b", "/desc" }));
}

// A description with every kind of type, as the AArch64 code builds them.
target_desc_up
make_typed_description ()
{
  target_desc_up d = allocate_target_description ();
  set_tdesc_architecture (d.get (), "aarch64");
  set_tdesc_osabi (d.get (), "GNU/Linux");
  tdesc_feature *core = tdesc_create_feature (d.get (), "org.oskel.vesk.aarch64.core");
  // Flags of size 4: SP is the single bit 0 and EL covers bits 2 to 3, so the XML shows SP with
  // start and end both 0.
  tdesc_type_with_fields *flags = tdesc_create_flags (core, "cpsr_flags", 4);
  tdesc_add_flag (flags, 0, "SP");
  tdesc_add_bitfield (flags, "EL", 2, 3);
  tdesc_create_reg (core, "x0", 0, 1, nullptr, 64, "int");
  tdesc_create_reg (core, "cpsr", 1, 1, "system", 32, "cpsr_flags");
  tdesc_feature *fp = tdesc_create_feature (d.get (), "org.oskel.vesk.aarch64.fpu");
  tdesc_type *v2d = tdesc_create_vector (fp, "v2d", tdesc_named_type (fp, "ieee_double"), 2);
  tdesc_type_with_fields *u = tdesc_create_union (fp, "vnd");
  tdesc_add_field (u, "d", v2d);
  // The angle brackets and ampersand in the name check that ids are escaped in the XML.
  tdesc_type_with_fields *e = tdesc_create_enum (fp, "mode<&>", 4);
  tdesc_add_enum_value (e, 0, "off");
  tdesc_type_with_fields *s = tdesc_create_struct (fp, "pair");
  tdesc_set_struct_size (s, 8);
  tdesc_add_typed_bitfield (s, "lo", 0, 31, tdesc_named_type (fp, "uint32"));
  // The 0 after the number turns into save-restore="no" in the XML, and "vector" into its group
  // attribute.
  tdesc_create_reg (fp, "v0", 2, 0, "vector", 128, "vnd");
  static const char *const expedite[] = { "x0", nullptr };
  // Lays the registers out; the expedite list names registers and ends with nullptr.
  init_target_desc (d.get (), expedite);
  return d;
}

TEST(TdescXml, DocumentOfADescription)
{
  target_desc_up d = make_typed_description ();
  const char *expected =
    "@<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
    "<target>\n"
    "  <architecture>aarch64</architecture>\n"
    "  <osabi>GNU/Linux</osabi>\n"
    "  <feature name=\"org.oskel.vesk.aarch64.core\">\n"
    "    <flags id=\"cpsr_flags\" size=\"4\">\n"
    "      <field name=\"SP\" start=\"0\" end=\"0\"/>\n"
    "      <field name=\"EL\" start=\"2\" end=\"3\"/>\n"
    "    </flags>\n"
    "    <reg name=\"x0\" bitsize=\"64\" type=\"int\" regnum=\"0\"/>\n"
    "    <reg name=\"cpsr\" bitsize=\"32\" type=\"cpsr_flags\" regnum=\"1\" group=\"system\"/>\n"
    "  </feature>\n"
    "  <feature name=\"org.oskel.vesk.aarch64.fpu\">\n"
    "    <vector id=\"v2d\" type=\"ieee_double\" count=\"2\"/>\n"
    "    <union id=\"vnd\">\n"
    "      <field name=\"d\" type=\"v2d\"/>\n"
    "    </union>\n"
    "    <enum id=\"mode&lt;&amp;&gt;\" size=\"4\">\n"
    "      <evalue name=\"off\" value=\"0\"/>\n"
    "    </enum>\n"
    "    <struct id=\"pair\" size=\"8\">\n"
    "      <field name=\"lo\" start=\"0\" end=\"31\" type=\"uint32\"/>\n"
    "    </struct>\n"
    "    <reg name=\"v0\" bitsize=\"128\" type=\"vnd\" regnum=\"2\" group=\"vector\" save-restore=\"no\"/>\n"
    "  </feature>\n"
    "</target>\n";
  // Attributes come in the order name, bitsize, type, regnum, group, save-restore; group is left
  // out for x0, whose group was null, and save-restore appears only for v0, where it is off. The
  // text starts with a '@' before the XML declaration.
  EXPECT_STREQ (tdesc_get_features_xml (d.get ()), expected);
}

// Repeated requests return the same pointer, so the document is built once; the copy made before
// the first request hands out that same pointer and takes reg_defs and registers_size, but no
// features.
TEST(TdescXml, BuiltOnceAndSharedWithCopies)
{
  target_desc_up d = make_typed_description ();
  target_desc_up copy = allocate_target_description ();
  // Copying before the first request still gives the copy a document.
  copy_target_description (copy.get (), d.get ());
  const char *first = tdesc_get_features_xml (d.get ());
  EXPECT_EQ (tdesc_get_features_xml (d.get ()), first);
  EXPECT_EQ (tdesc_get_features_xml (copy.get ()), first);
  EXPECT_EQ (copy->reg_defs, d->reg_defs);
  EXPECT_EQ (copy->registers_size, d->registers_size);
  EXPECT_TRUE (copy->features.empty ());
}

TEST(TdescXml, DescriptionWithoutFeaturesOrArchitectureFailsItsAssertion)
{
  target_desc_up d = allocate_target_description ();
  // With no features and no architecture the document builder stops on an assertion, which kills
  // the process.
  EXPECT_DEATH (tdesc_get_features_xml (d.get ()), "Assertion");
}

// Registers 0 to 33 are 64 bits each, so numbers 34 to 39 are unused; each gets a filler with an
// empty name, size 0 and offset 34 * 64 = 2176 bits, taking no room, and y40 starts at that same
// offset.
TEST(TdescLayout, NumbersThatSkipGetFillers)
{
  target_desc_up d = allocate_target_description ();
  tdesc_feature *a = tdesc_create_feature (d.get (), "a");
  for (int i = 0; i <= 33; i++)
    tdesc_create_reg (a, string_printf ("x%d", i).c_str (), i, 1, nullptr, 64, "int");
  tdesc_feature *b = tdesc_create_feature (d.get (), "b");
  for (int i = 40; i <= 45; i++)
    tdesc_create_reg (b, string_printf ("y%d", i).c_str (), i, 1, nullptr, 32, "int");
  init_target_desc (d.get (), nullptr);

  ASSERT_EQ (d->reg_defs.size (), 46u);
  for (int i = 34; i <= 39; i++)
    {
      EXPECT_STREQ (d->reg_defs[i].name, "") << i;
      EXPECT_EQ (d->reg_defs[i].size, 0) << i;
      EXPECT_EQ (d->reg_defs[i].offset, 34 * 64) << i;
    }
  EXPECT_EQ (d->reg_defs[40].offset, 34 * 64);
  EXPECT_EQ (d->reg_defs[45].offset, 34 * 64 + 5 * 32);
  // Offsets are in bits but sizes in bytes: 34 * 8 + 6 * 4 = 296 bytes in all, and register_size
  // of y41 is 4.
  EXPECT_EQ (d->registers_size, 34 * 8 + 6 * 4);
  EXPECT_EQ (find_regno (d.get (), "y42"), 42);
  EXPECT_EQ (register_size (d.get (), 41), 4);
  // An unknown name kills the process rather than returning a number.
  EXPECT_DEATH (find_regno (d.get (), "nope"), "Unknown register nope requested");
  EXPECT_TRUE (tdesc_contains_feature (d.get (), "b"));
  EXPECT_FALSE (tdesc_contains_feature (d.get (), "c"));
}

TEST(TdescLayout, BlocksLargerThanThePacketBufferAreRefused)
{
  auto build = [] (int bytes)
    {
      target_desc_up d = allocate_target_description ();
      tdesc_feature *f = tdesc_create_feature (d.get (), "f");
      tdesc_create_reg (f, "big", 0, 1, nullptr, bytes * 8, "int");
      init_target_desc (d.get (), nullptr);
      return d->registers_size;
    };
  EXPECT_EQ (build (9200), 9200);
  // The limit is 2 * registers_size + 32 <= PBUFSIZ: 9200 bytes gives 18432 and passes, 9201 gives
  // 18434 and fails the assertion.
  EXPECT_DEATH (build (9201), "2 \\* tdesc->registers_size \\+ 32 <= PBUFSIZ");
}

TEST(TdescCurrent, EmptyWithoutAThreadElseTheProcesss)
{
  fake_target_fixture fx;
  // With no current thread the call still returns a description, one whose register block is
  // empty.
  EXPECT_EQ (current_target_desc ()->registers_size, 0);
  fx.target.add_fake_process (3);
  fx.target.add_fake_thread (ptid_t (3, 3));
  // Once process 3 has a thread, that process's description, fake_tdesc (), is returned.
  EXPECT_EQ (current_target_desc (), fake_tdesc ());
}

/* The XML output buffer.  */

std::string
contents (const buffer &b)
{
  // Only the used bytes count; the data need not end in a NUL.
  return std::string (b.data, b.used);
}

TEST(XmlBuffer, GrowthDoublesFromOne)
{
  buffer b;
  buffer_init (&b);
  // Growing by nothing allocates nothing.
  buffer_grow (&b, "", 0);
  EXPECT_EQ (b.data, nullptr);
  buffer_grow (&b, "abcde", 5);
  // Capacity doubles from 1 until it holds the total: 5 bytes need 1, 2, 4, 8; adding 4 more makes
  // 9 and capacity 16.
  EXPECT_EQ (b.capacity, 8u);
  buffer_grow (&b, "fghi", 4);
  EXPECT_EQ (b.capacity, 16u);
  EXPECT_EQ (contents (b), "abcdefghi");
  // buffer_finish hands the data to the caller, who frees it with xfree, and leaves the buffer
  // empty; buffer_free accepts nullptr.
  char *data = buffer_finish (&b);
  EXPECT_EQ (b.data, nullptr);
  EXPECT_EQ (b.used, 0u);
  xfree (data);
  buffer_free (nullptr);
}

// Only arguments are escaped: the format is copied as written, so "100%%" keeps both percent
// signs, and an unknown %q is copied and takes no argument, leaving "&" for the %s after it, where
// it becomes &amp;.
TEST(XmlBuffer, PrintfEscapesArgumentsButNotTheFormat)
{
  struct
  {
    const char *name;
    std::string (*run) ();
    const char *expected;
  } cases[] = {
    { "string in attribute",
      [] { buffer b{}; buffer_xml_printf (&b, "<a x=\"%s\"/>", "x<y");
	   std::string s = contents (b); buffer_free (&b); return s; },
      "<a x=\"x&lt;y\"/>" },
    { "double percent stays",
      [] { buffer b{}; buffer_xml_printf (&b, "100%%");
	   std::string s = contents (b); buffer_free (&b); return s; },
      "100%%" },
    { "numbers",
      [] { buffer b{}; buffer_xml_printf (&b, "%d %u %x %o|", -1, 7u, 255u, 8u);
	   std::string s = contents (b); buffer_free (&b); return s; },
      "-1 7 ff 10|" },
    { "64-bit numbers",
      [] { buffer b{};
	   // The l and ll modifiers take 64-bit values; the largest unsigned one prints in full.
	   buffer_xml_printf (&b, "%ld %lx %llu %llo", (long) -5,
			      0x123456789abcdefUL, 18446744073709551615ULL, 8ULL);
	   std::string s = contents (b); buffer_free (&b); return s; },
      "-5 123456789abcdef 18446744073709551615 10" },
    { "unknown directive consumes nothing",
      [] { buffer b{}; buffer_xml_printf (&b, "%q%s", "&");
	   std::string s = contents (b); buffer_free (&b); return s; },
      "%q&amp;" },
  };
  for (const auto &c : cases)
    EXPECT_EQ (c.run (), c.expected) << c.name;
}

} // namespace
