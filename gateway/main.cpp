#include <cstdio>

int main() {
  std::printf("Q-NEX Device Gateway V1.6.0\n");
  return 0;
}
