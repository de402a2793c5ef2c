// The EINTR helpers: a write that a signal cuts short is finished, and a
// call that a signal interrupts before doing anything is made again.
//
// A blocking pipe write larger than the pipe returns early when a signal
// arrives after part of it went through.  The reader here waits until the
// pipe is full (the writer is then blocked inside its write), signals the
// writer, and only then drains the pipe.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "nat/eintr.h"
#include "vesklib/filestuff.h"

namespace
{

std::atomic<int> signals_seen;

void
count_signal (int)
{
  signals_seen++;
}

// SIGUSR1 without SA_RESTART, so that an interrupted call that did nothing
// yet fails with EINTR instead of being restarted by the kernel.
class InterruptedWrite : public testing::Test
{
protected:
  void SetUp () override
  {
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset (&action.sa_mask);
    ASSERT_EQ (sigaction (SIGUSR1, &action, &saved), 0);
    signals_seen = 0;
    int fds[2];
    ASSERT_EQ (vesk_pipe_cloexec (fds), 0);
    read_end.reset (fds[0]);
    write_end.reset (fds[1]);
    capacity = fcntl (write_end.get (), F_GETPIPE_SZ);
    ASSERT_GT (capacity, 0);
    data.resize (8 * capacity);
    for (size_t i = 0; i < data.size (); i++)
      data[i] = (char) (i * 7 + i / 251);
  }

  void TearDown () override
  {
    sigaction (SIGUSR1, &saved, nullptr);
  }

  // Runs WRITE (fd, data, size) while a reader interrupts it with SIGNALS
  // signals, each sent once the pipe is full, then drains the pipe.
  // Returns what WRITE returned; *RECEIVED gets what came through.
  template<typename Write>
  ssize_t interrupted (Write write, int signals, std::string *received)
  {
    pthread_t writer = pthread_self ();
    std::thread reader ([&] {
      for (int i = 0; i < signals; i++)
	{
	  wait_until_full ();
	  pthread_kill (writer, SIGUSR1);
	}
      char buf[4096];
      ssize_t n;
      while ((n = vesk::read (read_end.get (), buf, sizeof buf)) > 0)
	received->append (buf, n);
    });
    ssize_t result = write (write_end.get (), data.data (), data.size ());
    write_end.reset ();
    reader.join ();
    return result;
  }

  // The writer is blocked once the pipe holds all it can; a short pause
  // then lets it settle into the wait (and the previous signal's handler
  // finish).
  void wait_until_full ()
  {
    for (int turns = 0; turns < 500; turns++)
      {
	int queued = 0;
	if (ioctl (read_end.get (), FIONREAD, &queued) == 0
	    && queued >= capacity)
	  break;
	poll (nullptr, 0, 10);
      }
    poll (nullptr, 0, 50);
  }

  struct sigaction saved {};
  scoped_fd read_end, write_end;
  int capacity = 0;
  std::string data;
};

TEST_F(InterruptedWrite, PlainWriteIsCutShort)
{
  // The provocation works: one write(2) stops at what the pipe took.
  std::string received;
  ssize_t n = interrupted (::write, 1, &received);
  EXPECT_GT (n, 0);
  EXPECT_LT (n, (ssize_t) data.size ());
  EXPECT_EQ (received, data.substr (0, n));
  EXPECT_EQ (signals_seen, 1);
}

TEST_F(InterruptedWrite, WriteAllFinishesAndRetries)
{
  // The first signal cuts a write short; the later ones come while the
  // next write waits with nothing written yet, which then fails with EINTR.
  std::string received;
  ssize_t n = interrupted (vesk::write_all, 3, &received);
  EXPECT_EQ (n, (ssize_t) data.size ());
  EXPECT_EQ (received, data);
}

TEST(WriteAll, FailureIsReportedWithErrno)
{
  int fds[2];
  ASSERT_EQ (vesk_pipe_cloexec (fds), 0);
  scoped_fd write_end (fds[1]);
  close (fds[0]);
  // No reader: EPIPE (SIGPIPE ignored, as the server does).
  sighandler_t old = signal (SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_EQ (vesk::write_all (write_end.get (), "abc", 3), -1);
  EXPECT_EQ (errno, EPIPE);
  signal (SIGPIPE, old);
}

} // namespace
