#include "restore/restore.h"

#include <cstdio>

void RestoreRecordFile(std::string) {
    fprintf(stderr, "Restore (-a) is not available in this build\n");
}
