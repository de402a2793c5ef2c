// Thin wrappers around ptrace requests.
