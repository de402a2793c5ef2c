// Number printing into a ring of buffers.
