// The AArch64 and 32-bit Arm descriptions: register numbering and sizes for
// every combination of features, the cache, the feature names, and the
// document printed from them.
#include <cstring>
#include <gtest/gtest.h>

#include "arch/aarch32.h"
#include "arch/aarch64.h"
#include "vesklib/common-exceptions.h"
#include "veskstub/aarch64/linux-aarch32-tdesc.h"
#include "veskstub/aarch64/linux-aarch64-low.h"
#include "veskstub/model/tdesc.h"

namespace
{

// The index in reg_defs is the register number; -1 means absent.
int
regno (const target_desc *tdesc, const char *name)
{
  for (size_t i = 0; i < tdesc->reg_defs.size (); i++)
    if (strcmp (tdesc->reg_defs[i].name, name) == 0)
      return (int) i;
  return -1;
}

// Sizes are in bits: cpsr is 32, and registers_size * 8 equals their sum.
int
bits (const target_desc *tdesc, const char *name)
{
  int n = regno (tdesc, name);
  return n < 0 ? -1 : tdesc->reg_defs[n].size;
}

// Searches the feature tree rather than the flat list, to reach group, type and call-preservation
// data; returns null if absent.
const tdesc_reg *
find_reg (const target_desc *tdesc, const char *name)
{
  for (const auto &feature : tdesc->features)
    for (const auto &reg : feature->registers)
      if (reg->name == name)
	return reg.get ();
  return nullptr;
}

struct layout_case
{
  const char *name;
  aarch64_features features;
  // Expected numbers; -1: the register is absent.
  int v0, z0, p15, ffr, vg, fpsr, dmask, cmask, tag_ctl;
};

// Features are (vq, pauth, mte). Without SVE, v0..v31 take 34..65. With SVE, z0..z31 take those
// numbers, fpsr and fpcr take 66 and 67, p0..p15 take 68..83, then ffr 84 and vg 85. The pauth
// masks and tag_ctl follow the last register before them.
const layout_case layout_cases[] = {
  { "Plain", { 0, false, false }, 34, -1, -1, -1, -1, 66, -1, -1, -1 },
  { "TaggingOnly", { 0, false, true }, 34, -1, -1, -1, -1, 66, -1, -1, 68 },
  { "PauthOnly", { 0, true, false }, 34, -1, -1, -1, -1, 66, 68, 69, -1 },
  { "Vq1PauthTagging", { 1, true, true }, -1, 34, 83, 84, 85, 66, 86, 87, 88 },
  { "Vq4Tagging", { 4, false, true }, -1, 34, 83, 84, 85, 66, -1, -1, 86 },
  { "Vq16Everything", { 16, true, true }, -1, 34, 83, 84, 85, 66, 86, 87, 88 },
};

class Aarch64Layout : public testing::TestWithParam<layout_case>
{
};

TEST_P(Aarch64Layout, NumbersAndSizes)
{
  const layout_case &c = GetParam ();
  const target_desc *tdesc = aarch64_linux_read_description (c.features);
  const int vq = (int) c.features.vq;
  EXPECT_EQ (regno (tdesc, "x0"), 0);
  EXPECT_EQ (regno (tdesc, "sp"), 31);
  EXPECT_EQ (regno (tdesc, "pc"), 32);
  EXPECT_EQ (regno (tdesc, "cpsr"), 33);
  EXPECT_EQ (bits (tdesc, "cpsr"), 32);
  EXPECT_EQ (regno (tdesc, "v0"), c.v0);
  EXPECT_EQ (regno (tdesc, "z0"), c.z0);
  EXPECT_EQ (regno (tdesc, "p15"), c.p15);
  EXPECT_EQ (regno (tdesc, "ffr"), c.ffr);
  EXPECT_EQ (regno (tdesc, "vg"), c.vg);
  EXPECT_EQ (regno (tdesc, "fpsr"), c.fpsr);
  EXPECT_EQ (regno (tdesc, "fpcr"), c.fpsr + 1);
  EXPECT_EQ (regno (tdesc, "pauth_dmask"), c.dmask);
  EXPECT_EQ (regno (tdesc, "pauth_cmask"), c.cmask);
  EXPECT_EQ (regno (tdesc, "tag_ctl"), c.tag_ctl);
  // The helper's number must match the expected one exactly when MTE is on.
  EXPECT_EQ (aarch64_tag_ctl_regnum (c.features) == c.tag_ctl, c.features.mte);
  if (vq > 0)
    {
      EXPECT_EQ (bits (tdesc, "z31"), 128 * vq);
      EXPECT_EQ (bits (tdesc, "p0"), 16 * vq);
      EXPECT_EQ (bits (tdesc, "ffr"), 16 * vq);
    }
  else
    EXPECT_EQ (bits (tdesc, "v31"), 128);

  // The block is exactly the registers, one after the other.
  int total = 0;
  for (const vesk::reg &r : tdesc->reg_defs)
    {
      EXPECT_EQ (r.offset, total) << r.name;
      total += r.size;
    }
  EXPECT_EQ (tdesc->registers_size * 8, total);
  // The count is the last register's number plus one: tag_ctl if present, else pauth_cmask, else
  // vg with SVE, else fpcr.
  EXPECT_EQ ((int) tdesc->reg_defs.size (),
	     (c.tag_ctl >= 0 ? c.tag_ctl
	      : c.cmask >= 0 ? c.cmask : vq > 0 ? c.vg : c.fpsr + 1) + 1);

  // Expedited: the vector length only when there is one.
  std::vector<std::string> expedited;
  // The expedite list ends with a null entry.
  for (const char *const *r = tdesc->expedite_regs; *r != nullptr; r++)
    expedited.push_back (*r);
  std::vector<std::string> want = { "x29", "sp", "pc" };
  if (vq > 0)
    want.push_back ("vg");
  EXPECT_EQ (expedited, want);
}

INSTANTIATE_TEST_SUITE_P (Features, Aarch64Layout,
			  testing::ValuesIn (layout_cases),
			  [] (const auto &info) { return info.param.name; });

TEST(Aarch64Descriptions, TagControlIsASystemRegisterNotRestoredAroundCalls)
{
  const target_desc *tdesc = aarch64_linux_read_description ({ 2, true, true });
  const tdesc_reg *tag_ctl = find_reg (tdesc, "tag_ctl");
  ASSERT_NE (tag_ctl, nullptr);
  EXPECT_EQ (tag_ctl->group, "system");
  EXPECT_EQ (tag_ctl->preserve_on_calls, 0);
  EXPECT_EQ (tag_ctl->type_name, "uint64");
  for (const char *name : { "x3", "z7", "p2", "vg", "pauth_dmask" })
    {
      const tdesc_reg *reg = find_reg (tdesc, name);
      ASSERT_NE (reg, nullptr) << name;
      EXPECT_EQ (reg->preserve_on_calls, 1) << name;
      EXPECT_EQ (reg->group, "") << name;
    }
}

// Equal feature sets give the same pointer, and a change to any one field gives a different
// object. The features can be read back from a description, and a 32-bit Arm description has none.
TEST(Aarch64Descriptions, CacheHandsOutOneObjectPerFeatureSet)
{
  const aarch64_features a { 3, true, false };
  const target_desc *first = aarch64_linux_read_description (a);
  EXPECT_EQ (aarch64_linux_read_description (a), first);
  for (aarch64_features other : { aarch64_features { 3, false, false },
				  aarch64_features { 3, true, true },
				  aarch64_features { 2, true, false } })
    EXPECT_NE (aarch64_linux_read_description (other), first);
  ASSERT_NE (aarch64_description_features (first), nullptr);
  EXPECT_EQ (*aarch64_description_features (first), a);
  EXPECT_EQ (aarch64_description_features (aarch32_linux_read_description ()),
	     nullptr);
}

TEST(Aarch64Descriptions, VectorLengthBeyondSixteenIsRefused)
{
  try
    {
      aarch64_linux_read_description ({ 17, false, false });
      FAIL () << "no error";
    }
  catch (const vesk_exception_error &ex)
    {
      // VQ 16 is the largest accepted value.
      EXPECT_STREQ (ex.what (), "VQ is 17, maximum supported value is 16");
    }
}

TEST(Aarch64Descriptions, FeatureNamesAndArchitectureInTheDocument)
{
  const target_desc *tdesc = aarch64_linux_read_description ({ 1, true, true });
  std::string xml = tdesc_get_features_xml (tdesc);
  EXPECT_NE (xml.find ("<architecture>aarch64</architecture>"),
	     std::string::npos);
  std::vector<std::string> names;
  for (const auto &f : tdesc->features)
    names.push_back (f->name);
  std::vector<std::string> want;
  for (const char *s : { "core", "sve", "pauth", "mte" })
    want.push_back (aarch64_feature_name (s));
  // Feature order is core, sve, pauth, mte.
  EXPECT_EQ (names, want);
  for (const std::string &name : want)
    EXPECT_NE (xml.find ("<feature name=\"" + name + "\">"), std::string::npos)
      << name;
  // Types are defined before the registers that use them.
  EXPECT_LT (xml.find ("<union id=\"svev\">"), xml.find ("name=\"z0\""));
  EXPECT_LT (xml.find ("<flags id=\"cpsr_flags\""), xml.find ("name=\"cpsr\""));
}

TEST(Aarch32Description, ArmCoreVfpAndNeonWithFillers)
{
  const target_desc *tdesc = aarch32_linux_read_description ();
  EXPECT_EQ (aarch32_linux_read_description (), tdesc);
  ASSERT_TRUE (tdesc->arch.has_value ());
  EXPECT_EQ (*tdesc->arch, "arm");
  EXPECT_NE (std::string (tdesc_get_features_xml (tdesc))
	     .find ("<architecture>arm</architecture>"), std::string::npos);
  EXPECT_EQ (regno (tdesc, "r0"), 0);
  EXPECT_EQ (regno (tdesc, "r12"), 12);
  EXPECT_EQ (regno (tdesc, "sp"), 13);
  EXPECT_EQ (regno (tdesc, "lr"), 14);
  EXPECT_EQ (regno (tdesc, "pc"), 15);
  // Numbers 16..24 are fillers of size zero, so they take no space in the block.
  for (int i = 16; i < 25; i++)
    EXPECT_EQ (tdesc->reg_defs[i].size, 0) << i;
  EXPECT_EQ (regno (tdesc, "cpsr"), 25);
  EXPECT_EQ (regno (tdesc, "d0"), 26);
  EXPECT_EQ (regno (tdesc, "d31"), 57);
  EXPECT_EQ (regno (tdesc, "fpscr"), 58);
  // r0..r15 and cpsr take 4 bytes each, d0..d31 take 8, and fpscr takes 4: 68 + 256 + 4 = 328.
  EXPECT_EQ (tdesc->registers_size, 17 * 4 + 32 * 8 + 4);
  EXPECT_EQ (find_reg (tdesc, "fpscr")->group, "float");
  std::vector<std::string> names;
  for (const auto &f : tdesc->features)
    names.push_back (f->name);
  EXPECT_EQ (names, (std::vector<std::string> { aarch32_feature_name ("core"),
						aarch32_feature_name ("vfp"),
						aarch32_feature_name ("neon") }));
  std::vector<std::string> expedited;
  for (const char *const *r = tdesc->expedite_regs; *r != nullptr; r++)
    expedited.push_back (*r);
  EXPECT_EQ (expedited, (std::vector<std::string> { "r11", "sp", "pc" }));
}

} // namespace
