// Error-number texts.
