// Printf format parsing into pieces.
