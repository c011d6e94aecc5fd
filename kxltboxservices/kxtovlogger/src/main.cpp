#include <cstdio>
#include <cstdlib>

#include "kxtovlogger/forward_journal.hpp"

int main(int argc, char** argv) {
  const int status = kxtovlogger::forward_journal(argc, argv);
  // The log thread is detached and still holds the connection: end without running destructors;
  // records still queued are lost with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
