// Prints the target-description documents the server serves, one per
// feature combination, each after a line "== NAME".  Built twice: with the
// build's feature prefix and with another one, so that a test can compare.
#include <cstdio>

#include "veskstub/aarch64/linux-aarch32-tdesc.h"
#include "veskstub/aarch64/linux-aarch64-low.h"
#include "veskstub/model/tdesc.h"

int
main ()
{
  const struct { const char *name; aarch64_features features; } cases[] = {
    { "plain", { 0, false, false } },
    { "pauth-mte", { 0, true, true } },
    { "sve1-pauth-mte", { 1, true, true } },
    { "sve4-mte", { 4, false, true } },
  };
  for (const auto &c : cases)
    printf ("== %s\n%s\n", c.name,
	    tdesc_get_features_xml (aarch64_linux_read_description (c.features))
	    + 1);
  printf ("== arm\n%s\n", tdesc_get_features_xml
			    (aarch32_linux_read_description ()) + 1);
  return 0;
}
