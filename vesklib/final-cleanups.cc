// The final clean-up chain.
