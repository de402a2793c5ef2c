// The agent's allocation helpers.
