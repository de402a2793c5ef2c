// Reading a register as an unsigned number.
