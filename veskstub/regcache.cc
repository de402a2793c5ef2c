// Per-thread register cache.
