// The agent's error, warning and allocation-failure printers.
