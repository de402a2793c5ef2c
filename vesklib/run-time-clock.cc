// Run-time clock.
