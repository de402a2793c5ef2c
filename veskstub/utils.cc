// The server's printers for errors, warnings, internal errors and debug output.
