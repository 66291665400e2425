#include <cstdio>

int main(int, char**) {
    std::fprintf(stderr, "tovrell: start-up is not built yet\n");
    return 1;
}
