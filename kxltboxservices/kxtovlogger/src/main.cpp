#include <cstdio>
#include <cstdlib>

#include "kxtovlogger/forward_journal.hpp"
#include "kxltbox/fatal_error.hpp"

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = kxtovlogger::forward_journal(argc, argv);
  } catch (...) {
    status = kxltbox::write_current_exception();
  }
  // The log thread is detached and still holds the connection: end without running destructors;
  // records still queued are lost with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
