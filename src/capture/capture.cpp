#include "capture/capture.h"

#include <cstdio>

void CaptureFileList(std::string, std::string) {
    fprintf(stderr, "Capture (-c) is not available in this build\n");
}
