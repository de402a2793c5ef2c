// The SVR4 library list: the dynamic linker's debug structure, found
// through the program headers and the dynamic section, and its chain of
// link maps.
#include "veskstub/linux/svr4-libraries.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "vesklib/common-utils.h"
#include "vesklib/errors.h"
#include "vesklib/filestuff.h"
#include "vesklib/protocol-encoding.h"
#include "vesklib/scoped-fd.h"
#include "vesklib/xml-utils.h"
#include "veskstub/linux/linux-low.h"

namespace
{

constexpr unsigned PT_DYNAMIC_TYPE = 2;
constexpr unsigned PT_PHDR_TYPE = 6;
constexpr CORE_ADDR DT_NULL_TAG = 0;
constexpr CORE_ADDR DT_DEBUG_TAG = 21;
// MIPS keep the pointer to the debug structure in a word of their own.
constexpr CORE_ADDR DT_MIPS_RLD_MAP_TAG = 0x70000016;
constexpr CORE_ADDR DT_MIPS_RLD_MAP_REL_TAG = 0x70000035;

constexpr CORE_ADDR AT_PHDR_TAG = 3;
constexpr CORE_ADDR AT_PHNUM_TAG = 5;

// Chains longer than this are taken for a loop (a corrupt or hostile list
// whose back links agree) and cut.
constexpr int MAX_LINK_MAPS = 1 << 16;

// The longest library name read, its NUL not counted.
constexpr size_t MAX_NAME = 4095;

// Little-endian unsigned number of SIZE (4 or 8) bytes.
CORE_ADDR
unpack (const unsigned char *p, int size)
{
  CORE_ADDR v = 0;
  for (int i = size - 1; i >= 0; i--)
    v = (v << 8) | p[i];
  return v;
}

bool
read_word (const svr4_image &image, CORE_ADDR addr, int size, CORE_ADDR *out)
{
  unsigned char buf[8];
  if (!image.read (addr, buf, size))
    return false;
  *out = unpack (buf, size);
  return true;
}

struct phdr_layout
{
  int size, vaddr;
};

phdr_layout
phdr_layout_of (int ptr_size)
{
  return ptr_size == 8 ? phdr_layout { 56, 16 } : phdr_layout { 32, 8 };
}

// The dynamic section's run-time address, from the program headers.
std::optional<CORE_ADDR>
find_dynamic (const svr4_image &image, CORE_ADDR phdr_addr, int phnum)
{
  phdr_layout layout = phdr_layout_of (image.ptr_size);
  std::vector<unsigned char> phdrs ((size_t) phnum * layout.size);
  if (!image.read (phdr_addr, phdrs.data (), phdrs.size ()))
    return std::nullopt;
  std::optional<CORE_ADDR> phdr_vaddr, dynamic_vaddr;
  for (int i = 0; i < phnum; i++)
    {
      const unsigned char *ph = &phdrs[(size_t) i * layout.size];
      CORE_ADDR vaddr = unpack (ph + layout.vaddr, image.ptr_size);
      switch (unpack (ph, 4))
	{
	case PT_PHDR_TYPE:
	  phdr_vaddr = vaddr;
	  break;
	case PT_DYNAMIC_TYPE:
	  dynamic_vaddr = vaddr;
	  break;
	}
    }
  if (!phdr_vaddr || !dynamic_vaddr)
    return std::nullopt;
  // The program may be loaded away from its link-time addresses (PIE).
  CORE_ADDR relocation = phdr_addr - *phdr_vaddr;
  return *dynamic_vaddr + relocation;
}

} // namespace

std::optional<CORE_ADDR>
svr4_find_r_debug_slot (const svr4_image &image, CORE_ADDR phdr_addr,
			int phnum)
{
  // A count no program has means a corrupt or hostile vector: refuse it
  // rather than read that many headers.
  if (phnum <= 0 || phnum >= SVR4_MAX_PHDRS)
    {
      warning (_("Unexpected number of program headers: %d"), phnum);
      return std::nullopt;
    }
  std::optional<CORE_ADDR> dynamic = find_dynamic (image, phdr_addr, phnum);
  if (!dynamic)
    return std::nullopt;

  const int word = image.ptr_size;
  std::optional<CORE_ADDR> found;
  for (CORE_ADDR entry = *dynamic;; entry += 2 * word)
    {
      CORE_ADDR tag, value;
      if (!read_word (image, entry, word, &tag)
	  || !read_word (image, entry + word, word, &value))
	break;
      if (tag == DT_NULL_TAG)
	break;
      CORE_ADDR map;
      if (tag == DT_MIPS_RLD_MAP_REL_TAG
	  && read_word (image, entry + value, word, &map))
	return entry + value;
      if (tag == DT_MIPS_RLD_MAP_TAG && read_word (image, value, word, &map))
	return value;
      if (tag == DT_DEBUG_TAG && !found)
	found = entry + word;
    }
  return found;
}

std::optional<CORE_ADDR>
svr4_find_r_debug (const svr4_image &image, CORE_ADDR phdr_addr, int phnum)
{
  std::optional<CORE_ADDR> slot
    = svr4_find_r_debug_slot (image, phdr_addr, phnum);
  CORE_ADDR r_debug;
  if (!slot || !read_word (image, *slot, image.ptr_size, &r_debug))
    return std::nullopt;
  return r_debug;
}

svr4_walk_start
svr4_parse_annex (const char *annex)
{
  svr4_walk_start where;
  while (annex != nullptr && *annex != '\0')
    {
      const char *sep = strchr (annex, '=');
      if (sep == nullptr)
	break;
      std::string name (annex, sep - annex);
      const char *end = strchrnul (sep + 1, ';');
      ULONGEST value;
      if (name == "start" || name == "prev")
	{
	  end = unpack_varlen_hex (sep + 1, &value);
	  if (name == "start")
	    where.start = value;
	  else
	    where.prev = value;
	}
      if (*end != ';')
	break;
      annex = end + 1;
    }
  return where;
}

std::optional<CORE_ADDR>
svr4_first_link_map (const svr4_image &image, CORE_ADDR r_debug)
{
  // An unreadable version is shown as 0.
  CORE_ADDR version = 0;
  if (!read_word (image, r_debug, 4, &version) || version != 1)
    {
      warning (_("unexpected r_debug version %d"), (int) version);
      return std::nullopt;
    }
  CORE_ADDR map;
  if (!read_word (image, r_debug + image.ptr_size, image.ptr_size, &map))
    {
      warning (_("unable to read r_map from 0x%lx"),
	       (long) (r_debug + image.ptr_size));
      return std::nullopt;
    }
  return map;
}

namespace
{

struct link_map_fields
{
  CORE_ADDR l_name, l_addr, l_ld, l_prev, l_next;
};

std::optional<link_map_fields>
read_link_map (const svr4_image &image, CORE_ADDR lm)
{
  const int w = image.ptr_size;
  link_map_fields f;
  // Read in the order the walk has always used, so that a partly
  // readable entry stops at the same field.
  if (read_word (image, lm + w, w, &f.l_name)
      && read_word (image, lm, w, &f.l_addr)
      && read_word (image, lm + 2 * w, w, &f.l_ld)
      && read_word (image, lm + 4 * w, w, &f.l_prev)
      && read_word (image, lm + 3 * w, w, &f.l_next))
    return f;
  return std::nullopt;
}

std::string
read_name (const svr4_image &image, CORE_ADDR addr)
{
  // Bytes before an unreadable page still count; the name ends at the
  // first NUL or the bound.
  std::vector<unsigned char> buf (MAX_NAME + 1, 0);
  image.read (addr, buf.data (), MAX_NAME);
  return std::string ((const char *) buf.data ());
}

} // namespace

std::string
svr4_library_list (const svr4_image &image, CORE_ADDR first, CORE_ADDR prev)
{
  std::string document = "<library-list-svr4 version=\"1.0\"";
  bool listed = false;
  CORE_ADDR lm = first;
  for (int n = 0; lm != 0 && n < MAX_LINK_MAPS; n++)
    {
      std::optional<link_map_fields> f = read_link_map (image, lm);
      if (!f)
	break;
      if (f->l_prev != prev)
	{
	  warning (_("Corrupted shared library list: 0x%lx != 0x%lx"),
		   (long) prev, (long) f->l_prev);
	  break;
	}
      if (f->l_prev == 0)
	// The program itself comes first and has no name of its own.
	document += string_printf (" main-lm=\"0x%lx\"", (long) lm);
      else
	{
	  std::string name = read_name (image, f->l_name);
	  if (!name.empty ())
	    {
	      if (!listed)
		document += '>';
	      listed = true;
	      document += "<library name=\"";
	      xml_escape_text_append (&document, name.c_str ());
	      document += string_printf ("\" lm=\"0x%lx\" l_addr=\"0x%lx\""
					 " l_ld=\"0x%lx\"/>",
					 (long) lm, (long) f->l_addr,
					 (long) f->l_ld);
	    }
	}
      prev = lm;
      lm = f->l_next;
    }
  document += listed ? "</library-list-svr4>" : "/>";
  return document;
}

/* The target's side: the process's own memory and files.  */

namespace
{

// Pointer size of the program PID runs: 4 for a 32-bit ELF file, 8 for a
// 64-bit one or when the file cannot be examined.
int
program_ptr_size (long pid)
{
  std::string path = string_printf ("/proc/%ld/exe", pid);
  scoped_fd fd = vesk_open_cloexec_scoped (path.c_str (), O_RDONLY, 0);
  if (!fd.valid ())
    return 8;
  unsigned char header[64];
  ssize_t n = read (fd.get (), header, sizeof header);
  if (n != (ssize_t) sizeof header)
    return 4;
  if (memcmp (header, "\177ELF", 4) != 0)
    return 8;
  return header[4] == 2 ? 8 : 4;
}

svr4_image
process_image (linux_process_target *target, int ptr_size)
{
  svr4_image image;
  image.ptr_size = ptr_size;
  // The process's own structures are read as they are, without the
  // breakpoint-hiding layer.
  image.read = [target] (CORE_ADDR addr, unsigned char *buf, size_t len) {
    return target->read_memory (addr, buf, (int) len) == 0;
  };
  return image;
}

// The debug structure's address, looked up once per process; -1 when it
// cannot be found (remembered too).
CORE_ADDR
process_r_debug (const svr4_image &image, linux_process_private *priv)
{
  if (priv->r_debug != 0)
    return priv->r_debug;
  CORE_ADDR phdr = 0, phnum = 0;
  bool have_phdr = linux_get_auxv (image.ptr_size, AT_PHDR_TAG, &phdr);
  bool have_phnum = linux_get_auxv (image.ptr_size, AT_PHNUM_TAG, &phnum);
  std::optional<CORE_ADDR> r_debug;
  if (!have_phdr || !have_phnum)
    warning (_("Unexpected missing AT_PHDR and/or AT_PHNUM: "
	       "phdr_memaddr = %ld, phdr_num = %d"),
	     (long) phdr, (int) phnum);
  else
    r_debug = svr4_find_r_debug (image, phdr, (int) phnum);
  priv->r_debug = r_debug.value_or ((CORE_ADDR) -1);
  return priv->r_debug;
}

} // namespace

std::optional<CORE_ADDR>
linux_process_target::library_list_anchor ()
{
  if (current_thread == nullptr)
    return std::nullopt;
  svr4_image image
    = process_image (this, program_ptr_size (lwpid_of (current_thread)));
  CORE_ADDR phdr = 0, phnum = 0;
  if (!linux_get_auxv (image.ptr_size, AT_PHDR_TAG, &phdr)
      || !linux_get_auxv (image.ptr_size, AT_PHNUM_TAG, &phnum))
    return std::nullopt;
  return svr4_find_r_debug_slot (image, phdr, (int) phnum);
}

bool
linux_process_target::supports_qxfer_libraries_svr4 ()
{
  return true;
}

int
linux_process_target::qxfer_libraries_svr4 (const char *annex,
					     unsigned char *readbuf,
					     unsigned const char *writebuf,
					     CORE_ADDR offset, int len)
{
  if (writebuf != nullptr)
    return -2;
  if (readbuf == nullptr)
    return -1;

  svr4_image image
    = process_image (this, program_ptr_size (lwpid_of (current_thread)));
  svr4_walk_start where = svr4_parse_annex (annex);
  CORE_ADDR first = 0;
  if (where.start)
    first = *where.start;
  else
    {
      linux_process_private *priv = linux_process (current_process ());
      CORE_ADDR r_debug = process_r_debug (image, priv);
      if (r_debug == (CORE_ADDR) -1)
	return -1;
      // A zero DT_DEBUG: the dynamic linker has not run yet, so there is
      // no list, and the look-up is repeated next time.
      if (r_debug != 0)
	first = svr4_first_link_map (image, r_debug).value_or (0);
    }

  std::string document = svr4_library_list (image, first, where.prev);
  if (offset >= document.size ())
    return 0;
  size_t n = std::min ((size_t) len, document.size () - offset);
  memcpy (readbuf, document.data () + offset, n);
  return (int) n;
}
