// String formatting, hex digits, alignment and allocation helpers.
