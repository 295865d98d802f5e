/*
 * Copies the arguments, program name included, for Main, whose result becomes the exit status.
 */
#include <string>
#include <vector>

#include "gateway/modes.h"

int main(int argc, char** argv) {
  return relvane::gateway::Main(std::vector<std::string>(argv, argv + argc));
}
