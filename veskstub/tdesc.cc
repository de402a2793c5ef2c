// Server-side target descriptions.
