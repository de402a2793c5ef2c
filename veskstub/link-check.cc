// The program of the layer link checks (veskstub/CMakeLists.txt): a layer's
// every object linked with only the layers below it.  Never run.
int
main ()
{
  return 0;
}
