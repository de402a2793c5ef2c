// The 64-bit Arm register features.  Types come first in each feature, in
// the order debuggers expect to find them defined before use.
#include "arch/aarch64.h"

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"

#ifndef VESK_FEATURE_PREFIX
// Used only when the build defines no prefix of its own; every feature name of the 64-bit family
// starts with it.
#define VESK_FEATURE_PREFIX "org.oskel.vesk"
#endif

namespace
{

// A named bit, or run of bits, that add_flags places in a flags type.
struct flag_bit
{
  int start;
  int end;			// Equal to START for a one-bit flag.
  const char *name;
};

struct field
{
  const char *name;
  const char *type;
};

// Creates a 4-byte flags type named NAME; an entry spanning bits, such as cpsr's EL at bits 2-3,
// becomes a field, and every other entry becomes a one-bit flag.
void
add_flags (tdesc_feature *feature, const char *name,
	   std::initializer_list<flag_bit> bits)
{
  tdesc_type_with_fields *type = tdesc_create_flags (feature, name, 4);
  for (const flag_bit &bit : bits)
    {
      if (bit.start == bit.end)
	tdesc_add_flag (type, bit.start, bit.name);
      else
	tdesc_add_bitfield (type, bit.name, bit.start, bit.end);
    }
}

void
add_vector (tdesc_feature *feature, const char *name, const char *element,
	    int count)
{
  // The element type is looked up by name in FEATURE, so it must be a predefined type or one
  // already added to the feature.
  tdesc_create_vector (feature, name, tdesc_named_type (feature, element),
		       count);
}

void
add_union (tdesc_feature *feature, const char *name,
	   std::initializer_list<field> fields)
{
  tdesc_type_with_fields *type = tdesc_create_union (feature, name);
  // Each member type is also found by name, so the vector types go in before the unions over them,
  // and those unions go in before aarch64v.
  for (const field &f : fields)
    tdesc_add_field (type, f.name, tdesc_named_type (feature, f.type));
}

// Adds the core registers from REGNUM on and returns the next free number: from 0, x0-x30 take
// 0-30, sp 31, pc 32 and cpsr 33, and it returns 34.
int
create_core_feature (tdesc_feature *feature, int regnum)
{
  // Defined before cpsr, whose type names it.
  add_flags (feature, "cpsr_flags",
	     { { 0, 0, "SP" }, { 2, 3, "EL" }, { 4, 4, "nRW" },
	       { 6, 6, "F" }, { 7, 7, "I" }, { 8, 8, "A" }, { 9, 9, "D" },
	       { 12, 12, "SSBS" }, { 20, 20, "IL" }, { 21, 21, "SS" },
	       { 22, 22, "PAN" }, { 23, 23, "UAO" }, { 24, 24, "DIT" },
	       { 25, 25, "TCO" }, { 28, 28, "V" }, { 29, 29, "C" },
	       { 30, 30, "Z" }, { 31, 31, "N" } });
  for (int i = 0; i < AARCH64_X_REGS_NUM; i++)
    tdesc_create_reg (feature, string_printf ("x%d", i).c_str (), regnum++,
		      1, nullptr, 64, "int");
  tdesc_create_reg (feature, "sp", regnum++, 1, nullptr, 64, "data_ptr");
  tdesc_create_reg (feature, "pc", regnum++, 1, nullptr, 64, "code_ptr");
  tdesc_create_reg (feature, "cpsr", regnum++, 1, nullptr, 32, "cpsr_flags");
  return regnum;
}

// From 34, v0-v31 take 34-65, fpsr 66 and fpcr 67, and it returns 68, matching the fixed numbers
// in aarch64_regnum.
int
create_fpu_feature (tdesc_feature *feature, int regnum)
{
  // Every view fills 128 bits: 2 × 64, 4 × 32, 8 × 16, 16 × 8 or 1 × 128.
  const struct { const char *name, *element; int count; } vectors[] = {
    { "v2d", "ieee_double", 2 }, { "v2u", "uint64", 2 },
    { "v2i", "int64", 2 }, { "v4f", "ieee_single", 4 },
    { "v4u", "uint32", 4 }, { "v4i", "int32", 4 },
    { "v8f", "ieee_half", 8 }, { "v8u", "uint16", 8 },
    { "v8i", "int16", 8 }, { "v8bf16", "bfloat16", 8 },
    { "v16u", "uint8", 16 }, { "v16i", "int8", 16 },
    { "v1u", "uint128", 1 }, { "v1i", "int128", 1 },
  };
  for (const auto &v : vectors)
    add_vector (feature, v.name, v.element, v.count);
  add_union (feature, "vnd", { { "f", "v2d" }, { "u", "v2u" }, { "s", "v2i" } });
  add_union (feature, "vns", { { "f", "v4f" }, { "u", "v4u" }, { "s", "v4i" } });
  add_union (feature, "vnh", { { "bf", "v8bf16" }, { "f", "v8f" },
			       { "u", "v8u" }, { "s", "v8i" } });
  add_union (feature, "vnb", { { "u", "v16u" }, { "s", "v16i" } });
  add_union (feature, "vnq", { { "u", "v1u" }, { "s", "v1i" } });
  add_union (feature, "aarch64v", { { "d", "vnd" }, { "s", "vns" },
				    { "h", "vnh" }, { "b", "vnb" },
				    { "q", "vnq" } });
  add_flags (feature, "fpsr_flags",
	     { { 0, 0, "IOC" }, { 1, 1, "DZC" }, { 2, 2, "OFC" },
	       { 3, 3, "UFC" }, { 4, 4, "IXC" }, { 7, 7, "IDC" },
	       { 27, 27, "QC" }, { 28, 28, "V" }, { 29, 29, "C" },
	       { 30, 30, "Z" }, { 31, 31, "N" } });
  add_flags (feature, "fpcr_flags",
	     { { 0, 0, "FIZ" }, { 1, 1, "AH" }, { 2, 2, "NEP" },
	       { 8, 8, "IOE" }, { 9, 9, "DZE" }, { 10, 10, "OFE" },
	       { 11, 11, "UFE" }, { 12, 12, "IXE" }, { 15, 15, "IDE" },
	       { 19, 19, "FZ16" }, { 22, 23, "RMode" }, { 24, 24, "FZ" },
	       { 25, 25, "DN" }, { 26, 26, "AHP" } });
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    tdesc_create_reg (feature, string_printf ("v%d", i).c_str (), regnum++,
		      1, nullptr, 128, "aarch64v");
  tdesc_create_reg (feature, "fpsr", regnum++, 1, nullptr, 32, "fpsr_flags");
  tdesc_create_reg (feature, "fpcr", regnum++, 1, nullptr, 32, "fpcr_flags");
  return regnum;
}

// Keeps the FPU feature's numbers for z0-z31, fpsr and fpcr, then puts p0-p15 at 68-83, ffr at 84
// and vg at 85, and returns 86.
int
create_sve_feature (tdesc_feature *feature, int regnum, uint64_t vq)
{
  // Element counts scale with VQ, at 128 bits per unit; VQ is at most 16 (asserted by the caller),
  // so the cast keeps the value.
  const int n = (int) vq;
  const struct { const char *name, *element; int count; } vectors[] = {
    { "svevqu", "uint128", n }, { "svevqs", "int128", n },
    { "svevdf", "ieee_double", 2 * n }, { "svevdu", "uint64", 2 * n },
    { "svevds", "int64", 2 * n }, { "svevsf", "ieee_single", 4 * n },
    { "svevsu", "uint32", 4 * n }, { "svevss", "int32", 4 * n },
    { "svevhf", "ieee_half", 8 * n }, { "svevhu", "uint16", 8 * n },
    { "svevhs", "int16", 8 * n }, { "svevbu", "uint8", 16 * n },
    { "svevbs", "int8", 16 * n },
  };
  for (const auto &v : vectors)
    add_vector (feature, v.name, v.element, v.count);
  add_union (feature, "svevnq", { { "u", "svevqu" }, { "s", "svevqs" } });
  add_union (feature, "svevnd", { { "f", "svevdf" }, { "u", "svevdu" },
				  { "s", "svevds" } });
  add_union (feature, "svevns", { { "f", "svevsf" }, { "u", "svevsu" },
				  { "s", "svevss" } });
  add_union (feature, "svevnh", { { "f", "svevhf" }, { "u", "svevhu" },
				  { "s", "svevhs" } });
  add_union (feature, "svevnb", { { "u", "svevbu" }, { "s", "svevbs" } });
  add_union (feature, "svev", { { "q", "svevnq" }, { "d", "svevnd" },
				{ "s", "svevns" }, { "h", "svevnh" },
				{ "b", "svevnb" } });
  // A predicate has one bit for each byte of a vector, which is 2 × VQ bytes.
  add_vector (feature, "svep", "uint8", 2 * n);

  // Example: VQ 2 makes the z registers 256 bits and p and ffr 32 bits.
  const int z_bits = 128 * n;
  const int p_bits = 16 * n;
  for (int i = 0; i < AARCH64_V_REGS_NUM; i++)
    tdesc_create_reg (feature, string_printf ("z%d", i).c_str (), regnum++,
		      1, nullptr, z_bits, "svev");
  // Unlike in the FPU feature, these two are plain integers here.
  tdesc_create_reg (feature, "fpsr", regnum++, 1, nullptr, 32, "int");
  tdesc_create_reg (feature, "fpcr", regnum++, 1, nullptr, 32, "int");
  for (int i = 0; i < AARCH64_SVE_P_REGS_NUM; i++)
    tdesc_create_reg (feature, string_printf ("p%d", i).c_str (), regnum++,
		      1, nullptr, p_bits, "svep");
  tdesc_create_reg (feature, "ffr", regnum++, 1, nullptr, p_bits, "svep");
  tdesc_create_reg (feature, "vg", regnum++, 1, nullptr, 64, "int");
  return regnum;
}

// Two 64-bit mask registers, placed right after the vector feature.
int
create_pauth_feature (tdesc_feature *feature, int regnum)
{
  tdesc_create_reg (feature, "pauth_dmask", regnum++, 1, nullptr, 64, "int");
  tdesc_create_reg (feature, "pauth_cmask", regnum++, 1, nullptr, 64, "int");
  return regnum;
}

int
create_mte_feature (tdesc_feature *feature, int regnum)
{
  // The tag control is process state the debugger must not restore around
  // its own calls into the program.
  tdesc_create_reg (feature, "tag_ctl", regnum++, 0, "system", 64, "uint64");
  return regnum;
}

} // namespace

int
aarch64_pauth_regnum (uint64_t vq)
{
  // Gives 68 without SVE and 86 with it, one past fpcr or vg.
  return vq > 0 ? AARCH64_SVE_VG_REGNUM + 1 : AARCH64_FPCR_REGNUM + 1;
}

int
aarch64_tag_ctl_regnum (const aarch64_features &features)
{
  // The two pauth registers, when present, come first: without SVE and with pauth, tag_ctl is 70.
  return aarch64_pauth_regnum (features.vq) + (features.pauth ? 2 : 0);
}

std::string
aarch64_feature_name (const char *suffix)
{
  return std::string (VESK_FEATURE_PREFIX) + ".aarch64." + suffix;
}

void
aarch64_create_features (const aarch64_features &features,
			 const tdesc_feature_maker &make_feature)
{
  // Lengths above this are outside what the descriptions cover.
  vesk_assert (features.vq <= AARCH64_MAX_SVE_VQ);
  int regnum = create_core_feature
    (make_feature (aarch64_feature_name ("core").c_str ()), 0);
  // SVE replaces the FPU feature: the z registers take the v registers' numbers, so a description
  // has one or the other.
  if (features.vq > 0)
    regnum = create_sve_feature
      (make_feature (aarch64_feature_name ("sve").c_str ()), regnum,
       features.vq);
  else
    regnum = create_fpu_feature
      (make_feature (aarch64_feature_name ("fpu").c_str ()), regnum);
  // Pauth and then MTE follow in this order, which aarch64_pauth_regnum and aarch64_tag_ctl_regnum
  // assume.
  if (features.pauth)
    regnum = create_pauth_feature
      (make_feature (aarch64_feature_name ("pauth").c_str ()), regnum);
  if (features.mte)
    create_mte_feature (make_feature (aarch64_feature_name ("mte").c_str ()),
			regnum);
}

const char *const *
aarch64_expedite_regs (uint64_t vq)
{
  static const char *const without_sve[] = { "x29", "sp", "pc", nullptr };
  // The vector length travels with every stop, so that the debugger sees
  // at once when the program changed it.
  static const char *const with_sve[] = { "x29", "sp", "pc", "vg", nullptr };
  // Both arrays are static and null-terminated, so the returned pointer stays valid after the
  // call.
  return vq > 0 ? with_sve : without_sve;
}
