// The agent's symbol table: names asked in order, all or nothing.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "veskstub/common/debug.h"
#include "veskstub/tracing/agent-symbols.h"

namespace
{

// Answers every name with an address made from its place in the asking
// order, except the one at MISSING, which gets RESULT.
struct scripted_lookup
{
  size_t missing = agent_symbol_count;
  int result = 0;
  std::vector<std::string> asked;

  int operator() (const char *name, CORE_ADDR *addr)
  {
    asked.push_back (name);
    if (asked.size () - 1 == missing)
      return result;
    *addr = 0x1000 + 8 * (asked.size () - 1);
    return 1;
  }
};

TEST (AgentSymbols, NamesCarryTheAgentPrefixAndAreDistinct)
{
  std::vector<std::string> names;
  for (size_t i = 0; i < agent_symbol_count; i++)
    names.push_back (agent_symbol_name (static_cast<agent_symbol> (i)));
  EXPECT_EQ (names.size (), 33u);
  EXPECT_EQ (names.front (), "vesk_agent_vesk_tp_heap_buffer");
  EXPECT_EQ (names[29], "vesk_agent_ipa_tdesc_idx");
  EXPECT_EQ (names.back (), "vesk_agent_capability");
  for (size_t i = 0; i < names.size (); i++)
    {
      EXPECT_EQ (names[i].rfind ("vesk_agent_", 0), 0u) << names[i];
      for (size_t j = i + 1; j < names.size (); j++)
	EXPECT_NE (names[i], names[j]);
    }
}

TEST (AgentSymbols, AllFoundRecordsEachAddress)
{
  scripted_lookup lookup;
  agent_symbol_table table;
  ASSERT_TRUE (table.look_up (std::ref (lookup)));
  EXPECT_TRUE (table.complete ());
  ASSERT_EQ (lookup.asked.size (), agent_symbol_count);
  for (size_t i = 0; i < agent_symbol_count; i++)
    {
      auto sym = static_cast<agent_symbol> (i);
      EXPECT_EQ (lookup.asked[i], agent_symbol_name (sym));
      EXPECT_EQ (table.address (sym), 0x1000 + 8 * i) << lookup.asked[i];
    }
}

struct missing_case
{
  const char *name;
  size_t missing;
  int result;
};

const missing_case missing_cases[] = {
  { "first tracing symbol unknown", 0, 0 },
  { "last tracing symbol unknown", 29, 0 },
  { "command buffer unknown", 31, 0 },
  { "capability unknown", 32, 0 },
  { "debugger gone in the middle", 12, -1 },
};

// The first symbol not found ends the look-up: nothing after it is asked,
// the agent is not loaded and no address of the partial look-up is kept.
TEST (AgentSymbols, FirstMissingSymbolStopsTheLookUp)
{
  debug_config ().debug = 1;
  for (const missing_case &c : missing_cases)
    {
      SCOPED_TRACE (c.name);
      agent_symbol_table table;
      scripted_lookup all;
      ASSERT_TRUE (table.look_up (std::ref (all)));
      scripted_lookup lookup { c.missing, c.result, {} };
      testing::internal::CaptureStderr ();
      EXPECT_FALSE (table.look_up (std::ref (lookup)));
      std::string err = testing::internal::GetCapturedStderr ();
      EXPECT_FALSE (table.complete ());
      EXPECT_EQ (lookup.asked.size (), c.missing + 1);
      EXPECT_EQ (table.address (agent_symbol::tp_heap_buffer), 0u);
      EXPECT_NE (err.find (std::string ("symbol `") + lookup.asked.back ()
			   + "' not found\n"),
		 std::string::npos)
	<< err;
    }
  debug_config ().debug = 0;
}

} // namespace
