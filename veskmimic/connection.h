// Opens the one connection a replay runs over: standard input and output, a
// TCP connection accepted from one debugger, or a bound UDP socket.
#ifndef VESKMIMIC_CONNECTION_H
#define VESKMIMIC_CONNECTION_H

struct mimic_connection
{
  int in_fd;
  int out_fd;
};

// ARG is "-" or a connection string with a port.  Errors that the user must
// see end the program with status 1; system errors are raised.
mimic_connection open_mimic_connection (const char *arg);

// Closes the connection's descriptors.
void close_mimic_connection (const mimic_connection &conn);

#endif
