// Saving and restoring the signal state.
