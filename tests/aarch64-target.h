// The AArch64 Linux target as a test makes it: built by the factory the
// server uses, reporting its events to no one (the tests wait themselves).
#ifndef TESTS_AARCH64_TARGET_H
#define TESTS_AARCH64_TARGET_H

#include <memory>

#include "veskstub/aarch64/linux-aarch64-low.h"
#include "veskstub/linux/linux-low.h"

struct unheard_target_events final : linux_target_events
{
  void target_event_ready () override {}
  bool stop_reply_queued (ptid_t) override { return false; }
};

struct test_aarch64_target
{
  unheard_target_events events;
  std::unique_ptr<linux_process_target> target
    = make_aarch64_linux_target (events);

  linux_process_target *operator-> () { return target.get (); }
};

#endif
