#include <cstdio>
#include <string>

#include "main/version.hpp"

int main(int argc, char** argv) {
  std::printf("ostrivel %s\n", std::string(ostrivel::main_app::version()).c_str());
  return 0;
}
