// Job-control detection and process groups.
