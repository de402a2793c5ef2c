// AArch64 instruction decoding and encoding.
