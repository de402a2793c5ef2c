// Global operator new that reports exhaustion as a quit.
