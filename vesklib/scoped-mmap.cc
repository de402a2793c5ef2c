// Mapping a whole file into memory.
