/* A 32-bit Arm program for the compat-process tests (built static with the
   arm-linux-gnueabihf compiler, in ARM state).  It prints "arm32 trap",
   loads known values into r0-r5, executes the ARM breakpoint instruction,
   and once a debugger has moved the PC past it prints what r0-r5 hold:
   "arm32 r0=0xX r1=0xX r2=0xX r3=0xX r4=0xX r5=0xX".  */
#include <stdio.h>

int
main (void)
{
  unsigned r[6] = { 0x10101010, 0x21212121, 0x32323232,
		    0x43434343, 0x54545454, 0x65656565 };
  puts ("arm32 trap");
  fflush (stdout);
  /* Loaded and stored inside the statement: a call before it may use any
     of the argument registers.  */
  __asm__ volatile ("ldm %[r], {r0-r5}\n\t"
		    ".inst 0xe7f001f0\n\t"
		    "stm %[r], {r0-r5}"
		    : : [r] "r" (r)
		    : "r0", "r1", "r2", "r3", "r4", "r5", "memory");
  printf ("arm32 r0=%#x r1=%#x r2=%#x r3=%#x r4=%#x r5=%#x\n", r[0], r[1],
	  r[2], r[3], r[4], r[5]);
  return 0;
}
