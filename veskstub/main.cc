// Entry point of the server.
#include "veskstub/server.h"

int
main (int argc, char **argv)
{
  return run_server (argc, argv);
}
