// Transfer objects: the "qXfer:" dispatcher, which cuts every object into
// the window the debugger asked for, and the table of objects with the
// documents the server builds itself (target description, library list,
// thread list).  Objects whose content the target produces (auxv, siginfo,
// the SVR4 library list, OS data, load maps) are only framed here.
#include "veskstub/packets/xfer-packets.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesklib/common-exceptions.h"
#include "vesklib/common-utils.h"
#include "vesklib/print-utils.h"
#include "vesklib/protocol-encoding.h"
#include "vesklib/xml-utils.h"
#include "veskstub/codecs/packet-fields.h"
#include "veskstub/common/packet-size.h"
#include "veskstub/model/inferiors.h"
#include "veskstub/model/target.h"
#include "veskstub/model/tdesc.h"
#include "veskstub/packets/stop-reply.h"
#include "veskstub/tracing/trace-state.h"

namespace
{

// Results of an object's read or write besides a byte count.
constexpr int XFER_FAILED = -1;
// Not supported: the packet gets the empty reply.
constexpr int XFER_UNSUPPORTED = -2;
// The object wrote its own error reply.
constexpr int XFER_REPLIED = -3;

// The longest window: the marker and the data must fit the reply buffer.
constexpr unsigned int XFER_MAX_WINDOW = PBUFSIZ - 2;

// One read or write of an object for SESSION's debugger: LEN bytes at
// OFFSET into BUF (reads) or from DATA (writes).
struct xfer_call
{
  debugger_session &session;
  const char *annex;
  unsigned char *buf;
  const unsigned char *data;
  ULONGEST offset;
  unsigned int len;
  // Where an object writes its own error reply (result XFER_REPLIED).
  char *reply;
};

// Both operations return the bytes moved or a negative result.
using xfer_operation = int (*) (const xfer_call &call);

struct xfer_object
{
  const char *name;
  // Whether the object can be read now (the target may lack it); null:
  // always.
  bool (*readable) ();
  xfer_operation read;
  // Null for read-only objects: a write to them is not supported.
  xfer_operation write;
};

/* Windows.  */

// The window of DOC at OFFSET, at most LEN bytes; beyond the end is a
// failure, the end itself an empty window.
int
document_window (std::string_view doc, const xfer_call &call)
{
  if (call.offset > doc.size ())
    return XFER_FAILED;
  size_t n = std::min<size_t> (call.len, doc.size () - call.offset);
  memcpy (call.buf, doc.data () + call.offset, n);
  return (int) n;
}

// A document built at offset 0 and kept for the reads that follow it, so
// that a debugger reading in pieces sees one consistent document.
class cached_document
{
public:
  template <typename Build>
  int read (const xfer_call &call, Build build)
  {
    if (call.offset == 0)
      {
	std::optional<std::string> doc = build ();
	if (!doc.has_value ())
	  {
	    m_text.clear ();
	    return XFER_FAILED;
	  }
	m_text = std::move (*doc);
      }
    if (call.offset >= m_text.size ())
      {
	m_text = std::string ();
	return 0;
      }
    return document_window (m_text, call);
  }

private:
  std::string m_text;
};

bool
annex_empty (const char *annex)
{
  return annex[0] == '\0';
}

/* Target description.  */

int
read_features (const xfer_call &call)
{
  if (current_thread == nullptr || strcmp (call.annex, "target.xml") != 0)
    return XFER_FAILED;
  const target_desc *tdesc = current_process ()->tdesc;
  // A process whose description is not known yet has nothing to send;
  // building the text of an empty description would fail an assertion.
  if (tdesc == nullptr
      || (tdesc->xmltarget == nullptr
	  && (tdesc->features.empty () || !tdesc->arch.has_value ())))
    return XFER_FAILED;
  note_described (call.session, current_process ()->pid, tdesc);
  // The stored text starts with a marker that says it is XML.
  std::string_view xml = tdesc_get_features_xml (tdesc);
  xml.remove_prefix (1);
  return document_window (xml, call);
}

/* Library list.  */

std::string
library_list_document (const process_info *proc)
{
  std::string doc = "<library-list version=\"1.0\">\n";
  for (const dll_info &dll : proc->all_dlls)
    {
      // Names are file names, which may hold "&" or "<": escaped, the
      // document stays well-formed.
      doc += "  <library name=\"";
      xml_escape_text_append (&doc, dll.name.c_str ());
      string_appendf (doc, "\"><segment address=\"0x%s\"/></library>\n",
		      phex_nz (dll.base_addr, sizeof (dll.base_addr)));
    }
  doc += "</library-list>\n";
  return doc;
}

int
read_libraries (const xfer_call &call)
{
  if (!annex_empty (call.annex) || current_thread == nullptr)
    return XFER_FAILED;
  return document_window (library_list_document (current_process ()), call);
}

int
read_libraries_svr4 (const xfer_call &call)
{
  if (current_thread == nullptr
      || !the_target->supports_qxfer_libraries_svr4 ())
    return XFER_FAILED;
  return the_target->qxfer_libraries_svr4 (call.annex, call.buf, nullptr,
					   call.offset, (int) call.len);
}

/* Thread list.  */

void
append_thread_entry (std::string &doc, const thread_info *thread, bool multi)
{
  char id[80];
  *ptid_to_wire (id, thread->id, multi) = '\0';
  string_appendf (doc, "<thread id=\"%s\"", id);

  int core = the_target->core_of_thread (thread->id);
  if (core != -1)
    string_appendf (doc, " core=\"%d\"", core);

  if (const char *name = the_target->thread_name (thread->id))
    {
      doc += " name=\"";
      xml_escape_text_append (&doc, name);
      doc += "\"";
    }

  unsigned char *handle;
  int handle_len;
  if (the_target->thread_handle (thread->id, &handle, &handle_len))
    string_appendf (doc, " handle=\"%s\"",
		    bin2hex (handle, handle_len).c_str ());
  doc += "/>\n";
}

// Adds the threads of PROC, with ids in the multi-process form when MULTI;
// false when its memory cannot be prepared (the names and handles may live
// there).  The memory is reached through the process's first thread, not
// the debugger's general thread.
bool
append_process_threads (std::string &doc, process_info *proc, bool multi)
{
  thread_info *first = find_thread_process (proc);
  if (first == nullptr)
    return true;
  switch_to_thread (first);
  ptid_t through = first->id;
  scoped_memory_access access (through);
  if (!access.ready ())
    return false;
  for_each_thread (proc->pid, [&doc, multi] (thread_info *thread)
    { append_thread_entry (doc, thread, multi); });
  return true;
}

std::optional<std::string>
thread_list_document (const debugger_session &session)
{
  scoped_restore_current_thread restore;
  bool multi = session.multi_process != 0;
  std::string doc = "<threads>\n";
  std::vector<process_info *> processes;
  for_each_process ([&processes] (process_info *proc)
    { processes.push_back (proc); });
  bool complete = std::all_of (processes.begin (), processes.end (),
			       [&doc, multi] (process_info *proc)
			       { return append_process_threads (doc, proc,
								multi); });
  doc += "</threads>\n";
  if (!complete)
    return {};
  return doc;
}

cached_document thread_list_cache;

int
read_threads (const xfer_call &call)
{
  if (!annex_empty (call.annex))
    return XFER_FAILED;
  auto build = [&call] { return thread_list_document (call.session); };
  return thread_list_cache.read (call, build);
}

/* Objects the target produces.  */

bool
target_reads_auxv ()
{
  return the_target->supports_read_auxv ();
}

int
read_auxv (const xfer_call &call)
{
  if (!annex_empty (call.annex) || current_thread == nullptr)
    return XFER_FAILED;
  return the_target->read_auxv (call.offset, call.buf, call.len);
}

bool
target_has_siginfo ()
{
  return the_target->supports_qxfer_siginfo ();
}

int
read_siginfo (const xfer_call &call)
{
  if (!annex_empty (call.annex) || current_thread == nullptr)
    return XFER_FAILED;
  return the_target->qxfer_siginfo (call.annex, call.buf, nullptr, call.offset,
				    (int) call.len);
}

int
write_siginfo (const xfer_call &call)
{
  if (!annex_empty (call.annex) || current_thread == nullptr)
    return XFER_FAILED;
  return the_target->qxfer_siginfo (call.annex, nullptr, call.data, call.offset,
				    (int) call.len);
}

bool
target_has_osdata ()
{
  return the_target->supports_qxfer_osdata ();
}

int
read_osdata (const xfer_call &call)
{
  return the_target->qxfer_osdata (call.annex, call.buf, nullptr, call.offset,
				   (int) call.len);
}

bool
target_reads_loadmap ()
{
  return the_target->supports_read_loadmap ();
}

int
read_fdpic (const xfer_call &call)
{
  if (current_thread == nullptr)
    return XFER_FAILED;
  return the_target->read_loadmap (call.annex, call.offset, call.buf, call.len);
}

bool
target_knows_exec_files ()
{
  return the_target->supports_pid_to_exec_file ();
}

// The process an "exec-file" annex names: empty for the current one,
// otherwise a hex pid and nothing more.
std::optional<int>
exec_file_pid (const char *annex)
{
  if (annex_empty (annex))
    {
      if (current_thread == nullptr)
	return {};
      return current_thread->id.pid ();
    }
  ULONGEST pid;
  try
    {
      if (*unpack_varlen_hex (annex, &pid) != '\0')
	return {};
    }
  catch (const vesk_exception_error &)
    {
      return {};
    }
  if (pid == 0 || pid > (ULONGEST) INT32_MAX)
    return {};
  return (int) pid;
}

int
read_exec_file (const xfer_call &call)
{
  std::optional<int> pid = exec_file_pid (call.annex);
  if (!pid.has_value ())
    return XFER_FAILED;
  const char *file = the_target->pid_to_exec_file (*pid);
  if (file == nullptr)
    return XFER_FAILED;
  return document_window (file, call);
}

/* Trace frames and branch traces.  */

// Static-tracepoint data exists only in frames the in-process agent
// collects, and no agent is found yet: every read fails.
int
read_trace_frame_object (const xfer_call &)
{
  return XFER_FAILED;
}

cached_document traceframe_info_cache;

// The summary of the selected trace frame.
int
read_traceframe_info (const xfer_call &call)
{
  int frame = call.session.current_traceframe;
  if (!annex_empty (call.annex) || current_thread == nullptr || frame < 0)
    return XFER_FAILED;
  return traceframe_info_cache.read (call, [frame] {
    return traceframe_info_document (frame);
  });
}

// The general thread's branch trace.  No target can enable branch tracing,
// so a thread never has one; the checks decide which error the debugger
// reads.
const char *
branch_trace_error (const xfer_call &call, bool annex_is_kind)
{
  ptid_t general = call.session.general_thread;
  const char *annex = call.annex;
  if (general == null_ptid || general == minus_one_ptid)
    return "Must select a single thread.";
  thread_info *thread = find_thread_ptid (general);
  if (thread == nullptr)
    return "No such thread.";
  if (thread->btrace == nullptr)
    return "Btrace not enabled.";
  if (annex_is_kind && strcmp (annex, "all") != 0 && strcmp (annex, "new") != 0
      && strcmp (annex, "delta") != 0)
    return "Bad annex.";
  return "Target does not support branch tracing.";
}

int
reply_branch_trace_error (const xfer_call &call, const char *text)
{
  snprintf (call.reply, PBUFSIZ, "E.%s", text);
  return XFER_REPLIED;
}

int
read_btrace (const xfer_call &call)
{
  return reply_branch_trace_error (call, branch_trace_error (call, true));
}

int
read_btrace_conf (const xfer_call &call)
{
  if (!annex_empty (call.annex))
    return XFER_FAILED;
  return reply_branch_trace_error (call, branch_trace_error (call, false));
}

// Searched in this order by exact name.
const xfer_object xfer_objects[] = {
  { "auxv", target_reads_auxv, read_auxv, nullptr },
  { "btrace", nullptr, read_btrace, nullptr },
  { "btrace-conf", nullptr, read_btrace_conf, nullptr },
  { "exec-file", target_knows_exec_files, read_exec_file, nullptr },
  // Load maps are only read: a write would reach the read operation
  // without a buffer to read into.
  { "fdpic", target_reads_loadmap, read_fdpic, nullptr },
  { "features", nullptr, read_features, nullptr },
  { "libraries", nullptr, read_libraries, nullptr },
  { "libraries-svr4", nullptr, read_libraries_svr4, nullptr },
  { "osdata", target_has_osdata, read_osdata, nullptr },
  { "siginfo", target_has_siginfo, read_siginfo, write_siginfo },
  { "statictrace", nullptr, read_trace_frame_object, nullptr },
  { "threads", nullptr, read_threads, nullptr },
  { "traceframe-info", nullptr, read_traceframe_info, nullptr },
};

const xfer_object *
find_xfer_object (std::string_view name)
{
  for (const xfer_object &object : xfer_objects)
    if (name == object.name)
      return &object;
  return nullptr;
}

/* The packet.  */

// "OBJECT:OPERATION:ANNEX:" split off the front of the packet; REST is
// what follows the annex.
struct xfer_request
{
  std::string_view object;
  std::string_view operation;
  std::string annex;
  const char *rest;
  // Bytes from REST to the end of the packet (written data may hold NUL).
  int rest_len;
};

std::optional<xfer_request>
parse_xfer_request (const packet_context &pkt)
{
  const char *p = pkt.buf + strlen ("qXfer:");
  const char *end = pkt.buf + pkt.len;
  std::string_view fields[3];
  for (std::string_view &field : fields)
    {
      const char *colon = (const char *) memchr (p, ':', end - p);
      if (colon == nullptr)
	return {};
      field = std::string_view (p, colon - p);
      p = colon + 1;
    }
  // An annex with a NUL inside would be cut short by every C-string user.
  if (fields[2].find ('\0') != std::string_view::npos)
    return {};
  return xfer_request { fields[0], fields[1], std::string (fields[2]), p,
			(int) (end - p) };
}

struct read_window
{
  ULONGEST offset;
  ULONGEST length;
};

// "OFFSET,LENGTH" and nothing more; none when malformed or a number does
// not fit 64 bits.
std::optional<read_window>
parse_read_window (const char *text)
{
  read_window window;
  try
    {
      const char *p = unpack_varlen_hex (text, &window.offset);
      if (p == text || *p != ',')
	return {};
      const char *q = unpack_varlen_hex (p + 1, &window.length);
      if (q == p + 1 || *q != '\0')
	return {};
    }
  catch (const vesk_exception_error &)
    {
      return {};
    }
  return window;
}

// Result codes other than byte counts, as replies; false for a count.
bool
reply_result_code (packet_context &pkt, int result)
{
  if (result == XFER_REPLIED)
    return true;
  if (result == XFER_UNSUPPORTED)
    reply_empty (pkt);
  else if (result < 0)
    reply_error (pkt);
  return result < 0;
}

// Whether OBJECT can be read now.  An object that the target produces
// is not there at all without a target.
bool
object_readable (const xfer_object &object)
{
  return object.readable == nullptr
	 || (the_target != nullptr && object.readable ());
}

void
serve_read (packet_context &pkt, const xfer_object &object,
	    const xfer_request &req)
{
  if (!object_readable (object))
    {
      reply_empty (pkt);
      return;
    }
  std::optional<read_window> window = parse_read_window (req.rest);
  if (!window.has_value ())
    {
      reply_error (pkt);
      return;
    }
  unsigned int len = (unsigned int) std::min<ULONGEST> (window->length,
							XFER_MAX_WINDOW);
  // One byte more than will be sent: getting it shows that more follows.
  std::vector<unsigned char> data (len + 1);
  int n = object.read ({ pkt.session, req.annex.c_str (), data.data (),
			 nullptr, window->offset, len + 1, pkt.buf });
  if (reply_result_code (pkt, n))
    return;
  n = std::min (n, (int) len + 1);

  int sent;
  int escaped = remote_escape_output (data.data (), std::min (n, (int) len),
				      1, (vesk_byte *) pkt.buf + 1, &sent,
				      XFER_MAX_WINDOW);
  // Escaping may leave bytes of the window out; the debugger must then ask
  // again from where this reply ends, so the window counts as partial.
  pkt.buf[0] = sent < n ? 'm' : 'l';
  pkt.reply_len = escaped + 1;
}

void
serve_write (packet_context &pkt, const xfer_object &object,
	     const xfer_request &req)
{
  if (object.write == nullptr || !object_readable (object))
    {
      reply_empty (pkt);
      return;
    }
  strcpy (pkt.buf, "E00");
  CORE_ADDR offset;
  std::vector<vesk_byte> data;
  try
    {
      decode_xfer_write (req.rest, req.rest_len, &offset, &data);
    }
  catch (const vesk_exception_error &)
    {
      reply_error (pkt);
      return;
    }
  int n = object.write ({ pkt.session, req.annex.c_str (), nullptr,
			  data.data (), offset, (unsigned int) data.size (),
			  pkt.buf });
  if (reply_result_code (pkt, n))
    return;
  snprintf (pkt.buf, PBUFSIZ, "%x", n);
}

} // namespace

void
handle_qXfer (packet_context &pkt)
{
  std::optional<xfer_request> req = parse_xfer_request (pkt);
  if (!req.has_value ())
    {
      reply_error (pkt);
      return;
    }
  const xfer_object *object = find_xfer_object (req->object);
  if (object == nullptr)
    reply_empty (pkt);
  else if (req->operation == "read")
    serve_read (pkt, *object, *req);
  else if (req->operation == "write")
    serve_write (pkt, *object, *req);
  else
    reply_empty (pkt);
}
