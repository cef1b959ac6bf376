// imlpost: the IML viewer's back end, on standard input and output.
#include <cstdio>
#include <cstring>

#include "imlpost.h"

int main() {
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        // At most 255 characters of a line make the request; the rest of a
        // longer line is dropped, not taken as a request of its own.
        if (!std::strchr(line, '\n')) {
            int c;
            while ((c = std::getchar()) != EOF && c != '\n') {
            }
        }
        if (!imlpost_request_line(line)) return 0;
    }
    return 0;
}
