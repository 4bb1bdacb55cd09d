#include <cstdio>

int main(int argc, char**) {
  if (argc < 2) {
    std::fputs("usage: velkori <texture> <frames=16>\n", stdout);
    return 1;
  }
  return 1;
}
