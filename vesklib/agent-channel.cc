// Server side of the in-process agent's command channel.
