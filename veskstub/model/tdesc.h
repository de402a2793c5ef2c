// The server's target descriptions: the register layout (name, bit offset
// and size of every register, in protocol number order) and the feature tree
// printed as "target.xml".  The AArch64 code creates descriptions at start
// or attach and never frees them; register caches are laid out by them.
//
// Also built into the in-process agent, which uses only the layout.
#ifndef VESKSTUB_TDESC_H
#define VESKSTUB_TDESC_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesklib/tdesc.h"
#include "veskstub/common/packet-size.h"

namespace vesk
{

// One register of the block.  A filler entry (empty name, size 0) keeps the
// numbering when protocol numbers skip.
struct reg
{
  const char *name = "";
  int offset = 0;		// In bits, within the block.
  int size = 0;			// In bits.

  bool operator== (const reg &other) const;
};

}

struct target_desc final : tdesc_element
{
  // Register number -> definition.
  std::vector<vesk::reg> reg_defs;
  // Size of the register block in bytes.
  int registers_size = 0;
  std::vector<std::unique_ptr<tdesc_feature>> features;
  // Null-terminated list of registers sent with every stop reply.
  const char *const *expedite_regs = nullptr;
  // "@" and the "target.xml" document, built on first request; shared with
  // copies made for forked children.
  mutable std::shared_ptr<const std::string> xmltarget;
  std::optional<std::string> arch;
  std::optional<std::string> osabi;

  void accept (tdesc_element_visitor &v) const override;
};

struct target_desc_deleter
{
  void operator() (target_desc *desc) const;
};
typedef std::unique_ptr<target_desc, target_desc_deleter> target_desc_up;

target_desc_up allocate_target_description ();

tdesc_feature *tdesc_create_feature (target_desc *tdesc, const char *name);
bool tdesc_contains_feature (const target_desc *tdesc,
			     const std::string &feature);
void set_tdesc_architecture (target_desc *target_desc, const char *name);
void set_tdesc_osabi (target_desc *target_desc, const char *name);

// Lays the registers out from the features and records the expedited list.
void init_target_desc (target_desc *tdesc, const char *const *expedite_regs);
// Copies the layout and the XML text, not the feature tree; for a forked
// child, which has the parent's registers.
void copy_target_description (target_desc *dest, const target_desc *src);

int register_size (const target_desc *tdesc, int n);
int register_cache_size (const target_desc *tdesc);
// The first register named NAME; an unknown name is an internal error (names
// come from the server's own tables, never from packets).
int find_regno (const target_desc *tdesc, const char *name);

#ifndef IN_PROCESS_AGENT
// The current process's description; an empty one with no thread selected.
const target_desc *current_target_desc ();
// "@" followed by the XML document, built once per description.
const char *tdesc_get_features_xml (const target_desc *tdesc);
#endif

#endif
