/* A 32-bit Arm program for the compat-process tests (built static with the
   arm-linux-gnueabihf compiler, in ARM state).  It loads known values into
   r0-r5, prints "arm32 trap", executes the ARM breakpoint instruction, and
   once a debugger has moved the PC past it prints what r0-r5 hold:
   "arm32 r0=0xX r1=0xX r2=0xX r3=0xX r4=0xX r5=0xX".  */
#include <stdio.h>

int
main (void)
{
  register unsigned r0 __asm__ ("r0") = 0x10101010;
  register unsigned r1 __asm__ ("r1") = 0x21212121;
  register unsigned r2 __asm__ ("r2") = 0x32323232;
  register unsigned r3 __asm__ ("r3") = 0x43434343;
  register unsigned r4 __asm__ ("r4") = 0x54545454;
  register unsigned r5 __asm__ ("r5") = 0x65656565;
  puts ("arm32 trap");
  fflush (stdout);
  __asm__ volatile (".inst 0xe7f001f0"
		    : "+r" (r0), "+r" (r1), "+r" (r2), "+r" (r3), "+r" (r4),
		      "+r" (r5) : : "memory");
  printf ("arm32 r0=%#x r1=%#x r2=%#x r3=%#x r4=%#x r5=%#x\n", r0, r1, r2, r3,
	  r4, r5);
  return 0;
}
