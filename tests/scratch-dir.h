// A fresh folder under /tmp for one test, removed with everything in it
// when the test ends.
#ifndef TESTS_SCRATCH_DIR_H
#define TESTS_SCRATCH_DIR_H

#include <cstdlib>
#include <filesystem>
#include <string>

class scratch_dir
{
public:
  // The folder is /tmp/PREFIX-XXXXXX; path () is empty when it could not
  // be made.
  explicit scratch_dir (const std::string &prefix)
  {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp (name.data ()) != nullptr)
      m_path = name;
  }

  ~scratch_dir ()
  {
    std::error_code ignored;
    if (!m_path.empty ())
      std::filesystem::remove_all (m_path, ignored);
  }

  scratch_dir (const scratch_dir &) = delete;
  scratch_dir &operator= (const scratch_dir &) = delete;

  const std::string &path () const { return m_path; }
  std::string file (const std::string &name) const { return m_path + "/" + name; }

private:
  std::string m_path;
};

#endif
