// The two ends of a byte stream as the framing layer sees them: where the
// debugger's bytes come from and where the server's go.  The transport's
// connections implement both over their descriptor; tests and fuzz targets
// implement them over memory.
#ifndef VESKSTUB_BYTE_STREAM_H
#define VESKSTUB_BYTE_STREAM_H

class byte_source
{
public:
  // Reads up to COUNT bytes into BUF (one read, made again when a signal
  // interrupts it): the count, 0 at the end, -1 on error with errno set.
  virtual int read (void *buf, int count) = 0;

protected:
  ~byte_source () = default;
};

class byte_sink
{
public:
  // Writes all COUNT bytes of BUF, finishing writes that a signal or a full
  // buffer cut short: COUNT, or -1 when the stream failed (errno set).
  virtual int write (const void *buf, int count) = 0;
  // A packet, or a frame about to wait for its acknowledgement, is
  // complete: what the stream keeps aside (the session record) goes out
  // now, so that a crash loses nothing already exchanged.
  virtual void flush () {}

protected:
  ~byte_sink () = default;
};

#endif
