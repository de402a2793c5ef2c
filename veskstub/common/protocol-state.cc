/*
 * One protocol state for the whole run, created on the first call.
 */
#include "veskstub/common/protocol-state.h"

protocol_state &
get_client_state ()
{
  static protocol_state cs;
  return cs;
}
