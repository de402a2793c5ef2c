// Server-side target descriptions: layout and the cached XML document.
#include "veskstub/model/tdesc.h"

#include <cstring>

#include "vesklib/errors.h"
#ifndef IN_PROCESS_AGENT
#include "veskstub/model/inferiors.h"
#endif

bool
vesk::reg::operator== (const reg &other) const
{
  // Names are compared by content, so equal registers need not share a name pointer.
  return strcmp (name, other.name) == 0 && offset == other.offset
	 && size == other.size;
}

void
target_desc::accept ([[maybe_unused]] tdesc_element_visitor &v) const
{
#ifndef IN_PROCESS_AGENT
  // Visitors see the description first, then each feature in creation order, then the description
  // again at the end.
  v.visit_pre (this);
  for (const auto &feature : features)
    feature->accept (v);
  v.visit_post (this);
#endif
}

void
target_desc_deleter::operator() (target_desc *desc) const
{
  std::default_delete<target_desc> () (desc);
}

target_desc_up
allocate_target_description ()
{
  // The object is built with make_unique and handed over to the deleter-typed pointer, so
  // target_desc_deleter is what frees it.
  return target_desc_up (std::make_unique<target_desc> ().release ());
}

tdesc_feature *
tdesc_create_feature (target_desc *tdesc, const char *name)
{
  tdesc->features.push_back (std::make_unique<tdesc_feature> (name));
  // Features are held through unique_ptr, so the returned pointer stays valid when later features
  // make the vector grow.
  return tdesc->features.back ().get ();
}

bool
tdesc_contains_feature (const target_desc *tdesc, const std::string &feature)
{
  vesk_assert (tdesc != nullptr);
  for (const auto &f : tdesc->features)
    if (f->name == feature)
      return true;
  return false;
}

void
set_tdesc_architecture (target_desc *target_desc, const char *name)
{
  target_desc->arch = name;
}

void
set_tdesc_osabi (target_desc *target_desc, const char *name)
{
  target_desc->osabi = name;
}

const char *
tdesc_architecture_name (const target_desc *target_desc)
{
  // Null until set_tdesc_architecture has been called.
  return target_desc->arch ? target_desc->arch->c_str () : nullptr;
}

const char *
tdesc_osabi_name (const target_desc *target_desc)
{
  return target_desc->osabi ? target_desc->osabi->c_str () : nullptr;
}

void
init_target_desc (target_desc *tdesc, const char *const *expedite_regs)
{
  // Offsets are counted in bits across all features, in the order they were created.
  int offset = 0;
  for (const auto &feature : tdesc->features)
    for (const auto &treg : feature->registers)
      {
	int regnum = (int) treg->protocol_number;
	// A nonzero number must be at least the count so far; number 0 never resizes and just appends
	// at the next slot.
	vesk_assert (regnum == 0 || regnum >= (int) tdesc->reg_defs.size ());
	// Numbers may skip; fillers keep every later register at its number.
	if (regnum != 0)
	  tdesc->reg_defs.resize (regnum, vesk::reg { "", offset, 0 });
	// The name points into the feature's string, so the feature must outlive these entries.
	tdesc->reg_defs.push_back (vesk::reg { treg->name.c_str (), offset,
					       treg->bit_size });
	offset += treg->bit_size;
      }

  // Bits are truncated to bytes. For example, 33 registers of 64 bits plus one of 32 bits give
  // 2144 bits, which is 268 bytes.
  tdesc->registers_size = offset / 8;
  // A 'g' reply carries two characters per byte plus framing.
  vesk_assert (2 * tdesc->registers_size + 32 <= PBUFSIZ);
  tdesc->expedite_regs = expedite_regs;
}

void
copy_target_description (target_desc *dest, const target_desc *src)
{
#ifndef IN_PROCESS_AGENT
  // The copy has no features of its own, so its document must come along
  // ready-made.
  if (!src->features.empty ())
    tdesc_get_features_xml (src);
#endif
  // The copied entries keep their name pointers into SRC's features.
  dest->reg_defs = src->reg_defs;
  dest->expedite_regs = src->expedite_regs;
  dest->registers_size = src->registers_size;
  dest->xmltarget = src->xmltarget;
}

int
register_size (const target_desc *tdesc, int n)
{
  // A filler entry gives a size of 0.
  return tdesc->reg_defs[n].size / 8;
}

int
register_cache_size (const target_desc *tdesc)
{
  return tdesc->registers_size;
}

int
find_regno (const target_desc *tdesc, const char *name)
{
  // Fillers have empty names, so an empty NAME finds the first filler.
  for (size_t i = 0; i < tdesc->reg_defs.size (); i++)
    if (strcmp (name, tdesc->reg_defs[i].name) == 0)
      return (int) i;
  internal_error (__FILE__, __LINE__, "Unknown register %s requested", name);
}

#ifndef IN_PROCESS_AGENT

const target_desc *
current_target_desc ()
{
  // A single empty description is shared by every caller while no thread is selected.
  static const target_desc default_description;
  if (current_thread == nullptr)
    return &default_description;
  return current_process ()->tdesc;
}

const char *
tdesc_get_features_xml (const target_desc *tdesc)
{
  if (tdesc->xmltarget == nullptr)
    {
      vesk_assert (tdesc->xmltarget != NULL
		   || (!tdesc->features.empty () && tdesc->arch));
      std::string text = "@";
      print_xml_feature printer (&text);
      tdesc->accept (printer);
      // The member is mutable, so a const description can still cache its document; later calls
      // return the same text.
      tdesc->xmltarget = std::make_shared<const std::string> (std::move (text));
    }
  return tdesc->xmltarget->c_str ();
}

#endif
