// Names and paths: the verdict of Name::verify agrees with the constructor; a path that reads
// prints a text that reads again to the same path, and so does its canonical form.

#include "fuzz_check.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/structure/path.hpp"

KX_FUZZ_TARGET(name_path) {
  using namespace kx::information_model;
  const std::string text = kx::fuzz::text_of(data, size);
  bool constructed = true;
  try {
    const Name name(text);
    kx::fuzz::check(name.as_string() == text, "name keeps its text");
  } catch (const InvalidPathException&) {
    constructed = false;
  }
  kx::fuzz::check(constructed == Name::verify(text), "verify agrees with the constructor");
  try {
    const Path path(text);
    kx::fuzz::check(Path(path.as_string()).as_string() == path.as_string(), "path reads back");
    const Path canonical = path.canonicalize();
    kx::fuzz::check(Path(canonical.as_string()).canonicalize().as_string() == canonical.as_string(),
                    "canonical path reads back");
  } catch (const InvalidPathException&) {
  }
  return 0;
}
