// Hex and escape codecs of the remote protocol.
