// The "osdata" transfer object of the Linux target: the tables of the
// machine's processes, threads, files, sockets and IPC objects, served in
// windows from the snapshot taken when the debugger starts a read.
#include "nat/linux-osdata.h"
#include "veskstub/linux/linux-low.h"

bool
linux_process_target::supports_qxfer_osdata ()
{
  return true;
}

int
linux_process_target::qxfer_osdata (const char *annex, unsigned char *readbuf,
				    const unsigned char *, CORE_ADDR offset,
				    int len)
{
  return m_osdata.read (annex, readbuf, offset, len);
}
