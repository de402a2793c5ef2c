// The program LLDB debugs in the whole-session test: main calls one
// function, where the debugger plants a breakpoint, and exits with a status
// the debugger checks.  Linked at a fixed address, so that the debugger
// places the breakpoint without asking where the program was loaded.
extern "C" __attribute__ ((noinline)) int
stop_here (int value)
{
  // Keeps the call: an empty function could be folded into its caller.
  asm volatile ("" : "+r" (value));
  return value + 1;
}

int
main ()
{
  return stop_here (6);
}
