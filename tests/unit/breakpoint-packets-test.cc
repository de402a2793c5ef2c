// "Z"/"z" packets through the real connection and dispatcher, against a
// recording breakpoint manager.
//
// This program defines the breakpoint manager's entry points itself, so the
// linker takes these in place of the server's own (which live in objects of
// their own for this): the packet side can be checked for what it hands
// over.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "unit/packet-session.h"
#include "veskstub/breakpoints/mem-break.h"
#include "veskstub/tracing/breakpoint-bytecode.h"

namespace
{

struct recorded_call
{
  std::string what;
  char type;
  CORE_ADDR addr;
  int kind;

  bool operator== (const recorded_call &) const = default;
};

std::vector<recorded_call> calls;
std::vector<std::string> attached;
// What add/remove answer: 0 done, 1 unsupported, else failure.
int next_result = 0;
// Fails attaching conditions when set.
bool conditions_fail = false;

// Any non-null pointer serves as the breakpoint handed back.
breakpoint *const the_breakpoint = reinterpret_cast<breakpoint *> (0x100);

} // namespace

breakpoint *
add_client_breakpoint (ptid_t &, char z_type, CORE_ADDR addr, int kind,
		       int *err)
{
  calls.push_back ({ "add", z_type, addr, kind });
  *err = next_result;
  return next_result == 0 ? the_breakpoint : nullptr;
}

int
remove_client_breakpoint (ptid_t &, char z_type, CORE_ADDR addr, int kind)
{
  calls.push_back ({ "remove", z_type, addr, kind });
  return next_result;
}

void
clear_client_breakpoint_lists (breakpoint *)
{
  attached.push_back ("clear");
}

// Takes the condition text up to the next ";" as the parsed expression.
int
attach_breakpoint_condition (breakpoint *, const char **text)
{
  if (conditions_fail)
    return 0;
  const char *end = *text;
  while (*end != '\0' && *end != ';')
    end++;
  attached.push_back ("cond " + std::string (*text, end));
  *text = end;
  return 1;
}

int
attach_breakpoint_commands (breakpoint *, const char **text, int persist)
{
  const char *end = *text;
  while (*end != '\0' && *end != ';')
    end++;
  attached.push_back ("cmds " + std::to_string (persist) + " "
		      + std::string (*text, end));
  *text = end;
  return 1;
}

int
has_persistent_commands (process_info *)
{
  return 0;
}

namespace
{

class BreakpointPackets : public testing::Test
{
protected:
  void SetUp () override
  {
    calls.clear ();
    attached.clear ();
    next_result = 0;
    conditions_fail = false;
  }

  debugger_session debugger;
  packet_session session { debugger };
};

TEST_F(BreakpointPackets, FieldsAndResultsMapToReplies)
{
  EXPECT_EQ (session.reply ("Z0,4000a0,4"), "OK");
  EXPECT_EQ (session.reply ("z1,10,2"), "OK");
  next_result = 1;
  EXPECT_EQ (session.reply ("Z2,2000,8"), "");
  EXPECT_EQ (session.reply ("z3,2000,8"), "");
  next_result = -1;
  EXPECT_EQ (session.reply ("Z4,2000,8"), "E01");
  EXPECT_EQ (session.reply ("z0,2000,4"), "E01");
  EXPECT_EQ (calls, (std::vector<recorded_call> {
    { "add", '0', 0x4000a0, 4 }, { "remove", '1', 0x10, 2 },
    { "add", '2', 0x2000, 8 }, { "remove", '3', 0x2000, 8 },
    { "add", '4', 0x2000, 8 }, { "remove", '0', 0x2000, 4 } }));
  // Lists are only cleared for a breakpoint that came back.
  EXPECT_EQ (attached, (std::vector<std::string> { "clear" }));
}

TEST_F(BreakpointPackets, ConditionsAndCommandsAreHandedOverInOrder)
{
  testing::internal::CaptureStderr ();
  EXPECT_EQ (session.reply ("Z0,1000,4;X3,220c01;X2,2201;cmds:1,X1,26;Q9;X1,ff"),
	     "OK");
  EXPECT_EQ (testing::internal::GetCapturedStderr (),
	     "Unknown token Q, ignoring.\n");
  EXPECT_EQ (attached, (std::vector<std::string> {
    "clear", "cond X3,220c01", "cond X2,2201", "cmds 1 X1,26", "cond X1,ff" }));
}

TEST_F(BreakpointPackets, OptionsNeedTheirSemicolonAndFailuresSkipOne)
{
  EXPECT_EQ (session.reply ("Z0,1000,4X3,220c01"), "OK");
  conditions_fail = true;
  // An unusable option refuses the whole request and takes the breakpoint
  // out again; the commands after it are not looked at.
  EXPECT_EQ (session.reply ("Z0,1000,4;X3,220c01;cmds:0,X1,26"), "E01");
  EXPECT_EQ (attached, (std::vector<std::string> { "clear", "clear" }));
  EXPECT_EQ (calls.back (), (recorded_call { "remove", '0', 0x1000, 4 }));
}

} // namespace
