// korvelctl: the command line of the account and settings-sync services.
#include "ctl/korvelctl.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  return korvel::ctl::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
