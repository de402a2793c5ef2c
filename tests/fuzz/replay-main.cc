// Runs a fuzz target's entry function once on each saved input, for the
// test command: the seed corpus and every crash input ever found, given as
// files or folders (walked recursively, in name order).  A crash, a
// sanitizer report or a failed check ends the run with the input's name on
// standard error; the target's own checks decide, as under the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace
{

std::vector<fs::path>
inputs_of (const fs::path &arg)
{
  std::vector<fs::path> files;
  if (fs::is_directory (arg))
    {
      for (const auto &entry : fs::recursive_directory_iterator (arg))
	if (entry.is_regular_file ())
	  files.push_back (entry.path ());
      std::sort (files.begin (), files.end ());
    }
  else
    files.push_back (arg);
  return files;
}

} // namespace

int
main (int argc, char **argv)
{
  int count = 0;
  for (int i = 1; i < argc; i++)
    for (const fs::path &file : inputs_of (argv[i]))
      {
	std::ifstream in (file, std::ios::binary);
	if (!in)
	  {
	    fprintf (stderr, "cannot read %s\n", file.c_str ());
	    return 1;
	  }
	std::vector<char> bytes ((std::istreambuf_iterator<char> (in)),
				 std::istreambuf_iterator<char> ());
	fprintf (stderr, "input %s\n", file.c_str ());
	LLVMFuzzerTestOneInput (reinterpret_cast<const uint8_t *> (bytes.data ()),
				bytes.size ());
	count++;
      }
  if (count == 0)
    {
      fprintf (stderr, "no inputs\n");
      return 1;
    }
  fprintf (stderr, "%d inputs ran without a fault\n", count);
  return 0;
}
