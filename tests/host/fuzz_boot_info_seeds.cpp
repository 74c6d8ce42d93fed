// Writes each walk case's boot information into the directory given, one
// file per case, as the seed corpus of the fuzz run.
#include <ctype.h>
#include <stdio.h>

#include <fstream>
#include <string>

#include "boot_info_cases.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    for (const walk_case &c : walk_cases) {
        std::string name = c.name;
        for (char &ch : name)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        std::vector<uint8_t> info = c.info();
        std::ofstream(std::string(argv[1]) + "/" + name, std::ios::binary)
            .write((const char *)info.data(), (std::streamsize)info.size());
    }
    return 0;
}
