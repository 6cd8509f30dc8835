// Built with the project's flags: a read of a size known only at run time into a
// buffer of known size, which _FORTIFY_SOURCE turns into a checked call that
// hardening-check can see.
#include <unistd.h>

int main(int argc, char**) {
  char buffer[16];
  return static_cast<int>(::read(0, buffer, static_cast<size_t>(argc)));
}
